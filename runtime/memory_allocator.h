#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace runtime {

// Where large buffers come from. Every block goes back to the allocator it
// came from. Allocators are owned by their concrete type, so the interface has
// no virtual destructor; deleting through it is not allowed.
class MemoryAllocator {
public:
    // Returns an aligned block of `size` bytes, or null when no memory can be
    // had; never throws for lack of memory. An alignment of 0 means the
    // allocator's default (16 bytes for both allocators of the client).
    virtual void* allocate(uint64_t size, uint64_t alignment) = 0;
    // Gives a block back; null is allowed.
    virtual void free(void* pointer) = 0;

protected:
    MemoryAllocator() = default;
    MemoryAllocator(const MemoryAllocator&) = default;
    MemoryAllocator& operator=(const MemoryAllocator&) = default;
    ~MemoryAllocator() = default;
};

// Aligned blocks from the C heap. It has no state; one instance serves everybody.
class HeapAllocator final : public MemoryAllocator {
public:
    void* allocate(uint64_t size, uint64_t alignment) override;
    void free(void* pointer) override;
};

// The process-wide heap allocator.
HeapAllocator& heap_allocator();

// Thrown text when an AllocatedArray that already holds memory is filled again.
inline constexpr const char* kArrayAlreadyAllocated = "D6181804";

// Owner of one array of trivially copyable elements taken from a
// MemoryAllocator; the array is given back to that allocator when the owner is
// reset or destroyed. A count of 0 records the allocator with a null pointer.
template <typename T>
class AllocatedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "AllocatedArray holds plain data only");

public:
    AllocatedArray() = default;
    AllocatedArray(const AllocatedArray&) = delete;
    AllocatedArray& operator=(const AllocatedArray&) = delete;
    AllocatedArray(AllocatedArray&& other) noexcept
        : allocator_(std::exchange(other.allocator_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          count_(std::exchange(other.count_, 0)) {}
    AllocatedArray& operator=(AllocatedArray&& other) noexcept {
        if (this != &other) {
            reset();
            allocator_ = std::exchange(other.allocator_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~AllocatedArray() { reset(); }

    // `count` elements, uninitialised. Throws "D6181804" when the array already
    // holds memory and std::bad_alloc when the allocator has none.
    void allocate(uint64_t count, MemoryAllocator& allocator) { fill(count, allocator, false); }
    // `count` elements, every byte zero.
    void allocate_zeroed(uint64_t count, MemoryAllocator& allocator) { fill(count, allocator, true); }

    // The byte and 8-byte word forms used by the buffer owners.
    void allocate_bytes(uint64_t size, MemoryAllocator& allocator)
        requires(sizeof(T) == 1)
    {
        fill(size, allocator, false);
    }
    void allocate_words(uint64_t count, MemoryAllocator& allocator)
        requires(sizeof(T) == 8)
    {
        fill(count, allocator, false);
    }
    void allocate_zeroed_words(uint64_t count, MemoryAllocator& allocator)
        requires(sizeof(T) == 8)
    {
        fill(count, allocator, true);
    }

    // Gives the array back to its allocator; the owner is empty afterwards.
    void reset() noexcept {
        if (data_ != nullptr) allocator_->free(data_);
        data_ = nullptr;
        count_ = 0;
        allocator_ = nullptr;
    }

    T* data() const noexcept { return data_; }
    uint64_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    MemoryAllocator* allocator() const noexcept { return allocator_; }
    T& operator[](uint64_t index) const noexcept { return data_[index]; }
    T* begin() const noexcept { return data_; }
    T* end() const noexcept { return data_ + count_; }

private:
    void fill(uint64_t count, MemoryAllocator& allocator, bool zeroed) {
        if (data_ != nullptr) throw std::runtime_error(kArrayAlreadyAllocated);
        T* block = nullptr;
        if (count != 0) {
            if (count > UINT64_MAX / sizeof(T)) throw std::bad_alloc();
            const uint64_t bytes = count * sizeof(T);
            const uint64_t alignment = alignof(T) > 16 ? alignof(T) : 0;
            block = static_cast<T*>(allocator.allocate(bytes, alignment));
            if (block == nullptr) throw std::bad_alloc();
            if (zeroed) std::memset(static_cast<void*>(block), 0, bytes);
        }
        allocator_ = &allocator;
        data_ = block;
        count_ = count;
    }

    MemoryAllocator* allocator_ = nullptr;
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

}  // namespace runtime
