/*
 * Tests pool::connect_udp and pool::close_socket against a loopback UDP receiver. A connected
 * socket reaches the service; a positive time-out sets the receive time-out, while a negative one
 * leaves it unset. Resolution and connection failures leave the descriptor at -1, and closing sets
 * it back to -1.
 */
#include "pool/udp_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

// A UDP socket bound to a loopback port that the system chose.
struct LoopbackReceiver {
    // The socket is created as a member before the constructor body binds it.
    int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;

    LoopbackReceiver()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t size = sizeof(address);
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~LoopbackReceiver() { close(descriptor); }
};

timeval receive_time_out(int descriptor)
{
    timeval value{};
    socklen_t size = sizeof(value);
    getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &value, &size);
    return value;
}

TEST(ConnectUdp, ConnectsToTheServiceAndSetsTimeOutsOnlyWhenAsked)
{
    LoopbackReceiver receiver;
    for (const auto& [time_out, seconds, microseconds] :
         {std::tuple{-1.0, 0L, 0L}, std::tuple{1.5, 1L, 500000L}, std::tuple{0.25, 0L, 250000L}}) {
        int descriptor = -1;
        pool::connect_udp(descriptor, "127.0.0.1", std::to_string(receiver.port), time_out);
        ASSERT_GE(descriptor, 0);
        const timeval set = receive_time_out(descriptor);
        EXPECT_EQ(set.tv_sec, seconds) << time_out;
        // The kernel keeps the time-out in its own ticks.
        EXPECT_NEAR(set.tv_usec, microseconds, 10000) << time_out;

        // send needs no address here, which shows that connect_udp connected the socket.
        ASSERT_EQ(send(descriptor, "ping", 4, 0), 4);
        char received[8] = {};
        EXPECT_EQ(recv(receiver.descriptor, received, sizeof(received), 0), 4);
        EXPECT_STREQ(received, "ping");
        pool::close_socket(descriptor);
        EXPECT_EQ(descriptor, -1);
    }
}

TEST(ConnectUdp, ResolutionFailureLeavesNoSocket)
{
    // Starts at a nonzero value, so the test shows the failure writes -1.
    int descriptor = 12345;
    testing::internal::CaptureStdout();
    pool::connect_udp(descriptor, "127.0.0.1", "no-such-service-name", 1.0);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(descriptor, -1);
    EXPECT_NE(output.find("Domain name resolution failed: "), std::string::npos);
}

TEST(ConnectUdp, NoConnectableAddressThrows)
{
    // Connecting to the broadcast address needs SO_BROADCAST, which is not set.
    int descriptor = -1;
    try {
        pool::connect_udp(descriptor, "255.255.255.255", "9", -1.0);
        FAIL() << "connected";
    } catch (const std::runtime_error& error) {
        // The exact message names the host that could not be reached.
        EXPECT_STREQ(error.what(), "Can't connect to 255.255.255.255");
    }
    EXPECT_EQ(descriptor, -1);
}

TEST(CloseSocket, LeavesMinusOneAlone)
{
    int descriptor = -1;
    pool::close_socket(descriptor);
    EXPECT_EQ(descriptor, -1);
}

}  // namespace
