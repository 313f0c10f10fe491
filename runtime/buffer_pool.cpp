/*
 * Builds a fixed pool of equal aligned buffers, each tracked by a separately allocated node, and
 * hands them out through a free list guarded by a mutex that take pops and put_back pushes. Takers
 * may sleep on a condition variable until a buffer comes back. create frees everything it made on
 * any failure, and release tears down every node and buffer.
 */
#include "runtime/buffer_pool.h"

#include <new>
#include <stdexcept>

#include "runtime/plot_error_texts.h"

namespace runtime {

void BufferPool::create(uint64_t buffer_size, uint64_t alignment, uint64_t count, MemoryAllocator& allocator) {
    // A pool without buffers would leave every waiting taker asleep forever.
    if (count == 0) throw std::invalid_argument("a buffer pool needs at least one buffer");
    // A pool must be released before it can be created again.
    if (!nodes_.empty()) throw std::runtime_error(kArrayAlreadyAllocated);
    allocator_ = &allocator;
    buffer_size_ = buffer_size;
    alignment_ = alignment;
    free_list_ = nullptr;
    try {
        // Entries start zeroed, so release can skip nodes that were not yet made when a later
        // allocation throws.
        nodes_.allocate_zeroed(count, allocator);
        for (uint64_t i = 0; i < count; ++i) {
            void* memory = allocator.allocate(sizeof(BufferNode), alignof(BufferNode));
            if (memory == nullptr) throw std::bad_alloc();
            nodes_[i] = {&allocator, new (memory) BufferNode{nullptr, nullptr, this}};
        }
        for (NodeEntry& entry : nodes_) {
            if (entry.node->buffer != nullptr) throw std::runtime_error("5335580C");
            entry.node->buffer = static_cast<uint8_t*>(allocator.allocate(buffer_size, alignment));
            if (entry.node->buffer == nullptr) throw_coded_error(allocation_failed_text, "FF2EEA3A");
        }
    } catch (...) {
        release();
        throw;
    }
    // The list is linked only after every buffer exists: node i points to node i + 1 and the last
    // node keeps a null next, so take hands out node 0 first.
    for (uint64_t i = 0; i + 1 < count; ++i) nodes_[i].node->next = nodes_[i + 1].node;
    free_list_ = nodes_[0].node;
}

BufferNode* BufferPool::take(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_list_ == nullptr) {
        if (!wait) return nullptr;
        returned_.wait(lock, [this] { return free_list_ != nullptr; });
    }
    BufferNode* node = free_list_;
    free_list_ = node->next;
    // A taken node points to itself, which put_back checks in order to refuse a node given back
    // twice.
    node->next = node;
    return node;
}

void BufferPool::put_back(BufferNode* node) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (node->next != node) throw std::runtime_error("56FEF7C8");
        node->next = free_list_;
        free_list_ = node;
    }
    // Notified after unlocking; each waiter rechecks the free list in its predicate.
    returned_.notify_all();
}

void BufferPool::release() noexcept {
    if (nodes_.empty()) return;
    for (NodeEntry& entry : nodes_) {
        if (entry.node == nullptr) continue;
        if (entry.node->buffer != nullptr) entry.node->pool->allocator_->free(entry.node->buffer);
        entry.node->~BufferNode();
        entry.allocator->free(entry.node);
    }
    nodes_.reset();
    free_list_ = nullptr;
}

}  // namespace runtime
