/*
 * Runs one task at a time over item indices on long-lived workers. start builds the threads and
 * one condition variable per worker from the caller's allocator. post installs the task and wakes
 * worker 0, workers claim indices under one mutex, and whichever worker finishes the last item
 * signals done_. Each post needs a matching wait, since the next post blocks until wait or stop
 * clears the task.
 */
#include "runtime/thread_pool.h"

#include <unistd.h>

#include <new>
#include <stdexcept>

namespace runtime {

void ThreadPool::start(uint64_t worker_count, MemoryAllocator& allocator, int32_t priority) {
    if (workers_ != nullptr) throw std::runtime_error(kArrayAlreadyAllocated);
    priority_ = priority;
    next_item_ = item_count_ = done_count_ = active_workers_ = 0;
    failure_ = nullptr;
    task_ = nullptr;
    stop_ = false;
    allocator_ = &allocator;
    if (worker_count == 0) return;

    if (worker_count > UINT64_MAX / sizeof(std::thread)) throw std::bad_alloc();
    workers_ = static_cast<std::thread*>(allocator.allocate(worker_count * sizeof(std::thread), 0));
    if (workers_ == nullptr) throw std::bad_alloc();
    // Empty thread objects fill every slot, so stop can test and destroy all of them even when
    // start fails midway.
    for (uint64_t i = 0; i < worker_count; ++i) new (&workers_[i]) std::thread();
    worker_count_ = worker_count;
    try {
        // Zeroed so entries not yet filled have a null wake, which stop skips.
        wakeups_.allocate_zeroed(worker_count, allocator);
        active_workers_ = worker_count;
        for (uint64_t i = 0; i < worker_count; ++i) {
            void* memory = allocator.allocate(sizeof(std::condition_variable), alignof(std::condition_variable));
            if (memory == nullptr) throw std::bad_alloc();
            wakeups_[i] = {&allocator, new (memory) std::condition_variable()};
            workers_[i] = std::thread(&ThreadPool::worker_main, this, i);
        }
    } catch (...) {
        stop();
        throw;
    }
}

void ThreadPool::worker_main(uint64_t worker) {
    if (priority_ != 0 && nice(-19 * priority_) == -1) {
        // The worker runs at whatever priority it got.
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wakeups_[worker].wake->wait(
            lock, [&] { return stop_ || (next_item_ < item_count_ && worker < active_workers_); });
        // stop_ wins over pending items, so stopping leaves unclaimed items undone.
        if (stop_) return;
        const uint64_t item = next_item_++;
        lock.unlock();
        // With one item and eight workers, worker 0 takes item 0 and wakes worker 1. Worker 1
        // finds no item left and sleeps again without waking worker 2.
        if (worker + 1 < active_workers_) wakeups_[worker + 1].wake->notify_all();
        std::exception_ptr failure;
        try {
            task_(worker, item);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure) failure_ = failure;
        // Whichever worker finishes the last item notifies done_. The lock is dropped around the
        // notify and retaken for the next wait.
        if (++done_count_ == item_count_) {
            lock.unlock();
            done_.notify_all();
            lock.lock();
        }
    }
}

void ThreadPool::post(Task task, uint64_t item_count) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !task_; });
        task_ = std::move(task);
        // An empty task becomes a no-op, so task_ still marks the pool busy and calling it cannot
        // throw bad_function_call.
        if (!task_) task_ = [](uint64_t, uint64_t) {};
        item_count_ = item_count;
        next_item_ = 0;
        done_count_ = 0;
        if (worker_count_ != 0) {
            lock.unlock();
            wakeups_[0].wake->notify_all();
            return;
        }
        // No workers: the posting thread runs the items itself.
        next_item_ = item_count;
    }
    // Items run in order under worker index 0. A failing item does not stop the rest, and the last
    // failure is kept.
    for (uint64_t item = 0; item < item_count; ++item) {
        try {
            task_(0, item);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_count_ = item_count;
}

void ThreadPool::wait() {
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return done_count_ == item_count_; });
        task_ = nullptr;
        done_count_ = next_item_ = item_count_ = 0;
        failure = std::exchange(failure_, nullptr);
    }
    // Another thread may be waiting to post its own task.
    done_.notify_all();
    if (failure) std::rethrow_exception(failure);
}

void ThreadPool::stop() {
    if (allocator_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so a worker between its predicate check and its wait cannot miss it.
        stop_ = true;
    }
    for (WakeEntry& entry : wakeups_)
        if (entry.wake != nullptr) entry.wake->notify_all();
    for (uint64_t i = 0; i < worker_count_; ++i)
        if (workers_[i].joinable()) workers_[i].join();
    for (WakeEntry& entry : wakeups_) {
        if (entry.wake == nullptr) continue;
        entry.wake->~condition_variable();
        entry.allocator->free(entry.wake);
    }
    wakeups_.reset();
    if (workers_ != nullptr) {
        for (uint64_t i = 0; i < worker_count_; ++i) workers_[i].~thread();
        allocator_->free(workers_);
    }
    workers_ = nullptr;
    worker_count_ = 0;
    active_workers_ = 0;
    // A null allocator_ makes a second stop return at once and lets start run again.
    allocator_ = nullptr;
    task_ = nullptr;
    failure_ = nullptr;
}

}  // namespace runtime
