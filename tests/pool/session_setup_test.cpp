/*
 * Drives pool::SessionSetup against fakes: plots that take match counts from one shared queue, a
 * farm that lets the set-up choose among them, and services whose clocks move only when the set-up
 * sleeps. A loopback UDP pair stands in for the pool socket. Hellos are sent and their bytes
 * checked field by field. Replies built by the suite-wide FakePoolServer are fed to
 * process_session_reply, and the tests check the outcome and what changed in pool::pool_session
 * and the runtime globals. SetUp resets the session fields that earlier tests change, and the
 * Scoped members put the runtime globals back after each test.
 */
#include "pool/session_setup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "crypto/blake3_hasher.h"
#include "pool/hello_key.h"
#include "pool/packet_sender.h"
#include "pool/pool_settings.h"
#include "runtime/profile.h"
#include "tests/pool/packets_test_server.h"

namespace {

using packets_test::public_key_from_modulus;

using packets_test::failure_of;
using packets_test::FakePoolServer;
using packets_test::ReplyContent;
using pool::PoolPacket;
using pool::SessionReplyOutcome;
using Bytes32 = std::array<uint8_t, 32>;

// Reading of the fake system clock before any sleep; expiries and the cached server list time are
// measured from it.
constexpr int64_t start_unix = 1'700'000'000;

// Deterministic 32-byte id whose first byte is the tag, so a test can recover the tag from
// plot_id()[0]; tag 0x10 gives 0x10, 0x13, 0x16, and so on, wrapping modulo 256.
Bytes32 id_of(uint8_t tag)
{
    Bytes32 id;
    for (size_t i = 0; i < id.size(); ++i) {
        id[i] = static_cast<uint8_t>(tag + 3 * i);
    }
    return id;
}

// A proof that names the plot's tag and the match index.
std::array<uint8_t, 256> fake_proof(uint8_t tag, uint64_t index)
{
    std::array<uint8_t, 256> proof;
    for (size_t i = 0; i < proof.size(); ++i) {
        // The product is computed in 64 bits and truncated to a byte; for tag 0x10, index 0 and
        // byte 0 the value is 0x10.
        proof[i] = static_cast<uint8_t>(tag ^ (index * 31 + i));
    }
    return proof;
}

// Match counts handed out to lookups in order, whichever plot is asked; 0
// once they are used up.
using MatchCounts = std::shared_ptr<std::deque<uint64_t>>;

// A plot whose lookups take their counts from a shared list and remember the
// challenges asked.
class FakePlot : public pool::HelloPlot {
public:
    FakePlot(uint8_t tag, MatchCounts counts) : tag_(tag), counts_(std::move(counts)) {}

    std::array<uint8_t, 32> plot_id() const override { return id_of(tag_); }

    // The challenge is recorded before the failure check, so challenges show every lookup,
    // including ones that throw or find no match.
    std::unique_ptr<pool::HelloLookup> look_up(const std::array<uint8_t, 32>& challenge) override
    {
        challenges.push_back(challenge);
        if (fail) {
            throw std::runtime_error("Failed to read plot");
        }
        uint64_t count = 0;
        // Once the shared queue is empty, every further lookup on any plot reports zero matches.
        if (!counts_->empty()) {
            count = counts_->front();
            counts_->pop_front();
        }
        // The lookup keeps a reference to this plot's proofs_taken, so it must not outlive the
        // plot.
        return std::make_unique<Lookup>(tag_, count, proofs_taken);
    }

    std::vector<std::array<uint8_t, 32>> challenges;
    std::vector<uint64_t> proofs_taken;
    bool fail = false;

private:
    // full_proof throws for an index at or beyond the match count, so asking for a match that does
    // not exist fails the test. Each proof taken is recorded in the plot's list.
    class Lookup : public pool::HelloLookup {
    public:
        Lookup(uint8_t tag, uint64_t count, std::vector<uint64_t>& taken) : tag_(tag), count_(count), taken_(taken) {}
        uint64_t result_count() override { return count_; }
        void full_proof(uint64_t index, uint8_t* out) override
        {
            if (index >= count_) {
                throw std::runtime_error("index beyond the matches");
            }
            taken_.push_back(index);
            const auto proof = fake_proof(tag_, index);
            std::copy(proof.begin(), proof.end(), out);
        }

    private:
        uint8_t tag_;
        uint64_t count_;
        std::vector<uint64_t>& taken_;
    };

    uint8_t tag_;
    MatchCounts counts_;
};

// Farm whose plot listing gives every plot the same creation time, 1000. It returns the plot at
// the index the chooser picks, or nullptr when the chooser picks none; plots.at throws if the
// index is out of range.
class FakeFarm : public pool::SessionFarm {
public:
    bool is_done() override { return done; }
    bool mining_disabled() override { return disabled; }
    // Only counts the requests; the core's done state is changed by the tests, not by this call.
    int request_stop() override
    {
        ++stop_requests;
        return 0;
    }
    std::mt19937_64& hello_generator() override { return generator; }
    std::shared_ptr<pool::HelloPlot> choose_mineable_plot(const pool::HelloPlotChooser& choose) override
    {
        std::vector<pool::HelloPlotInfo> infos;
        for (const auto& plot : plots) {
            infos.push_back({plot->plot_id(), 1000});
        }
        const std::optional<size_t> chosen = choose(infos);
        return chosen ? plots.at(*chosen) : nullptr;
    }

    bool done = false;
    bool disabled = false;
    int stop_requests = 0;
    // Fixed seed so the hello's draws repeat from run to run; the loopback test reseeds it to get
    // a match index it can see.
    std::mt19937_64 generator{12345};
    std::vector<std::shared_ptr<FakePlot>> plots;
};

// Clocks that move only when the set-up sleeps; the console, profile and
// updater as records.
class FakeServices : public pool::SessionServices {
public:
    // Both clocks advance by one for each sleep_1s, and the steady clock starts at 5000, which is
    // the fixture's now.
    int64_t system_seconds() override { return start_unix + slept; }
    int64_t steady_seconds() override { return 5000 + slept; }
    // on_sleep lets a test change the farm in the middle of a wait, for example setting done on
    // the third sleep.
    void sleep_1s() override
    {
        ++slept;
        if (on_sleep) {
            on_sleep();
        }
    }
    void log(const std::string& line) override { lines.push_back(line); }
    void save_profile() override { ++saves; }
    void start_update_download(int32_t ratio, int32_t minutes, const pool::InfoHash& info_hash) override
    {
        downloads.push_back({ratio, minutes, info_hash});
    }
    // The state switches to next_state on the state_change_at-th step; the default of -1 never
    // matches, so the updater stays in downloading.
    void update_step() override
    {
        ++update_steps;
        if (update_steps == state_change_at) {
            state = next_state;
        }
    }
    pool::UpdateState update_state() override { return state; }
    bool quit_requested() override { return quit; }

    struct Download {
        int32_t ratio;
        int32_t minutes;
        pool::InfoHash info_hash;
    };

    int64_t slept = 0;
    std::function<void()> on_sleep;
    std::vector<std::string> lines;
    int saves = 0;
    std::vector<Download> downloads;
    int update_steps = 0;
    int state_change_at = -1;
    pool::UpdateState next_state = pool::UpdateState::idle;
    pool::UpdateState state = pool::UpdateState::downloading;
    bool quit = false;
};

// The pool server's end of a loopback link; the client's socket is the
// pool socket while the link exists.
class LoopbackServer {
public:
    // Binds to a kernel-chosen loopback port (the zeroed port), reads the port back with
    // getsockname, and connects the client to it. The 5 s receive timeouts make a missing datagram
    // fail the receive instead of hanging the test. The client socket is swapped into
    // pool::pool_socket, and the previous value is kept so the destructor can restore it.
    LoopbackServer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t size = sizeof(address);
        getsockname(server_, reinterpret_cast<sockaddr*>(&address), &size);
        EXPECT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const timeval time_out{5, 0};
        setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out));
        setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out));
        saved_socket_ = pool::pool_socket.exchange(client_);
    }
    ~LoopbackServer()
    {
        // The old pool socket is put back before the descriptors are closed, so pool::pool_socket
        // never names a closed socket.
        pool::pool_socket = saved_socket_;
        close(server_);
        close(client_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The next datagram from the client; remembers where to answer.
    PoolPacket receive()
    {
        PoolPacket packet{};
        peer_size_ = sizeof(peer_);
        // A hello is expected to be one full-size datagram; the peer address is kept so answer()
        // can reply to it.
        const ssize_t n = recvfrom(server_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
                                   &peer_size_);
        EXPECT_EQ(n, static_cast<ssize_t>(packet.size()));
        return packet;
    }

    void answer(const PoolPacket& packet, size_t length)
    {
        EXPECT_EQ(sendto(server_, packet.data(), length, 0, reinterpret_cast<sockaddr*>(&peer_), peer_size_),
                  static_cast<ssize_t>(length));
    }

    // What the client's socket receives, with its length.
    size_t client_receive(PoolPacket& packet)
    {
        packet.fill(0);
        const ssize_t n = recv(client_, packet.data(), packet.size(), 0);
        EXPECT_GT(n, 0);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    // With MSG_DONTWAIT the receive fails at once when nothing is queued, so true means the client
    // sent no further datagram.
    bool nothing_waiting() const
    {
        PoolPacket packet;
        return recv(server_, packet.data(), packet.size(), MSG_DONTWAIT) < 0;
    }

private:
    // Both sockets are created as members are initialised, before the constructor body binds and
    // connects them.
    int server_ = socket(AF_INET, SOCK_DGRAM, 0);
    int client_ = socket(AF_INET, SOCK_DGRAM, 0);
    int saved_socket_ = -1;
    sockaddr_in peer_{};
    socklen_t peer_size_ = sizeof(peer_);
};

// Sets a process-wide value for one test and puts the old one back.
template <typename T>
class Scoped {
public:
    // The old value is copied before the new one is written, and the destructor writes it back.
    Scoped(T& target, T value) : target_(target), saved_(target) { target_ = value; }
    ~Scoped() { target_ = saved_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T& target_;
    T saved_;
};

// 16 bytes counting up from the tag; 0x10 gives 0x10 through 0x1f.
std::array<uint8_t, 16> token_of(uint8_t tag)
{
    std::array<uint8_t, 16> token;
    for (size_t i = 0; i < token.size(); ++i) {
        token[i] = static_cast<uint8_t>(tag + i);
    }
    return token;
}

class SessionSetupTest : public ::testing::Test {
protected:
    // One fake server for the whole suite; its master and update-signer keys are what trust points
    // at in each test.
    static inline FakePoolServer* server = nullptr;
    static void SetUpTestSuite() { server = new FakePoolServer; }
    static void TearDownTestSuite() { delete server; }

    // Runs after the Scoped members have already set the runtime globals.
    void SetUp() override
    {
        // One copy per send: no re-send threads outlive a test.
        pool::pool_session.resend_multiplier = 0;
        pool::SessionCredentials none;
        pool::pool_session.set_credentials(none);
        pool::pool_session.hello_timestamp = 0;
        pool::pool_session.hello_key_pair.reset();
        pool::pool_session.nonce_window.clear();
        pool::pool_session.renewal_time = 0;
        // trust holds a pointer into the suite's server and a copy of its update public key in
        // update_key, a fixture member, so both stay valid for the whole test.
        trust.certificate_signer = &server->master_public;
        std::copy(server->update_signer.public_key().begin(), server->update_signer.public_key().end(),
                  update_key.begin());
        trust.update_key = update_key;
        // The address directory does not exist, the clock is fixed at start_unix, and every host
        // name resolves to the same two addresses.
        endpoints = std::make_unique<pool::PoolEndpoints>(pool::EndpointSources{
            .address_directory = std::filesystem::path("/nonexistent-address-directory"),
            .unix_seconds = [] { return start_unix; },
            .resolve = [](const std::string&) { return std::vector<std::string>{"203.0.113.5", "198.51.100.7"}; },
        });
        // Built last because it keeps references to the session, endpoints, farm, services and
        // trust.
        setup = std::make_unique<pool::SessionSetup>(pool::pool_session, *endpoints, farm, services, trust);
    }
    void TearDown() override
    {
        // Re-send threads are waited for before the multiplier is raised back to 32 and the key
        // pair and credentials are cleared.
        pool::wait_for_resend_threads();
        pool::pool_session.resend_multiplier = 32;
        pool::pool_session.hello_key_pair.reset();
        pool::pool_session.set_credentials(pool::SessionCredentials{});
    }

    // A reply to the hello that is outstanding now.
    ReplyContent reply_to_hello() const
    {
        // Echoes the outstanding hello_timestamp so the reply matches the current hello; expiry is
        // one hour after start_unix and lifetime is 900 s.
        ReplyContent reply;
        reply.expiry = static_cast<int32_t>(start_unix + 3600);
        reply.lifetime = 900;
        reply.echoed_timestamp = static_cast<int32_t>(pool::pool_session.hello_timestamp.load());
        reply.session_key = token_of(0xa0);
        reply.token = token_of(0x40);
        reply.resend_multiplier = 7;
        reply.session_id = 0x55aa;
        return reply;
    }

    // Puts a hello key and timestamp in place without sending a hello.
    void await_reply()
    {
        // Acts as if a hello had gone out with the clock 11 s ahead, so a connected reply leaves
        // clock_offset at 11.
        pool::pool_session.hello_key_pair = pool::generate_hello_key_pair();
        pool::pool_session.hello_timestamp = start_unix + 11;
        pool::pool_session.hello_clock_offset = 11;
    }

    // Dereferences hello_key_pair, so await_reply or send_hello must have run first; the reply is
    // built for that key.
    SessionReplyOutcome process(const ReplyContent& reply)
    {
        PoolPacket packet;
        const size_t length = server->session_reply(packet, *pool::pool_session.hello_key_pair, reply);
        return setup->process_session_reply(packet, length, now, clock_offset);
    }

    std::vector<uint8_t> tail(int8_t status, const std::string& text, uint16_t version = 600) const
    {
        // Status is signed: -1 and 0 carry no announcement, so tail(-1, "") is the single byte
        // 0xff followed by the text.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(status)};
        if (status >= 1) {
            // Status 1 and above inserts a signed announcement for the given version, ratio 3 and
            // 45 minutes before the text.
            const auto announcement = server->announcement(version, 3, 45);
            bytes.insert(bytes.end(), announcement.begin(), announcement.end());
        }
        bytes.insert(bytes.end(), text.begin(), text.end());
        return bytes;
    }

    ReplyContent with_tail(ReplyContent reply, std::vector<uint8_t> tail_bytes) const
    {
        reply.has_tail = true;
        // A fixed tail nonce of 77; tests that adopt several tails in one session set a different
        // nonce for each.
        reply.tail_nonce = 77;
        reply.tail = std::move(tail_bytes);
        return reply;
    }

    FakeFarm farm;
    FakeServices services;
    pool::SessionTrust trust;
    std::array<uint8_t, 32> update_key{};
    std::unique_ptr<pool::PoolEndpoints> endpoints;
    std::unique_ptr<pool::SessionSetup> setup;
    int64_t now = 5000;  // the fake steady clock before any sleep
    int64_t clock_offset = 0;
    // These members are constructed before SetUp and destroyed after TearDown, so every global
    // they wrap is restored even when a test fails.
    Scoped<std::array<uint8_t, 16>> token{runtime::session_token, token_of(0x10)};
    Scoped<std::array<uint8_t, 32>> cached_plot{runtime::cached_plot_id, Bytes32{}};
    // Tails whose status is above this policy fail, as the first case of
    // TailFailuresComeAfterTheSessionWasAdopted shows with policy 2 and status 3.
    Scoped<uint8_t> policy{update_policy, 4};
    Scoped<std::vector<std::string>> server_list{runtime::cached_server_list, {}};
    Scoped<int64_t> server_list_time{runtime::cached_server_list_time, 0};
};

// A hello without a session, its proof, and the server's reply over
// loopback; then a renewal hello under the new session.
TEST_F(SessionSetupTest, HelloAndReplyOverLoopback)
{
    LoopbackServer link;
    // The first challenge finds no match, the second five.
    const MatchCounts counts = std::make_shared<std::deque<uint64_t>>(std::deque<uint64_t>{0, 5});
    for (uint8_t tag : {0x10, 0x20, 0x30}) {
        farm.plots.push_back(std::make_shared<FakePlot>(tag, counts));
    }
    // A generator whose match draw is not 0, so the drawn index shows.
    for (uint64_t seed = 1;; ++seed) {
        std::mt19937_64 trial(seed);
        trial();
        trial();
        if (trial() % 5 != 0) {
            farm.generator.seed(seed);
            break;
        }
    }
    // A copy of the generator replays the same draws: the first picks the plot for the first
    // challenge, the second the plot that is proved, the third the match.
    std::mt19937_64 predict = farm.generator;
    predict();  // the plot of the first challenge
    const size_t pick = predict() % 3;
    const uint64_t match = predict() % 5;

    // The offset of -7 is added to the system clock, which reads start_unix + 1 after the one
    // sleep.
    setup->send_hello(-7);
    EXPECT_EQ(services.slept, 1);  // one challenge without a proof
    PoolPacket hello = link.receive();
    EXPECT_TRUE(link.nothing_waiting());

    const int64_t timestamp = start_unix + 1 - 7;
    EXPECT_EQ(pool::pool_session.hello_timestamp.load(), timestamp);
    EXPECT_EQ(pool::pool_session.hello_clock_offset, -7);
    // Layout: byte 0 is zero, bytes 1 and 2 are fixed, 3 to 34 the plot id, 35 to 38 the
    // little-endian timestamp, 39 to 294 the 256-byte proof, 295 to 422 the 128-byte modulus, 423
    // to 438 the token, 439 zero, and 440 the update policy.
    EXPECT_EQ(hello[0], 0);
    EXPECT_EQ(hello[1], 0x03);
    EXPECT_EQ(hello[2], 0x02);
    EXPECT_EQ(pool::load_u32_le(hello.data() + 35), static_cast<uint32_t>(timestamp));
    Bytes32 challenge;
    // The challenge is BLAKE3 of the four timestamp bytes, so the proved plot's last lookup must
    // have been asked exactly this.
    crypto::blake3_hash(hello.data() + 35, 4, challenge.data(), challenge.size());
    FakePlot& proved = *farm.plots[pick];
    ASSERT_FALSE(proved.challenges.empty());
    EXPECT_EQ(proved.challenges.back(), challenge);
    ASSERT_EQ(proved.proofs_taken, std::vector<uint64_t>{match});
    const auto proof = fake_proof(proved.plot_id()[0], match);
    EXPECT_EQ(0, std::memcmp(hello.data() + 39, proof.data(), proof.size()));
    EXPECT_EQ(0, std::memcmp(hello.data() + 3, proved.plot_id().data(), 32));
    EXPECT_EQ(runtime::cached_plot_id, proved.plot_id());
    uint8_t modulus[128];
    pool::rsa_modulus_bytes(*pool::pool_session.hello_key_pair, modulus);
    EXPECT_EQ(0, std::memcmp(hello.data() + 295, modulus, 128));
    EXPECT_EQ(0, std::memcmp(hello.data() + 423, runtime::session_token.data(), 16));
    EXPECT_EQ(hello[439], 0);
    EXPECT_EQ(hello[440], 4);
    // Without a session, everything after the policy byte is zero.
    EXPECT_TRUE(std::all_of(hello.begin() + 441, hello.end(), [](uint8_t b) { return b == 0; }));

    // The server answers from what the hello carried.
    const pool::HelloKeyPairPtr client_key = public_key_from_modulus(hello.data() + 295);
    // The server rebuilds the client's public key from the modulus the hello carried, the same way
    // a real server would have to.
    ReplyContent reply = reply_to_hello();
    reply.echoed_timestamp = static_cast<int32_t>(pool::load_u32_le(hello.data() + 35));
    PoolPacket packet;
    link.answer(packet, server->session_reply(packet, *client_key, reply));
    const size_t length = link.client_receive(packet);
    // An unchanged copy is taken before processing so the same bytes can be sent in again below.
    const PoolPacket copy = packet;
    ASSERT_EQ(setup->process_session_reply(packet, length, now, clock_offset), SessionReplyOutcome::connected);

    // clock_offset comes from the hello's offset of -7.
    EXPECT_EQ(clock_offset, -7);
    EXPECT_EQ(pool::pool_session.credentials().key, reply.session_key);
    EXPECT_EQ(pool::pool_session.credentials().id, 0x55aa);
    EXPECT_EQ(pool::pool_session.hello_timestamp.load(), 0);
    EXPECT_FALSE(pool::pool_session.hello_key_pair);
    EXPECT_EQ(pool::pool_session.session_expiry, now + 900);
    // Renewal falls between 134 s and 15 s before the session expires at now + 900.
    EXPECT_GE(pool::pool_session.renewal_time, now + 900 - 134);
    EXPECT_LE(pool::pool_session.renewal_time, now + 900 - 15);
    EXPECT_EQ(pool::pool_session.resend_multiplier.load(), 7);
    EXPECT_EQ(runtime::session_token, reply.token);
    EXPECT_EQ(services.saves, 1);  // the new token

    // Further copies of the reply change nothing.
    pool::pool_session.resend_multiplier = 0;
    PoolPacket again = copy;
    EXPECT_EQ(setup->process_session_reply(again, length, now + 1, clock_offset), SessionReplyOutcome::ignored);
    EXPECT_EQ(pool::pool_session.session_expiry, now + 900);

    // The renewal hello proves the same plot and carries the session id and
    // the first 16 bytes of BLAKE3(modulus) under the session key.
    const uint64_t nonce = pool::pool_session.packet_nonce_counter.load();
    // Both queued counts were used, so the next lookup gets one match and index 0 is the only
    // valid proof.
    counts->push_back(1);
    setup->send_hello(0);
    // The first lookup found a match, so no further sleep happened.
    EXPECT_EQ(services.slept, 1);
    hello = link.receive();
    EXPECT_EQ(0, std::memcmp(hello.data() + 3, proved.plot_id().data(), 32));
    EXPECT_EQ(proved.proofs_taken.back(), 0u);
    // With a session, bytes 441 to 448 hold the session id and 449 to 456 the nonce. Bytes 473 to
    // 488 are the encrypted digest, decrypted under the session key with the 16 bytes from 457.
    EXPECT_EQ(pool::load_u64_le(hello.data() + 441), 0x55aau);
    EXPECT_EQ(pool::load_u64_le(hello.data() + 449), nonce);
    uint8_t digest[16];
    ASSERT_TRUE(crypto::aes128_gcm_decrypt(hello.data() + 473, 16, reply.session_key.data(), nonce, digest,
                                         hello.data() + 457));
    uint8_t expected[32];
    crypto::blake3_hash(hello.data() + 295, 128, expected, sizeof(expected));
    EXPECT_EQ(0, std::memcmp(digest, expected, 16));
}

TEST_F(SessionSetupTest, HelloFailuresAndStops)
{
    LoopbackServer link;
    farm.disabled = true;
    // With mining disabled the hello fails before anything is sent.
    EXPECT_EQ(failure_of([&] { setup->send_hello(0); }), "095DC05B");
    EXPECT_TRUE(link.nothing_waiting());

    farm.disabled = false;
    // A plot whose lookup throws makes send_hello fail with that error, and no datagram goes out.
    farm.plots = {std::make_shared<FakePlot>(1, std::make_shared<std::deque<uint64_t>>())};
    farm.plots[0]->fail = true;
    EXPECT_EQ(failure_of([&] { setup->send_hello(0); }), "Failed to read plot");
    EXPECT_TRUE(link.nothing_waiting());

    // Without a plot the search goes on once a second until the core stops;
    // the hello then goes out without a proof.
    farm.plots.clear();
    // done becomes true on the third sleep, which ends the search.
    services.on_sleep = [&] { farm.done = services.slept == 3; };
    setup->send_hello(0);
    EXPECT_EQ(services.slept, 3);
    const PoolPacket hello = link.receive();
    EXPECT_EQ(pool::load_u32_le(hello.data() + 35), static_cast<uint32_t>(start_unix + 2));
    // A hello without a proof carries an all-zero plot id.
    EXPECT_TRUE(std::all_of(hello.begin() + 3, hello.begin() + 35, [](uint8_t b) { return b == 0; }));
}

// Eleven plots named id_of(i), with their own creation times; index 10 is the oldest at 5.
TEST(HelloPlotChoice, CachedPlotThenTheEightOldest)
{
    std::vector<pool::HelloPlotInfo> plots;
    const uint64_t created[] = {50, 10, 90, 10, 70, 20, 60, 30, 80, 40, 5};
    for (size_t i = 0; i < std::size(created); ++i) {
        plots.push_back({id_of(static_cast<uint8_t>(i)), created[i]});
    }
    std::mt19937_64 generator(7);

    // An empty list gives no choice.
    EXPECT_FALSE(pool::choose_hello_plot({}, id_of(1), generator));

    // The cached plot needs no draw.
    std::mt19937_64 before = generator;
    EXPECT_EQ(pool::choose_hello_plot(plots, id_of(4), generator), 4u);
    // The generator is unchanged by the cached choice: its next draw equals that of the copy taken
    // before.
    EXPECT_EQ(generator(), before());

    // No longer mineable: one of the eight oldest, in ascending creation
    // time (10 at index 1 before 10 at index 3).
    const std::vector<size_t> oldest = {10, 1, 3, 5, 7, 9, 0, 6};
    for (int draw = 0; draw < 20; ++draw) {
        std::mt19937_64 predict = generator;
        EXPECT_EQ(pool::choose_hello_plot(plots, id_of(200), generator), oldest[predict() % 8]);
    }

    // Eight or fewer: all of them, in list order.
    plots.resize(5);
    for (int draw = 0; draw < 10; ++draw) {
        std::mt19937_64 predict = generator;
        EXPECT_EQ(pool::choose_hello_plot(plots, id_of(200), generator), predict() % 5);
    }
}

TEST_F(SessionSetupTest, SessionThroughANamedHostBecomesTheCachedServerList)
{
    // Cleared so the fixture's resolver supplies the addresses, and cleared again at the end so
    // nothing leaks into later tests.
    runtime::dns_cache.clear();
    EXPECT_EQ(endpoints->next_host().empty(), false);
    ASSERT_EQ(endpoints->current_step_kind(), pool::EndpointStep::named_host);
    await_reply();
    ASSERT_EQ(process(reply_to_hello()), SessionReplyOutcome::connected);
    // A session reached through a named host stores that host's resolved addresses, stamped with
    // the fixed clock.
    EXPECT_EQ(runtime::cached_server_list, (std::vector<std::string>{"203.0.113.5", "198.51.100.7"}));
    EXPECT_EQ(runtime::cached_server_list_time, start_unix);
    EXPECT_TRUE(endpoints->pending_steps().empty());
    // Two saves: the server list, then the new token.
    EXPECT_EQ(services.saves, 2);  // the server list, then the token
    EXPECT_EQ(clock_offset, 11);
    runtime::dns_cache.clear();
}

TEST_F(SessionSetupTest, RenewalWithTheSameKeyKeepsIdAndWindow)
{
    await_reply();
    // A tail with status -1 carries only text; its nonce of 77 goes into the window.
    ASSERT_EQ(process(with_tail(reply_to_hello(), tail(-1, ""))), SessionReplyOutcome::connected);
    EXPECT_EQ(pool::pool_session.nonce_window.size(), 1u);

    await_reply();
    ReplyContent renewal = with_tail(reply_to_hello(), tail(-1, "welcome back"));
    // The same key renews the session, so the server's new id of 999 is not taken.
    renewal.session_id = 999;
    renewal.tail_nonce = 78;
    ASSERT_EQ(process(renewal), SessionReplyOutcome::connected);
    EXPECT_EQ(pool::pool_session.credentials().id, 0x55aa);
    EXPECT_EQ(pool::pool_session.nonce_window.size(), 2u);
    EXPECT_EQ(services.lines, (std::vector<std::string>{"welcome back"}));
    // No named host gave this connection: the server list stays; only the
    // first reply's token was saved.
    EXPECT_TRUE(runtime::cached_server_list.empty());
    EXPECT_EQ(services.saves, 1);

    // A new key starts a new session: new id, empty window (but this reply's
    // tail nonce).
    await_reply();
    ReplyContent rekey = with_tail(reply_to_hello(), tail(-1, ""));
    rekey.session_key = token_of(0xb0);
    rekey.session_id = 1000;
    ASSERT_EQ(process(rekey), SessionReplyOutcome::connected);
    EXPECT_EQ(pool::pool_session.credentials().id, 1000);
    EXPECT_EQ(pool::pool_session.nonce_window.size(), 1u);
}

TEST_F(SessionSetupTest, RefusedRepliesLeaveTheSessionAlone)
{
    await_reply();
    ReplyContent expired = reply_to_hello();
    // The corrected time is start_unix + 11, so an expiry equal to it is refused.
    expired.expiry = static_cast<int32_t>(start_unix + 11);  // not after the corrected time
    EXPECT_EQ(failure_of([&] { process(expired); }), "6f50e54c");
    // An id of -1 means no session; the hello's key and timestamp stay so a valid reply can still
    // be taken.
    EXPECT_EQ(pool::pool_session.credentials().id, -1);
    EXPECT_EQ(pool::pool_session.hello_timestamp.load(), start_unix + 11);
    EXPECT_TRUE(pool::pool_session.hello_key_pair);

    ReplyContent stale = reply_to_hello();
    // A timestamp that does not match the outstanding hello is ignored without an error.
    stale.echoed_timestamp -= 1;
    EXPECT_EQ(process(stale), SessionReplyOutcome::ignored);
    EXPECT_EQ(pool::pool_session.credentials().id, -1);
}

// Failures after the session was adopted keep it, but leave the token, the
// multiplier and the connection as they were.
TEST_F(SessionSetupTest, TailFailuresComeAfterTheSessionWasAdopted)
{
    struct Case {
        const char* what;
        uint8_t policy;
        std::vector<uint8_t> tail;
        const char* failure;
    };
    std::vector<uint8_t> forged = tail(2, "");
    // Flips one bit of a valid signed tail so that signature checking fails.
    forged[30] ^= 1;  // inside the signature
    const Case cases[] = {
        {"status above the policy", 2, tail(3, "news"), "96f9b4b7"},
        {"announcement too short", 4, {1, 2, 3}, "80fb618a"},
        {"forged announcement", 4, forged, "60004891"},
        {"old version", 4, tail(2, "", 515), "18618d3c"},
    };
    // Each case adopts a session, so the policy, the multiplier and the token are reset before
    // each case; update_policy is restored by the fixture afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        update_policy = c.policy;
        pool::pool_session.resend_multiplier = 0;
        runtime::session_token = token_of(0x10);
        await_reply();
        EXPECT_EQ(failure_of([&] { process(with_tail(reply_to_hello(), c.tail)); }), c.failure);
        // The session key is adopted and the hello is cleared before the tail is checked, which is
        // why these hold even though processing failed.
        EXPECT_EQ(pool::pool_session.credentials().key, token_of(0xa0));
        EXPECT_EQ(pool::pool_session.hello_timestamp.load(), 0);
        EXPECT_EQ(clock_offset, 11);
        EXPECT_EQ(runtime::session_token, token_of(0x10));
        EXPECT_EQ(pool::pool_session.resend_multiplier.load(), 0);
        EXPECT_TRUE(services.downloads.empty());
    }
}

TEST_F(SessionSetupTest, UnsupportedProtocolEndsTheLoop)
{
    await_reply();
    // Status 0 ends the loop; the server's text is logged first, then the client's own message.
    EXPECT_EQ(process(with_tail(reply_to_hello(), tail(0, "Version 515 retired"))), SessionReplyOutcome::end_loop);
    EXPECT_EQ(services.lines, (std::vector<std::string>{"Version 515 retired",
                                                         "Unsupported server protocol, please download new version"}));
    EXPECT_EQ(runtime::session_token, token_of(0x10));
}

TEST_F(SessionSetupTest, AnnouncementIsPrintedOnceAndDownloadedEveryTime)
{
    for (int round = 0; round < 3; ++round) {
        await_reply();
        ReplyContent reply = with_tail(reply_to_hello(), tail(4, ""));
        // A new tail nonce each round, so every round's tail is accepted into the same session.
        reply.tail_nonce = 100 + static_cast<uint64_t>(round);
        ASSERT_EQ(process(reply), SessionReplyOutcome::connected);
    }
    // The update is announced once, though it is downloaded in each of the three rounds.
    EXPECT_EQ(services.lines, (std::vector<std::string>{"Found new update, downloading..."}));
    ASSERT_EQ(services.downloads.size(), 3u);
    for (const auto& download : services.downloads) {
        EXPECT_EQ(download.ratio, 3);
        EXPECT_EQ(download.minutes, 45);
        // The ratio and minutes come from announcement(…, 3, 45) in tail(); the info hash bytes
        // are those the fake server puts in its announcements.
        EXPECT_EQ(download.info_hash[0], 0xa0);
        EXPECT_EQ(download.info_hash[19], 0xa0 + 19);
    }
    EXPECT_EQ(setup->announced_info_hash(), services.downloads[0].info_hash);
    EXPECT_EQ(farm.stop_requests, 0);
}

// A critical update waits for the updater, then stops the core and ends the
// loop; it gives up when the update fails, on a quit, or once the core
// stopped.
TEST_F(SessionSetupTest, CriticalUpdateWaitsForTheUpdater)
{
    struct Case {
        const char* what;
        // state_change_at of -1 never changes the updater's state, so only a quit or a stopped
        // core ends the wait.
        int state_change_at;
        pool::UpdateState next_state;
        bool quit;
        int stopped_after_sleeps;  // -1: never
        int expected_steps;
    };
    const Case cases[] = {
        {"ready at once", 1, pool::UpdateState::ready, false, -1, 1},
        {"ready after a wait", 5, pool::UpdateState::ready, false, -1, 5},
        {"failed", 4, pool::UpdateState::failed, false, -1, 4},
        {"quit", -1, pool::UpdateState::idle, true, -1, 2},
        {"core stopped", -1, pool::UpdateState::idle, false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services.update_steps = 0;
        services.state = pool::UpdateState::downloading;
        services.state_change_at = c.state_change_at;
        services.next_state = c.next_state;
        services.quit = c.quit;
        services.slept = 0;
        farm.done = false;
        // The core is reported stopped after the given number of sleeps; -1 never matches.
        services.on_sleep = [&] { farm.done = services.slept == c.stopped_after_sleeps; };
        farm.stop_requests = 0;
        await_reply();
        EXPECT_EQ(process(with_tail(reply_to_hello(), tail(1, ""))), SessionReplyOutcome::end_loop);
        EXPECT_EQ(services.update_steps, c.expected_steps);
        // Every case, even a failed update or a quit, asks the core to stop exactly once.
        EXPECT_EQ(farm.stop_requests, 1);
    }
    EXPECT_EQ(services.lines.front(), "Found critical update, downloading...");
    // One download is started per case.
    EXPECT_EQ(services.downloads.size(), std::size(cases));
}

TEST_F(SessionSetupTest, CacheUpdateDelayDisconnectsForItsTime)
{
    await_reply();
    ReplyContent reply = reply_to_hello();
    // A delay of 5 is reported as a reconnect after 6 s, and the wait runs until the steady clock
    // passes now + 6.
    reply.cache_update_delay = 5;
    ASSERT_EQ(process(reply), SessionReplyOutcome::disconnected);
    EXPECT_EQ(services.lines, (std::vector<std::string>{"Updating cache, reconnect in 6s"}));
    EXPECT_GT(services.steady_seconds(), 5000 + 6);  // past now + 6 of the first reading
    // The reply's multiplier of 7 is not applied on this path.
    EXPECT_EQ(pool::pool_session.resend_multiplier.load(), 0);
    EXPECT_EQ(runtime::session_token, reply.token);  // the token comes first

    // A stopped core cuts the wait short.
    services.slept = 0;
    // With the core already done, the wait ends before its first sleep.
    farm.done = true;
    await_reply();
    reply.token = token_of(0x50);
    ASSERT_EQ(process(reply), SessionReplyOutcome::disconnected);
    EXPECT_EQ(services.slept, 0);
}

}  // namespace
