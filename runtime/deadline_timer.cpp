#include "runtime/deadline_timer.h"

#include <cstdio>
#include <exception>

DeadlineTimer::DeadlineTimer(std::function<void()> callback) : callback(std::move(callback)) {}

DeadlineTimer::~DeadlineTimer()
{
    {
        std::lock_guard lock(mutex);
        pending = false;
        joining = true;
    }
    wakeup.notify_one();
    // From here on arm() touches nothing, and the thread never touches `thread`.
    if (thread.joinable()) {
        thread.join();
    }
}

void DeadlineTimer::arm(Clock::time_point new_deadline)
{
    {
        std::lock_guard lock(mutex);
        if (joining) {
            return;
        }
        if (pending && new_deadline < deadline) {
            return;
        }
        pending = true;
        deadline = new_deadline;
        if (!thread.joinable() || thread_finished) {
            // A finished thread has released the mutex for the last time and
            // only has to return, so joining it here cannot block on us.
            if (thread.joinable()) {
                thread.join();
            }
            thread_finished = false;
            thread = std::thread(&DeadlineTimer::thread_main, this);
        }
    }
    wakeup.notify_one();
}

void DeadlineTimer::thread_main()
{
    try {
        run_deadlines();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception in timer thread: %s\n", e.what());
        throw;
    }
}

void DeadlineTimer::run_deadlines()
{
    std::unique_lock lock(mutex);
    while (pending) {
        if (Clock::now() < deadline) {
            // Woken early, by a new arm or by the destructor: look again.
            Clock::time_point until = deadline;
            wakeup.wait_until(lock, until);
            continue;
        }
        pending = false;
        lock.unlock();
        run_callback();
        lock.lock();
    }
    thread_finished = true;
}

void DeadlineTimer::run_callback()
{
    try {
        callback();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception in timer thread: %s\n", e.what());
    } catch (...) {
        std::fputs("exception in timer thread\n", stderr);
    }
}
