#pragma once

#include <string>

namespace pool {

// Shuts the socket down in both directions and closes it, when the descriptor
// is not -1; afterwards it holds -1.
void close_socket(int& descriptor);

// Resolves host and service (datagram sockets, the command line's address
// family) and connects a UDP socket to the first address that takes it, the
// IPv4 results first, then the IPv6 ones. With a time-out of 0 s or more the
// socket's receive and send time-outs are set to it; a negative time-out sets
// none. A failed resolution is logged and leaves -1 in `descriptor`; when no
// address can be connected, throws std::runtime_error "Can't connect to " host.
void connect_udp(int& descriptor, const std::string& host, const std::string& service,
                 double timeout_seconds);

}  // namespace pool
