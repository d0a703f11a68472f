// Counts the bytes this program holds on the heap, by standing in for the C allocator's entry
// points and passing every call on to glibc's own. The allocator's own caches (thread caches,
// arenas) make the resident size and mallinfo drift even when nothing leaks; this does not.

#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<std::int64_t> liveBytes{0};

void *counted(void *pointer) {
    if (pointer != nullptr) liveBytes.fetch_add(std::int64_t(malloc_usable_size(pointer)), std::memory_order_relaxed);
    return pointer;
}

void uncount(void *pointer) {
    if (pointer != nullptr) liveBytes.fetch_sub(std::int64_t(malloc_usable_size(pointer)), std::memory_order_relaxed);
}

}  // namespace

namespace nocturo::bench {
std::int64_t heapBytesInUse() { return liveBytes.load(std::memory_order_relaxed); }
}  // namespace nocturo::bench

extern "C" {

void *malloc(size_t size) { return counted(__libc_malloc(size)); }
void *calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
void free(void *pointer) {
    uncount(pointer);
    __libc_free(pointer);
}
void *realloc(void *pointer, size_t size) {
    uncount(pointer);
    void *moved = __libc_realloc(pointer, size);
    // A failed realloc leaves the old block in place.
    if (moved == nullptr && pointer != nullptr && size != 0) return counted(pointer);
    return counted(moved);
}
void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
void *aligned_alloc(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void **result, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *pointer = counted(__libc_memalign(alignment, size));
    if (pointer == nullptr && size != 0) return ENOMEM;
    *result = pointer;
    return 0;
}
void *valloc(size_t size) { return counted(__libc_memalign(4096, size)); }
void *pvalloc(size_t size) { return counted(__libc_memalign(4096, (size + 4095) & ~size_t(4095))); }
}
