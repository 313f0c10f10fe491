/*
 * Checks the byte layout of the packets the client builds for the pool: keep-alive, signage point
 * acknowledgement, hello and share. Each test fills the packet with 0xEE, builds it, decrypts the
 * encrypted part in place with server_opens and zeroes the tag. It then compares the whole packet
 * with a field table where every other byte is zero, so a builder must write every byte.
 * set_session gives a fixed key, session id and next nonce, and the tests also check how each
 * builder advances packet_nonce_counter.
 */
#include "pool/packets_outgoing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/aead.h"
#include "crypto/blake3_hasher.h"
#include "pool/hello_key.h"
#include "tests/pool/packets_test_server.h"

namespace {

using pool::PoolPacket;
using pool::PoolSession;

// One field of a packet: where it starts and the bytes it must hold.
struct Field {
    size_t offset;
    std::vector<uint8_t> bytes;
};

// The packet that the table describes: the fields at their offsets, every
// other byte zero.
PoolPacket expected_packet(const std::vector<Field>& fields)
{
    PoolPacket packet{};
    for (const Field& field : fields) {
        // Catches a table entry that runs past the end of the packet.
        EXPECT_LE(field.offset + field.bytes.size(), packet.size());
        std::copy(field.bytes.begin(), field.bytes.end(), packet.begin() + field.offset);
    }
    return packet;
}

std::vector<uint8_t> counting(size_t length, uint8_t first)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // Counts up from first, wrapping at 256: counting(4, 0xfe) is fe ff 00 01.
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

std::vector<uint8_t> le(uint64_t value, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // Little-endian: le(41, 8) is 29 00 00 00 00 00 00 00.
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return bytes;
}

void set_session(PoolSession& session, int64_t id, uint64_t next_nonce)
{
    pool::SessionCredentials credentials;
    for (size_t i = 0; i < credentials.key.size(); ++i) {
        // The key bytes run 0x40, 0x41 and so on up to 0x4f.
        credentials.key[i] = static_cast<uint8_t>(0x40 + i);
    }
    credentials.id = id;
    session.set_credentials(credentials);
    // The next packet built takes this nonce.
    session.packet_nonce_counter = next_nonce;
}

// Decrypts bytes [offset, offset + length) in place with the nonce at
// nonce_offset and the tag at tag_offset, as the server would.
bool server_opens(PoolPacket& packet, const PoolSession& session, size_t nonce_offset, size_t tag_offset,
                  size_t offset, int32_t length)
{
    const uint64_t nonce = pool::load_u64_le(packet.data() + nonce_offset);
    // A length of 0 passes a null data pointer, so only the tag over nothing is checked, as for a
    // keep-alive. The data is decrypted over itself.
    uint8_t* data = length > 0 ? packet.data() + offset : nullptr;
    return crypto::aes128_gcm_decrypt(data, length, session.credentials().key.data(), nonce, data,
                                    packet.data() + tag_offset);
}

TEST(PoolPackets, KeepAliveAndAcknowledgementLayouts)
{
    PoolSession session;
    set_session(session, 0x1122334455667788, 41);

    PoolPacket keep_alive;
    keep_alive.fill(0xee);
    pool::build_keep_alive_packet(keep_alive, session);
    // Keep-alive: type 4, session id at 1-8, nonce at 9-16, tag at 17-32 and nothing encrypted, so
    // bytes 33 and on must be zero.
    EXPECT_TRUE(server_opens(keep_alive, session, 9, 17, 33, 0));
    std::fill(keep_alive.begin() + 17, keep_alive.begin() + 33, 0);  // the tag, checked above
    EXPECT_EQ(keep_alive, expected_packet({{0, {4}}, {1, le(0x1122334455667788, 8)}, {9, le(41, 8)}}));

    const auto sp_hash = counting(32, 0x90);
    PoolPacket ack;
    ack.fill(0xee);
    pool::build_signage_point_ack_packet(ack, session, std::span<const uint8_t, 32>(sp_hash.data(), 32));
    EXPECT_FALSE(std::equal(sp_hash.begin(), sp_hash.end(), ack.begin() + 33)) << "sp_hash sent in the clear";
    // The acknowledgement encrypts sp_hash at 33-64 and takes nonce 42, the one after the
    // keep-alive's 41.
    EXPECT_TRUE(server_opens(ack, session, 9, 17, 33, 32));
    std::fill(ack.begin() + 17, ack.begin() + 33, 0);
    EXPECT_EQ(ack, expected_packet({{0, {6}}, {1, le(0x1122334455667788, 8)}, {9, le(42, 8)}, {33, sp_hash}}));

    // A tag that does not fit its nonce is refused by the server.
    pool::build_keep_alive_packet(keep_alive, session);
    // This build takes nonce 43; flipping a nonce byte makes the tag fail.
    keep_alive[9] ^= 1;
    EXPECT_FALSE(server_opens(keep_alive, session, 9, 17, 33, 0));
}

TEST(PoolPackets, HelloLayoutWithAndWithoutSession)
{
    const pool::HelloKeyPairPtr pair = pool::generate_hello_key_pair();
    std::array<uint8_t, 128> modulus{};
    pool::rsa_modulus_bytes(*pair, modulus.data());
    const auto token = counting(16, 0x30);
    const auto plot_id = counting(32, 0x70);
    const auto proof = counting(256, 0x01);

    // With session id -1 the builder adds no session part and takes no nonce.
    for (const int64_t session_id : {int64_t{-1}, int64_t{0x0102030405060708}}) {
        SCOPED_TRACE(session_id);
        PoolSession session;
        set_session(session, session_id, 9);
        PoolPacket hello;
        hello.fill(0xee);
        pool::begin_hello_packet(hello, *pair, std::span<const uint8_t, 16>(token.data(), 16), 3, session);
        pool::set_hello_timestamp(hello, 0x65a1b2c3);
        pool::set_hello_proof(hello, std::span<const uint8_t, 32>(plot_id.data(), 32),
                              std::span<const uint8_t, 256>(proof.data(), 256));

        uint8_t challenge[32];
        // The challenge is the 32-byte BLAKE3 hash of the four little-endian timestamp bytes.
        pool::hello_challenge(hello, challenge);
        uint8_t expected_challenge[32];
        const uint8_t timestamp_bytes[4] = {0xc3, 0xb2, 0xa1, 0x65};
        crypto::blake3_hash(timestamp_bytes, 4, expected_challenge, 32);
        EXPECT_EQ(0, std::memcmp(challenge, expected_challenge, 32));

        // The plot id sits at 3, the timestamp at 35, the proof at 39-294, the modulus at 295-422,
        // the token at 423-438 and the value 3 at 440. Bytes 1 and 2 hold 03 02.
        std::vector<Field> fields = {
            {0, {0}},
            {1, {0x03, 0x02}},
            {3, plot_id},
            {35, {0xc3, 0xb2, 0xa1, 0x65}},
            {39, proof},
            {295, std::vector<uint8_t>(modulus.begin(), modulus.end())},
            {423, token},
            {440, {3}},
        };
        if (session_id >= 0) {
            // With a session the hello adds the session id at 441, the nonce at 449, the tag at
            // 457-472 and 16 encrypted bytes at 473-488. Those bytes decrypt to the first 16 bytes
            // of the BLAKE3 hash of the modulus.
            EXPECT_TRUE(server_opens(hello, session, 449, 457, 473, 16));
            uint8_t digest[32];
            crypto::blake3_hash(modulus.data(), modulus.size(), digest, sizeof(digest));
            std::fill(hello.begin() + 457, hello.begin() + 473, 0);
            fields.push_back({441, le(static_cast<uint64_t>(session_id), 8)});
            fields.push_back({449, le(9, 8)});
            fields.push_back({473, std::vector<uint8_t>(digest, digest + 16)});
            EXPECT_EQ(session.packet_nonce_counter.load(), 10u);
        } else {
            EXPECT_EQ(session.packet_nonce_counter.load(), 9u) << "a hello without session takes no nonce";
        }
        EXPECT_EQ(hello, expected_packet(fields));
    }
}

// One share to build; flags is the byte expected at offset 369 for that combination of inputs.
struct ShareCase {
    uint8_t kind;
    uint8_t level_byte;
    uint8_t gpu_plotted;
    bool with_check_result;
    uint8_t flags;
};

TEST(PoolPackets, ShareLayoutEncryptsEverythingButTheHeader)
{
    PoolSession session;
    set_session(session, 77, 1000);
    const auto sp_hash = counting(32, 0xa0);
    const auto plot_id = counting(32, 0x10);
    const auto proof = counting(256, 0x33);
    const auto check_result = counting(32, 0xd0);
    const auto payout = counting(32, 0x50);
    const auto worker = counting(16, 0x61);

    pool::PlotKeyRecord record{};
    for (size_t i = 0; i < 32; ++i) {
        record.secret_key0[i] = static_cast<uint8_t>(0x01 + i);
        record.secret_key1[i] = static_cast<uint8_t>(0x21 + i);
    }
    for (size_t i = 0; i < 48; ++i) {
        record.public_key1[i] = static_cast<uint8_t>(0x41 + i);
        // delegated_public_key appears in no field of the table, so the share must not send it.
        record.delegated_public_key[i] = 0xdd;
    }

    const ShareCase cases[] = {
        {0, 13, 1, true, 0x11},
        {2, 9, 0, false, 0x01},
        {0, 4, 0, true, 0x00},
        {2, 14, 1, false, 0x11},
    };
    uint64_t nonce = 1000;
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level_byte));
        record.kind = c.kind;
        const pool::ShareContent share{
            .sp_hash = std::span<const uint8_t, 32>(sp_hash.data(), 32),
            .plot_id = std::span<const uint8_t, 32>(plot_id.data(), 32),
            .proof = std::span<const uint8_t, 256>(proof.data(), 256),
            .check_result = c.with_check_result ? check_result.data() : nullptr,
            .level_byte = c.level_byte,
            .gpu_plotted = c.gpu_plotted,
            .key_record = record,
            .payout_puzzle_hash = std::span<const uint8_t, 32>(payout.data(), 32),
            .worker_name = std::span<const uint8_t, 16>(worker.data(), 16),
            .worker_id = 0x0807060504030201,
            .skipped_share_count = 255,
        };
        PoolPacket packet;
        packet.fill(0xee);
        pool::build_share_packet(packet, share, session);
        EXPECT_FALSE(std::equal(record.secret_key0, record.secret_key0 + 32, packet.begin() + 371))
            << "secret key in the clear";
        // Everything from byte 33 for 510 bytes, up to byte 542, is encrypted; bytes 0-32 hold
        // type, session id, nonce and tag.
        EXPECT_TRUE(server_opens(packet, session, 9, 17, 33, 510));
        std::fill(packet.begin() + 17, packet.begin() + 33, 0);

        // The key block at 371-482 is secret_key0, secret_key1 and public_key1 in that order: 32 +
        // 32 + 48 = 112 bytes.
        std::vector<uint8_t> keys(record.secret_key0, record.secret_key0 + 32);
        keys.insert(keys.end(), record.secret_key1, record.secret_key1 + 32);
        keys.insert(keys.end(), record.public_key1, record.public_key1 + 48);
        // Only the first 16 bytes of sp_hash are sent. Nonces run from 1000 to 1003 over the four
        // cases, and a skipped_share_count of 255 lands at 540.
        std::vector<Field> fields = {
            {0, {8}},
            {1, le(77, 8)},
            {9, le(nonce++, 8)},
            {33, std::vector<uint8_t>(sp_hash.begin(), sp_hash.begin() + 16)},
            {49, plot_id},
            {81, proof},
            {369, {c.flags}},
            {370, {c.kind}},
            {371, keys},
            {483, payout},
            {515, worker},
            {531, le(0x0807060504030201, 8)},
            {539, {c.level_byte}},
            {540, {255}},
        };
        if (c.with_check_result) {
            // Without a check result, bytes 337-368 stay zero.
            fields.push_back({337, check_result});
        }
        EXPECT_EQ(packet, expected_packet(fields));
    }
}

TEST(PoolPackets, ShareRefusesIncompleteOrUnknownKeys)
{
    PoolSession session;
    set_session(session, 1, 0);
    const std::array<uint8_t, 256> proof{};
    const std::array<uint8_t, 32> zero32{};
    const std::array<uint8_t, 16> zero16{};
    pool::PlotKeyRecord record{};
    // Kinds 0 and 2 build in the test above; 1, 3 and 255 must throw.
    for (const uint8_t kind : {uint8_t{1}, uint8_t{3}, uint8_t{255}}) {
        record.kind = kind;
        const pool::ShareContent share{
            .sp_hash = zero32, .plot_id = zero32, .proof = proof, .key_record = record,
            .payout_puzzle_hash = zero32, .worker_name = zero16};
        PoolPacket packet;
        packet.fill(0xee);
        try {
            pool::build_share_packet(packet, share, session);
            ADD_FAILURE() << "kind " << int(kind) << " was built";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "cfedb539");
        }
        // A refused share leaves every byte of the packet as it was.
        EXPECT_TRUE(std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0xee; }));
    }
    EXPECT_EQ(session.packet_nonce_counter.load(), 0u) << "a refused share takes no nonce";
}

TEST(PoolPackets, EveryBuiltPacketTakesTheNextNonce)
{
    PoolSession session;
    set_session(session, 5, 0);
    const pool::HelloKeyPairPtr pair = pool::generate_hello_key_pair();
    const std::array<uint8_t, 32> sp_hash{};
    const std::array<uint8_t, 16> token{};
    PoolPacket packet;
    std::vector<uint64_t> nonces;
    // Keep-alive, acknowledgement and hello with a session each take the next nonce, so the nine
    // packets carry 0 to 8.
    for (int round = 0; round < 3; ++round) {
        pool::build_keep_alive_packet(packet, session);
        nonces.push_back(pool::load_u64_le(packet.data() + 9));
        pool::build_signage_point_ack_packet(packet, session, sp_hash);
        nonces.push_back(pool::load_u64_le(packet.data() + 9));
        pool::begin_hello_packet(packet, *pair, token, 4, session);
        nonces.push_back(pool::load_u64_le(packet.data() + 449));
    }
    for (size_t i = 0; i < nonces.size(); ++i) {
        EXPECT_EQ(nonces[i], i);
    }
}

}  // namespace
