/*
 * Connects a UDP socket to the first resolved address that accepts it, trying all IPv4 results
 * before any IPv6 ones, with optional send and receive time-outs; close_socket releases a
 * descriptor and leaves it at -1.
 */
#include "pool/udp_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "pool/name_resolution.h"

namespace pool {

void close_socket(int& descriptor)
{
    // -1 marks no socket, so closing twice does nothing.
    if (descriptor != -1) {
        shutdown(descriptor, SHUT_RDWR);
        close(descriptor);
        descriptor = -1;
    }
}

namespace {

bool set_time_outs(int descriptor, double seconds)
{
    timeval time_out{};
    // 2.5 s splits into tv_sec 2 and tv_usec 500000.
    const double whole = std::floor(seconds);
    time_out.tv_sec = static_cast<time_t>(whole);
    time_out.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    return setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out)) == 0 &&
           setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &time_out, sizeof(time_out)) == 0;
}

}  // namespace

void connect_udp(int& descriptor, const std::string& host, const std::string& service,
                 double timeout_seconds)
{
    // Cleared first so an empty lookup returns with -1 and no throw.
    descriptor = -1;
    AddressInfoList results = lookup_datagram_addresses(host.c_str(), service.c_str());
    if (!results) {
        return;
    }
    int candidate = -1;
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* result = results.get(); result != nullptr; result = result->ai_next) {
            if (result->ai_family != family) {
                continue;
            }
            // Drops the socket left from the previous address; on the first try candidate is -1
            // and nothing happens.
            close_socket(candidate);
            candidate = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC,
                               result->ai_protocol);
            if (candidate == -1) {
                continue;
            }
            // A negative time-out sets none.
            if (timeout_seconds >= 0 && !set_time_outs(candidate, timeout_seconds)) {
                close_socket(candidate);
                continue;
            }
            if (connect(candidate, result->ai_addr, result->ai_addrlen) == 0) {
                descriptor = candidate;
                return;
            }
            close_socket(candidate);
        }
    }
    // Reached only after every address of both families failed.
    throw std::runtime_error("Can't connect to " + host);
}

}  // namespace pool
