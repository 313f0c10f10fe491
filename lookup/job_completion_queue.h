#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class WaitableJob;

// The farm core's list of finished lookup jobs, oldest first. Jobs link
// themselves in when they complete and out when they are taken or destroyed;
// the queue owns none of them (the engine's list and the signage-point
// records keep them alive).
class JobCompletionQueue {
public:
    JobCompletionQueue() = default;
    JobCompletionQueue(const JobCompletionQueue&) = delete;
    JobCompletionQueue& operator=(const JobCompletionQueue&) = delete;

    // Takes the oldest finished job, waiting until `patience` after the call
    // when none is listed; null when none arrived in time.
    WaitableJob* take(std::chrono::milliseconds patience = std::chrono::milliseconds(100));

    // Number of listed jobs.
    uint64_t size();

private:
    friend class WaitableJob;

    std::condition_variable wake;
    std::mutex mutex;
    WaitableJob* head = nullptr;
    WaitableJob* tail = nullptr;
};
