// Memory the program no longer uses, given back to the system.
//
// A transfer's workers hold chunk buffers of about 20 MB each. The C library's allocator keeps
// what they free: in the arena of the thread that freed it, up to a threshold that grows with
// the size of the blocks freed, and malloc_trim does not shorten the top of an arena other than
// the main one. With the allocator's default of up to 8 arenas per core (or the 4 the cloud-files
// layer allows), 1.3 GB of transfers left the program about 60-130 MB above its start, although
// the program itself held under 1 MB of it.
//
// The program therefore starts with `limit_allocator_arenas` (2 arenas: the main one and one
// that the other threads share) and the tray ticker calls `give_back_free_memory` once a burst
// of activity has ended.
#pragma once

namespace velto::app {

// At most two allocator arenas for the whole process. Takes effect only when called before the
// process starts its second thread (the allocator fixes its limit when a thread first needs an
// arena of its own), so the program calls it first thing in main.
void limit_allocator_arenas();

// Returns the allocator's free memory to the system (malloc_trim). Any thread; takes the
// allocator's locks one arena at a time, for a few milliseconds at most.
void give_back_free_memory();

}  // namespace velto::app
