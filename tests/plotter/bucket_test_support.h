#pragma once

// Helpers of the bucket and record tests: an allocator that counts its blocks
// and can refuse requests, and the text of a thrown error.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "runtime/memory_allocator.h"

namespace plotter_test {

class TestAllocator final : public runtime::MemoryAllocator {
public:
    // Requests after `limit` successful ones get nothing.
    explicit TestAllocator(uint64_t limit = UINT64_MAX) : limit_(limit) {}

    void* allocate(uint64_t size, uint64_t alignment) override {
        if (granted_.load() >= limit_) return nullptr;
        ++granted_;
        ++outstanding_;
        last_alignment_ = alignment;
        return runtime::heap_allocator().allocate(size, alignment);
    }
    void free(void* pointer) override {
        if (pointer == nullptr) return;
        --outstanding_;
        runtime::heap_allocator().free(pointer);
    }

    int64_t outstanding() const { return outstanding_.load(); }
    uint64_t granted() const { return granted_.load(); }
    uint64_t last_alignment() const { return last_alignment_; }

private:
    uint64_t limit_;
    std::atomic<uint64_t> granted_{0};
    std::atomic<int64_t> outstanding_{0};
    uint64_t last_alignment_ = 0;
};

// The text of what `f` throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace plotter_test
