/*
 * Builds and walks the queue of endpoints that the pool connection loop tries. The constructor
 * fills the address words from up to two files, or from the built-in host names when the files
 * name nothing. refill_steps turns those words into a shuffled round of steps, and next_host pops
 * steps until one yields an address. Named hosts go through the shared DNS cache and a per-name
 * rate limit before the resolver is called. The last resolved list stays readable, so a session
 * accepted through it can be saved as the cached server list.
 */
#include "pool/server_endpoints.h"

#include <algorithm>
#include <fstream>

#include "pool/identity/pool_identity.h"
#include "pool/name_resolution.h"
#include "pool/pool_random.h"
#include "runtime/profile.h"
#include "runtime/random_engine.h"

namespace pool {

// Copies the identity's host_count names into a new vector.
std::vector<std::string> builtin_pool_hosts()
{
    return {pool_identity.host_names, pool_identity.host_names + pool_identity.host_count};
}

namespace {

std::filesystem::path executable_directory()
{
    // If the executable cannot be located, this returns an empty path, which the constructor takes
    // to mean there is no address directory.
    try {
        return runtime::executable_path().parent_path();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

PoolEndpoints::PoolEndpoints() : PoolEndpoints(EndpointSources{}) {}

PoolEndpoints::PoolEndpoints(EndpointSources given) : sources(std::move(given))
{
    // A missing clock or resolver falls back to the system one, so a test may set only the parts
    // it replaces.
    if (!sources.unix_seconds) {
        sources.unix_seconds = [] { return current_unix_seconds(); };
    }
    if (!sources.resolve) {
        sources.resolve = resolve_host_addresses;
    }
    seed_mt19937_from_os(generator);
    const std::filesystem::path directory =
        sources.address_directory ? *sources.address_directory : executable_directory();
    if (!directory.empty()) {
        // Both files are read when present, and their words are appended in this order.
        load_file(directory / "addresses");
        load_file(directory / "addresses.txt");
    }
    // The built-in hosts are only a fallback: a single named host or literal address from a file
    // replaces all of them.
    if (words.named_hosts.empty() && words.literal_addresses.empty()) {
        words.named_hosts = builtin_pool_hosts();
    }
}

void PoolEndpoints::load_file(const std::filesystem::path& path)
{
    std::ifstream file(path);
    if (file) {
        read_address_words(file, words);
    }
}

void PoolEndpoints::refill_steps()
{
    // A single host is queued twice so that a round still tries it twice; with several hosts, each
    // appears once in shuffled order.
    if (words.named_hosts.size() == 1) {
        steps.push_back({EndpointStep::named_host, 0});
        steps.push_back({EndpointStep::named_host, 0});
    } else {
        for (int32_t index : shuffled_indices(generator, words.named_hosts.size())) {
            steps.push_back({EndpointStep::named_host, index});
        }
    }
    const EndpointStep cached{EndpointStep::cached_list, -1};
    // A server list saved within server_list_lifetime goes to the front and is tried twice before
    // any name is resolved; a stale list is tried after the named hosts. Example: a list saved at
    // 1000 counts as fresh while the clock reads below 87400.
    if (sources.unix_seconds() < runtime::cached_server_list_time + server_list_lifetime) {
        steps.push_front(cached);
        steps.push_front(cached);
    } else {
        steps.push_back(cached);
        steps.push_back(cached);
    }
    // Literal addresses always come last in a round, after the named hosts and cached-list steps.
    for (int32_t index : shuffled_indices(generator, words.literal_addresses.size())) {
        steps.push_back({EndpointStep::literal_address, index});
    }
}

std::string PoolEndpoints::pick(const std::vector<std::string>& list)
{
    // The list must not be empty, and callers check this first. A draw of 7 over three addresses
    // picks index 1.
    return list[static_cast<uint32_t>(generator()) % list.size()];
}

std::optional<std::string> PoolEndpoints::named_host_address(const std::string& host)
{
    const int64_t now = sources.unix_seconds();
    const auto cached = runtime::dns_cache.find(host_name_hash(host));
    // A cache entry serves for dns_cache_lifetime seconds after it was stored: an entry stored at
    // 1000 is used up to 1600.
    if (cached != runtime::dns_cache.end() && cached->second.time + dns_cache_lifetime >= now) {
        resolved = cached->second.addresses;
    } else {
        int64_t& last = last_resolution[host];
        // A name is resolved at most once per resolution_interval. If it was last resolved at 100,
        // asking at 101 or 102 gives empty text, and at 103 it resolves again. A name never
        // resolved has 0 here.
        if (last + resolution_interval >= now) {
            return std::string();
        }
        // The time is stored before resolving, so a failed lookup also waits out the interval.
        last = now;
        resolved = sources.resolve(host);
        if (resolved.empty()) {
            return std::nullopt;
        }
        // Only non-empty results reach the shared DNS cache.
        remember_host_addresses(host, resolved, now);
    }
    // Unusable addresses are dropped from the kept list as well, so last_resolved, and any cached
    // server list saved from it, hold only usable ones.
    std::erase_if(resolved, [](const std::string& address) { return !is_usable_server_address(address); });
    if (resolved.empty()) {
        return std::nullopt;
    }
    return pick(resolved);
}

std::string PoolEndpoints::next_host()
{
    // One refill per call at most: when a whole round of steps gives nothing,
    // the caller pauses instead of this loop spinning.
    bool refilled = false;
    for (;;) {
        if (steps.empty()) {
            if (refilled) {
                return {};
            }
            refill_steps();
            refilled = true;
        }
        const EndpointStep step = steps.front();
        steps.pop_front();
        // The kind is recorded even for a step that yields nothing. SessionSetup reads it to
        // decide whether an accepted session came through a resolved name.
        step_kind = step.kind;
        switch (step.kind) {
        case EndpointStep::cached_list:
            if (!runtime::cached_server_list.empty()) {
                return pick(runtime::cached_server_list);
            }
            break;
        case EndpointStep::named_host:
            // Any engaged result is returned, empty text included; only nullopt moves on to the
            // next step.
            if (auto address = named_host_address(words.named_hosts.at(step.index))) {
                return *address;
            }
            break;
        case EndpointStep::literal_address:
            return words.literal_addresses.at(step.index);
        default:
            break;
        }
    }
}

}  // namespace pool
