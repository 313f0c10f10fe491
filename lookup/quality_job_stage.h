#pragma once

// The shape every stage of the quality and proof jobs shares: claim the work
// under the engine mutex, do it without the lock, then under the mutex again
// release the claim and, unless the job became done meanwhile (it was
// cancelled), publish the result or store the failure and complete the job.

#include <exception>
#include <mutex>

#include "lookup/lookup_engine.h"
#include "lookup/lookup_job.h"

// claim() -> bool (false: nothing to do); work(); release(); publish();
// fail(std::exception_ptr) stores the failure and completes the job. All but
// work run under the engine mutex.
template <class Claim, class Work, class Release, class Publish, class Fail>
void run_claimed_stage(LookupJob& job, Claim claim, Work work, Release release, Publish publish, Fail fail) {
    {
        std::lock_guard lock(job.engine().mutex);
        if (job.is_done() || !claim()) return;
    }
    std::exception_ptr caught;
    try {
        work();
    } catch (...) {
        caught = std::current_exception();
    }
    std::lock_guard lock(job.engine().mutex);
    release();
    if (job.is_done()) return;
    if (caught) {
        fail(caught);
        return;
    }
    try {
        publish();
    } catch (...) {
        fail(std::current_exception());
    }
}
