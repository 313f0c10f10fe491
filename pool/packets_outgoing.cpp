/*
 * Builds the client's outgoing 548-byte datagrams. The hello is built in steps: begin_hello_packet
 * writes the fixed fields and, when a session exists, an encrypted digest of the RSA modulus; the
 * caller then sets the timestamp, takes the challenge from it, and writes the plot id and proof.
 * Keep-alive, acknowledgement and share packets are zero-filled and given their body, then sealed
 * by seal_session_packet, which stamps kind, session id and a fresh nonce and encrypts the body in
 * place.
 */
#include "pool/packets_outgoing.h"

#include <algorithm>
#include <stdexcept>

#include "crypto/aead.h"
#include "crypto/blake3_hasher.h"

namespace pool {

namespace {

// The session part common to keep-alive, acknowledgement and share: kind,
// session id, nonce, then the tag of `length` bytes at offset 33 encrypted
// in place.
void seal_session_packet(PoolPacket& packet, PacketKind kind, PoolSession& session, int32_t length)
{
    // The credentials are copied once, so the id and key in one packet come from the same session.
    const SessionCredentials credentials = session.credentials();
    packet[0] = static_cast<uint8_t>(kind);
    store_u64_le(packet.data() + 1, static_cast<uint64_t>(credentials.id));
    const uint64_t nonce = session.take_nonce();
    // Layout: nonce at bytes 9-16, tag at 17-32 and body from 33.
    store_u64_le(packet.data() + 9, nonce);
    uint8_t* body = packet.data() + 33;
    // With length 0 (keep-alive), no bytes are encrypted and the packet carries only the tag.
    crypto::aes128_gcm_encrypt(length > 0 ? body : nullptr, length, credentials.key.data(), nonce,
                       length > 0 ? body : nullptr, packet.data() + 17);
}

}  // namespace

void begin_hello_packet(PoolPacket& packet, const HelloKeyPair& key_pair,
                        std::span<const uint8_t, 16> session_token, uint8_t update_policy,
                        PoolSession& session)
{
    packet.fill(0);
    packet[0] = static_cast<uint8_t>(PacketKind::hello);
    store_u16_le(packet.data() + 1, client_version);
    // The modulus takes bytes 295-422; the session token goes to 423-438, byte 439 stays zero, and
    // the policy is at 440.
    uint8_t* modulus = packet.data() + 295;
    rsa_modulus_bytes(key_pair, modulus);
    std::copy(session_token.begin(), session_token.end(), packet.begin() + 423);
    packet[440] = update_policy;

    const SessionCredentials credentials = session.credentials();
    // With no session yet, the hello stops after the policy byte and everything from 441 on stays
    // zero.
    if (credentials.id < 0) {
        return;
    }
    store_u64_le(packet.data() + 441, static_cast<uint64_t>(credentials.id));
    const uint64_t nonce = session.take_nonce();
    store_u64_le(packet.data() + 449, nonce);
    uint8_t digest[crypto::blake3_out_len];
    crypto::blake3_hash(modulus, 128, digest, sizeof(digest));
    // The first 16 bytes of the modulus digest are encrypted into bytes 473-488, with their tag at
    // 457-472.
    crypto::aes128_gcm_encrypt(digest, 16, credentials.key.data(), nonce, packet.data() + 473, packet.data() + 457);
}

void set_hello_timestamp(PoolPacket& packet, uint32_t timestamp)
{
    // The timestamp takes bytes 35-38, between the plot id and the proof.
    store_u32_le(packet.data() + 35, timestamp);
}

void hello_challenge(const PoolPacket& packet, uint8_t* challenge)
{
    // The challenge hashes the four timestamp bytes, so set_hello_timestamp must run before this.
    crypto::blake3_hash(packet.data() + 35, 4, challenge, 32);
}

void set_hello_proof(PoolPacket& packet, std::span<const uint8_t, 32> plot_id,
                     std::span<const uint8_t, full_proof_bytes> proof)
{
    // The plot id fills bytes 3-34 and the proof 39-294, ending right before the modulus.
    std::copy(plot_id.begin(), plot_id.end(), packet.begin() + 3);
    std::copy(proof.begin(), proof.end(), packet.begin() + 39);
}

void build_keep_alive_packet(PoolPacket& packet, PoolSession& session)
{
    packet.fill(0);
    seal_session_packet(packet, PacketKind::keep_alive, session, 0);
}

void build_signage_point_ack_packet(PoolPacket& packet, PoolSession& session,
                                    std::span<const uint8_t, 32> sp_hash)
{
    packet.fill(0);
    // The 32-byte sp_hash at 33-64 is the body that seal_session_packet encrypts.
    std::copy(sp_hash.begin(), sp_hash.end(), packet.begin() + 33);
    seal_session_packet(packet, PacketKind::signage_point_ack, session, 32);
}

void check_share_key_kind(const PlotKeyRecord& record)
{
    // Only own (0) and resolved (2) pass; delegated (1) and any other value throw.
    if (record.kind != static_cast<uint8_t>(PlotKeyKind::own) &&
        record.kind != static_cast<uint8_t>(PlotKeyKind::resolved)) {
        throw std::runtime_error("cfedb539");
    }
}

void build_share_packet(PoolPacket& packet, const ShareContent& share, PoolSession& session)
{
    check_share_key_kind(share.key_record);
    packet.fill(0);
    // Only the first 16 bytes of the sp_hash are sent, at 33-48.
    std::copy_n(share.sp_hash.begin(), 16, packet.begin() + 33);
    std::copy(share.plot_id.begin(), share.plot_id.end(), packet.begin() + 49);
    std::copy(share.proof.begin(), share.proof.end(), packet.begin() + 81);
    if (share.check_result != nullptr) {
        std::copy_n(share.check_result, check_result_bytes, packet.begin() + 337);
    }
    // The high nibble takes gpu_plotted and the low bit says whether level_byte exceeds 8. For
    // example, gpu_plotted 1 with level 9 gives 0x11, and with level 8 gives 0x10.
    packet[369] = static_cast<uint8_t>(share.gpu_plotted << 4 | (share.level_byte > 8 ? 1 : 0));
    packet[370] = share.key_record.kind;
    // Secret key 0, secret key 1 and public key 1; the delegated key stays home.
    const PlotKeyRecord& record = share.key_record;
    std::copy_n(record.secret_key0, 32, packet.begin() + 371);
    std::copy_n(record.secret_key1, 32, packet.begin() + 403);
    std::copy_n(record.public_key1, 48, packet.begin() + 435);
    std::copy(share.payout_puzzle_hash.begin(), share.payout_puzzle_hash.end(), packet.begin() + 483);
    std::copy(share.worker_name.begin(), share.worker_name.end(), packet.begin() + 515);
    store_u64_le(packet.data() + 531, share.worker_id);
    packet[539] = share.level_byte;
    packet[540] = share.skipped_share_count;
    // 510 bytes from offset 33 encrypt bytes 33-542, which covers every field written above; bytes
    // 541-542 are zero before encryption.
    seal_session_packet(packet, PacketKind::share, session, 510);
}

}  // namespace pool
