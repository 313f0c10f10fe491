/*
 * Stands in for the pool session's services with a wall clock fixed at the hello second, the real
 * steady clock and sleep, inert update hooks, and a recorded console. log appends under the mutex
 * and wakes waiters; logged, count and wait_for read that list under the same mutex, so a test
 * thread can block until a line appears. quit and profile_saves are atomics shared with the test
 * thread.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pool/session_setup.h"
#include "tests/support/hello_second.h"

namespace e2e {

using namespace std::chrono_literals;

// The process's clocks, but the wall clock at the hello second, as the
// client's pool thread sees it in the whole-program scenarios; the console
// is recorded.
class HelloSecondServices : public pool::SessionServices {
public:
    // The same second on every call, so the wall clock never advances.
    int64_t system_seconds() override { return second; }
    int64_t steady_seconds() override
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep_1s() override { std::this_thread::sleep_for(1s); }
    void log(const std::string& line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        // Wakes each waiter so its predicate recounts the line.
        changed.notify_all();
    }
    void save_profile() override { ++profile_saves; }
    void start_update_download(int32_t, int32_t, const pool::InfoHash&) override {}
    void update_step() override {}
    pool::UpdateState update_state() override { return pool::UpdateState::idle; }
    bool quit_requested() override { return quit; }

    std::vector<std::string> logged()
    {
        std::lock_guard lock(mutex);
        // A copy, read without holding the lock.
        return lines;
    }
    size_t count(const std::string& line)
    {
        std::lock_guard lock(mutex);
        return size_t(std::count(lines.begin(), lines.end(), line));
    }
    bool wait_for(const std::string& line, size_t times, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        // False when the limit passes before the line has been logged `times` times.
        return changed.wait_for(lock, limit,
                                [&] { return size_t(std::count(lines.begin(), lines.end(), line)) >= times; });
    }

    const int64_t second = test_support::hello_second();
    std::atomic<int> profile_saves{0};
    std::atomic<bool> quit{false};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

}  // namespace e2e
