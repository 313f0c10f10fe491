#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pool/address_files.h"

namespace pool {

// The pool server host names of the program's pool identity, used when no
// address file names a server.
std::vector<std::string> builtin_pool_hosts();

// One entry of the queue of endpoints to try.
struct EndpointStep {
    static constexpr uint32_t cached_list = 1;    // a random address of the cached server list
    static constexpr uint32_t named_host = 2;     // a random address of named host [index]
    static constexpr uint32_t literal_address = 4;  // literal address [index]

    uint32_t kind = 0;
    int32_t index = -1;

    bool operator==(const EndpointStep&) const = default;
};

// Where the endpoints come from; tests replace the file directory, the clock
// and the resolver.
struct EndpointSources {
    // Directory of the address files; the executable's directory when unset.
    std::optional<std::filesystem::path> address_directory;
    std::function<int64_t()> unix_seconds;                                // system clock
    std::function<std::vector<std::string>(const std::string&)> resolve;  // name resolution
};

// The names and addresses one run of the pool connection loop tries, and the
// order in which it tries them.
class PoolEndpoints {
public:
    static constexpr int64_t dns_cache_lifetime = 600;          // seconds a cache entry is used
    static constexpr int64_t resolution_interval = 2;           // seconds between resolutions of a name
    static constexpr int64_t server_list_lifetime = 86400;      // seconds a cached server list is fresh

    PoolEndpoints();
    explicit PoolEndpoints(EndpointSources sources);

    // Appends the words of an address file; a missing or unreadable file adds
    // nothing and is not reported.
    void load_file(const std::filesystem::path& path);

    // The next host or address to connect to; empty when a name was resolved
    // too recently to ask again, or when a whole round of steps gave nothing
    // (the caller pauses and asks again).
    std::string next_host();

    // Forgets the steps still queued (after a session was accepted).
    void clear_steps() { steps.clear(); }

    const std::vector<std::string>& named_hosts() const { return words.named_hosts; }
    const std::vector<std::string>& literal_addresses() const { return words.literal_addresses; }
    const std::deque<EndpointStep>& pending_steps() const { return steps; }
    const std::vector<std::string>& last_resolved() const { return resolved; }
    uint32_t current_step_kind() const { return step_kind; }

private:
    void refill_steps();
    std::string pick(const std::vector<std::string>& list);
    // The address for a named-host step; nullopt when the step gives nothing,
    // empty text when the name may not be resolved again yet.
    std::optional<std::string> named_host_address(const std::string& host);

    EndpointSources sources;
    std::mt19937 generator;
    std::deque<EndpointStep> steps;
    std::map<std::string, int64_t> last_resolution;
    AddressFileWords words;
    std::vector<std::string> resolved;
    uint32_t step_kind = 0;
};

}  // namespace pool
