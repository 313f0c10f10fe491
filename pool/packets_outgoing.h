#pragma once

// The packets the client builds: hello, keep-alive, signage-point
// acknowledgement and share. Each encrypted one takes the next nonce of the
// session and the session's key and id as one consistent pair.

#include <cstdint>
#include <span>

#include "pool/hello_key.h"
#include "pool/packets.h"
#include "pool/plot_keys.h"
#include "pool/pool_keys.h"

namespace pool {

// The hello's fields that are known before its proof is searched: kind,
// version, session token, update policy and the key pair's modulus; with a
// live session (id not negative) also the session id, a nonce and the first
// 16 bytes of BLAKE3(modulus) encrypted under the session key. Zeroes the
// packet first.
void begin_hello_packet(PoolPacket& packet, const HelloKeyPair& key_pair,
                        std::span<const uint8_t, 16> session_token, uint8_t update_policy,
                        PoolSession& session);

// The hello's timestamp (Unix seconds plus the clock offset) at bytes 35-38.
void set_hello_timestamp(PoolPacket& packet, uint32_t timestamp);

// The challenge the hello's proof answers: BLAKE3 (32 bytes) of the four
// timestamp bytes.
void hello_challenge(const PoolPacket& packet, uint8_t* challenge);

// The plot id and the 64 x values of the plot's full proof for the challenge.
void set_hello_proof(PoolPacket& packet, std::span<const uint8_t, 32> plot_id,
                     std::span<const uint8_t, full_proof_bytes> proof);

// A keep-alive: session id, nonce and the tag of an empty plaintext.
void build_keep_alive_packet(PoolPacket& packet, PoolSession& session);

// The acknowledgement of a signage point: its encrypted sp_hash.
void build_signage_point_ack_packet(PoolPacket& packet, PoolSession& session,
                                    std::span<const uint8_t, 32> sp_hash);

// What one share carries.
struct ShareContent {
    std::span<const uint8_t, 32> sp_hash;   // the first 16 bytes are sent
    std::span<const uint8_t, 32> plot_id;
    std::span<const uint8_t, full_proof_bytes> proof;
    const uint8_t* check_result = nullptr;  // 32 bytes, or null when the proof has none
    uint8_t level_byte = 0;
    uint8_t gpu_plotted = 0;                // the plot header's GPU-plotted byte
    const PlotKeyRecord& key_record;        // kind 0 or 2
    std::span<const uint8_t, 32> payout_puzzle_hash;
    std::span<const uint8_t, 16> worker_name;
    uint64_t worker_id = 0;
    uint8_t skipped_share_count = 0;
};

// A record whose secret keys are incomplete (kind 1) or whose kind is
// unknown is never sent: "cfedb539".
void check_share_key_kind(const PlotKeyRecord& record);

// The share packet, bytes 33-542 encrypted as one message. Throws
// "cfedb539" (nothing built) for a key record of another kind than 0 or 2.
void build_share_packet(PoolPacket& packet, const ShareContent& share, PoolSession& session);

}  // namespace pool
