#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/memory_allocator.h"

namespace runtime {

class BufferPool;

// One buffer of a pool. While the node is free, `next` links the free list;
// while it is taken, `next` points to the node itself.
struct BufferNode {
    uint8_t* buffer = nullptr;
    BufferNode* next = nullptr;
    BufferPool* pool = nullptr;
};

// A fixed set of equal, aligned buffers handed out one at a time. A taker may
// wait until a buffer comes back. Buffers circulate last-in first-out.
class BufferPool {
public:
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool() { release(); }

    // Takes `count` buffers (at least 1) of `buffer_size` bytes with the given
    // alignment from the allocator. On failure everything made so far is freed.
    void create(uint64_t buffer_size, uint64_t alignment, uint64_t count, MemoryAllocator& allocator);
    // A free node, or null when `wait` is false and none is free.
    BufferNode* take(bool wait);
    // Gives a taken node back; "56FEF7C8" when it is free already.
    void put_back(BufferNode* node);
    // Frees every buffer and node; the pool may be created again.
    void release() noexcept;

    uint64_t buffer_size() const { return buffer_size_; }
    uint64_t alignment() const { return alignment_; }
    uint64_t buffer_count() const { return nodes_.size(); }

private:
    struct NodeEntry {
        MemoryAllocator* allocator;
        BufferNode* node;
    };

    MemoryAllocator* allocator_ = nullptr;
    uint64_t buffer_size_ = 0;
    uint64_t alignment_ = 0;
    std::mutex mutex_;
    std::condition_variable returned_;
    AllocatedArray<NodeEntry> nodes_;
    BufferNode* free_list_ = nullptr;
};

}  // namespace runtime
