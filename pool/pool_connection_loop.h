#pragma once

// The pool thread's loop: keeps one UDP connection to a pool server, sets up
// and renews the session, keeps it alive, receives signage points and server
// messages, acknowledges signage points and hands the accepted ones to the
// farm core; reconnects when the server falls silent, and drives the updater
// on every turn.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pool/packets.h"
#include "pool/server_endpoints.h"
#include "pool/session_setup.h"
#include "pool/signage_point.h"

namespace pool {

// Where accepted signage points go: the farm core's signage-point intake.
class SignagePointSink {
public:
    virtual ~SignagePointSink() = default;
    // The share thresholds by level byte - 9 and pool column; lives for the
    // whole process.
    virtual const QualityThresholdTable& quality_thresholds() = 0;
    // Starts mining one signage point; runs on the pool thread and returns
    // once its plot lookups are started. `share_thresholds` points to six
    // 32-byte thresholds, one per level byte 9 to 14.
    virtual void on_signage_point(std::shared_ptr<SignagePointMessage> message, const uint8_t* sp_hash,
                                  const uint8_t* const* share_thresholds, const uint8_t* block_threshold,
                                  uint64_t deadline_ms) = 0;
};

// What the loop needs of the farm core besides the session set-up's part.
class PoolLoopFarm : public SessionFarm {
public:
    // The core's first directory scan has not finished yet.
    virtual bool first_scan_pending() = 0;
    // Under the core's signage-point mutex: any plot is mineable.
    virtual bool has_mineable_plots() = 0;
};

// Where the loop connects and how long it waits; tests shorten the times and
// point it at their own server and keys.
struct PoolLoopSettings {
    std::string service = "8708";          // the server's UDP port
    double socket_timeout_seconds = 3;     // send and receive time-out of the pool socket
    int64_t connection_lost_after = 60;    // seconds without an accepted packet
    int64_t hello_answer_wait = 10;        // seconds a hello may still be answered
    int64_t keep_alive_after = 10;         // seconds without a send
    EndpointSources endpoint_sources;      // the process's address files and resolver when unset
    // The clock offset to the NTP server; query_ntp_offset, or 0 with
    // "--no-ntp", when unset.
    std::function<int64_t()> clock_offset;
    // After every connected socket; starts the console printer when unset.
    std::function<void()> on_connected;
    // A reconnect or missed signage points; raise_watchdog_alarm when unset.
    std::function<void()> watchdog_event;
    // The key that signs signage points; the pool's built-in key when unset.
    std::optional<std::array<uint8_t, 32>> signage_point_key;
    SessionTrust trust;
};

// The bound below which a signage-point quality may win a block:
// ((iterations + 1) x 139586437120 x 2^189 - 1) / difficulty as 32 bytes
// big-endian, all 0xFF when it does not fit. A difficulty of 0 fails with
// OpenSSL's division error.
std::array<uint8_t, 32> block_threshold(uint64_t iterations, uint64_t difficulty);

// The six share thresholds of a pool column (at most 1023), one per level
// byte 9 to 14: the table's value as 8 bytes big-endian, then 24 bytes 0xFF.
std::array<std::array<uint8_t, 32>, threshold_levels> share_thresholds(const QualityThresholdTable& table,
                                                                      uint16_t pool_column);

// The signage points between two in the pool's ring of 64 that never came.
// Indices found missing are kept with the time they were found; once one has
// waited longer than a signage point's deadline it is reported once.
class MissedSignagePoints {
public:
    static constexpr int32_t ring_size = 64;
    static constexpr int32_t largest_gap = 31;  // larger gaps are late or repeated points

    // Records signage point `index` arriving at `now`; returns how many
    // missing points have now waited longer than `deadline_seconds`.
    int record(int32_t index, int64_t now, int64_t deadline_seconds);
    // Forgets the last index (the connection was lost).
    void restart() { last_index_ = -1; }

    int32_t last_index() const { return last_index_; }
    const std::map<int32_t, int64_t>& missing() const { return missing_; }

private:
    int32_t last_index_ = -1;
    std::map<int32_t, int64_t> missing_;
};

// The signage points already processed, by sp_hash, with their server time.
class SeenSignagePoints {
public:
    static constexpr int64_t kept_seconds = 600;

    bool contains(std::span<const uint8_t, 32> sp_hash) const;
    // Forgets the points whose server time + 600 s lies before `unix_now`,
    // then adds this one.
    void insert(std::span<const uint8_t, 32> sp_hash, int32_t server_time, int64_t unix_now);
    size_t size() const { return seen_.size(); }

private:
    std::map<std::array<uint8_t, 32>, int32_t> seen_;
};

// The connection loop of the pool thread. One exists for the life of the
// thread; it owns the endpoints and the session set-up and uses the
// process-wide session and pool socket.
class PoolConnectionLoop {
public:
    static constexpr int64_t signage_point_max_age = 60;  // seconds behind the corrected clock

    PoolConnectionLoop(PoolLoopFarm& farm, SignagePointSink& sink, PoolLoopSettings settings = {},
                       SessionServices& services = process_session_services());
    PoolConnectionLoop(const PoolConnectionLoop&) = delete;
    PoolConnectionLoop& operator=(const PoolConnectionLoop&) = delete;

    // Runs until the core is done, an installed update is
    // ready while the plotter is idle, or a session reply ends the loop (the
    // protocol is no longer supported, a critical update); the core is then
    // asked to stop.
    // Never throws a failure of a turn: those are logged.
    void run();

private:
    enum class TurnEnd { next_turn, end_loop };

    bool should_stop();
    // Up to `seconds` sleeps of 1 s, each skipped once the core is done.
    void pause_unless_stopped(int seconds);
    int64_t query_clock_offset();
    void report_protocol_error(const std::string& text);

    TurnEnd turn();
    // The not-connected part of a turn; true when the turn goes on to receive.
    bool reconnect_step(int64_t now);
    // Receives one datagram, false when the receive ended quietly.
    bool receive(PoolPacket& packet, size_t& length);
    TurnEnd process_datagram(PoolPacket& packet, size_t length);
    void process_signage_point(PoolPacket& packet, size_t length, int64_t now);
    TurnEnd process_session_reply(PoolPacket& packet, size_t length, int64_t now);

    PoolLoopFarm& farm_;
    SignagePointSink& sink_;
    PoolLoopSettings settings_;
    SessionServices& services_;
    PoolEndpoints endpoints_;
    SessionSetup session_setup_;

    bool connected_ = false;
    bool first_attempt_ = true;
    int64_t clock_offset_ = 0;
    int64_t last_receive_ = 0;
    int64_t last_hello_ = 0;
    std::optional<int64_t> last_acknowledgement_;  // unset before the first signage point
    MissedSignagePoints missed_;
    SeenSignagePoints seen_;
};

// Shuts the pool socket down in both directions and closes it, when open.
void close_pool_socket();

}  // namespace pool
