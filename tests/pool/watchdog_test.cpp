/*
 * Tests the watchdog alarm against an injected steady clock, a counting bell and a plain file
 * standing in for the speaker device, so no real time passes and no hardware is touched. The
 * fixture builds WatchdogSettings that read the atomic now, count rings in Bells and point the
 * speaker at a temporary file. Each test moves now between raise() calls, then checks
 * last_alarm_time(), the number of rings and the ringing thread, or the bytes the beep wrote. The
 * last test checks the process-wide alarm with watchdog mode off.
 */
#include "pool/watchdog.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pool/pool_settings.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Counts the bells and the threads that rang them.
struct Bells {
    // Guards count and threads, because rings arrive on the watchdog's own thread while the test
    // thread reads them.
    std::mutex mutex;
    std::condition_variable rung;
    int count = 0;
    std::set<std::thread::id> threads;

    void ring()
    {
        std::lock_guard lock(mutex);
        ++count;
        threads.insert(std::this_thread::get_id());
        // Wakes any wait_for so it can recheck the count against its target.
        rung.notify_all();
    }

    bool wait_for(int wanted, milliseconds limit = milliseconds(10000))
    {
        std::unique_lock lock(mutex);
        // Returns false if fewer than wanted rings arrive within the limit, so a silent alarm
        // fails the test instead of hanging it.
        return rung.wait_for(lock, limit, [&] { return count >= wanted; });
    }

    int rung_so_far()
    {
        std::lock_guard lock(mutex);
        return count;
    }
};

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/watchdog_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        speaker = directory / "speaker";
        // Creates the speaker as an empty regular file, so any bytes found later were written by
        // the beep.
        std::ofstream(speaker).flush();
    }

    void TearDown() override { fs::remove_all(directory); }

    pool::WatchdogSettings settings(milliseconds repeat)
    {
        pool::WatchdogSettings s;
        s.speaker_path = speaker.string();
        // The watchdog reads the test's atomic clock, so tests can jump seconds ahead with no
        // sleeping.
        s.steady_seconds = [this] { return now.load(); };
        s.repeat_interval = repeat;
        // A zero tone length keeps each beep short, so the repeat tests see many rings quickly.
        s.tone_length = milliseconds(0);
        s.ring_bell = [this] { bells.ring(); };
        return s;
    }

    fs::path directory;
    fs::path speaker;
    std::atomic<int64_t> now{1000};
    Bells bells;
};

TEST_F(WatchdogTest, SecondEventWithin89SecondsStartsTheAlarm)
{
    // A gap of 89 seconds still alarms and 90 does not, and a gap of 0 (two events in the same
    // second) alarms too.
    for (const auto& [gap, alarm] : {std::pair{89, true}, std::pair{90, false}, std::pair{0, true}}) {
        // Each case gets its own counter, because its watchdog is destroyed at the end of the
        // inner scope.
        Bells fresh;
        {
            pool::WatchdogSettings s = settings(milliseconds(3600000));
            s.ring_bell = [&] { fresh.ring(); };
            pool::WatchdogAlarm watchdog(s);
            now = 1000;
            watchdog.raise();
            EXPECT_EQ(watchdog.last_alarm_time(), 0);
            now = 1000 + gap;
            watchdog.raise();
            EXPECT_EQ(watchdog.last_alarm_time(), alarm ? 1000 + gap : 0) << gap;
            if (alarm) {
                EXPECT_TRUE(fresh.wait_for(1)) << gap;
            } else {
                // Gives a wrongly started beep time to ring before the count is checked.
                std::this_thread::sleep_for(milliseconds(50));
            }
        }
        // Checked after the watchdog is destroyed, so every beep it started has already been
        // counted.
        EXPECT_EQ(fresh.rung_so_far(), alarm ? 1 : 0) << gap;
    }
}

TEST_F(WatchdogTest, FirstEventEverNeverSounds)
{
    // Even right after the machine started, when the steady clock is small.
    now = 5;
    {
        pool::WatchdogAlarm watchdog(settings(milliseconds(3600000)));
        watchdog.raise();
        EXPECT_EQ(watchdog.last_alarm_time(), 0);
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(bells.rung_so_far(), 0);
}

TEST_F(WatchdogTest, BeepsRepeatOnOneThreadUntil89SecondsAfterTheLastAlarm)
{
    pool::WatchdogAlarm watchdog(settings(milliseconds(10)));
    watchdog.raise();
    now = 1001;
    watchdog.raise();
    // Three rings with a 10 ms repeat show that the beep repeats and does not just sound once.
    ASSERT_TRUE(bells.wait_for(3));

    // More events keep it going on the same timer thread.
    now = 1050;
    watchdog.raise();
    // The alarm raised at 1050 keeps beeping even 89 seconds later.
    now = 1050 + 89;
    const int before = bells.rung_so_far();
    ASSERT_TRUE(bells.wait_for(before + 3));

    now = 1050 + 90;
    // Past 90 seconds no new beep should start, but one already under way may still ring.
    std::this_thread::sleep_for(milliseconds(60));  // a beep under way may still ring
    const int settled = bells.rung_so_far();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(bells.rung_so_far(), settled);
    std::lock_guard lock(bells.mutex);
    // Every ring so far came from a single thread.
    EXPECT_EQ(bells.threads.size(), 1u);
}

TEST_F(WatchdogTest, BeepWritesToneOnAndOffToTheSpeakerAndRingsTheBell)
{
    testing::internal::CaptureStdout();
    {
        pool::WatchdogSettings s = settings(milliseconds(3600000));
        s.ring_bell = nullptr;  // the real bell on standard output
        pool::WatchdogAlarm watchdog(s);
        watchdog.raise();
        watchdog.raise();
        // Polls for up to about 5 seconds (1000 rounds of 5 ms) until two input_event records
        // reach the file.
        for (int i = 0; i < 1000 && fs::file_size(speaker) < 2 * sizeof(input_event); ++i) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }  // waits for the beep to finish
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "\a");

    std::ifstream file(speaker, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Two input_event records of 24 bytes each: a 16-byte time, a 2-byte type, a 2-byte code and a
    // 4-byte value.
    ASSERT_EQ(bytes.size(), 48u);
    for (int i = 0; i < 2; ++i) {
        const unsigned char* event = reinterpret_cast<const unsigned char*>(bytes.data()) + 24 * i;
        EXPECT_TRUE(std::all_of(event, event + 16, [](unsigned char b) { return b == 0; }));  // zero time
        // The fields are read as little-endian.
        const uint16_t type = static_cast<uint16_t>(event[16] | event[17] << 8);
        const uint16_t code = static_cast<uint16_t>(event[18] | event[19] << 8);
        const uint32_t value = event[20] | event[21] << 8 | event[22] << 16 | uint32_t{event[23]} << 24;
        EXPECT_EQ(type, 18);  // EV_SND
        EXPECT_EQ(code, 2);   // SND_TONE
        EXPECT_EQ(value, i == 0 ? 440u : 0u);
    }
}

TEST_F(WatchdogTest, MissingSpeakerStillRingsTheBell)
{
    pool::WatchdogSettings s = settings(milliseconds(3600000));
    s.speaker_path = (directory / "no-such-device").string();
    pool::WatchdogAlarm watchdog(s);
    watchdog.raise();
    watchdog.raise();
    EXPECT_TRUE(bells.wait_for(1));
    // The watchdog must not create a missing speaker path while trying to open it.
    EXPECT_FALSE(fs::exists(directory / "no-such-device"));
}

TEST(WatchdogMode, WithoutTheOptionNothingIsRaised)
{
    // With watchdog_mode at 0, raise_watchdog_alarm does nothing, so even two calls leave the
    // shared alarm at 0.
    watchdog_mode = 0;
    pool::raise_watchdog_alarm();
    pool::raise_watchdog_alarm();
    EXPECT_EQ(pool::watchdog_alarm().last_alarm_time(), 0);
}

}  // namespace
