#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/deadline_timer.h"

namespace pool {

// The PC speaker's input-event device.
inline constexpr const char* pc_speaker_device = "/dev/input/by-path/platform-pcspkr-event-spkr";

struct WatchdogSettings {
    std::string speaker_path = pc_speaker_device;
    std::function<int64_t()> steady_seconds;  // the steady clock when unset
    std::chrono::milliseconds repeat_interval{2000};
    std::chrono::milliseconds tone_length{200};
    std::function<void()> ring_bell;  // writes the bell character to standard output when unset
};

// The audible alarm of "--watchdog-mode": two worrying events within 89 s
// start a 440 Hz tone on the PC speaker and a terminal bell every 2 s, which
// goes on while events keep coming and ends by itself 89 s after the last
// event that raised it. The beeps run on the alarm's own timer thread.
class WatchdogAlarm {
public:
    static constexpr int64_t alarm_window = 89;  // seconds
    static constexpr uint32_t tone_frequency = 440;  // Hz

    explicit WatchdogAlarm(WatchdogSettings settings = {});
    // Stops the beeping: a running beep completes, none follows.
    ~WatchdogAlarm() = default;
    WatchdogAlarm(const WatchdogAlarm&) = delete;
    WatchdogAlarm& operator=(const WatchdogAlarm&) = delete;

    // Reports one worrying event; the second within the window raises the alarm.
    void raise();

    // The timer's callback: one beep, and the next one armed while the alarm lasts.
    void beep();

    // Steady seconds of the latest event that raised the alarm; 0 before any.
    int64_t last_alarm_time() const { return last_alarm.load(); }

private:
    void write_tone(uint32_t frequency);

    WatchdogSettings settings;
    std::optional<int64_t> last_event;  // the pool connection thread's alone
    std::atomic<int64_t> last_alarm{0};
    struct Descriptor {
        int value = -1;
        ~Descriptor();
    };

    std::once_flag speaker_opened;
    Descriptor speaker;  // -1 when the device could not be opened
    DeadlineTimer timer;  // last member: stopped before the rest goes
};

// The process-wide alarm (its timer is the watchdog timer).
WatchdogAlarm& watchdog_alarm();

// Reports a worrying event to the process-wide alarm; does nothing unless
// "--watchdog-mode" was given.
void raise_watchdog_alarm();

}  // namespace pool
