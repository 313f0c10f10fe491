/*
 * Turns host names into address texts through getaddrinfo and keeps the results in the profile's
 * DNS cache, keyed by a 64-bit hash of the name. resolve_host_addresses walks the list from
 * lookup_datagram_addresses once per family, so IPv4 texts come before IPv6.
 * remember_host_addresses stores a capped copy with its time, evicts the hosts resolved longest
 * ago and saves the profile.
 */
#include "pool/name_resolution.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "pool/pool_settings.h"
#include "runtime/console.h"
#include "runtime/profile.h"

namespace pool {

uint64_t host_name_hash(std::string_view name)
{
    constexpr uint64_t multiplier = 0xc6a4a7935bd1e995ULL;
    constexpr int shift = 47;
    constexpr uint64_t seed = 0xc70f6907ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    const size_t length = name.size();

    // The length is mixed into the starting value, so a name and the same name followed by NUL
    // bytes hash differently.
    uint64_t hash = seed ^ (length * multiplier);
    const size_t whole = length & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);  // little-endian load on x86-64
        word *= multiplier;
        word ^= word >> shift;
        word *= multiplier;
        hash ^= word;
        hash *= multiplier;
    }
    // The last length % 8 bytes are packed with the highest index on top, so for "ab" tail is
    // 0x6261, the same value a little-endian load of those bytes gives.
    if (length & 7) {
        uint64_t tail = 0;
        for (size_t i = length; i-- > whole;) {
            tail = (tail << 8) | bytes[i];
        }
        hash ^= tail;
        hash *= multiplier;
    }
    // Final mixing: two xor-shifts around one multiply spread the high bits into the low ones.
    hash ^= hash >> shift;
    hash *= multiplier;
    hash ^= hash >> shift;
    return hash;
}

AddressInfoList lookup_datagram_addresses(const char* host, const char* service)
{
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = address_family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    const int status = getaddrinfo(host, service, &hints, &results);
    if (status != 0) {
        log_line(std::string("Domain name resolution failed: ") + gai_strerror(status));
        // An AddressInfoList built from nullptr holds nothing, so callers simply see no results.
        return nullptr;
    }
    return AddressInfoList(results);
}

namespace {

std::string address_text(const addrinfo& result)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    // Any family other than AF_INET is read as IPv6; resolve_host_addresses passes only AF_INET
    // and AF_INET6 entries.
    if (result.ai_family == AF_INET) {
        address = &reinterpret_cast<const sockaddr_in*>(result.ai_addr)->sin_addr;
    } else {
        address = &reinterpret_cast<const sockaddr_in6*>(result.ai_addr)->sin6_addr;
    }
    // A failed conversion gives an empty text, which resolve_host_addresses drops.
    if (inet_ntop(result.ai_family, address, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

}  // namespace

std::vector<std::string> resolve_host_addresses(const std::string& host)
{
    std::vector<std::string> addresses;
    AddressInfoList results = lookup_datagram_addresses(host.c_str(), nullptr);
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* result = results.get(); result != nullptr; result = result->ai_next) {
            if (result->ai_family != family || result->ai_addr == nullptr) {
                continue;
            }
            std::string text = address_text(*result);
            if (!text.empty()) {
                addresses.push_back(std::move(text));
            }
        }
    }
    return addresses;
}

int64_t current_unix_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void remember_host_addresses(const std::string& host, const std::vector<std::string>& addresses,
                             int64_t now)
{
    // With 40 addresses, only the first 32 are stored, in the order given.
    const size_t kept = std::min(addresses.size(), max_cached_addresses);
    const uint64_t key = host_name_hash(host);
    runtime::dns_cache[key] = {now, {addresses.begin(), addresses.begin() + kept}};
    // The entry just stored counts as the newest, even with a clock set back.
    const auto resolved_earlier = [key](const auto& a, const auto& b) {
        if (a.first == key) {
            return false;
        }
        return b.first == key || a.second.time < b.second.time;
    };
    // Each pass erases the entry with the earliest time other than the one just stored, until
    // max_cached_hosts remain.
    while (runtime::dns_cache.size() > max_cached_hosts) {
        runtime::dns_cache.erase(std::min_element(runtime::dns_cache.begin(),
                                                  runtime::dns_cache.end(), resolved_earlier));
    }
    // The profile is saved on every call, whether or not anything was evicted.
    runtime::save_profile();
}

}  // namespace pool
