#pragma once

// Setting up and renewing the pool session: the hello proves one of our
// plots for a challenge taken from the current time and carries a fresh RSA
// key; the server's reply, certified by the pool's master key, delivers the
// session key through that RSA key and may carry a text and an update
// announcement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "crypto/bls12_381_keys.h"
#include "pool/packets.h"
#include "pool/packets_session_reply.h"
#include "pool/server_endpoints.h"
#include "pool/update/update_download.h"
#include "pool/update/updater.h"

namespace pool {

inline constexpr size_t hello_proof_bytes = full_proof_bytes;

// One lookup of a plot for the hello's challenge, run ahead of every mining
// job.
class HelloLookup {
public:
    virtual ~HelloLookup() = default;
    // The plot's last-table entries that match the challenge; waits for the
    // lookup and rethrows its failure.
    virtual uint64_t result_count() = 0;
    // The full proof of match `index` (below result_count): 64 x values, 4
    // bytes each, big-endian, in proof order; waits for it.
    virtual void full_proof(uint64_t index, uint8_t* out) = 0;
};

// A mineable plot chosen for the hello, held for as long as it is used.
class HelloPlot {
public:
    virtual ~HelloPlot() = default;
    virtual std::array<uint8_t, 32> plot_id() const = 0;
    // Starts the lookup of the challenge at the highest priority.
    virtual std::unique_ptr<HelloLookup> look_up(const std::array<uint8_t, 32>& challenge) = 0;
};

// What the chooser sees of one mineable plot.
struct HelloPlotInfo {
    std::array<uint8_t, 32> plot_id{};
    uint64_t created = 0;  // the header's creation time
};

// Picks the index of a plot from the mineable list, or none.
using HelloPlotChooser = std::function<std::optional<size_t>(std::span<const HelloPlotInfo>)>;

// What the session set-up needs of the farm core.
class SessionFarm {
public:
    virtual ~SessionFarm() = default;
    // The core's stopped flag.
    virtual bool is_done() = 0;
    virtual bool mining_disabled() = 0;
    // Asks the core to stop; returns the plotter state (0 idle).
    virtual int request_stop() = 0;
    // The generator the hello draws its plot and proof from.
    virtual std::mt19937_64& hello_generator() = 0;
    // Under the core's signage-point mutex: shows the mineable plots, in list
    // order, to `choose` and returns the plot it picks (null for none).
    virtual std::shared_ptr<HelloPlot> choose_mineable_plot(const HelloPlotChooser& choose) = 0;
};

// The rest of the process that the session set-up acts on.
class SessionServices {
public:
    virtual ~SessionServices() = default;
    virtual int64_t system_seconds() = 0;  // Unix time
    virtual int64_t steady_seconds() = 0;
    virtual void sleep_1s() = 0;
    virtual void log(const std::string& line) = 0;
    virtual void save_profile() = 0;
    virtual void start_update_download(int32_t seed_ratio_limit, int32_t seed_minutes_limit,
                                       const InfoHash& info_hash) = 0;
    virtual void update_step() = 0;
    virtual UpdateState update_state() = 0;
    virtual bool quit_requested() = 0;
};

// The process's own clocks, console, profile and updater.
SessionServices& process_session_services();

// The keys a session reply is checked with.
struct SessionTrust {
    const bls::G1Element* certificate_signer = nullptr;  // the pool's master key when null
    std::optional<std::array<uint8_t, 32>> update_key;    // the built-in update key when unset
};

enum class SessionReplyOutcome {
    ignored,       // not an answer to the current hello
    connected,     // the session stands
    disconnected,  // the server asked us to come back after a cache update
    end_loop,      // the connection loop ends (protocol unsupported, critical update)
};

// Which of the plots (at most eight, the earliest made) the hello may prove:
// the plot whose id is `cached_plot_id` when it is mineable; otherwise one
// of the eight plots with the earliest creation time (ties to the earlier
// in the list; all of them when there are at most eight), by a draw from the
// generator. None for an empty list.
std::optional<size_t> choose_hello_plot(std::span<const HelloPlotInfo> plots,
                                        const std::array<uint8_t, 32>& cached_plot_id,
                                        std::mt19937_64& generator);

// The hello and the session reply of one connection loop, which keeps this
// object for the life of the process.
class SessionSetup {
public:
    SessionSetup(PoolSession& session, PoolEndpoints& endpoints, SessionFarm& farm,
                 SessionServices& services = process_session_services(), SessionTrust trust = {});

    // Builds and sends one hello (the first copy now, the others by a re-send
    // thread until a reply or a newer hello consumes its timestamp). Searches
    // a plot whose proof answers the time's challenge, one second apart, until
    // one is found or the core stops. Throws "095DC05B" when mining is
    // disabled, OpenSSL failures and the lookup's failures.
    void send_hello(int64_t clock_offset);

    // Processes a received session reply of `length` bytes at steady time
    // `now`. The loop's clock offset becomes the hello's once the reply is
    // accepted. Throws the packet errors; a failure after the session was
    // adopted keeps the session but leaves the token, the re-send multiplier
    // and the connection state as they were.
    SessionReplyOutcome process_session_reply(PoolPacket& packet, size_t length, int64_t now,
                                              int64_t& clock_offset);

    // The info-hash of the last announcement printed; zero before.
    const InfoHash& announced_info_hash() const { return announced_info_hash_; }

private:
    // Up to three sleeps of 1 s, each skipped once the core has stopped.
    void pause_3s_unless_stopped();
    void handle_announcement(int8_t status, const UpdateAnnouncement& announcement);
    void wait_for_critical_update();

    PoolSession& session_;
    PoolEndpoints& endpoints_;
    SessionFarm& farm_;
    SessionServices& services_;
    SessionTrust trust_;
    InfoHash announced_info_hash_{};
};

}  // namespace pool
