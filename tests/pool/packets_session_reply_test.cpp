/*
 * Tests the client side of a pool session reply. pool::authenticate_session_reply checks the
 * certificate, the RSA-encrypted key block and the echoed hello timestamp, then returns a
 * SessionGrant. pool::adopt_session installs that grant in a PoolSession, and
 * pool::open_session_reply_tail decrypts the optional tail and checks any update announcement in
 * it. FakePoolServer builds each reply field by field, and the tests then alter its length or
 * bytes to reach each refusal, which failure_of reports as the exception text. One RSA hello key
 * pair and one server are shared by the whole suite, and SetUp gives each test's session its own
 * reference to that key.
 */
#include "pool/packets_session_reply.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/console.h"
#include "tests/pool/packets_test_server.h"

namespace {

using packets_test::failure_of;
using packets_test::FakePoolServer;
using packets_test::ReplyContent;
using pool::PoolPacket;
using pool::PoolSession;

// Fixed clock passed as the current Unix time; good_reply's certificate expires an hour after it.
constexpr int64_t now_unix = 1'700'000'000;
// Timestamp the waiting hello carries; an authentic reply must echo exactly this value, and one
// less is ignored as a reply to another hello.
constexpr int32_t hello_time = 1'700'000'005;

// A client that has sent a hello at hello_time and waits for the reply.
struct WaitingClient {
    PoolSession session;

    WaitingClient()
    {
        // Generates a fresh RSA hello key pair for each instance, which is the slow step the
        // fixture avoids by sharing one pair.
        session.hello_key_pair = pool::generate_hello_key_pair();
        session.hello_timestamp = hello_time;
    }
};

// The shared hello key pair (RSA key generation is slow) and server.
struct SessionReplyTest : ::testing::Test {
    // Created once in SetUpTestSuite and deleted in TearDownTestSuite, so key generation and the
    // server's keys are made once for all tests.
    static inline FakePoolServer* server = nullptr;
    static inline pool::HelloKeyPairPtr* pair = nullptr;

    static void SetUpTestSuite()
    {
        server = new FakePoolServer;
        pair = new pool::HelloKeyPairPtr(pool::generate_hello_key_pair());
    }
    static void TearDownTestSuite()
    {
        delete pair;
        delete server;
    }

    PoolSession session;

    void SetUp() override
    {
        // Takes an extra reference on the shared EVP_PKEY before the session's holder points at
        // it, so the suite's pair and the session's holder each hold their own reference.
        session.hello_key_pair.reset(new pool::HelloKeyPair{nullptr});
        EVP_PKEY_up_ref((*pair)->key);
        session.hello_key_pair->key = (*pair)->key;
        session.hello_timestamp = hello_time;
    }

    // A reply that authenticates: a certificate valid for an hour after now_unix, a 900 s
    // lifetime, the right echoed timestamp, and byte ramps (session key 0xc0..0xcf, token
    // 0x20..0x2f) that the field checks can recognise.
    static ReplyContent good_reply()
    {
        ReplyContent reply;
        reply.expiry = static_cast<int32_t>(now_unix + 3600);
        reply.lifetime = 900;
        reply.echoed_timestamp = hello_time;
        for (int i = 0; i < 16; ++i) {
            reply.session_key[i] = static_cast<uint8_t>(0xc0 + i);
            reply.token[i] = static_cast<uint8_t>(0x20 + i);
        }
        reply.cache_update_delay = 5;
        reply.resend_multiplier = 12;
        reply.session_id = 0x0123456789abcdef;
        return reply;
    }

    // Authenticates against the fixture's session at now_unix and the server's master public key;
    // it may throw a failure text or return nullopt.
    std::optional<pool::SessionGrant> authenticate(PoolPacket& packet, size_t length)
    {
        return pool::authenticate_session_reply(packet, length, session, now_unix, server->master_public);
    }
};

TEST_F(SessionReplyTest, AuthenticReplyGrantsItsFieldsAndChangesNothing)
{
    PoolPacket packet;
    // Without a tail the reply ends after the session id at byte 294, so it is 295 bytes.
    const size_t length = server->session_reply(packet, **pair, good_reply());
    ASSERT_EQ(length, 295u);
    const auto grant = authenticate(packet, length);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->session_key, good_reply().session_key);
    EXPECT_EQ(grant->lifetime_seconds, 900);
    EXPECT_EQ(grant->session_token, good_reply().token);
    EXPECT_EQ(grant->cache_update_delay, 5);
    EXPECT_EQ(grant->resend_multiplier, 12);
    EXPECT_EQ(grant->session_id, 0x0123456789abcdef);

    // Authentication only returns a grant: the hello timestamp and key pair stay and no
    // credentials are set (id -1), which leaves installing them to adopt_session.
    EXPECT_EQ(session.hello_timestamp.load(), hello_time);
    EXPECT_TRUE(session.hello_key_pair);
    EXPECT_EQ(session.credentials().id, -1);
}

TEST_F(SessionReplyTest, RejectionsUpToTheKeyBlock)
{
    // Each case alters either the reply content before it is built or the built packet and its
    // length, then names the failure text it expects.
    struct Case {
        const char* what;
        std::function<void(ReplyContent&)> change_reply;
        std::function<void(PoolPacket&, size_t&, SessionReplyTest&)> change_packet;
        const char* failure;
    };
    // Offsets follow session_reply's layout: 5 lies in the certificate lifetime, 40 is the last
    // byte of the session signer's public key, 61 lies inside the 96-byte master signature at 41,
    // and 200 lies inside the 128-byte RSA block at 141. Key blocks of 79 and 81 bytes differ from
    // the 80 that the reply normally carries.
    const Case cases[] = {
        {"empty", nullptr, [](PoolPacket&, size_t& n, SessionReplyTest&) { n = 0; }, "e1bc5d1f"},
        {"294 bytes", nullptr, [](PoolPacket&, size_t& n, SessionReplyTest&) { n = 294; }, "e1bc5d1f"},
        {"certificate expires now", [](ReplyContent& r) { r.expiry = static_cast<int32_t>(now_unix); }, nullptr,
         "6f50e54c"},
        {"certificate expiry negative", [](ReplyContent& r) { r.expiry = INT32_MIN; }, nullptr, "6f50e54c"},
        {"certificate lifetime altered", nullptr, [](PoolPacket& p, size_t&, SessionReplyTest&) { p[5] ^= 1; },
         "6f50e54c"},
        {"certificate signature altered", nullptr,
         [](PoolPacket& p, size_t&, SessionReplyTest&) { p[41 + 20] ^= 1; }, "6f50e54c"},
        // The session key no longer signs the modulus: refused by that cheap
        // check before the certificate's pairing is computed.
        {"certificate session key altered", nullptr,
         [](PoolPacket& p, size_t&, SessionReplyTest&) { p[9 + 31] ^= 1; }, "ab0d4287"},
        {"forged certificate and no hello key pair", nullptr,
         [](PoolPacket& p, size_t&, SessionReplyTest& t) {
             // With a forged certificate as well, the expected text is still the missing key
             // pair's, so that check is reached before the certificate's.
             p[41 + 20] ^= 1;
             t.session.hello_key_pair.reset();
         },
         "05282f36"},
        {"no hello key pair", nullptr,
         [](PoolPacket&, size_t&, SessionReplyTest& t) { t.session.hello_key_pair.reset(); }, "05282f36"},
        {"key block of 79 bytes", [](ReplyContent& r) { r.key_block_plain_length = 79; }, nullptr, "b452b1f9"},
        {"key block of 81 bytes", [](ReplyContent& r) { r.key_block_plain_length = 81; }, nullptr, "b452b1f9"},
        {"key block altered", nullptr, [](PoolPacket& p, size_t&, SessionReplyTest&) { p[200] ^= 4; },
         "b452b1f9"},
        {"modulus signature wrong", [](ReplyContent& r) { r.corrupt_modulus_signature = true; }, nullptr,
         "ab0d4287"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Re-arms the session every round, because some cases drop its hello key pair.
        SetUp();
        ReplyContent reply = good_reply();
        if (c.change_reply) {
            c.change_reply(reply);
        }
        PoolPacket packet;
        size_t length = server->session_reply(packet, **pair, reply);
        if (c.change_packet) {
            c.change_packet(packet, length, *this);
        }
        // authenticate's result is dropped; only the thrown text is compared.
        EXPECT_EQ(failure_of([&] { authenticate(packet, length); }), c.failure);
    }

    // A certificate signed by another master key, or a key block for another
    // hello, is refused too.
    FakePoolServer impostor;
    PoolPacket packet;
    // impostor has its own random master key, so its certificate signature fails against
    // server->master_public.
    size_t length = impostor.session_reply(packet, **pair, good_reply());
    EXPECT_EQ(failure_of([&] { authenticate(packet, length); }), "6f50e54c");
    const pool::HelloKeyPairPtr other_pair = pool::generate_hello_key_pair();
    // The key block is encrypted to other_pair's modulus and signs that modulus, so the session's
    // key pair cannot open it.
    length = server->session_reply(packet, *other_pair, good_reply());
    EXPECT_EQ(failure_of([&] { authenticate(packet, length); }), "b452b1f9");
}

TEST_F(SessionReplyTest, ReplyToAnotherHelloIsIgnoredOrReportedWithVerbosity)
{
    ReplyContent reply = good_reply();
    // One second off, so the reply answers a different hello.
    reply.echoed_timestamp = hello_time - 1;
    PoolPacket packet;
    const size_t length = server->session_reply(packet, **pair, reply);
    // At the default verbosity such a reply is ignored with nullopt instead of throwing.
    EXPECT_FALSE(authenticate(packet, length));

    // With verbosity 1 the same reply throws a readable text; the global is restored afterwards so
    // later tests see the old level.
    const int saved = verbosity;
    verbosity = 1;
    EXPECT_EQ(failure_of([&] { authenticate(packet, length); }), "Received old or invalid packet");
    verbosity = saved;

    // Once a reply has consumed the hello, its further copies are ignored.
    PoolPacket copy;
    server->session_reply(copy, **pair, good_reply());
    // A hello_timestamp of 0 is what adopt_session leaves behind, so no echoed timestamp can match
    // it any more.
    session.hello_timestamp = 0;
    EXPECT_FALSE(authenticate(copy, 295));
}

TEST(SessionAdoption, NewKeyStartsASessionRepeatedKeyKeepsIt)
{
    PoolSession session;
    session.hello_key_pair = pool::generate_hello_key_pair();
    session.hello_timestamp = hello_time;
    // Seeds the nonce window so the test can see a new key clear it.
    session.nonce_window.append(1);

    pool::SessionGrant grant;
    grant.session_key.fill(0x42);
    grant.session_id = 55;
    grant.lifetime_seconds = 600;
    // A new key: expiry is now plus lifetime, 10'000 + 600 = 10'600, and renewal comes 119 + 15
    // seconds earlier at 10'466; the hello state is cleared.
    pool::adopt_session(session, grant, 10'000, 119);
    EXPECT_EQ(session.hello_timestamp.load(), 0);
    EXPECT_FALSE(session.hello_key_pair);
    EXPECT_EQ(session.credentials().key, grant.session_key);
    EXPECT_EQ(session.credentials().id, 55);
    EXPECT_EQ(session.nonce_window.size(), 0u);
    EXPECT_EQ(session.session_expiry, 10'600);
    EXPECT_EQ(session.renewal_time, 10'600 - 119 - 15);

    // Renewal with the same key: id and window stay.
    session.nonce_window.append(9);
    // A changed id under the same key is expected to be ignored.
    grant.session_id = 56;
    grant.lifetime_seconds = 100;
    // Expected: expiry 20'000 + 100 = 20'100 and renewal at 20'085, with no term taken from the
    // 240 passed.
    pool::adopt_session(session, grant, 20'000, 240);
    EXPECT_EQ(session.credentials().id, 55);
    EXPECT_TRUE(session.nonce_window.contains(9));
    EXPECT_EQ(session.session_expiry, 20'100);
    EXPECT_EQ(session.renewal_time, 20'100 - 0 - 15);

    // A lifetime shorter than the renewal margin renews at once, not in the past.
    grant.lifetime_seconds = 10;
    // 30'000 + 10 = 30'010 minus the margins would fall before now, so renewal is expected at now,
    // 30'000.
    pool::adopt_session(session, grant, 30'000, 50);
    EXPECT_EQ(session.renewal_time, 30'000);
}

// The tail of a reply under the adopted session key.
struct TailCase {
    const char* what;
    std::vector<uint8_t> tail;  // plaintext; empty vector with has_tail false means none
    bool has_tail;
    size_t length_change;  // subtracted from the built length
    // Passed as open_session_reply_tail's last argument; an announcement whose status is above it
    // is refused.
    uint8_t update_policy;
    // Expected failure text, or empty when the tail opens; the fields after it are checked only in
    // that case.
    const char* failure;
    int status;
    std::string text;
    bool announcement;
};

// Lays out a tail's plaintext as the status byte, then middle (an announcement's 88 bytes when
// present), then the text; tail_of(-1, {}, "hi") is the three bytes 0xff, 'h', 'i'.
std::vector<uint8_t> tail_of(int8_t status, const std::vector<uint8_t>& middle, const std::string& text)
{
    std::vector<uint8_t> tail(1 + middle.size() + text.size());
    tail[0] = static_cast<uint8_t>(status);
    std::copy(middle.begin(), middle.end(), tail.begin() + 1);
    std::copy(text.begin(), text.end(), tail.begin() + 1 + static_cast<std::ptrdiff_t>(middle.size()));
    return tail;
}

TEST_F(SessionReplyTest, TailStatusTextAndAnnouncement)
{
    const std::vector<uint8_t> announcement = server->announcement(600, 3, 30);
    // 228 text bytes plus the status byte make 229, the most session_reply accepts after byte 319.
    const std::string longest_text(228, 't');
    const std::string announcement_text(140, 'a');
    // In "296 bytes", a 1-byte tail gives 320 bytes and 24 are cut, leaving one byte past the
    // session id. In "318 bytes", the last tag byte of an empty tail is cut off. The cut-short
    // announcement is 87 bytes, one short of 88. The last case loses the final ciphertext byte.
    const TailCase cases[] = {
        {"no tail", {}, false, 0, 4, "", -1, "", false},
        {"empty tail", {}, true, 0, 4, "", -1, "", false},
        {"text only", tail_of(-1, {}, "Welcome"), true, 0, 0, "", -1, "Welcome", false},
        {"text stops at NUL", tail_of(-7, {}, std::string("ab\0cd", 5)), true, 0, 0, "", -7, "ab", false},
        {"longest text", tail_of(0, {}, longest_text), true, 0, 4, "", 0, longest_text, false},
        {"announcement with text", tail_of(3, announcement, announcement_text), true, 0, 4, "", 3,
         announcement_text, true},
        {"announcement at the policy", tail_of(2, announcement, ""), true, 0, 2, "", 2, "", true},
        {"announcement above the policy", tail_of(3, announcement, ""), true, 0, 2, "96f9b4b7", 0, "", false},
        {"announcement cut short", tail_of(1, std::vector<uint8_t>(87, 0), ""), true, 0, 4, "80fb618a", 0, "",
         false},
        {"296 bytes", tail_of(-1, {}, ""), true, 24, 4, "d3385a7b", 0, "", false},
        {"318 bytes", {}, true, 1, 4, "d3385a7b", 0, "", false},
        {"tail one byte shorter than sealed", tail_of(-1, {}, "xy"), true, 1, 4, "03300cfa", 0, "", false},
    };
    for (const TailCase& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyContent reply = good_reply();
        reply.has_tail = c.has_tail;
        reply.tail = c.tail;
        reply.tail_nonce = 0x7777;
        PoolPacket packet;
        // Subtracting length_change trims the received length without touching the sealed bytes.
        const size_t length = server->session_reply(packet, **pair, reply) - c.length_change;

        // A fresh client holding only the reply's session key, so its nonce_window starts empty.
        PoolSession client;
        client.set_credentials({reply.session_key, 1});
        pool::SessionReplyTail tail;
        EXPECT_EQ(failure_of([&] { tail = pool::open_session_reply_tail(packet, length, client, c.update_policy); }),
                  c.failure);
        if (*c.failure != 0) {
            continue;
        }
        EXPECT_EQ(tail.status, c.status);
        EXPECT_EQ(tail.text, c.text);
        // The tail nonce is recorded exactly when a tail was present and opened, including an
        // empty tail.
        EXPECT_EQ(client.nonce_window.contains(0x7777), c.has_tail);
        ASSERT_EQ(tail.announcement.has_value(), c.announcement);
        if (c.announcement) {
            EXPECT_EQ(tail.announcement->version(), 600);
            // The info hash is announcement()'s ramp, 0xa0..0xb3.
            EXPECT_EQ(tail.announcement->info_hash()[0], 0xa0);
            EXPECT_EQ(tail.announcement->info_hash()[19], 0xa0 + 19);
            EXPECT_EQ(tail.announcement->seed_ratio_limit(), 3);
            EXPECT_EQ(tail.announcement->seed_time_minutes(), 30);
            // The announcement handed back still verifies against the server's update key.
            EXPECT_NO_THROW(pool::verify_update_announcement(*tail.announcement, server->update_signer.public_key()));
        }
    }

    // A tail sealed under another key does not open.
    ReplyContent reply = good_reply();
    reply.has_tail = true;
    reply.tail = tail_of(-1, {}, "hi");
    PoolPacket packet;
    const size_t length = server->session_reply(packet, **pair, reply);
    PoolSession client;
    // Credentials with a key other than the reply's session key.
    client.set_credentials({{}, 1});
    EXPECT_EQ(failure_of([&] { pool::open_session_reply_tail(packet, length, client, 4); }), "03300cfa");
    // A failed open records no nonce.
    EXPECT_EQ(client.nonce_window.size(), 0u);
}

TEST_F(SessionReplyTest, AnnouncementChecks)
{
    // Copies raw announcement bytes into an UpdateAnnouncement and returns
    // verify_update_announcement's failure text, or empty on success.
    const auto verify = [&](const std::vector<uint8_t>& bytes, std::span<const uint8_t, 32> key) {
        pool::UpdateAnnouncement announcement;
        std::copy(bytes.begin(), bytes.end(), announcement.bytes.begin());
        return failure_of([&] { pool::verify_update_announcement(announcement, key); });
    };
    const auto key = server->update_signer.public_key();
    // Version 516 passes, while 515 and 3 share one refusal text.
    EXPECT_EQ(verify(server->announcement(516, 1, 1), key), "");
    EXPECT_EQ(verify(server->announcement(515, 1, 1), key), "18618d3c");
    EXPECT_EQ(verify(server->announcement(3, 1, 1), key), "18618d3c");
    // A correct signature checked under the session key or under pool::update_verify_key(),
    // neither of which is this server's update key, fails with the signature's text.
    EXPECT_EQ(verify(server->announcement(600, 1, 1), server->session_signer.public_key()), "60004891");
    EXPECT_EQ(verify(server->announcement(600, 1, 1), pool::update_verify_key()), "60004891");
    std::vector<uint8_t> altered = server->announcement(600, 1, 1);
    altered[10] ^= 1;  // the info-hash
    EXPECT_EQ(verify(altered, key), "60004891");
    altered = server->announcement(600, 1, 1);
    altered[87] = 99;  // the seed limits are not signed
    EXPECT_EQ(verify(altered, key), "");
}

// Seeded mutations of a full reply: it is accepted only when every changed
// byte lies in the fields the protocol leaves unsigned (token, cache delay,
// multiplier, session id) or past the received length; everything else is
// refused with a check's failure or ignored as a reply to another hello.
TEST_F(SessionReplyTest, MutatedRepliesAreRefused)
{
    ReplyContent reply = good_reply();
    reply.has_tail = true;
    reply.tail = tail_of(-1, {}, "message of the day");
    reply.tail_nonce = 3;
    PoolPacket valid;
    // The 19-byte tail makes valid_length 319 + 19 = 338.
    const size_t valid_length = server->session_reply(valid, **pair, reply);

    // The failure texts that the earlier tests expect from authentication and from opening the
    // tail.
    const std::set<std::string> refusals = {"e1bc5d1f", "6f50e54c", "b452b1f9", "ab0d4287",
                                            "d3385a7b", "03300cfa", "80fb618a", "96f9b4b7"};
    // The fixed seed makes the 150 rounds the same on every run.
    std::mt19937_64 random(7331);
    int accepted = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        PoolPacket packet = valid;
        size_t length = valid_length;
        std::set<size_t> changed;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < changes; ++i) {
            // About one change in six replaces the length with any value from 0 to
            // pool_packet_size instead of flipping a byte.
            if (random() % 6 == 0) {
                length = random() % (pool::pool_packet_size + 1);
            } else {
                // Offsets 1..337 skip the type byte, and an XOR value of 1..255 always changes the
                // byte.
                const size_t offset = 1 + random() % (valid_length - 1);
                packet[offset] ^= static_cast<uint8_t>(1 + random() % 255);
                changed.insert(offset);
            }
        }
        // Restores the fixture session before each round.
        SetUp();
        std::optional<pool::SessionGrant> grant;
        pool::SessionReplyTail tail;
        const std::string failure = failure_of([&] {
            grant = authenticate(packet, length);
            if (grant) {
                PoolSession adopted;
                adopted.set_credentials({grant->session_key, grant->session_id});
                // Opens the tail with the grant's key, as a client does after adoption.
                tail = pool::open_session_reply_tail(packet, length, adopted, 4);
            }
        });
        if (!failure.empty()) {
            // A signature that is no curve point fails in the BLS library.
            const bool in_signature = std::any_of(changed.begin(), changed.end(),
                                                  [](size_t o) { return o >= 41 && o < 137; });
            EXPECT_TRUE(refusals.count(failure) || in_signature) << failure;
            continue;
        }
        if (!grant) {
            // A quiet nullopt is expected only when the echoed timestamp at 137..140 changed.
            EXPECT_TRUE(changed.count(137) || changed.count(138) || changed.count(139) || changed.count(140));
            continue;
        }
        ++accepted;
        // An accepted round kept the full length and changed only bytes 269..294: the token, cache
        // delay, multiplier and session id.
        EXPECT_EQ(length, valid_length);
        for (const size_t offset : changed) {
            EXPECT_TRUE(offset >= 269 && offset < 295) << offset;
        }
        EXPECT_EQ(tail.text, "message of the day");
    }
    // Those fields are 26 of the 337 offsets, so acceptances stay rare; fewer than 30 of the 150
    // rounds are expected.
    EXPECT_LT(accepted, 30);
}

}  // namespace
