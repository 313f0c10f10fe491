/*
 * Exercises ThreadPool through start (worker count, allocator, priority), run (a callback given
 * worker and item index) and stop. The tests check that every item runs exactly once and that no
 * worker runs two items at once. With one worker, items run in order on worker 0. A thrown
 * exception is rethrown only after all items ran. Priority -1 puts workers at nice 19. stop can be
 * repeated and followed by start. When start fails partway, every allocation it made is freed.
 */
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace runtime {
namespace {

TEST(ThreadPool, EveryIndexRunsOnceAndNoWorkerRunsTwoItemsAtOnce) {
    ThreadPool pool;
    pool.start(6, heap_allocator(), 0);
    // One counter per worker index; a nonzero value on entry means that worker is already inside
    // another item.
    std::vector<std::atomic<int>> busy(6);
    bool overlap = false;
    std::atomic<bool> bad_worker{false};
    // The item counts include zero, a count below the worker count and counts that are not
    // multiples of it, all on one pool.
    for (uint64_t items : {0ull, 1ull, 5ull, 128ull, 256ull, 1000ull, 3ull}) {
        SCOPED_TRACE(items);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::atomic<int>> hits(items);
            std::atomic<bool> overlapped{false};
            pool.run(
                [&](uint64_t worker, uint64_t item) {
                    // Returning early keeps an out-of-range worker from indexing busy.
                    if (worker >= 6) {
                        bad_worker = true;
                        return;
                    }
                    if (busy[worker].fetch_add(1) != 0) overlapped = true;
                    hits[item].fetch_add(1);
                    busy[worker].fetch_sub(1);
                },
                items);
            overlap |= overlapped.load();
            for (uint64_t i = 0; i < items; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
        }
    }
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(bad_worker.load());
    std::atomic<int> count{0};
    // The two calls run 256 and 128 items, 384 in all.
    pool.parallel_for_256([&](uint64_t, uint64_t) { ++count; });
    pool.parallel_for_128([&](uint64_t, uint64_t) { ++count; });
    EXPECT_EQ(count.load(), 384);
    pool.stop();
}

TEST(ThreadPool, OneWorkerRunsItemsInOrder) {
    ThreadPool pool;
    pool.start(1, heap_allocator(), 0);
    std::vector<uint64_t> order;
    // Any worker index other than 0 would add 100 and break the expected order.
    pool.run([&](uint64_t worker, uint64_t item) { order.push_back(item + 100 * worker); }, 10);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ThreadPool, FailureIsRethrownOnceAfterAllItemsRan) {
    // Even with zero workers, all ten items must run and the failure must still be rethrown.
    for (uint64_t workers : {0ull, 1ull, 4ull}) {
        SCOPED_TRACE(workers);
        ThreadPool pool;
        pool.start(workers, heap_allocator(), 0);
        std::atomic<int> ran{0};
        try {
            pool.run(
                [&](uint64_t, uint64_t item) {
                    ++ran;
                    if (item == 3 || item == 7) throw std::runtime_error("item " + std::to_string(item));
                },
                10);
            FAIL() << "no failure rethrown";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text == "item 3" || text == "item 7") << text;
            if (workers <= 1) {
                EXPECT_EQ(text, "item 7");  // in order: the last one stored
            }
        }
        EXPECT_EQ(ran.load(), 10);
        // After the rethrow the pool stays usable, and the stored failure is not raised again.
        EXPECT_NO_THROW(pool.run([](uint64_t, uint64_t) {}, 10));
    }
}

TEST(ThreadPool, LowestPriorityRunsWorkersAtNiceNineteen) {
    // getpriority can legitimately return -1, so errno is cleared to tell that value from an
    // error.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    ThreadPool pool;
    pool.start(3, heap_allocator(), -1);
    // -100 lies outside the nice range, so an item that never ran fails the check.
    std::vector<int> nice_values(30, -100);
    pool.run(
        [&](uint64_t, uint64_t item) {
            errno = 0;
            nice_values[item] = getpriority(PRIO_PROCESS, 0);
        },
        30);
    for (int n : nice_values) EXPECT_EQ(n, 19);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);  // the posting thread keeps its own
}

TEST(ThreadPool, StopOnAnIdlePoolJoinsEveryWorkerAndMayRunTwice) {
    ThreadPool pool;
    pool.start(4, heap_allocator(), 0);
    pool.stop();
    // The second stop must do nothing on a stopped pool, and the pool can start again afterwards.
    pool.stop();
    pool.start(2, heap_allocator(), 0);
    std::atomic<int> count{0};
    pool.run([&](uint64_t, uint64_t) { ++count; }, 5);
    EXPECT_EQ(count.load(), 5);
}

TEST(ThreadPool, StartFailureFreesEverything) {
    class Failing final : public MemoryAllocator {
    public:
        void* allocate(uint64_t size, uint64_t alignment) override {
            // The fourth allocation fails; live counts blocks still held, so 0 afterwards means
            // the three earlier blocks were freed.
            if (++calls == 4) return nullptr;
            ++live;
            return heap_allocator().allocate(size, alignment);
        }
        void free(void* p) override {
            // Freeing null is not counted, since it matches no allocation.
            if (p != nullptr) --live;
            heap_allocator().free(p);
        }
        int calls = 0;
        int live = 0;
    } failing;
    ThreadPool pool;
    EXPECT_THROW(pool.start(4, failing, 0), std::bad_alloc);  // the second condition variable fails
    EXPECT_EQ(failing.live, 0);
}

}  // namespace
}  // namespace runtime
