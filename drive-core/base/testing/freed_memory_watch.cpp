/*
 * Replaces the program's global operator new and delete with versions built on malloc and free, so
 * that a block can be searched just before it is given back. Constructing a watch copies its
 * marker into a static buffer and then publishes the marker's size, which arms the search. From
 * then on the operators' releases go through look_at(), which adds to a shared count that hits()
 * reads. The buffer, size and count belong to the whole process, so a second watch would overwrite
 * the first one's marker and reset its count.
 */
#include "drive-core/base/testing/freed_memory_watch.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

namespace velto::testing {
namespace {

// The marker's bytes live outside operator new, so that searching never allocates.
char marker_bytes[256];
// Doubles as the armed flag: zero means no watch, so an empty marker never arms one.
std::atomic<std::size_t> marker_size{0};
std::atomic<std::size_t> found{0};

// The acquire load pairs with the release store in the constructor: a thread that sees a non-zero
// size also sees the marker bytes written before it.
void look_at(void* block) {
  const std::size_t size = marker_size.load(std::memory_order_acquire);
  if (block == nullptr || size == 0) return;
  // The usable size may exceed the size asked for, so leftovers in the block's slack are searched
  // too.
  const std::size_t length = ::malloc_usable_size(block);
  // Counts blocks, not copies: a block holding the marker twice adds one.
  if (::memmem(block, length, marker_bytes, size) != nullptr) ++found;
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would be mistaken here for a failed allocation; operator new
  // owes a non-null pointer even for size zero.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at alignment 16
  // give 35 / 16 * 16 = 32. Size zero stays zero and is replaced by one alignment unit below.
  const std::size_t rounded = (size + align - 1) / align * align;
  void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The search has to come before free(), after which the contents may no longer be read. Aligned
// blocks take the same path, since free() also accepts memory from aligned_alloc.
void release(void* block) {
  look_at(block);
  std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string marker) : marker_(std::move(marker)) {
  // A marker longer than the buffer is cut to its first 256 bytes, and that prefix is what gets
  // searched for.
  const std::size_t size = std::min(marker_.size(), sizeof marker_bytes);
  std::memcpy(marker_bytes, marker_.data(), size);
  found.store(0);
  marker_size.store(size, std::memory_order_release);
}

// Runs before marker_ is destroyed, so the watch's own copy of the marker is freed with the search
// already off.
FreedMemoryWatch::~FreedMemoryWatch() { marker_size.store(0); }

std::size_t FreedMemoryWatch::hits() const { return found.load(); }

}  // namespace velto::testing

void* operator new(std::size_t size) { return velto::testing::allocate(size); }
void* operator new[](std::size_t size) { return velto::testing::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return velto::testing::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return velto::testing::allocate_aligned(size, alignment);
}
void operator delete(void* block) noexcept { velto::testing::release(block); }
void operator delete[](void* block) noexcept { velto::testing::release(block); }
// The size passed in is ignored here and in the other sized forms: look_at() asks the allocator
// for the block's length.
void operator delete(void* block, std::size_t) noexcept { velto::testing::release(block); }
void operator delete[](void* block, std::size_t) noexcept { velto::testing::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { velto::testing::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { velto::testing::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  velto::testing::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  velto::testing::release(block);
}
// The sanitizer's own operators would otherwise serve these, and its check of matching
// allocation and release would see our free() of its blocks.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  // allocate_aligned() reports failure by throwing; uncaught in this noexcept function, that would
  // end the program instead of returning null.
  try {
    return velto::testing::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return velto::testing::allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  velto::testing::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  velto::testing::release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  velto::testing::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  velto::testing::release(block);
}
