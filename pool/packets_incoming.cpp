/*
 * Checks and reads the server's signage points and server messages. A signage point is
 * length-checked, its signature verified over bytes 1-89, and then parsed field by field. A server
 * message is length-checked, tested against the session expiry and the nonce window, and then
 * decrypted in place under the session key.
 */
#include "pool/packets_incoming.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crypto/aead.h"
#include "crypto/ed25519.h"

namespace pool {

void check_signage_point_length(size_t length)
{
    detail::require_within_frame(length);
    if (length != signage_point_packet_size) {
        throw std::runtime_error("83ff4ca8");
    }
}

void verify_signage_point_signature(const PoolPacket& packet, std::span<const uint8_t, 32> key)
{
    // The 64-byte signature starts at byte 90, right after the body, and ends at byte 153, which
    // makes the 154-byte length.
    if (!crypto::ed25519_verify(key.data(), packet.data() + 90, signage_point_body(packet), signage_point_body_size)) {
        throw std::runtime_error("48acec6f");
    }
}

SignagePointFields read_signage_point_body(const uint8_t* body)
{
    SignagePointFields fields;
    // Body offsets are relative to packet byte 1, so body + 86 (sp_index) is packet byte 87.
    std::copy_n(body, 32, fields.challenge_hash.begin());
    std::copy_n(body + 32, 32, fields.sp_hash.begin());
    fields.difficulty = load_u64_le(body + 64);
    fields.iterations = load_u64_le(body + 72);
    // Read unsigned and then taken as a signed 32-bit value.
    fields.server_time = static_cast<int32_t>(load_u32_le(body + 80));
    fields.pool_column = load_u16_le(body + 84);
    fields.sp_index = body[86];
    fields.deadline_seconds = body[87];
    fields.filter_bits = body[88];
    return fields;
}

void check_pool_column(uint16_t pool_column)
{
    if (pool_column > pool_column_limit) {
        throw std::runtime_error("dac56f77");
    }
}

std::string open_server_message(PoolPacket& packet, size_t length, PoolSession& session, int64_t now_steady)
{
    detail::require_within_frame(length);
    if (length != server_message_packet_size) {
        throw std::runtime_error("7cfdcc27");
    }
    // Layout: nonce at bytes 1-8, tag at 9-24 and 128 encrypted text bytes at 25-152.
    const uint64_t nonce = load_u64_le(packet.data() + 1);
    if (now_steady > session.session_expiry || session.nonce_window.contains(nonce)) {
        throw std::runtime_error("73493af8");
    }
    const SessionCredentials credentials = session.credentials();
    uint8_t* text = packet.data() + 25;
    // Input and output are the same bytes, so the text is decrypted in place.
    const bool opened = crypto::aes128_gcm_decrypt(text, 128, credentials.key.data(), nonce, text, packet.data() + 9);
    if (opened) {
        session.nonce_window.append(nonce);
    }
    // The window is trimmed after every message that reached decryption, whether or not it opened.
    session.nonce_window.cut();
    if (!opened) {
        throw std::runtime_error("73493af8");
    }
    // Byte 152 is the last text byte. Zeroing it and limiting strnlen to 127 keeps the string
    // within 127 characters even if the text holds no NUL.
    packet[152] = 0;
    return std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 127));
}

}  // namespace pool
