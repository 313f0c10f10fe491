/*
 * Drives pool::NtpClock against a fake NTP server that answers on a loopback UDP port from its own
 * thread. The fixture hands the clock lambdas that read system_now and steady_now, so a test moves
 * time by assigning those fields between calls to query, which also captures what the clock
 * prints. The server records every 48-byte request, numbers it from 0 and passes it to a per-test
 * responder. It sends the responder's datagrams back either from its own port or from a second
 * socket on another port. Tests then compare the returned offset, the request count and the logged
 * warnings.
 */
#include "pool/ntp_clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Message = std::array<uint8_t, 48>;
using std::chrono::milliseconds;

// Seconds between the start of NTP era 0 and the Unix epoch; server_time adds it to turn Unix
// seconds into NTP seconds.
constexpr uint32_t ntp_unix_epoch = 2208988800u;
constexpr int64_t start_system = 1700000000;  // November 2023
// Arbitrary start of the fake steady clock; tests reason about steady_now relative to it, as in
// start_steady + 601.
constexpr int64_t start_steady = 5000;

struct Datagram {
    std::vector<uint8_t> bytes;
    bool from_other_port = false;  // sent by a stranger on the same host
};

int bound_loopback_socket()
{
    const int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return descriptor;
}

// An NTP server on a loopback port chosen by the system. For every request it
// sends what the responder returns for it (request number from 0).
class FakeNtpServer {
public:
    using Responder = std::function<std::vector<Datagram>(const Message& request, int number)>;

    // Both sockets are bound before the body runs. getsockname then reads the port the system gave
    // the server socket, and the thread starts last so serve sees port, sockets and responder
    // already set.
    explicit FakeNtpServer(Responder responder)
        : responder(std::move(responder)), server(bound_loopback_socket()), stranger(bound_loopback_socket())
    {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
        port = std::to_string(ntohs(address.sin_port));
        thread = std::thread([this] { serve(); });
    }

    // serve notices stopping within one 10 ms poll. Joining before the closes means the thread
    // never uses a closed descriptor.
    ~FakeNtpServer()
    {
        stopping = true;
        thread.join();
        close(server);
        close(stranger);
    }

    int requests() const { return request_count.load(); }

    // Returns a copy taken under the mutex, since serve appends from its own thread.
    std::vector<Message> received()
    {
        std::lock_guard lock(mutex);
        return messages;
    }

    std::string port;

private:
    // poll waits at most 10 ms, so the loop rechecks stopping regularly even when no request
    // arrives.
    void serve()
    {
        while (!stopping) {
            pollfd waiting{server, POLLIN, 0};
            if (poll(&waiting, 1, 10) <= 0) {
                continue;
            }
            Message request{};
            sockaddr_in client{};
            socklen_t size = sizeof(client);
            const ssize_t length = recvfrom(server, request.data(), request.size(), 0,
                                            reinterpret_cast<sockaddr*>(&client), &size);
            // Only full 48-byte requests are recorded, counted and answered; anything else is
            // dropped silently.
            if (length != 48) {
                continue;
            }
            {
                std::lock_guard lock(mutex);
                messages.push_back(request);
            }
            // request_count++ hands the responder the old value and raises the count before any
            // reply goes out, so requests() already includes this request when the clock sees its
            // answer. Replies from the stranger socket reach the same client address but from a
            // different source port.
            for (const Datagram& reply : responder(request, request_count++)) {
                sendto(reply.from_other_port ? stranger : server, reply.bytes.data(), reply.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&client), size);
            }
        }
    }

    Responder responder;
    int server;
    int stranger;
    // Set by the test thread and read by serve; it is atomic so the flag crosses threads without
    // the mutex.
    std::atomic<bool> stopping{false};
    std::atomic<int> request_count{0};
    // Guards messages only; request_count is atomic on its own.
    std::mutex mutex;
    std::vector<Message> messages;
    std::thread thread;
};

// A server reply to the request: the request's transmit time as origin, the
// given transmit seconds.
std::vector<uint8_t> reply_to(const Message& request, uint32_t transmit_seconds, uint8_t first = 0x1C,
                              uint8_t stratum = 2)
{
    // Byte 0 packs leap indicator, version and mode: the default 0x1C is leap 0, version 3, server
    // mode 4. Byte 1 is the stratum.
    std::vector<uint8_t> reply(48, 0);
    reply[0] = first;
    reply[1] = stratum;
    // Copies the request's transmit timestamp (bytes 40-47) into the reply's origin field (bytes
    // 24-31), which is how a client matches a reply to its request.
    std::memcpy(reply.data() + 24, request.data() + 40, 8);
    for (int i = 0; i < 4; ++i) {
        // Writes the seconds big-endian into bytes 40-43: for i = 0 the shift is 24, so the top
        // byte comes first.
        reply[40 + i] = static_cast<uint8_t>(transmit_seconds >> (24 - 8 * i));
    }
    reply[44] = 0x80;  // half a second, which is not used
    return reply;
}

class NtpClockTest : public ::testing::Test {
protected:
    // The lambdas capture this, so the clock reads the fixture's current system_now and steady_now
    // on every call; the fixture outlives every clock a test makes.
    pool::NtpClock make_clock(const FakeNtpServer& server, milliseconds timeout = milliseconds(2000))
    {
        pool::NtpClockSettings settings;
        settings.host = "127.0.0.1";
        settings.service = server.port;
        settings.reply_timeout = timeout;
        settings.system_seconds = [this] { return system_now; };
        settings.steady_seconds = [this] { return steady_now; };
        return pool::NtpClock(settings);
    }

    // The server's time when it is `ahead` seconds before our system clock.
    uint32_t server_time(int64_t ahead) const
    {
        // Example: with system_now 1700000000 and ahead 90 this is 1700000090 + 2208988800 =
        // 3908988890, which still fits in 32 bits, and the clock should measure an offset of 90.
        return static_cast<uint32_t>(system_now + ahead + ntp_unix_epoch);
    }

    // Runs the query and keeps what it logged.
    int64_t query(pool::NtpClock& clock)
    {
        // logged is replaced on every query, so checks see only what the latest query printed.
        testing::internal::CaptureStdout();
        const int64_t offset = clock.query_offset();
        logged = testing::internal::GetCapturedStdout();
        return offset;
    }

    bool logged_text(const char* text) const { return logged.find(text) != std::string::npos; }

    int64_t system_now = start_system;
    int64_t steady_now = start_steady;
    std::string logged;
};

constexpr const char* off_warning = "WARNING: System time is off by more than a minute, please fix it.";
constexpr const char* failure_warning =
    "WARNING: Failed to query NTP service. Mining require correct system time. "
    "Make sure the system clock is correct or connection will fail.";

TEST_F(NtpClockTest, MeasuresOnceAndAsksAgainOnlyAfterTheClockWasSet)
{
    int64_t ahead = 90;
    FakeNtpServer server([&](const Message& request, int) {
        return std::vector<Datagram>{{reply_to(request, server_time(ahead))}};
    });
    pool::NtpClock clock = make_clock(server);

    // 90 s is more than a minute, so the first measurement warns.
    EXPECT_EQ(query(clock), 90);
    EXPECT_TRUE(logged_text(off_warning));
    EXPECT_EQ(server.requests(), 1);

    // Both clocks moved together: no traffic, the same offset.
    system_now += 10;
    steady_now += 10;
    // System minus steady time is unchanged, so the stored offset is reused without a request.
    EXPECT_EQ(query(clock), 90);
    EXPECT_EQ(server.requests(), 1);

    // The system clock is set back by 20 s; the next attempt waits for 600 s
    // of steady time after the last one.
    system_now -= 20;
    ahead = 110;
    // The only request so far was at steady 5000. At 5600 the stored 90 is still returned without
    // asking; at 5601 a new request measures 110.
    steady_now = start_steady + 600;
    EXPECT_EQ(query(clock), 90);
    EXPECT_EQ(server.requests(), 1);
    steady_now = start_steady + 601;
    EXPECT_EQ(query(clock), 110);
    EXPECT_EQ(server.requests(), 2);

    // The request: client mode, version 3, a fresh random transmit time.
    const std::vector<Message> requests = server.received();
    ASSERT_EQ(requests.size(), 2u);
    for (const Message& request : requests) {
        // 0x1B is leap 0, version 3, client mode 3.
        EXPECT_EQ(request[0], 0x1B);
        EXPECT_TRUE(std::all_of(request.begin() + 1, request.begin() + 40, [](uint8_t b) { return b == 0; }));
    }
    // The two transmit timestamps at bytes 40-47 must differ.
    EXPECT_NE(std::memcmp(requests[0].data() + 40, requests[1].data() + 40, 8), 0);
}

TEST_F(NtpClockTest, WarnsBeyondOneMinuteEitherWay)
{
    // 60 and -60 are the last offsets that stay silent; 61 and -61 warn.
    for (const auto& [ahead, warned] : {std::pair{60, false}, std::pair{61, true}, std::pair{-60, false},
                                        std::pair{-61, true}, std::pair{0, false}}) {
        // Each pair gets its own server and clock. The init-capture copies ahead into the
        // responder, which runs on the server thread.
        FakeNtpServer server([&, ahead = ahead](const Message& request, int) {
            return std::vector<Datagram>{{reply_to(request, server_time(ahead))}};
        });
        pool::NtpClock clock = make_clock(server);
        EXPECT_EQ(query(clock), ahead);
        EXPECT_EQ(logged_text(off_warning), warned) << ahead;
    }
}

TEST_F(NtpClockTest, SilentServerGivesZeroAndNoNewAttemptFor600Seconds)
{
    FakeNtpServer server([](const Message&, int) { return std::vector<Datagram>{}; });
    // The 50 ms reply timeout keeps the unanswered waits short.
    pool::NtpClock clock = make_clock(server, milliseconds(50));
    EXPECT_EQ(query(clock), 0);
    EXPECT_TRUE(logged_text(failure_warning));
    EXPECT_FALSE(clock.offset_known());
    // One failed attempt sends three requests, then returns 0 with the offset still unknown.
    EXPECT_EQ(server.requests(), 3);

    steady_now += 600;
    EXPECT_EQ(query(clock), 0);
    EXPECT_EQ(server.requests(), 3);
    // A skipped attempt prints nothing, not even the failure warning.
    EXPECT_EQ(logged, "");
    steady_now += 1;
    EXPECT_EQ(query(clock), 0);
    // At steady 5601 a whole new attempt sends three more requests.
    EXPECT_EQ(server.requests(), 6);
}

TEST_F(NtpClockTest, FailedAttemptKeepsTheStoredOffset)
{
    bool answering = true;
    FakeNtpServer server([&](const Message& request, int) {
        return answering ? std::vector<Datagram>{{reply_to(request, server_time(-30))}} : std::vector<Datagram>{};
    });
    pool::NtpClock clock = make_clock(server, milliseconds(50));
    EXPECT_EQ(query(clock), -30);
    answering = false;
    system_now += 100;  // the clock was set: ask again
    steady_now += 601;
    EXPECT_EQ(query(clock), -30);
    EXPECT_TRUE(logged_text(failure_warning));
    // The count is one request for the first measurement plus three unanswered ones for the failed
    // attempt. The earlier -30 is still returned.
    EXPECT_EQ(server.requests(), 4);
}

TEST_F(NtpClockTest, UnusableRepliesEndTheTryAndTheNextTryCounts)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(const Message&, uint32_t)> first_reply;
        bool logs_size;
    };
    // Each first reply is unusable in one way: too short, version 4, client mode, leap indicator
    // 3, zero transmit seconds or stratum 0. It carries an offset of 500, so a result of 7 shows
    // it was not used.
    const Case cases[] = {
        {"47 bytes", [](const Message& r, uint32_t t) { auto b = reply_to(r, t); b.pop_back(); return b; }, true},
        {"version 4", [](const Message& r, uint32_t t) { return reply_to(r, t, 0x24); }, false},
        {"client mode", [](const Message& r, uint32_t t) { return reply_to(r, t, 0x1B); }, false},
        {"leap second alarm", [](const Message& r, uint32_t t) { return reply_to(r, t, 0xDC); }, false},
        {"zero time", [](const Message& r, uint32_t) { return reply_to(r, 0); }, false},
        {"kiss of death", [](const Message& r, uint32_t t) { return reply_to(r, t, 0x1C, 0); }, false},
    };
    for (const Case& c : cases) {
        // c is captured by reference. The server is destroyed at the end of each iteration, before
        // c moves on to the next case.
        FakeNtpServer server([&](const Message& request, int number) {
            if (number == 0) {
                return std::vector<Datagram>{{c.first_reply(request, server_time(500))}};
            }
            return std::vector<Datagram>{{reply_to(request, server_time(7))}};
        });
        pool::NtpClock clock = make_clock(server);
        EXPECT_EQ(query(clock), 7) << c.name;
        // Exactly two requests: the bad reply ended the first try and the answer to the second
        // request was taken.
        EXPECT_EQ(server.requests(), 2) << c.name;
        // Only the short reply is reported as a size problem.
        EXPECT_EQ(logged_text("Wrong NTP packet size"), c.logs_size) << c.name;
    }
}

TEST_F(NtpClockTest, LongerReplyIsCutToItsFirst48Bytes)
{
    FakeNtpServer server([&](const Message& request, int) {
        std::vector<uint8_t> reply = reply_to(request, server_time(3));
        // Pads the 48-byte reply to 68 bytes with 0xEE; the clock still reads offset 3 from one
        // request.
        reply.resize(68, 0xEE);
        return std::vector<Datagram>{{reply}};
    });
    pool::NtpClock clock = make_clock(server);
    EXPECT_EQ(query(clock), 3);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(NtpClockTest, ForgedRepliesAreIgnored)
{
    FakeNtpServer server([&](const Message& request, int) {
        // A stranger who saw the request, then a reply from the server's port
        // that answers no request of ours, then the real answer.
        std::vector<uint8_t> wrong_origin = reply_to(request, server_time(-3000));
        // Byte 31 is the last byte of the origin field, so this reply no longer echoes the
        // request's transmit time.
        wrong_origin[31] ^= 1;
        return std::vector<Datagram>{{reply_to(request, server_time(4000)), true},
                                     {wrong_origin},
                                     {reply_to(request, server_time(12))}};
    });
    pool::NtpClock clock = make_clock(server);
    // Neither the stranger's 4000 nor the mismatched -3000 is taken. Ignoring them logs nothing
    // and costs no extra request.
    EXPECT_EQ(query(clock), 12);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(logged, "");
}

TEST_F(NtpClockTest, LateAnswerToAnEarlierTryCounts)
{
    Message first{};
    FakeNtpServer server([&](const Message& request, int number) {
        if (number == 0) {
            first = request;
            return std::vector<Datagram>{};
        }
        // The second request is answered with the first request's transmit time as origin.
        return std::vector<Datagram>{{reply_to(first, server_time(-5))}};
    });
    pool::NtpClock clock = make_clock(server, milliseconds(100));
    // The late answer to the first try is accepted, giving -5 after two requests.
    EXPECT_EQ(query(clock), -5);
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(NtpClockTest, ServerReportingTheUnixEpochFails)
{
    FakeNtpServer server([&](const Message& request, int) {
        // Transmit seconds equal to ntp_unix_epoch read as Unix time 0.
        return std::vector<Datagram>{{reply_to(request, ntp_unix_epoch)}};
    });
    pool::NtpClock clock = make_clock(server);
    // Such a reply fails the measurement after a single request, with offset 0 and the failure
    // warning.
    EXPECT_EQ(query(clock), 0);
    EXPECT_TRUE(logged_text(failure_warning));
    EXPECT_EQ(server.requests(), 1);
}

TEST(NtpSeconds, ToUnixAcrossTheEraOf2036)
{
    EXPECT_EQ(pool::ntp_seconds_to_unix(ntp_unix_epoch), 0);
    EXPECT_EQ(pool::ntp_seconds_to_unix(ntp_unix_epoch + 1700000000u), 1700000000);
    // 0xFFFFFFFF - 2208988800 = 2085978495, the last second of era 0.
    EXPECT_EQ(pool::ntp_seconds_to_unix(0xFFFFFFFFu), 2085978495);
    // 2036-02-07 06:28:16 UTC starts the next era.
    EXPECT_EQ(pool::ntp_seconds_to_unix(0), 2085978496);
    // Values below the epoch count in the next era: 4294967296 - 2208988800 + 100 = 2085978596.
    EXPECT_EQ(pool::ntp_seconds_to_unix(100), 2085978596);
}

}  // namespace
