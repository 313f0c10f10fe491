/*
 * Tests the checks on datagrams from the pool server: signage point packets, the received-length
 * check and encrypted server messages. FakePoolServer builds correctly signed or encrypted
 * packets. Each test then changes lengths, bytes, keys, times or the nonce window and expects the
 * check's failure code through failure_of, which yields an empty string when nothing failed.
 * Server messages are opened against a PoolSession whose key, expiry and nonce window decide
 * acceptance, and opening records the nonce so a repeat is refused. A seeded test ends by mutating
 * valid datagrams many times.
 */
#include "pool/packets_incoming.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "tests/pool/packets_test_server.h"

namespace {

using packets_test::failure_of;
using packets_test::FakePoolServer;
using pool::PoolPacket;
using pool::PoolSession;

// The 89-byte signage point body: bytes 0-63 are filler that the tests read back as challenge hash
// and sp_hash. Difficulty follows at 64, iterations at 72, server time at 80 and pool column at
// 84, then single bytes at 86, 87 and 88.
std::array<uint8_t, 89> sample_body()
{
    std::array<uint8_t, 89> body{};
    for (size_t i = 0; i < 64; ++i) {
        body[i] = static_cast<uint8_t>(0x11 * (i % 15) + i);
    }
    packets_test::put_u64(body.data() + 64, 0x00000000000a0b0c);  // difficulty
    packets_test::put_u64(body.data() + 72, 0x0102030405060708);  // iterations
    packets_test::put_u32(body.data() + 80, 0xfffffff0);          // server time -16
    packets_test::put_u16(body.data() + 84, 1023);                // pool column
    body[86] = 63;
    body[87] = 28;
    body[88] = 9;
    return body;
}

TEST(SignagePointPacket, FieldsSitAtTheirOffsets)
{
    FakePoolServer server;
    const auto body = sample_body();
    PoolPacket packet;
    // signage_point places the body from packet byte 1, so body byte 0 is packet byte 1, and
    // returns the datagram length.
    const size_t length = server.signage_point(packet, body.data());
    EXPECT_NO_THROW(pool::check_signage_point_length(length));
    EXPECT_NO_THROW(pool::verify_signage_point_signature(packet, server.signage_point_signer.public_key()));

    const pool::SignagePointFields fields = pool::read_signage_point_body(pool::signage_point_body(packet));
    EXPECT_EQ(0, std::memcmp(fields.challenge_hash.data(), packet.data() + 1, 32));
    EXPECT_EQ(0, std::memcmp(fields.sp_hash.data(), packet.data() + 33, 32));
    EXPECT_EQ(0, std::memcmp(pool::signage_point_sp_hash(packet).data(), packet.data() + 33, 32));
    EXPECT_EQ(fields.difficulty, 0x00000000000a0b0cu);
    EXPECT_EQ(fields.iterations, 0x0102030405060708u);
    // 0xfffffff0 is 4294967280; read as a signed 32-bit value it is -16.
    EXPECT_EQ(fields.server_time, -16);
    EXPECT_EQ(fields.pool_column, 1023);
    EXPECT_EQ(fields.sp_index, 63);
    EXPECT_EQ(fields.deadline_seconds, 28);
    EXPECT_EQ(fields.filter_bits, 9);
}

TEST(SignagePointPacket, Rejections)
{
    FakePoolServer server;
    const auto body = sample_body();
    PoolPacket packet;
    server.signage_point(packet, body.data());

    // Lengths 153 and 155 fail next to the valid 154, as do empty and full-size datagrams.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{153}, size_t{155}, size_t{548}}) {
        EXPECT_EQ(failure_of([&] { pool::check_signage_point_length(length); }), "83ff4ca8") << length;
    }
    // Signed by another key, by the built-in key's holder for a different body,
    // or altered in transit.
    EXPECT_EQ(failure_of([&] { pool::verify_signage_point_signature(packet, server.update_signer.public_key()); }),
              "48acec6f");
    EXPECT_EQ(failure_of([&] { pool::verify_signage_point_signature(packet); }), "48acec6f");
    // Offsets 1 and 89 lie in the body (bytes 1-89); 90 and 153 lie after it. Flipping any of them
    // breaks verification.
    for (const size_t offset : {size_t{1}, size_t{89}, size_t{90}, size_t{153}}) {
        PoolPacket altered = packet;
        altered[offset] ^= 0x20;
        EXPECT_EQ(failure_of([&] {
                      pool::verify_signage_point_signature(altered, server.signage_point_signer.public_key());
                  }),
                  "48acec6f")
            << offset;
    }
    // Columns 0 to 1023 pass; 1024 and above fail.
    EXPECT_EQ(failure_of([] { pool::check_pool_column(1024); }), "dac56f77");
    EXPECT_EQ(failure_of([] { pool::check_pool_column(65535); }), "dac56f77");
    EXPECT_EQ(failure_of([] { pool::check_pool_column(0); }), "");
    EXPECT_EQ(failure_of([] { pool::check_pool_column(1023); }), "");
}

TEST(ReceivedDatagram, EmptyReceiveFails)
{
    EXPECT_EQ(failure_of([] { pool::check_received_length(0); }), "e9cac5dd");
    EXPECT_EQ(failure_of([] { pool::check_received_length(1); }), "");
    EXPECT_EQ(failure_of([] { pool::check_received_length(548); }), "");
    // 549 bytes, one past a full packet, throws std::length_error rather than reporting a failure
    // code.
    EXPECT_THROW(pool::check_received_length(549), std::length_error);
}

// A session with a key, expiring at steady second 1000.
void open_session(PoolSession& session, const std::array<uint8_t, 16>& key)
{
    // Sets the key with session id 3. An expiry of 1000 means a message opened at steady second
    // 1000 is accepted and at 1001 refused.
    session.set_credentials({key, 3});
    session.session_expiry = 1000;
}

const std::array<uint8_t, 16> message_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(ServerMessagePacket, OpensAndShowsAtMost127Characters)
{
    PoolSession session;
    open_session(session, message_key);
    PoolPacket packet;
    size_t length = FakePoolServer::server_message(packet, message_key, 100, "Pool maintenance at 12:00 UTC");
    // Opening records the message's nonce in the session window.
    EXPECT_EQ(pool::open_server_message(packet, length, session, 1000), "Pool maintenance at 12:00 UTC");
    EXPECT_TRUE(session.nonce_window.contains(100));

    length = FakePoolServer::server_message(packet, message_key, 101, std::string(128, 'x'));
    // 128 characters come back as 127, and afterwards byte 152 holds zero.
    EXPECT_EQ(pool::open_server_message(packet, length, session, 999), std::string(127, 'x'));
    EXPECT_EQ(packet[152], 0);
}

TEST(ServerMessagePacket, Rejections)
{
    PoolPacket valid;
    const size_t length = FakePoolServer::server_message(valid, message_key, 7, "hello");

    struct Case {
        const char* what;
        size_t length;
        int64_t now;
        size_t flipped_byte;  // 0 for none
        bool replay;
        const char* failure;
    };
    // A valid message is 153 bytes, so 152 and 154 fail the length check. Byte 1 lies in the nonce
    // (read from bytes 1-8), byte 24 in the tag and byte 152 in the text; each flip fails
    // decryption.
    const Case cases[] = {
        {"short", 152, 0, 0, false, "7cfdcc27"},
        {"long", 154, 0, 0, false, "7cfdcc27"},
        {"empty", 0, 0, 0, false, "7cfdcc27"},
        {"session expired", length, 1001, 0, false, "73493af8"},
        {"replayed nonce", length, 0, 0, true, "73493af8"},
        {"nonce changed", length, 0, 1, false, "73493af8"},
        {"tag changed", length, 0, 24, false, "73493af8"},
        {"text changed", length, 0, 152, false, "73493af8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PoolSession session;
        open_session(session, message_key);
        if (c.replay) {
            session.nonce_window.append(7);
        }
        PoolPacket packet = valid;
        if (c.flipped_byte != 0) {
            packet[c.flipped_byte] ^= 0x80;
        }
        EXPECT_EQ(failure_of([&] { pool::open_server_message(packet, c.length, session, c.now); }), c.failure);
        // A refused message must not leave its nonce in the window; only the replay case put it
        // there itself.
        EXPECT_FALSE(session.nonce_window.contains(pool::load_u64_le(packet.data() + 1)) && !c.replay);
    }

    // Before any session the expiry is 0: nothing decrypts.
    PoolSession no_session;
    PoolPacket packet = valid;
    // A now of 1 is past the expiry of 0.
    EXPECT_EQ(failure_of([&] { pool::open_server_message(packet, length, no_session, 1); }), "73493af8");
}

TEST(ServerMessagePacket, WindowKeepsTheSixteenNewestNonces)
{
    PoolSession session;
    open_session(session, message_key);
    PoolPacket packet;
    for (uint64_t nonce = 1; nonce <= 20; ++nonce) {
        const size_t length = FakePoolServer::server_message(packet, message_key, nonce, "m");
        EXPECT_EQ(pool::open_server_message(packet, length, session, 0), "m");
    }
    // Twenty accepted nonces leave the newest sixteen, 5 to 20; 4 was the last one dropped.
    EXPECT_EQ(session.nonce_window.size(), 16u);
    EXPECT_FALSE(session.nonce_window.contains(4));
    EXPECT_TRUE(session.nonce_window.contains(5));

    // A repeat of a nonce still in the window fails although it decrypts; one
    // that has left the window is accepted again.
    size_t length = FakePoolServer::server_message(packet, message_key, 20, "again");
    EXPECT_EQ(failure_of([&] { pool::open_server_message(packet, length, session, 0); }), "73493af8");
    length = FakePoolServer::server_message(packet, message_key, 4, "old");
    // Accepting 4 again drops 5, the oldest.
    EXPECT_EQ(pool::open_server_message(packet, length, session, 0), "old");

    // A message that fails its decryption still cuts the window.
    for (uint64_t nonce = 100; nonce < 105; ++nonce) {
        // Five direct appends. After the refused message below, the window still holds sixteen
        // nonces and not 200.
        session.nonce_window.append(nonce);
    }
    length = FakePoolServer::server_message(packet, message_key, 200, "bad");
    packet[30] ^= 1;
    EXPECT_EQ(failure_of([&] { pool::open_server_message(packet, length, session, 0); }), "73493af8");
    EXPECT_EQ(session.nonce_window.size(), 16u);
    EXPECT_FALSE(session.nonce_window.contains(200));
}

// Seeded mutations of valid datagrams: any change to an authenticated byte or
// to the length is refused with the code of its check, never accepted.
TEST(IncomingPacketMutation, SignagePointsAndServerMessages)
{
    FakePoolServer server;
    const auto body = sample_body();
    PoolPacket signage_point;
    const size_t sp_length = server.signage_point(signage_point, body.data());
    PoolPacket message;
    const size_t message_length = FakePoolServer::server_message(message, message_key, 9, "text");

    // A fixed seed makes every run test the same 400 mutations.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        PoolPacket packet = round % 2 == 0 ? signage_point : message;
        size_t length = round % 2 == 0 ? sp_length : message_length;
        // Each round makes one to four changes. About one in five replaces the length with a value
        // from 0 to 548; the rest XOR a nonzero value into a byte from 1 to length - 1, or byte 1
        // when length is 0 or 1.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const uint64_t draw = random();
            if (draw % 5 == 0) {
                length = random() % (pool::pool_packet_size + 1);
            } else {
                // Byte 0 is the dispatcher's; bytes past the length are not read.
                const size_t offset = 1 + random() % (length > 1 ? length - 1 : 1);
                packet[offset] ^= static_cast<uint8_t>(1 + random() % 255);
            }
        }
        // A round is skipped when its changes cancelled out, for example the same byte changed
        // back to its old value or a length redrawn equal to the original.
        const bool unchanged = round % 2 == 0 ? (packet == signage_point && length == sp_length)
                                              : (packet == message && length == message_length);
        if (unchanged) {
            continue;
        }
        if (round % 2 == 0) {
            const std::string failure = failure_of([&] {
                pool::check_signage_point_length(length);
                pool::verify_signage_point_signature(packet, server.signage_point_signer.public_key());
            });
            // A changed signage point must fail either its length check or its signature.
            EXPECT_TRUE(failure == "83ff4ca8" || failure == "48acec6f") << failure;
        } else {
            PoolSession session;
            open_session(session, message_key);
            const std::string failure =
                failure_of([&] { pool::open_server_message(packet, length, session, 0); });
            // A changed server message must fail either its length check or its decryption.
            EXPECT_TRUE(failure == "7cfdcc27" || failure == "73493af8") << failure;
        }
    }
}

}  // namespace
