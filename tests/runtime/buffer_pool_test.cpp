/*
 * Exercises a BufferPool built over a counting allocator. Buffers are taken with and without
 * waiting, given back and released. The allocator's set of live blocks shows whether every block
 * it handed out was freed again. The failure test relies on create making its allocation calls in
 * a fixed order, so that refusing call n hits the node table, a node or a buffer in turn.
 */
#include "runtime/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace runtime {
namespace {

// Tracks live blocks and refuses the n-th request (0: never).
class TrackingAllocator final : public MemoryAllocator {
public:
    explicit TrackingAllocator(int fail_at = 0) : fail_at_(fail_at) {}
    void* allocate(uint64_t size, uint64_t alignment) override {
        // calls counts every request, refused or not; with fail_at 3 only the third call is
        // refused and every later one succeeds.
        if (++calls == fail_at_) return nullptr;
        void* p = heap_allocator().allocate(size, alignment);
        if (p != nullptr) live.insert(p);
        return p;
    }
    void free(void* p) override {
        if (p == nullptr) return;
        // erase returning 1 proves the block came from this allocator and is freed once; a second
        // free of the same block fails this expectation.
        EXPECT_EQ(live.erase(p), 1u) << "freed a block it did not hand out";
        heap_allocator().free(p);
    }
    int calls = 0;
    std::set<void*> live;

private:
    int fail_at_;
};

TEST(BufferPool, TakesWaitsAndCirculatesLastInFirstOut) {
    TrackingAllocator allocator;
    BufferPool pool;
    // Two 8192-byte buffers aligned to 4096, which the modulo check below confirms for each
    // address.
    pool.create(8192, 4096, 2, allocator);
    BufferNode* a = pool.take(false);
    BufferNode* b = pool.take(false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->buffer, b->buffer);
    for (BufferNode* n : {a, b}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(n->buffer) % 4096, 0u);
        EXPECT_EQ(n->pool, &pool);
    }
    // With both buffers out, a non-waiting take returns null instead of blocking.
    EXPECT_EQ(pool.take(false), nullptr);

    std::atomic<BufferNode*> waited{nullptr};
    std::thread taker([&] { waited = pool.take(true); });
    // The 20 ms sleep gives the taker time to block; it must still hold null until put_back hands
    // b over.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waited.load(), nullptr);
    pool.put_back(b);
    taker.join();
    EXPECT_EQ(waited.load(), b);

    // Giving both back in the order a, b sets up the last-in-first-out check.
    pool.put_back(a);
    pool.put_back(b);
    EXPECT_EQ(pool.take(false), b);  // the last one given back comes first
    EXPECT_EQ(pool.take(false), a);
    pool.release();
    EXPECT_TRUE(allocator.live.empty());
}

TEST(BufferPool, GivingBackTwiceIsRefusedAndLeavesTheFreeListIntact) {
    TrackingAllocator allocator;
    BufferPool pool;
    pool.create(4096, 4096, 2, allocator);
    BufferNode* a = pool.take(false);
    pool.put_back(a);
    try {
        pool.put_back(a);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "56FEF7C8");
    }
    // The refused second put_back must not push a onto the free list again, or a would come out
    // twice and the third take would not be null.
    EXPECT_EQ(pool.take(false), a);
    EXPECT_NE(pool.take(false), nullptr);
    EXPECT_EQ(pool.take(false), nullptr);
}

TEST(BufferPool, AllocatorFailingAtAnyCallLeaksNothing) {
    // Calls: 1 node table, 2-3 nodes, 4-5 buffers.
    for (int fail_at = 1; fail_at <= 5; ++fail_at) {
        SCOPED_TRACE(fail_at);
        TrackingAllocator allocator(fail_at);
        BufferPool pool;
        // Failures at calls 1 to 3 (table and nodes) surface as bad_alloc, while failures at calls
        // 4 and 5 (buffers) surface as runtime_error with a message.
        if (fail_at <= 3) {
            EXPECT_THROW(pool.create(4096, 4096, 2, allocator), std::bad_alloc);
        } else {
            try {
                pool.create(4096, 4096, 2, allocator);
                FAIL();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "failed to allocate memory: FF2EEA3A");
            }
        }
        // Whatever call failed, every block already handed out has been freed and the pool reports
        // no buffers.
        EXPECT_TRUE(allocator.live.empty());
        EXPECT_EQ(pool.buffer_count(), 0u);
    }
}

TEST(BufferPool, RefusesAnEmptyPool) {
    TrackingAllocator allocator;
    BufferPool pool;
    // A count of zero is rejected before any allocation is attempted, so calls stays 0.
    EXPECT_THROW(pool.create(4096, 4096, 0, allocator), std::invalid_argument);
    EXPECT_EQ(allocator.calls, 0);
}

}  // namespace
}  // namespace runtime
