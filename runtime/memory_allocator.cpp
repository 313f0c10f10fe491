/*
 * Implements the heap allocator over posix_memalign and free, with one process-wide instance
 * created on first use.
 */
#include "runtime/memory_allocator.h"

#include <cstdlib>

namespace runtime {

void* HeapAllocator::allocate(uint64_t size, uint64_t alignment) {
    void* block = nullptr;
    // An alignment of 0 becomes 16 bytes.
    if (posix_memalign(&block, alignment == 0 ? 16 : alignment, size) != 0) return nullptr;
    return block;
}

void HeapAllocator::free(void* pointer) { std::free(pointer); }

HeapAllocator& heap_allocator() {
    static HeapAllocator instance;
    return instance;
}

}  // namespace runtime
