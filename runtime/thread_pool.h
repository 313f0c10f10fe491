#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/memory_allocator.h"

namespace runtime {

// Fixed worker threads that run one posted task over the item indices
// 0..n-1. A posted task wakes one worker; each worker wakes the next one after
// taking an item, so few items wake few workers. A failure of an item is
// rethrown to the posting thread (the one stored last when several fail).
class ThreadPool {
public:
    // Called with (worker index, item index).
    using Task = std::function<void(uint64_t, uint64_t)>;

    ThreadPool() = default;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool() { stop(); }

    // Starts the workers. Priority 0 is normal; -1 runs every worker at the
    // lowest scheduling priority (nice 19). A pool with no workers runs posted
    // items on the posting thread.
    void start(uint64_t worker_count, MemoryAllocator& allocator, int32_t priority);
    // Installs a task (waiting while another is installed) and returns at once.
    void post(Task task, uint64_t item_count);
    // Waits for every item, removes the task and rethrows a stored failure.
    void wait();
    void run(Task task, uint64_t item_count) {
        post(std::move(task), item_count);
        wait();
    }
    void parallel_for_256(Task task) { run(std::move(task), 256); }
    void parallel_for_128(Task task) { run(std::move(task), 128); }
    // Ends and joins the workers (each finishes its current item) and frees
    // everything the pool allocated.
    void stop();

    uint64_t worker_count() const { return worker_count_; }

private:
    struct WakeEntry {
        MemoryAllocator* allocator;
        std::condition_variable* wake;
    };

    void worker_main(uint64_t worker);

    int32_t priority_ = 0;
    uint64_t next_item_ = 0;
    uint64_t item_count_ = 0;
    uint64_t done_count_ = 0;
    uint64_t active_workers_ = 0;
    std::exception_ptr failure_;
    std::mutex mutex_;
    Task task_;
    MemoryAllocator* allocator_ = nullptr;
    std::thread* workers_ = nullptr;
    uint64_t worker_count_ = 0;
    AllocatedArray<WakeEntry> wakeups_;
    bool stop_ = false;
    std::condition_variable done_;
};

}  // namespace runtime
