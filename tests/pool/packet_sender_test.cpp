/*
 * Tests pool::send_packet, which sends the first copy of a packet before returning and repeats it
 * on background threads that wait_for_resend_threads joins. The fixture points the global
 * pool_socket at a UDP socket connected to a bound loopback receiver, so each copy arrives as one
 * datagram that receive or drain can count. pool_socket, last_send_time,
 * pool_session.resend_multiplier and quit_requested are globals shared with the repeat threads.
 * SetUp and TearDown reset them so no test leaks into the next.
 */
#include "pool/packet_sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include "runtime/lifecycle.h"

namespace {

using Clock = std::chrono::steady_clock;
using pool::PoolPacket;

// A bound loopback UDP socket and a socket connected to it, as the pool
// connection would hold it.
struct LoopbackLink {
    // Both sockets are created by default member initializers, before the constructor body binds
    // and connects them.
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);

    LoopbackLink()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname reads it back for connect.
        EXPECT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t size = sizeof(address);
        getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size);
        EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const timeval time_out{5, 0};
        // Without the 5 s receive time-out, a missing datagram would hang the test.
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out));
    }
    ~LoopbackLink()
    {
        close(receiver);
        close(sender);
    }

    // Waits for one datagram; false after the 5-s time-out.
    bool receive(PoolPacket& packet, ssize_t* length = nullptr) const
    {
        // One byte of room more than a packet, so a longer datagram shows.
        std::array<uint8_t, pool::pool_packet_size + 1> buffer{};
        // Only packet.size() bytes are copied out; a caller sees an overlong datagram through
        // length, as 549.
        const ssize_t n = recv(receiver, buffer.data(), buffer.size(), 0);
        std::copy_n(buffer.begin(), packet.size(), packet.begin());
        if (length != nullptr) {
            *length = n;
        }
        return n >= 0;
    }

    // Every datagram already waiting, without blocking.
    std::vector<PoolPacket> drain() const
    {
        std::vector<PoolPacket> packets;
        PoolPacket packet;
        // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop.
        while (recv(receiver, packet.data(), packet.size(), MSG_DONTWAIT) >= 0) {
            packets.push_back(packet);
        }
        return packets;
    }
};

PoolPacket numbered_packet(uint8_t tag)
{
    PoolPacket packet{};
    for (size_t i = 0; i < packet.size(); ++i) {
        // Example: tag 1 gives bytes 1, 8, 15 and so on, so packets with different tags differ.
        packet[i] = static_cast<uint8_t>(i * 7 + tag);
    }
    return packet;
}

struct PacketSenderTest : ::testing::Test {
    LoopbackLink link;

    void SetUp() override
    {
        pool::pool_socket = link.sender;
        // Zero lets a test tell whether any send set the time.
        pool::last_send_time = 0;
    }
    void TearDown() override
    {
        // Joins leftover repeat threads before the socket is cleared and the link closed. It then
        // restores the multiplier of 32 and the quit flag that tests change.
        pool::wait_for_resend_threads();
        pool::pool_socket = -1;
        pool::pool_session.resend_multiplier = 32;
        quit_requested = false;
    }
};

TEST_F(PacketSenderTest, CountTimesMultiplierWholeCopiesSpreadOverTheSpan)
{
    pool::pool_session.resend_multiplier = 4;
    const PoolPacket packet = numbered_packet(1);
    const auto start = Clock::now();
    pool::send_packet(packet, 2, 140);
    EXPECT_GT(pool::last_send_time.load(), 0) << "the first copy goes out before send_packet returns";
    // Only the immediate copy has arrived when send_packet returns.
    EXPECT_EQ(link.drain().size(), 1u);

    pool::wait_for_resend_threads();
    EXPECT_EQ(pool::resend_thread_count.load(), 0);
    // 8 copies: one at once, 7 more 140 / 7 = 20 ms apart.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
    const std::vector<PoolPacket> copies = link.drain();
    // 2 × 4 = 8 copies: the first plus these 7, spaced 140 / 7 = 20 ms apart, so the wait lasts at
    // least 140 ms.
    EXPECT_EQ(copies.size(), 7u);
    for (const PoolPacket& copy : copies) {
        EXPECT_EQ(copy, packet);
    }
}

TEST_F(PacketSenderTest, SingleCopyStartsNoThreadAndNoCountSendsNothing)
{
    pool::pool_session.resend_multiplier = 1;
    pool::send_packet(numbered_packet(2), 1, 1000);
    EXPECT_EQ(pool::resend_thread_count.load(), 0);
    PoolPacket received;
    ssize_t length = 0;
    ASSERT_TRUE(link.receive(received, &length));
    // 548 bytes arrive although the buffer has room for 549, so a packet is sent whole and nothing
    // more.
    EXPECT_EQ(length, 548);
    EXPECT_EQ(received, numbered_packet(2));

    pool::pool_session.resend_multiplier = 32;
    pool::send_packet(numbered_packet(3), 0, 1000);
    // A count of 0 or below sends no copy and starts no thread.
    pool::send_packet(numbered_packet(3), -5, 1000);
    EXPECT_EQ(pool::resend_thread_count.load(), 0);
    EXPECT_TRUE(link.drain().empty());

    // A multiplier of 0 sends the first copy and no repeats.
    pool::pool_session.resend_multiplier = 0;
    pool::send_packet(numbered_packet(4), 3, 1000);
    EXPECT_EQ(pool::resend_thread_count.load(), 0);
    EXPECT_EQ(link.drain().size(), 1u);
}

TEST_F(PacketSenderTest, StopTestEndsTheRepeats)
{
    pool::pool_session.resend_multiplier = 10;
    std::atomic<bool> replied{false};
    // 10 copies over 900 ms leave 9 gaps of 100 ms. The stop test is checked before each repeat.
    pool::send_packet(numbered_packet(5), 1, 900, [&] { return replied.load(); });  // 100 ms apart
    PoolPacket received;
    ASSERT_TRUE(link.receive(received));
    ASSERT_TRUE(link.receive(received));
    replied = true;
    pool::wait_for_resend_threads();
    EXPECT_LE(link.drain().size(), 1u) << "at most a copy already on its way";

    // A stop test that is true from the start leaves only the first copy.
    pool::send_packet(numbered_packet(6), 1, 90, [] { return true; });
    pool::wait_for_resend_threads();
    EXPECT_EQ(link.drain().size(), 1u);
}

TEST_F(PacketSenderTest, QuitEndsEveryRepeatAfterAtMostOneCopy)
{
    pool::pool_session.resend_multiplier = 20;
    // 20 copies over 1900 ms give 19 gaps of 100 ms.
    pool::send_packet(numbered_packet(7), 1, 1900);  // 100 ms apart
    PoolPacket received;
    ASSERT_TRUE(link.receive(received));
    quit_requested = true;
    pool::wait_for_resend_threads();
    EXPECT_LE(link.drain().size(), 1u);

    // With quit already set the thread ends before its loop.
    pool::send_packet(numbered_packet(8), 1, 1900);
    pool::wait_for_resend_threads();
    EXPECT_EQ(link.drain().size(), 1u);
}

TEST_F(PacketSenderTest, RepeatsFollowAReconnection)
{
    pool::pool_session.resend_multiplier = 3;
    // 3 copies over 400 ms give 2 gaps of 200 ms. Each repeat reads pool_socket when it sends, so
    // the two repeats reach new_link.
    pool::send_packet(numbered_packet(9), 1, 400);  // 200 ms apart
    LoopbackLink new_link;
    pool::pool_socket = new_link.sender;
    pool::wait_for_resend_threads();
    EXPECT_EQ(link.drain().size(), 1u);
    EXPECT_EQ(new_link.drain().size(), 2u);
    pool::pool_socket = link.sender;
}

TEST_F(PacketSenderTest, SendFailuresAreReportedNotThrown)
{
    pool::pool_socket = -1;
    pool::last_send_time = 0;
    // With pool_socket at -1 the first send fails. send_packet returns without throwing, starts no
    // thread and leaves last_send_time at 0.
    EXPECT_NO_THROW(pool::send_packet(numbered_packet(10), 4, 100));
    EXPECT_EQ(pool::resend_thread_count.load(), 0) << "nothing is repeated after a failed first send";
    EXPECT_EQ(pool::last_send_time.load(), 0);

    // A repeat whose socket goes away ends its thread.
    pool::pool_socket = link.sender;
    pool::pool_session.resend_multiplier = 5;
    // 5 copies over 400 ms give 4 gaps of 100 ms. Clearing pool_socket right after makes the first
    // repeat end its thread, leaving one datagram.
    pool::send_packet(numbered_packet(11), 1, 400);  // 100 ms apart
    pool::pool_socket = -1;
    pool::wait_for_resend_threads();
    EXPECT_EQ(link.drain().size(), 1u);
}

}  // namespace
