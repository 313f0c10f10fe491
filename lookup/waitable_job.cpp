#include "lookup/waitable_job.h"

#include "lookup/job_completion_queue.h"

namespace {
// Stands in for the queue's mutex while a job has no queue.
std::mutex queueless_jobs_mutex;
}  // namespace

std::mutex& WaitableJob::completion_mutex() { return queue != nullptr ? queue->mutex : queueless_jobs_mutex; }

WaitableJob::~WaitableJob()
{
    // A job that is not done was never appended to the list, so there are no links to undo.
    if (queue == nullptr || !is_done()) return;
    std::lock_guard lock(queue->mutex);
    if (prev != nullptr)
        prev->next = next;
    else if (queue->head == this)
        queue->head = next;
    if (next != nullptr)
        next->prev = prev;
    else if (queue->tail == this)
        queue->tail = prev;
    prev = next = nullptr;
}

void WaitableJob::complete_locked(std::unique_lock<std::mutex>& lock)
{
    if (done.load(std::memory_order_relaxed)) return;
    if (queue != nullptr) {
        prev = queue->tail;
        next = nullptr;
        if (queue->tail != nullptr)
            queue->tail->next = this;
        else
            queue->head = this;
        queue->tail = this;
    }
    done.store(true, std::memory_order_seq_cst);
    // Notifying after the unlock means a woken waiter does not immediately block on the mutex that
    // is still held here.
    lock.unlock();
    if (queue != nullptr) queue->wake.notify_all();
    wake.notify_all();
}

void WaitableJob::complete()
{
    std::unique_lock lock(completion_mutex());
    complete_locked(lock);
}

void WaitableJob::complete_cancelled()
{
    std::unique_lock lock(completion_mutex());
    if (!failure) failure = std::make_exception_ptr(OperationCancelled());
    complete_locked(lock);
}

void WaitableJob::store_failure(std::exception_ptr caught)
{
    if (!failure) failure = std::move(caught);
}

void WaitableJob::wait()
{
    std::exception_ptr stored;
    {
        std::unique_lock lock(completion_mutex());
        wake.wait(lock, [this] { return done.load(std::memory_order_relaxed); });
        // The failure is copied while the lock is held and rethrown after it is released.
        stored = failure;
    }
    if (stored) std::rethrow_exception(stored);
}
