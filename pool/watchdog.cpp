/*
 * Turns worrying events into an audible alarm. raise() keeps the steady-clock time of the latest
 * event; when two events fall within alarm_window it stores the alarm time and fires the timer at
 * once. Each timer callback runs beep() on the timer's thread, which re-arms itself every
 * repeat_interval until alarm_window seconds pass after the last alarm, opens the speaker on first
 * use, and sounds a tone followed by a terminal bell. last_alarm is atomic because raise() and
 * beep() run on different threads.
 */
#include "pool/watchdog.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "pool/pool_settings.h"

namespace pool {

namespace {

static_assert(sizeof(input_event) == 24, "the speaker takes 24-byte input events");

int64_t steady_now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ring_terminal_bell()
{
    // Character 7 is the ASCII bell; the flush makes it sound now rather than when buffered output
    // is next written.
    std::fputc(7, stdout);
    std::fflush(stdout);
}

}  // namespace

// Unset clock and bell functions get their defaults here, so raise() and beep() may call them
// without checks.
WatchdogAlarm::WatchdogAlarm(WatchdogSettings given)
    : settings(std::move(given)), timer([this] { beep(); })
{
    if (!settings.steady_seconds) {
        settings.steady_seconds = steady_now_seconds;
    }
    if (!settings.ring_bell) {
        settings.ring_bell = ring_terminal_bell;
    }
}

WatchdogAlarm::Descriptor::~Descriptor()
{
    // -1 means the device was never opened or could not be opened.
    if (value != -1) {
        close(value);
    }
}

void WatchdogAlarm::raise()
{
    const int64_t now = settings.steady_seconds();
    // Events at 100 and 189 raise the alarm (100 + 89 >= 189); events at 100 and 190 do not, and
    // 190 becomes the new reference.
    if (last_event && *last_event + alarm_window >= now) {
        last_alarm.store(now);
        timer.arm(DeadlineTimer::Clock::now());
    }
    last_event = now;
}

void WatchdogAlarm::beep()
{
    // With the last alarm at 189, beeping continues through second 278 and stops at 279.
    if (last_alarm.load() + alarm_window < settings.steady_seconds()) {
        return;  // the alarm has run its course
    }
    // Armed before the tone and its sleep, so the next beep is counted from this beep's start.
    timer.arm(DeadlineTimer::Clock::now() + settings.repeat_interval);
    // Opened once, on the first beep and on the timer thread; a failed open is not retried, and
    // every later write_tone returns early.
    std::call_once(speaker_opened, [this] {
        speaker.value = open(settings.speaker_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    });
    write_tone(tone_frequency);
    std::this_thread::sleep_for(settings.tone_length);  // resumes after a signal
    write_tone(0);
    settings.ring_bell();
}

void WatchdogAlarm::write_tone(uint32_t frequency)
{
    if (speaker.value == -1) {
        return;
    }
    input_event event{};
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = static_cast<int32_t>(frequency);
    // A short or failed write only costs the tone; the bell still sounds.
    [[maybe_unused]] ssize_t written = write(speaker.value, &event, sizeof(event));
}

WatchdogAlarm& watchdog_alarm()
{
    // Built on first use, so the timer thread only exists in processes that report an event.
    static WatchdogAlarm alarm;
    return alarm;
}

void raise_watchdog_alarm()
{
    if (watchdog_mode) {
        watchdog_alarm().raise();
    }
}

}  // namespace pool
