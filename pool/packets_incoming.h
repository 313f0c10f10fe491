#pragma once

// The server's signage points and server messages: length, signature,
// replay and decryption checks, and the fields they carry. Everything here
// reads a received datagram: the buffer is the zeroed 548-byte frame and
// `length` what the receive returned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pool/packets.h"

namespace pool {

inline constexpr size_t signage_point_packet_size = 154;
inline constexpr size_t signage_point_body_size = 89;  // bytes 1-89, the signed part
inline constexpr size_t server_message_packet_size = 153;
inline constexpr uint16_t pool_column_limit = 1023;

// The signed body of a signage point, field by field.
struct SignagePointFields {
    std::array<uint8_t, 32> challenge_hash{};
    std::array<uint8_t, 32> sp_hash{};
    uint64_t difficulty = 0;
    uint64_t iterations = 0;  // proofs below this many iterations are block candidates
    int32_t server_time = 0;  // Unix seconds
    uint16_t pool_column = 0;
    uint8_t sp_index = 0;
    uint8_t deadline_seconds = 0;
    uint8_t filter_bits = 0;
};

// A signage point must be exactly 154 bytes long: "83ff4ca8".
void check_signage_point_length(size_t length);

// The 89-byte body (bytes 1-89) and its sp_hash, for the checks that come
// before the signature.
inline const uint8_t* signage_point_body(const PoolPacket& packet)
{
    return packet.data() + 1;
}
inline std::span<const uint8_t, 32> signage_point_sp_hash(const PoolPacket& packet)
{
    return std::span<const uint8_t, 32>(packet.data() + 33, 32);
}

// The Ed25519 signature (bytes 90-153) of the body under the pool's
// signage-point key: "48acec6f" when it does not verify.
void verify_signage_point_signature(const PoolPacket& packet,
                                    std::span<const uint8_t, 32> key = signage_point_verify_key());

// The fields of an 89-byte body. Nothing is checked: call it on a body whose
// signature has been verified.
SignagePointFields read_signage_point_body(const uint8_t* body);

// A pool column above 1023 fails with "dac56f77".
void check_pool_column(uint16_t pool_column);

// Opens a server message: exactly 153 bytes ("7cfdcc27"); then the session
// must not have expired (now_steady not above the session expiry), the nonce
// must be new in the window and the text must decrypt under the session key,
// else "73493af8". A message that reached its decryption cuts the window to
// its 16 newest nonces, after adding its own when it decrypted. Decrypts in
// place and returns the text (at most 127 characters, up to its first NUL).
std::string open_server_message(PoolPacket& packet, size_t length, PoolSession& session, int64_t now_steady);

}  // namespace pool
