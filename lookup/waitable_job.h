#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

class JobCompletionQueue;

// Exception stored as the result of a cancelled lookup job, so that the
// reader of a result can tell a cancellation from a failure by its type.
class OperationCancelled : public std::exception {};

// The base of every lookup job: completion exactly once, waiting for it, the
// stored failure, and the links into the completion queue.
//
// Locking: the queue's mutex (or, for a job without a queue, one process-wide
// mutex) guards `done`, the links and the job's `wake`. `done` is also read
// without that mutex (by the engine's workers), hence atomic. The failure is
// written either by the stage that owns the job while it is not done, or by
// a cancellation under the queue mutex, and read by `wait` under the queue
// mutex once the job is done.
class WaitableJob {
public:
    explicit WaitableJob(JobCompletionQueue* queue) : queue(queue) {}
    WaitableJob(const WaitableJob&) = delete;
    WaitableJob& operator=(const WaitableJob&) = delete;
    // Unlinks a finished job that is still listed in its queue.
    virtual ~WaitableJob();

    // Marks the job done, lists it in its queue and wakes its waiters. Only
    // the first call has an effect.
    void complete();

    // Blocks until the job is done, then rethrows a copy of the stored
    // failure, if any.
    void wait();

    bool is_done() const { return done.load(std::memory_order_acquire); }
    JobCompletionQueue* completion_queue() const { return queue; }

protected:
    // Stores the first failure; later ones are dropped. The caller owns the
    // job's current stage and the job is not done.
    void store_failure(std::exception_ptr caught);
    bool has_failure() const { return static_cast<bool>(failure); }

    // Stores OperationCancelled when no failure is stored (also into a job
    // that completed without one), then completes the job.
    void complete_cancelled();

private:
    friend class JobCompletionQueue;

    std::mutex& completion_mutex();
    void complete_locked(std::unique_lock<std::mutex>& lock);

    JobCompletionQueue* const queue;
    std::condition_variable wake;
    WaitableJob* prev = nullptr;
    WaitableJob* next = nullptr;
    std::atomic<bool> done{false};
    std::exception_ptr failure;
};
