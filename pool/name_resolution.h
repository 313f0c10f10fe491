#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pool {

// The key of a host name in the profile's DNS cache: MurmurHash64A of the
// name's bytes with seed 0xc70f6907 (what libstdc++'s std::hash<std::string>
// computes). Stored profiles hold these keys, so this must never change.
uint64_t host_name_hash(std::string_view name);

// The most addresses kept per host and the most hosts kept in the DNS cache:
// the profile reads back no more than that.
inline constexpr size_t max_cached_addresses = 32;
inline constexpr size_t max_cached_hosts = 32;

struct AddressInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressInfoList = std::unique_ptr<addrinfo, AddressInfoDeleter>;

// getaddrinfo for datagram sockets with AI_ADDRCONFIG and the family chosen on
// the command line ("-4", "-6"). A failure logs "Domain name resolution
// failed: " and the resolver's text and gives an empty list.
AddressInfoList lookup_datagram_addresses(const char* host, const char* service);

// The address texts of a host name: all IPv4 results in the resolver's order,
// then all IPv6 results. Empty when the resolution failed (it is logged).
std::vector<std::string> resolve_host_addresses(const std::string& host);

// Seconds since 1970 by the system clock.
int64_t current_unix_seconds();

// Stores the addresses of a host with the time in the profile's DNS cache,
// replacing what was kept for it, and saves the profile. At most
// max_cached_addresses are kept; when the cache grows past max_cached_hosts the
// entries resolved longest ago make room.
void remember_host_addresses(const std::string& host, const std::vector<std::string>& addresses,
                             int64_t now = current_unix_seconds());

}  // namespace pool
