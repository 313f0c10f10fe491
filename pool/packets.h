#pragma once

// The frame of the pool protocol and the session state its packets carry.
// Every datagram either way is exactly 548 bytes; byte 0 names its kind;
// integers are little-endian. Encrypted parts use AES-128-GCM under the
// session key with the packet's 64-bit nonce as IV and no additional data.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "pool/hello_key.h"

namespace pool {

inline constexpr size_t pool_packet_size = 548;
inline constexpr uint16_t client_version = 515;

inline constexpr size_t session_key_bytes = 16;
inline constexpr size_t gcm_tag_bytes = 16;
inline constexpr size_t full_proof_bytes = 256;    // 64 x values, 4 bytes each, big-endian
inline constexpr size_t check_result_bytes = 32;  // result of a GPU quality job's check

using PoolPacket = std::array<uint8_t, pool_packet_size>;

enum class PacketKind : uint8_t {
    hello = 0,
    session_reply = 1,
    signage_point = 2,
    keep_alive = 4,
    server_message = 5,
    signage_point_ack = 6,
    share = 8,
};

inline uint16_t load_u16_le(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t load_u32_le(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load_u64_le(const uint8_t* p)
{
    return static_cast<uint64_t>(load_u32_le(p)) | static_cast<uint64_t>(load_u32_le(p + 4)) << 32;
}

inline void store_u16_le(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void store_u32_le(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void store_u64_le(uint8_t* p, uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The key and id of the current session, always read and written together.
struct SessionCredentials {
    std::array<uint8_t, session_key_bytes> key{};  // all zero before the first session
    int64_t id = -1;                               // -1 while there is none
};

// Nonces of server packets already accepted under the current session key.
// A server message whose nonce is here is a replay.
class ServerNonceWindow {
public:
    static constexpr size_t kept_after_message = 16;

    bool contains(uint64_t nonce) const;
    void append(uint64_t nonce);
    // Drops the oldest entries until at most `keep` remain.
    void cut(size_t keep = kept_after_message);
    void clear() { nonces_.clear(); }
    size_t size() const { return nonces_.size(); }

private:
    std::deque<uint64_t> nonces_;
};

// The session state of the pool link. The pool thread owns it, except for
// the atomics: the nonce counter (also taken by the share sender on the
// mining thread), the hello timestamp (read by the hello's re-send threads)
// and the re-send multiplier (read by every sender). The credentials are
// copied out as one pair under their own lock.
class PoolSession {
public:
    PoolSession() = default;
    PoolSession(const PoolSession&) = delete;
    PoolSession& operator=(const PoolSession&) = delete;

    SessionCredentials credentials() const;
    void set_credentials(const SessionCredentials& credentials);

    // The nonce of the next encrypted packet the client builds; never the
    // same value twice.
    uint64_t take_nonce() { return packet_nonce_counter.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<uint64_t> packet_nonce_counter{0};
    // The timestamp of the last hello sent; 0 once a session reply consumed it.
    std::atomic<int64_t> hello_timestamp{0};
    int64_t hello_clock_offset = 0;  // the clock offset the last hello used
    HelloKeyPairPtr hello_key_pair;  // from a hello until its reply is accepted
    int64_t session_expiry = 0;      // steady seconds
    int64_t renewal_time = 0;        // steady seconds; 0 before the first session
    ServerNonceWindow nonce_window;
    std::atomic<uint8_t> resend_multiplier{32};

private:
    mutable std::mutex credentials_mutex_;
    SessionCredentials credentials_;
};

// The process-wide session.
extern PoolSession pool_session;

// The Ed25519 keys of the pool that sign signage points and update
// announcements.
std::span<const uint8_t, 32> signage_point_verify_key();
std::span<const uint8_t, 32> update_verify_key();

// A received datagram's length, as the receive reports it (at most 548): 0
// fails with "e9cac5dd".
void check_received_length(size_t length);

namespace detail {
// Every reader calls this first: a length above the frame is a caller's fault.
void require_within_frame(size_t length);
}  // namespace detail

}  // namespace pool
