/*
 * Checks the heap allocator's alignment and AllocatedArray, which takes its storage from a given
 * MemoryAllocator. CountingAllocator wraps the heap allocator, counting calls and live blocks and
 * refusing requests on demand. This lets the tests see when an array allocates, frees, or never
 * calls the allocator at all.
 */
#include "runtime/memory_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace runtime {
namespace {

// Counts blocks and refuses every request from the n-th on (0: never).
class CountingAllocator final : public MemoryAllocator {
public:
    // fail_from counts calls from 1, so a value of 1 refuses the very first request.
    explicit CountingAllocator(int fail_from = 0) : fail_from_(fail_from) {}
    void* allocate(uint64_t size, uint64_t alignment) override {
        ++calls;
        if (fail_from_ != 0 && calls >= fail_from_) return nullptr;
        last_alignment = alignment;
        void* block = heap_allocator().allocate(size, alignment);
        if (block != nullptr) ++live;
        return block;
    }
    void free(void* pointer) override {
        if (pointer != nullptr) --live;
        heap_allocator().free(pointer);
    }
    int calls = 0;
    int live = 0;
    // 99 is never passed by these tests, so reading 0 afterwards shows that the array asked for
    // the default alignment.
    uint64_t last_alignment = 99;

private:
    int fail_from_;
};

TEST(HeapAllocator, DefaultAlignmentIsSixteenAndLargeAlignmentsHold) {
    for (uint64_t alignment : {0ull, 16ull, 64ull, 4096ull}) {
        void* block = heap_allocator().allocate(1000, alignment);
        ASSERT_NE(block, nullptr);
        // Alignment 0 is checked against 16, the heap's default.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (alignment == 0 ? 16 : alignment), 0u);
        heap_allocator().free(block);
    }
    heap_allocator().free(nullptr);
}

TEST(AllocatedArray, FillsOnceAndGivesBackToItsAllocator) {
    CountingAllocator allocator;
    {
        AllocatedArray<uint64_t> words;
        words.allocate_zeroed_words(100, allocator);
        EXPECT_EQ(allocator.last_alignment, 0u);
        ASSERT_EQ(words.size(), 100u);
        for (uint64_t w : words) EXPECT_EQ(w, 0u);
        EXPECT_EQ(words.allocator(), &allocator);
        // A filled array refuses a second fill with an exception and keeps its 100 words and its
        // single block.
        try {
            words.allocate_words(5, allocator);
            FAIL() << "a second fill must be refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "D6181804");
        }
        EXPECT_EQ(words.size(), 100u);
        EXPECT_EQ(allocator.live, 1);
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(AllocatedArray, CountZeroHoldsNullAndMayBeFilledLater) {
    CountingAllocator allocator;
    AllocatedArray<uint8_t> bytes;
    bytes.allocate_bytes(0, allocator);
    EXPECT_EQ(bytes.data(), nullptr);
    EXPECT_EQ(allocator.calls, 0);
    bytes.allocate_bytes(10, allocator);
    EXPECT_NE(bytes.data(), nullptr);
    bytes.reset();
    EXPECT_EQ(allocator.live, 0);
}

TEST(AllocatedArray, NullFromAllocatorIsBadAllocAndOverflowIsCaught) {
    CountingAllocator failing(1);
    AllocatedArray<uint64_t> words;
    EXPECT_THROW(words.allocate(4, failing), std::bad_alloc);
    EXPECT_EQ(words.data(), nullptr);
    CountingAllocator allocator;
    // UINT64_MAX / 4 eight-byte words would need more than 2^64 bytes, so the size check throws
    // before the allocator is ever called.
    EXPECT_THROW(words.allocate(UINT64_MAX / 4, allocator), std::bad_alloc);
    EXPECT_EQ(allocator.calls, 0);
}

TEST(AllocatedArray, MoveTransfersOwnership) {
    CountingAllocator allocator;
    AllocatedArray<uint32_t> a;
    a.allocate(8, allocator);
    AllocatedArray<uint32_t> b = std::move(a);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.size(), 8u);
    a = std::move(b);
    EXPECT_EQ(a.size(), 8u);
    a.reset();
    EXPECT_EQ(allocator.live, 0);
}

}  // namespace
}  // namespace runtime
