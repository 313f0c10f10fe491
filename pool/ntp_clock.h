#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pool {

// The NTP server the clock check asks.
inline constexpr const char* default_ntp_host = "pool.ntp.org";

struct NtpClockSettings {
    std::string host = default_ntp_host;
    std::string service = "123";
    // How long one try waits for its reply; also the socket's send time-out.
    std::chrono::milliseconds reply_timeout{5000};
    std::function<int64_t()> system_seconds;  // seconds since 1970; the system clock when unset
    std::function<int64_t()> steady_seconds;  // the steady clock when unset
};

// Measures the offset between the system clock and an NTP server with one
// SNTP exchange (48-byte messages, version 3) and keeps it. It asks again only
// when the system clock was set (its distance to the steady clock moved by more
// than 9 s) or no offset is known yet, and then at most once per 600 s.
//
// A reply is believed only when it comes from the server's address and port
// and carries, as its origin time, the transmit time of one of our requests:
// each request carries a fresh random value there, which an honest server
// copies back.
class NtpClock {
public:
    static constexpr int tries = 3;
    static constexpr int64_t attempt_interval = 600;    // steady seconds between attempts
    static constexpr int64_t clock_jump = 9;            // seconds the relation may move unnoticed
    static constexpr int64_t warning_threshold = 60;    // seconds of offset that draw a warning
    static constexpr uint32_t unix_epoch_in_ntp = 2208988800u;  // 1970 in NTP seconds

    explicit NtpClock(NtpClockSettings settings = {});

    // Seconds to add to the system time: the stored offset, 0 while none is
    // known. Failures to reach the server are logged and not thrown; socket
    // errors (other than a time-out) are thrown.
    int64_t query_offset();

    bool offset_known() const { return known; }

private:
    // One attempt: the server's time in Unix seconds, or nothing.
    bool attempt(int64_t& server_unix_seconds);

    NtpClockSettings settings;
    bool known = false;
    int64_t stored_offset = 0;
    int64_t stored_relation = 0;
    int64_t last_attempt = INT64_MIN;
};

// The process-wide clock check of the pool connection thread.
int64_t query_ntp_offset();

// Unix seconds of a transmit time in NTP seconds: values with the top bit
// clear belong to the era that starts in 2036.
int64_t ntp_seconds_to_unix(uint32_t ntp_seconds);

}  // namespace pool
