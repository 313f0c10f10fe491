/*
 * Tests DeadlineTimer, which runs a callback on its own thread when an armed deadline passes.
 * Firings records the time and the thread of each call under a mutex and lets the test wait for a
 * number of calls, 20 seconds at most by default. The cases cover arming twice, deadlines in the
 * past, re-arming from inside the callback, callbacks that throw, and destruction while waiting or
 * while the callback runs.
 */
#include "runtime/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Clock = DeadlineTimer::Clock;
using std::chrono::milliseconds;

// Records when and on which thread the callback ran.
struct Firings {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> times;
    std::vector<std::thread::id> threads;

    void record()
    {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }

    // Returns false if the count was not reached in time, which each ASSERT_TRUE turns into a
    // failure.
    bool wait_for(size_t count, milliseconds timeout = milliseconds(20000))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return times.size() >= count; });
    }

    size_t count()
    {
        std::lock_guard lock(mutex);
        return times.size();
    }
};

TEST(DeadlineTimer, ThePendingDeadlineIsNeverBroughtForward)
{
    struct Case {
        int first_ms;
        int second_ms;
    };
    // In each order the timer fires once and not before 300 ms. An earlier second deadline does
    // not replace the later pending one, and a later one postpones an earlier one.
    for (Case c : {Case{300, 50}, Case{50, 300}}) {
        Firings firings;
        DeadlineTimer timer([&] { firings.record(); });
        Clock::time_point start = Clock::now();
        timer.arm(start + milliseconds(c.first_ms));
        timer.arm(start + milliseconds(c.second_ms));
        ASSERT_TRUE(firings.wait_for(1));
        EXPECT_GE(firings.times[0], start + milliseconds(300));
        // Another 100 ms shows that the other deadline causes no second firing.
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(firings.count(), 1u);
    }
}

TEST(DeadlineTimer, APastDeadlineFiresAndAnIdleTimerCanBeArmedAgain)
{
    Firings firings;
    DeadlineTimer timer([&] { firings.record(); });
    // A deadline a second in the past fires without waiting.
    timer.arm(Clock::now() - std::chrono::seconds(1));
    ASSERT_TRUE(firings.wait_for(1));
    std::this_thread::sleep_for(milliseconds(20));  // let the thread finish
    // Arming once the callback has returned starts a new wait on the idle timer.
    timer.arm(Clock::now());
    ASSERT_TRUE(firings.wait_for(2));
    EXPECT_EQ(firings.count(), 2u);
}

TEST(DeadlineTimer, ACallbackThatArmsAgainFiresAgainOnTheSameThread)
{
    Firings firings;
    std::atomic<int> left{3};
    // self is set after construction because the callback needs the timer's address; the first arm
    // comes after that, so the callback never sees null.
    DeadlineTimer* self = nullptr;
    DeadlineTimer timer([&] {
        firings.record();
        if (--left > 0) {
            self->arm(Clock::now() + milliseconds(10));
        }
    });
    self = &timer;
    timer.arm(Clock::now());
    ASSERT_TRUE(firings.wait_for(3));
    // The pause shows that no fourth firing follows once left reaches 0.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(firings.count(), 3u);
    // Arms made from within the callback are served by the same thread rather than a new one.
    EXPECT_EQ(firings.threads[1], firings.threads[0]);
    EXPECT_EQ(firings.threads[2], firings.threads[0]);
    // A gap of at least 10 ms shows the re-armed deadline was honoured.
    EXPECT_GE(firings.times[2] - firings.times[1], milliseconds(10));
}

TEST(DeadlineTimer, AThrowingCallbackIsReportedAndTheTimerGoesOn)
{
    Firings firings;
    std::atomic<int> calls{0};
    DeadlineTimer timer([&] {
        int call = calls++;
        firings.record();
        if (call == 0) {
            throw std::runtime_error("x");
        }
        if (call == 1) {
            // A non-standard exception is reported without a message, as the expected stderr
            // shows.
            throw 7;
        }
    });
    testing::internal::CaptureStderr();
    timer.arm(Clock::now());
    ASSERT_TRUE(firings.wait_for(1));
    // Each pause lets the timer thread finish reporting before the next arm.
    std::this_thread::sleep_for(milliseconds(20));
    timer.arm(Clock::now());
    ASSERT_TRUE(firings.wait_for(2));
    std::this_thread::sleep_for(milliseconds(20));
    timer.arm(Clock::now());
    ASSERT_TRUE(firings.wait_for(3));
    std::this_thread::sleep_for(milliseconds(20));
    // Both throws were reported and the third call, which returns normally, printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "exception in timer thread: x\nexception in timer thread\n");
}

TEST(DeadlineTimer, DestroyingAWaitingTimerNeverFires)
{
    Firings firings;
    Clock::time_point start = Clock::now();
    {
        DeadlineTimer timer([&] { firings.record(); });
        // A deadline 60 s away; destroying the timer must end the wait long before that.
        timer.arm(start + std::chrono::seconds(60));
        std::this_thread::sleep_for(milliseconds(20));
    }
    // The destructor ends the wait instead of sitting out the deadline.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(firings.count(), 0u);

    { DeadlineTimer idle([&] { firings.record(); }); }
    // A timer that was never armed is destroyed without calling its callback either.
    EXPECT_EQ(firings.count(), 0u);
}

TEST(DeadlineTimer, DestructionWaitsForARunningCallbackAndRefusesItsArm)
{
    Firings firings;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool entered = false;
    bool released = false;
    std::unique_ptr<DeadlineTimer> timer;
    DeadlineTimer* raw = nullptr;
    timer = std::make_unique<DeadlineTimer>([&] {
        {
            std::unique_lock lock(gate_mutex);
            entered = true;
            gate.notify_all();
            // The callback blocks until the test releases it, holding the timer inside a call
            // while destruction begins.
            gate.wait(lock, [&] { return released; });
        }
        raw->arm(Clock::now());  // the timer is being destroyed: ignored
        firings.record();
    });
    raw = timer.get();
    timer->arm(Clock::now());
    {
        std::unique_lock lock(gate_mutex);
        gate.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> destroying{false};
    std::thread destroyer([&] {
        destroying = true;
        // reset runs the destructor on another thread because the destructor waits for the blocked
        // callback.
        timer.reset();
    });
    while (!destroying) {
        std::this_thread::yield();
    }
    // The 100 ms give the destructor time to get under way before the callback is released.
    std::this_thread::sleep_for(milliseconds(100));
    {
        std::lock_guard lock(gate_mutex);
        released = true;
        gate.notify_all();
    }
    destroyer.join();
    // The running callback finished exactly once, and its arm did not lead to a second call.
    EXPECT_EQ(firings.count(), 1u);
}

}  // namespace
