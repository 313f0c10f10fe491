/*
 * Hands out finished jobs oldest first from a doubly linked list kept under the queue mutex,
 * waiting until a deadline when the list is empty.
 */
#include "lookup/job_completion_queue.h"

#include "lookup/waitable_job.h"

WaitableJob* JobCompletionQueue::take(std::chrono::milliseconds patience)
{
    // On the steady clock: a wall clock set back must not stall the waiter.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex);
    if (head == nullptr) {
        wake.wait_until(lock, deadline, [this] { return head != nullptr; });
        // Returns null when the deadline passed with nothing listed.
        if (head == nullptr) return nullptr;
    }
    WaitableJob* job = head;
    head = job->next;
    if (head == nullptr)
        tail = nullptr;
    else
        head->prev = nullptr;
    // The taken job's links are cleared so it no longer points into the list.
    job->prev = job->next = nullptr;
    return job;
}

uint64_t JobCompletionQueue::size()
{
    std::lock_guard lock(mutex);
    uint64_t count = 0;
    for (WaitableJob* job = head; job != nullptr; job = job->next) ++count;
    return count;
}
