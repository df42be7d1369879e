/*
 * Tunes glibc's malloc: at most two arenas, and trimming on request.
 */
#include "app/free_memory.h"

#include <malloc.h>

namespace velto::app {

void limit_allocator_arenas() { ::mallopt(M_ARENA_MAX, 2); }

void give_back_free_memory() { ::malloc_trim(0); }

}  // namespace velto::app
