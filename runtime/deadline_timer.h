#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Runs a callback on a thread of its own once a deadline of the steady clock has
// passed. One-shot: after firing it is idle until armed again, and the callback
// may arm it again. A thread exists only while a deadline is pending or the
// callback runs; a finished thread is joined by the next arm or the destructor.
class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineTimer(std::function<void()> callback);
    // Waits for a running callback to return; a pending deadline never fires.
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Arms the timer. A deadline earlier than one still pending is ignored; a
    // later or equal one replaces it. Callable from any thread and from the
    // callback; does nothing once the timer is being destroyed.
    void arm(Clock::time_point new_deadline);

private:
    void thread_main();
    void run_deadlines();
    void run_callback();

    std::mutex mutex;
    std::condition_variable wakeup;
    std::thread thread;
    std::function<void()> callback;
    bool pending = false;
    bool joining = false;
    bool thread_finished = false;  // the thread has left its loop and touches nothing more
    Clock::time_point deadline{};
};
