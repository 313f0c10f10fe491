/*
 * Measures how far the system clock is from an NTP server and keeps that offset between calls,
 * using SNTP requests over a connected UDP socket. query_offset decides whether a new measurement
 * is due by comparing the steady-minus-system relation with the stored one and by honouring the
 * attempt interval. attempt opens the socket and sends up to `tries` requests, each with a random
 * transmit value, and hands every wait to await_reply, which filters datagrams by sender and
 * echoed origin. ntp_seconds_to_unix turns the reply's 32-bit seconds into Unix seconds. Between
 * calls the clock keeps the known flag, the stored offset and relation, and the last attempt time.
 */
#include "pool/ntp_clock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "pool/pool_random.h"
#include "pool/udp_socket.h"
#include "runtime/console.h"
#include "runtime/message_text.h"

namespace pool {

namespace {

// Requests are built at this size, and a reply shorter than this ends the try.
constexpr size_t message_size = 48;
constexpr uint8_t client_request_byte = 0x1B;  // leap 0, version 3, mode 3 (client)
constexpr uint8_t server_reply_byte = 0x1C;    // leap 0, version 3, mode 4 (server)
constexpr size_t stratum_offset = 1;
// A server copies the request's transmit field here, so this is what await_reply matches against
// the values this attempt sent.
constexpr size_t origin_offset = 24;
// A 64-bit field with whole seconds in its high 32 bits; requests put a random value here instead
// of a time.
constexpr size_t transmit_offset = 40;

// Whole seconds since the system clock's epoch, cut toward zero by duration_cast.
int64_t clock_seconds(const std::chrono::system_clock::time_point& time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The steady clock's epoch is arbitrary, so only differences between two of these values carry
// meaning.
int64_t steady_now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Big-endian store: the lowest byte goes to out[7]. For example, 0x0102 leaves out[6]=0x01,
// out[7]=0x02 and out[0..5] zero.
void store_be64(uint8_t* out, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t load_be64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Shifting the 8-byte load right by 32 keeps in[0..3], so all 8 bytes must be readable even though
// only 4 count.
uint32_t load_be32(const uint8_t* in)
{
    return static_cast<uint32_t>(load_be64(in) >> 32);
}

// Only family, port and address are compared; IPv6 flow info and scope id are ignored. Any other
// family never matches, not even itself.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return false;
}

// Closes the socket however the attempt ends.
struct SocketHolder {
    int descriptor = -1;
    ~SocketHolder() { close_socket(descriptor); }
};

// Waits up to the time-out for the answer to one of our requests and gives its
// transmit seconds; nothing when the try is over (time-out, short or unusable
// reply). Datagrams that do not answer our requests are dropped unread.
std::optional<uint32_t> await_reply(int descriptor, const sockaddr_storage& server,
                                    const std::vector<uint64_t>& sent_values,
                                    std::chrono::milliseconds timeout)
{
    // There is one deadline for the whole wait, so skipped datagrams that loop back do not extend
    // the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of giving up early with 0.
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            return std::nullopt;
        }
        pollfd waiting{descriptor, POLLIN, 0};
        // When a signal interrupts the poll, the loop restarts and recomputes the remaining time
        // against the same deadline.
        const int ready = poll(&waiting, 1, static_cast<int>(remaining.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno_error("recv");
        }
        if (ready == 0) {
            return std::nullopt;
        }
        uint8_t reply[message_size];
        sockaddr_storage sender{};
        socklen_t sender_size = sizeof(sender);
        // A longer datagram is cut to its first 48 bytes.
        const ssize_t received = recvfrom(descriptor, reply, sizeof(reply), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (received < 0) {
            // Because of MSG_DONTWAIT, a reading that poll announced but that has since vanished
            // returns EAGAIN; the loop then polls again instead of blocking past the deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            throw_errno_error("recv");
        }
        // A short datagram ends this try at once, even before its sender is checked.
        if (received < static_cast<ssize_t>(message_size)) {
            log_line("Wrong NTP packet size");
            return std::nullopt;
        }
        const uint64_t origin = load_be64(reply + origin_offset);
        // A datagram from another address or port, or whose origin is none of this attempt's
        // random values, is skipped and the wait goes on.
        if (!same_endpoint(sender, server) ||
            std::find(sent_values.begin(), sent_values.end(), origin) == sent_values.end()) {
            continue;
        }
        const uint32_t transmit_seconds = load_be32(reply + transmit_offset);
        // Stratum 0 is a refusal ("kiss of death"), not a time.
        if (reply[0] != server_reply_byte || reply[stratum_offset] == 0 || transmit_seconds == 0) {
            // Also reached when byte 0 is not exactly 0x1C, so a reply with a leap indicator set
            // or another version is refused; a transmit of 0 carries no time.
            return std::nullopt;
        }
        return transmit_seconds;
    }
}

}  // namespace

int64_t ntp_seconds_to_unix(uint32_t ntp_seconds)
{
    // The era is chosen by the top bit. 0xE0000000 stays in era 0, while 0x00000010 gets 2^32
    // added: 4294967312 - 2208988800 = 2085978512 Unix seconds.
    const int64_t era_start = (ntp_seconds & 0x80000000u) ? 0 : int64_t{1} << 32;
    return era_start + ntp_seconds - int64_t{NtpClock::unix_epoch_in_ntp};
}

NtpClock::NtpClock(NtpClockSettings given) : settings(std::move(given))
{
    if (!settings.system_seconds) {
        // Both clock sources get defaults here, so query_offset can call them without checks; a
        // caller may supply its own.
        settings.system_seconds = [] { return clock_seconds(std::chrono::system_clock::now()); };
    }
    if (!settings.steady_seconds) {
        settings.steady_seconds = steady_now_seconds;
    }
}

int64_t NtpClock::query_offset()
{
    const int64_t system_now = settings.system_seconds();
    const int64_t steady_now = settings.steady_seconds();
    // The relation stays constant while both clocks tick together and moves when someone sets the
    // system clock. For example, setting it 30 s ahead lowers the relation by 30, more than
    // clock_jump, and forces a new query.
    const int64_t relation = steady_now - system_now;
    if (known && std::llabs(stored_relation - relation) <= clock_jump) {
        return stored_offset;
    }
    // Rate limit: since last_attempt starts at INT64_MIN, the first call passes. After an attempt
    // at steady second 1000, the next is allowed at 1601.
    if (steady_now <= last_attempt + attempt_interval) {
        return known ? stored_offset : 0;
    }
    // Stamped before the exchange, so a failed or throwing attempt also waits out the interval.
    last_attempt = steady_now;

    int64_t server_seconds = 0;
    // Socket errors thrown by attempt leave the stored state untouched, apart from last_attempt.
    if (!attempt(server_seconds)) {
        log_line("WARNING: Failed to query NTP service. Mining require correct system time. "
                 "Make sure the system clock is correct or connection will fail.");
        return known ? stored_offset : 0;
    }
    // The offset is taken against the system time read before sending, so the round trip and any
    // waiting are folded into it, in whole seconds.
    const int64_t offset = server_seconds - system_now;
    if (std::llabs(offset) > warning_threshold) {
        log_line("WARNING: System time is off by more than a minute, please fix it.");
    }
    known = true;
    stored_offset = offset;
    // The relation is saved with the offset so that later calls can tell when the system clock was
    // set.
    stored_relation = relation;
    return stored_offset;
}

bool NtpClock::attempt(int64_t& server_unix_seconds)
{
    SocketHolder socket_holder;
    connect_udp(socket_holder.descriptor, settings.host, settings.service, -1.0);
    const int socket_descriptor = socket_holder.descriptor;
    if (socket_descriptor == -1) {
        return false;  // the failed name lookup is already logged
    }

    // Milliseconds are split into a timeval: 5000 ms gives 5 s and 0 µs, and 1500 ms gives 1 s and
    // 500000 µs.
    const auto timeout = settings.reply_timeout;
    timeval time_out{};
    time_out.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    time_out.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    if (setsockopt(socket_descriptor, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out)) != 0 ||
        setsockopt(socket_descriptor, SOL_SOCKET, SO_SNDTIMEO, &time_out, sizeof(time_out)) != 0) {
        throw_errno_error("setsockopt");
    }
    sockaddr_storage server{};
    socklen_t server_size = sizeof(server);
    // The peer the socket connected to, as resolved, is the only address replies may come from.
    if (getpeername(socket_descriptor, reinterpret_cast<sockaddr*>(&server), &server_size) != 0) {
        throw_errno_error("getpeername");
    }

    // Transmit values of this attempt's requests: a late reply to an earlier
    // try is as good as a reply to the last one.
    std::vector<uint64_t> sent_values;
    // Each try sends a fresh request and waits the full time-out, so with the defaults an attempt
    // can last 3 × 5 s = 15 s.
    for (int attempt_try = 0; attempt_try < tries; ++attempt_try) {
        uint8_t request[message_size] = {};
        request[0] = client_request_byte;
        const uint64_t sent_value = random_u64();
        store_be64(request + transmit_offset, sent_value);
        // Values from earlier tries stay in the list, so a late reply to the first request can
        // still be accepted during the third wait.
        sent_values.push_back(sent_value);
        const ssize_t sent = send(socket_descriptor, request, sizeof(request), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(sizeof(request))) {
            if (sent >= 0) {
                // A partial send does not set errno, so EMSGSIZE is set here to give the thrown
                // error a cause.
                errno = EMSGSIZE;
            }
            throw_errno_error("send");
        }

        const auto transmit_seconds = await_reply(socket_descriptor, server, sent_values, timeout);
        if (!transmit_seconds) {
            continue;
        }
        if (*transmit_seconds == unix_epoch_in_ntp) {
            return false;  // a server that reports the Unix epoch itself
        }
        server_unix_seconds = ntp_seconds_to_unix(*transmit_seconds);
        return true;
    }
    return false;
}

int64_t query_ntp_offset()
{
    // Built with default settings on the first call; its offset and timers then persist for the
    // life of the process.
    static NtpClock clock;
    return clock.query_offset();
}

}  // namespace pool
