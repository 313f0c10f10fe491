#pragma once

// The session reply: the server's answer to a hello. Its certificate is
// signed with the pool's master key, its key block is encrypted to the
// hello's RSA key and carries the new session key with the certificate's
// Ed25519 signature of the hello's modulus; an optional tail, encrypted
// under the new session key, carries a status, a text and an update
// announcement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/bls12_381_keys.h"
#include "pool/packets.h"

namespace pool {

inline constexpr size_t session_reply_min_size = 295;  // without a tail
inline constexpr size_t session_reply_tail_offset = 319;
inline constexpr size_t session_reply_text_buffer = 230;
inline constexpr size_t update_announcement_tail_size = 89;

// What an authenticated session reply grants.
struct SessionGrant {
    std::array<uint8_t, session_key_bytes> session_key{};
    int32_t lifetime_seconds = 0;  // from the certificate
    std::array<uint8_t, 16> session_token{};
    uint8_t cache_update_delay = 0;  // seconds; 0 for none
    uint8_t resend_multiplier = 0;
    int64_t session_id = 0;
};

// Checks a received session reply up to its key block, cheapest first:
// length at least 295 ("e1bc5d1f"); the echoed timestamp equals the
// session's hello timestamp (otherwise no grant, or the failure "Received
// old or invalid packet" when the verbosity is above 0); the certificate has
// not expired at `certificate_time` (system seconds plus the hello clock
// offset; "6f50e54c"); a hello key pair exists ("05282f36"); the key block
// decrypts in place to exactly 80 bytes ("b452b1f9"); the certificate's
// session key signed the hello's modulus ("ab0d4287"); and only then the
// certificate's signature under `certificate_signer` ("6f50e54c"), the one
// check that computes pairings. The session itself is not changed.
std::optional<SessionGrant> authenticate_session_reply(PoolPacket& packet, size_t length,
                                                       const PoolSession& session, int64_t certificate_time,
                                                       const bls::G1Element& certificate_signer);

// Adopts an authenticated reply: ends the hello (its timestamp becomes 0),
// takes a new session key with its id (emptying the nonce window; a
// repeated key keeps id and window), sets the expiry to now plus the
// lifetime and the renewal time 15 to 134 seconds before it (from the
// random draw, not before now), and releases the hello key pair.
void adopt_session(PoolSession& session, const SessionGrant& grant, int64_t now_steady, uint64_t renewal_draw);

// The signed announcement of a new release (tail bytes 1-88).
struct UpdateAnnouncement {
    std::array<uint8_t, 88> bytes{};

    uint16_t version() const { return load_u16_le(bytes.data()); }
    std::span<const uint8_t, 20> info_hash() const { return std::span<const uint8_t, 20>(bytes.data() + 2, 20); }
    uint8_t seed_ratio_limit() const { return bytes[86]; }
    uint8_t seed_time_minutes() const { return bytes[87]; }
};

struct SessionReplyTail {
    int8_t status = -1;  // -1 or below: text only; 0: protocol unsupported; 1-4: update kinds
    std::string text;    // at most 229 characters
    std::optional<UpdateAnnouncement> announcement;  // for status 1 and above, not yet verified
};

// Opens the tail of an adopted reply (none at exactly 295 bytes: status
// -1): at least 319 bytes ("d3385a7b"); decrypts in place under the
// session key ("03300cfa") and adds its nonce to the window; a status of 1
// or above needs 89 tail bytes ("80fb618a"); a status above the update
// policy fails with "96f9b4b7".
SessionReplyTail open_session_reply_tail(PoolPacket& packet, size_t length, PoolSession& session,
                                         uint8_t update_policy);

// An announcement must be signed by the pool's update key ("60004891") and
// name a version above this client's ("18618d3c").
void verify_update_announcement(const UpdateAnnouncement& announcement,
                                std::span<const uint8_t, 32> key = update_verify_key());

}  // namespace pool
