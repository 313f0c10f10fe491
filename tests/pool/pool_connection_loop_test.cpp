/*
 * Runs PoolConnectionLoop on its own thread against a UDP socket on loopback, with fakes for the
 * farm, the signage-point sink and the session services, and a FakePoolServer shared by the suite
 * that signs session replies and signage points. Before those tests come unit tests of
 * block_threshold, share_thresholds and MissedSignagePoints. SetUp resets the global pool_session
 * fields and writes the address file the settings point to, and Scoped members swap runtime
 * globals for the test's lifetime. Tests adjust settings or fakes, call start(), play the server
 * through LoopbackPool, and end by marking the farm done. TearDown joins the loop thread before
 * closing the client socket and waiting for resend threads.
 */
#include "pool/pool_connection_loop.h"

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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aead.h"
#include "crypto/text_encoding.h"
#include "pool/packet_sender.h"
#include "pool/pool_settings.h"
#include "runtime/profile.h"
#include "tests/pool/packets_test_server.h"

namespace {

using packets_test::public_key_from_modulus;

using namespace std::chrono_literals;
using packets_test::FakePoolServer;
using packets_test::ReplyContent;
using pool::PoolPacket;
using Bytes32 = std::array<uint8_t, 32>;

// Wall-clock seconds, used for timestamps and expiries inside packets; steady_now is what the fake
// services report as steady time.
int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steady_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Deterministic 32 bytes from a tag, with byte i = tag*7 + i mod 256; tag 1 gives 07 08 09 and so
// on. Because 7 is odd, different tags always differ in byte 0.
Bytes32 bytes_of(uint8_t tag)
{
    Bytes32 bytes;
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(tag * 7 + i);
    }
    return bytes;
}

// Lowercase hex, high nibble first, two digits per byte, matching the expected strings below.
std::string hex(std::span<const uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// ---------------------------------------------------------------------------
// Pieces of the signage-point path.

TEST(BlockThreshold, MatchesArbitraryPrecisionArithmetic)
{
    // Expected values computed with Python integers:
    // ((iterations + 1) * 139586437120 * 2**189 - 1) // difficulty.
    struct Case {
        uint64_t iterations;
        uint64_t difficulty;
        const char* bound;
    };
    // The last case exceeds 256 bits and saturates. The {0, 1} case shows the unscaled product
    // itself: (0+1)*139586437120*2^189 - 1 divided by 1.
    const Case cases[] = {
        {0, 1, "000000040fffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {1000, 3, "0000054b85555555555555555555555555555555555555555555555555555555"},
        {1099511627776ull, 123456789, "00008d54ce0963e07e2b71a356db9227f69ed33709dec53db157001b4be14634"},
        {5, 1048576, "00000000000185ffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {UINT64_MAX, UINT64_MAX, "0000000410000000000000041000000000000004100000000000000410000000"},
        // Beyond 256 bits: the bound stays all ones.
        {UINT64_MAX, 1, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(pool::block_threshold(c.iterations, c.difficulty)), c.bound)
            << c.iterations << " / " << c.difficulty;
    }
    // A difficulty of zero makes block_threshold fail, which failure_of reports as non-empty text.
    EXPECT_FALSE(packets_test::failure_of([] { pool::block_threshold(1, 0); }).empty());
}

// Column 1023 of level l holds (l+1)*0x0102030405060708. Its threshold is those 8 bytes big-endian
// followed by 24 bytes of 0xFF, so level 0 gives 01 02 … 08 ff ff …. Column 1024 is out of range
// and fails with the code below.
TEST(ShareThresholds, TableValueBigEndianThenOnes)
{
    pool::QualityThresholdTable table{};
    for (size_t level = 0; level < pool::threshold_levels; ++level) {
        table[level][1023] = 0x0102030405060708ull * (level + 1);
    }
    const auto thresholds = pool::share_thresholds(table, 1023);
    for (size_t level = 0; level < pool::threshold_levels; ++level) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            // Rebuilds the value from the first 8 bytes, most significant first.
            value = value << 8 | thresholds[level][static_cast<size_t>(i)];
        }
        EXPECT_EQ(value, table[level][1023]);
        EXPECT_TRUE(std::all_of(thresholds[level].begin() + 8, thresholds[level].end(),
                                [](uint8_t b) { return b == 0xFF; }));
    }
    EXPECT_EQ(packets_test::failure_of([&] { pool::share_thresholds(table, 1024); }), "dac56f77");
}

TEST(MissedSignagePoints, RingGapsAndDeadlines)
{
    // 62, 63, 2: 0 and 1 are missing; once the deadline has passed for them,
    // the next point reports both.
    pool::MissedSignagePoints missed;
    // record(index, now, deadline) returns how many missing points it reports. Points 0 and 1 go
    // missing at second 102 and are reported only once the time is past 102 + 10.
    EXPECT_EQ(missed.record(62, 100, 10), 0);
    EXPECT_EQ(missed.record(63, 101, 10), 0);
    EXPECT_EQ(missed.record(2, 102, 10), 0);
    EXPECT_EQ(missed.missing().size(), 2u);
    EXPECT_EQ(missed.missing().count(0), 1u);
    EXPECT_EQ(missed.missing().count(1), 1u);
    EXPECT_EQ(missed.record(3, 112, 10), 0);  // exactly at the deadline: not yet
    // 113 is past 112, so both are reported and taken off the list.
    EXPECT_EQ(missed.record(4, 113, 10), 2);
    EXPECT_TRUE(missed.missing().empty());

    // A late arrival of a missing point takes it off the list.
    EXPECT_EQ(missed.record(8, 120, 10), 0);  // 5, 6, 7 missing
    EXPECT_EQ(missed.record(6, 121, 10), 0);  // gap 62: a late point
    EXPECT_EQ(missed.last_index(), 8);
    // Point 6 came late, so only 5 and 7 remain missing, and last_index stays 8.
    EXPECT_EQ(missed.missing().size(), 2u);

    struct Case {
        std::vector<int32_t> indices;
        int32_t last;
        size_t missing;
    };
    // Gaps are (new - last) mod 64. A gap of 1 to 31 moves last_index forward and marks every
    // index in between (gap 31 marks 30). A gap of 0 or of 32 and above leaves last_index alone.
    // An index outside 0 to 63 clears the map and becomes last.
    const Case cases[] = {
        {{10, 50}, 10, 0},  // gap 40 changes nothing
        {{10, 10}, 10, 0},
        {{10, 11}, 11, 0},
        {{10, 41}, 41, 30},  // gap 31: every index between is missing
        {{10, 42}, 10, 0},   // gap 32: a late point
        {{10, 12, 70}, 70, 0},  // out of the ring: the map is cleared
    };
    for (const Case& c : cases) {
        pool::MissedSignagePoints ring;
        for (int32_t index : c.indices) {
            // Every point arrives at second 500, so nothing passes its deadline and the missing
            // sets stay as recorded.
            ring.record(index, 500, 10);
        }
        EXPECT_EQ(ring.last_index(), c.last) << c.indices.back();
        EXPECT_EQ(ring.missing().size(), c.missing) << c.indices.back();
    }
}

// ---------------------------------------------------------------------------
// The loop against a pool server on loopback.

std::array<uint8_t, 256> fake_proof()
{
    // Byte i is i*13 + 5 mod 256. The first test finds this pattern at offset 39 of the hello.
    std::array<uint8_t, 256> proof;
    for (size_t i = 0; i < proof.size(); ++i) {
        proof[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    return proof;
}

// Every proof after the first takes `later_proof_time`, as on a busy GPU.
class OneProofPlot : public pool::HelloPlot {
public:
    // The plot id is bytes_of(9), which the hello and runtime::cached_plot_id must carry.
    std::array<uint8_t, 32> plot_id() const override { return bytes_of(9); }
    std::unique_ptr<pool::HelloLookup> look_up(const std::array<uint8_t, 32>&) override
    {
        return std::make_unique<Lookup>(*this);
    }

    std::atomic<int> proofs_started{0};
    std::chrono::milliseconds later_proof_time{0};

private:
    struct Lookup : pool::HelloLookup {
        explicit Lookup(OneProofPlot& plot) : plot(plot) {}
        uint64_t result_count() override { return 1; }
        void full_proof(uint64_t, uint8_t* out) override
        {
            // Post-increment means the first call sees 0 and returns at once; each later call
            // sleeps later_proof_time first.
            if (plot.proofs_started++ > 0) {
                std::this_thread::sleep_for(plot.later_proof_time);
            }
            const auto proof = fake_proof();
            std::copy(proof.begin(), proof.end(), out);
        }
        OneProofPlot& plot;
    };
};

// Atomic fields let the test thread change the farm's answers while the loop thread reads them.
// request_stop only counts calls. choose_mineable_plot offers its one plot with 1000 as the info's
// second field and returns it only if the chooser accepts.
class FakeFarm : public pool::PoolLoopFarm {
public:
    bool is_done() override { return done; }
    bool mining_disabled() override { return disabled; }
    int request_stop() override
    {
        ++stop_requests;
        return 0;
    }
    std::mt19937_64& hello_generator() override { return generator; }
    std::shared_ptr<pool::HelloPlot> choose_mineable_plot(const pool::HelloPlotChooser& choose) override
    {
        const pool::HelloPlotInfo info{plot->plot_id(), 1000};
        return choose(std::span<const pool::HelloPlotInfo>(&info, 1)) ? plot : nullptr;
    }
    bool first_scan_pending() override { return scan_pending; }
    bool has_mineable_plots() override { return plots; }

    std::atomic<bool> done{false};
    std::atomic<bool> disabled{false};
    std::atomic<bool> scan_pending{false};
    std::atomic<bool> plots{true};
    std::atomic<int> stop_requests{0};
    // A fixed seed makes the hello's random choices repeat from run to run.
    std::mt19937_64 generator{7};
    std::shared_ptr<OneProofPlot> plot = std::make_shared<OneProofPlot>();
};

// What the core's intake was handed, one signage point at a time.
class RecordingSink : public pool::SignagePointSink {
public:
    struct Delivery {
        Bytes32 sp_hash;
        std::array<Bytes32, pool::threshold_levels> share_thresholds;
        Bytes32 block_threshold;
        uint64_t deadline_ms;
    };

    // Entry (level, column) is (level+1)*1000000 + column, so every entry differs and
    // share_thresholds(table, 7) gives a distinct expected row for each level.
    RecordingSink()
    {
        for (size_t level = 0; level < pool::threshold_levels; ++level) {
            for (size_t column = 0; column < pool::threshold_columns; ++column) {
                table[level][column] = (level + 1) * 1000000 + column;
            }
        }
    }

    const pool::QualityThresholdTable& quality_thresholds() override { return table; }
    // Checks that the message's sp_hash equals the separate sp_hash pointer, copies the 32-byte
    // values out of the passed buffers, then appends under the mutex and wakes wait_for.
    void on_signage_point(std::shared_ptr<pool::SignagePointMessage> message, const uint8_t* sp_hash,
                          const uint8_t* const* share_thresholds, const uint8_t* block_threshold,
                          uint64_t deadline_ms) override
    {
        Delivery delivery;
        EXPECT_EQ(std::memcmp(message->sp_hash.data(), sp_hash, 32), 0);
        std::memcpy(delivery.sp_hash.data(), sp_hash, 32);
        for (size_t level = 0; level < pool::threshold_levels; ++level) {
            std::memcpy(delivery.share_thresholds[level].data(), share_thresholds[level], 32);
        }
        std::memcpy(delivery.block_threshold.data(), block_threshold, 32);
        delivery.deadline_ms = deadline_ms;
        std::lock_guard lock(mutex);
        deliveries.push_back(delivery);
        changed.notify_all();
    }

    std::vector<Delivery> delivered()
    {
        std::lock_guard lock(mutex);
        return deliveries;
    }

    // Waits up to 5 s for at least count deliveries in total; returns false on timeout.
    bool wait_for(size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return deliveries.size() >= count; });
    }

    pool::QualityThresholdTable table{};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> deliveries;
};

// Real clocks, short pauses, a console that is recorded, an idle updater.
class FakeServices : public pool::SessionServices {
public:
    int64_t system_seconds() override { return unix_now(); }
    int64_t steady_seconds() override { return steady_now(); }
    // Pausing 20 ms in place of a second speeds up the loop's one-second steps while the clocks
    // stay real.
    void sleep_1s() override { std::this_thread::sleep_for(20ms); }
    void log(const std::string& line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    void save_profile() override {}
    void start_update_download(int32_t, int32_t, const pool::InfoHash&) override {}
    void update_step() override {}
    pool::UpdateState update_state() override { return state; }
    bool quit_requested() override { return quit; }

    // Waits up to 6 s for an exact line. Lines are never removed, so a line logged earlier
    // satisfies it at once.
    bool wait_for_line(const std::string& line)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 6s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    size_t count(const std::string& line)
    {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::atomic<pool::UpdateState> state{pool::UpdateState::idle};
    std::atomic<bool> quit{false};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// The pool server's socket on 127.0.0.1; answers whoever sent the last
// datagram it took.
class LoopbackPool {
public:
    // The zero port from address{} lets the kernel pick a free port, which getsockname reads back
    // into port.
    LoopbackPool()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t size = sizeof(address);
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        // A 100 ms receive timeout makes recvfrom return -1 often enough for receive() to check
        // its deadline; those returns just loop again.
        const timeval time_out{0, 100000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out));
    }
    ~LoopbackPool() { close(socket_); }
    LoopbackPool(const LoopbackPool&) = delete;
    LoopbackPool& operator=(const LoopbackPool&) = delete;

    // The next datagram of this kind from the client within `limit`, skipping
    // others; false when none came.
    bool receive(pool::PacketKind kind, PoolPacket& packet, std::chrono::milliseconds limit = 5000ms)
    {
        // Datagrams of other kinds still count in received_count and are dropped; peer is updated
        // only on a match.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            sockaddr_in from{};
            socklen_t from_size = sizeof(from);
            packet.fill(0);
            const ssize_t n =
                recvfrom(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
            if (n < 0) {
                continue;
            }
            // Every datagram from the client must fill a whole PoolPacket.
            EXPECT_EQ(n, static_cast<ssize_t>(packet.size()));
            ++received_count;
            if (packet[0] == static_cast<uint8_t>(kind)) {
                peer = from;
                return true;
            }
        }
        return false;
    }

    void send(const PoolPacket& packet, size_t length)
    {
        EXPECT_EQ(sendto(socket_, packet.data(), length, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)),
                  static_cast<ssize_t>(length));
    }

    uint16_t port = 0;
    sockaddr_in peer{};
    // Counts every datagram taken, matched or not; the waiting test expects it to stay 0.
    int received_count = 0;

private:
    // Created in the member initialiser, so the constructor body can bind it at once.
    int socket_ = socket(AF_INET, SOCK_DGRAM, 0);
};

template <typename T>
class Scoped {
public:
    // Sets a global for the owner's lifetime and puts the saved value back on destruction.
    Scoped(T& target, T value) : target_(target), saved_(target) { target_ = value; }
    ~Scoped() { target_ = saved_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T& target_;
    T saved_;
};

class PoolConnectionLoopTest : public ::testing::Test {
protected:
    // One server for the whole suite, so its signing keys stay the same for every test and match
    // the keys SetUp copies into settings.
    static inline FakePoolServer* server = nullptr;
    static void SetUpTestSuite() { server = new FakePoolServer; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        // One copy per send: no re-send threads outlive a test.
        pool::pool_session.resend_multiplier = 0;
        // Clears the session credentials, hello timestamp, key pair, nonce window, renewal time
        // and expiry, so no test inherits a session.
        pool::pool_session.set_credentials(pool::SessionCredentials{});
        pool::pool_session.hello_timestamp = 0;
        pool::pool_session.hello_key_pair.reset();
        pool::pool_session.nonce_window.clear();
        pool::pool_session.renewal_time = 0;
        pool::pool_session.session_expiry = 0;

        // The directory name includes the process id and the port, so concurrent runs use separate
        // address files.
        address_directory = std::filesystem::temp_directory_path() /
                            ("pool_loop_test_" + std::to_string(getpid()) + "_" + std::to_string(pool.port));
        std::filesystem::create_directories(address_directory);
        // The address file lists only loopback, and resolve returns nothing, so the loop's
        // endpoints come from this file.
        std::ofstream(address_directory / "addresses") << "127.0.0.1\n";

        // The service is the loopback socket's port; the short socket timeout keeps the loop
        // responsive to farm.done.
        settings.service = std::to_string(pool.port);
        settings.socket_timeout_seconds = 0.2;
        settings.connection_lost_after = 60;
        settings.hello_answer_wait = 10;
        settings.keep_alive_after = 10;
        settings.endpoint_sources.address_directory = address_directory;
        settings.endpoint_sources.resolve = [](const std::string&) { return std::vector<std::string>{}; };
        settings.clock_offset = [] { return int64_t{0}; };
        settings.on_connected = [this] { ++connects; };
        settings.watchdog_event = [this] { ++watchdog_events; };
        // The signer keys of the shared server are copied into fixed arrays that settings refer
        // to.
        std::copy(server->signage_point_signer.public_key().begin(), server->signage_point_signer.public_key().end(),
                  signage_point_key.begin());
        settings.signage_point_key = signage_point_key;
        std::copy(server->update_signer.public_key().begin(), server->update_signer.public_key().end(),
                  update_key.begin());
        settings.trust.certificate_signer = &server->master_public;
        settings.trust.update_key = update_key;
    }

    // Marking the farm done and joining comes first, so the loop has stopped before its socket is
    // closed and the resend threads are awaited. resend_multiplier is then set back to 32. Tests
    // may also call this by hand to reset between cases.
    void TearDown() override
    {
        farm.done = true;
        if (loop_thread.joinable()) {
            loop_thread.join();
        }
        pool::close_pool_socket();
        pool::wait_for_resend_threads();
        pool::pool_session.resend_multiplier = 32;
        pool::pool_session.hello_key_pair.reset();
        pool::pool_session.set_credentials(pool::SessionCredentials{});
        std::filesystem::remove_all(address_directory);
    }

    // Builds the loop from the current farm, sink, settings and services, so changes must be made
    // before this call. loop_ended turns true when run returns.
    void start()
    {
        loop = std::make_unique<pool::PoolConnectionLoop>(farm, sink, settings, services);
        loop_thread = std::thread([this] {
            loop->run();
            loop_ended = true;
        });
    }

    // Ends the loop through the core and tells whether it came back promptly.
    bool stops_promptly()
    {
        // Gives the loop 1.5 s, polled every 10 ms, to notice farm.done and return.
        farm.done = true;
        const auto end = std::chrono::steady_clock::now() + 1500ms;
        while (!loop_ended && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return loop_ended;
    }

    // Takes the client's hello and answers it; returns the hello.
    PoolPacket accept_hello(ReplyContent reply = {}, int32_t lifetime = 900)
    {
        // Reads the client's public key from offset 295 of the hello and echoes the 32-bit value
        // at offset 35. It then answers with a reply expiring an hour ahead, the given lifetime,
        // the fixture's session key, token and id, and a resend multiplier of 0.
        PoolPacket hello;
        EXPECT_TRUE(pool.receive(pool::PacketKind::hello, hello));
        const pool::HelloKeyPairPtr client_key = public_key_from_modulus(hello.data() + 295);
        reply.expiry = static_cast<int32_t>(unix_now() + 3600);
        reply.lifetime = lifetime;
        reply.echoed_timestamp = static_cast<int32_t>(pool::load_u32_le(hello.data() + 35));
        reply.session_key = session_key;
        reply.token = runtime::session_token;
        reply.resend_multiplier = 0;
        reply.session_id = session_id;
        PoolPacket packet;
        const size_t length = server->session_reply(packet, *client_key, reply);
        pool.send(packet, length);
        return hello;
    }

    // A signed signage point whose sp_hash is made from `tag`.
    size_t signage_point(PoolPacket& packet, uint8_t tag, uint8_t index, int64_t server_time = unix_now())
    {
        // The body is 89 bytes with the fields at the offsets written below. Difficulty 1000,
        // iterations 5000, column 7 and 25 deadline seconds give the first test's expected
        // block_threshold(5000, 1000), share_thresholds(table, 7) and 25000 ms.
        uint8_t body[89] = {};
        const Bytes32 challenge = bytes_of(static_cast<uint8_t>(tag + 100));
        const Bytes32 sp_hash = bytes_of(tag);
        std::memcpy(body, challenge.data(), 32);
        std::memcpy(body + 32, sp_hash.data(), 32);
        pool::store_u64_le(body + 64, 1000);  // difficulty
        pool::store_u64_le(body + 72, 5000);  // iterations
        pool::store_u32_le(body + 80, static_cast<uint32_t>(server_time));
        pool::store_u16_le(body + 84, 7);  // pool column
        body[86] = index;
        body[87] = 25;  // deadline seconds
        body[88] = 0;
        return server->signage_point(packet, body);
    }

    void send_signage_point(uint8_t tag, uint8_t index)
    {
        PoolPacket packet;
        const size_t length = signage_point(packet, tag, index);
        pool.send(packet, length);
    }

    // Sleeps until shortly after the next whole second of the steady clock.
    static void align_to_next_second()
    {
        // Rounding the steady time up gives the next whole second, plus a 30 ms margin. At 12.4 s
        // it sleeps until 13.03 s; at exactly 12 s it sleeps only the 30 ms.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const auto next = std::chrono::ceil<std::chrono::seconds>(now) + 30ms;
        std::this_thread::sleep_for(next - now);
    }

    std::filesystem::path address_directory;
    LoopbackPool pool;
    FakeFarm farm;
    RecordingSink sink;
    FakeServices services;
    pool::PoolLoopSettings settings;
    Bytes32 signage_point_key{};
    Bytes32 update_key{};
    std::array<uint8_t, 16> session_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    int64_t session_id = 0x1234567;
    std::atomic<int> connects{0};
    std::atomic<int> watchdog_events{0};
    std::atomic<bool> loop_ended{false};
    std::unique_ptr<pool::PoolConnectionLoop> loop;
    std::thread loop_thread;

    // Runtime globals the loop reads or writes, set for each test and restored when the fixture is
    // destroyed. The token is what accept_hello puts in its replies.
    Scoped<std::vector<std::string>> server_list{runtime::cached_server_list, {}};
    Scoped<int64_t> server_list_time{runtime::cached_server_list_time, 0};
    Scoped<std::array<uint8_t, 32>> cached_plot{runtime::cached_plot_id, Bytes32{}};
    Scoped<std::array<uint8_t, 16>> token{runtime::session_token, {9, 9, 9}};
    Scoped<uint8_t> policy{update_policy, 4};
};

// Covers delivery, acknowledgement and rejection. The first signage point in a second is delivered
// without an acknowledgement. A repeat of it in a later second is acknowledged, not delivered. A
// bad signature and a point 120 s old are only logged.
TEST_F(PoolConnectionLoopTest, ConnectsDeliversSignagePointsOnceAndAcknowledgesThem)
{
    start();
    const PoolPacket hello = accept_hello();
    EXPECT_EQ(connects, 1);
    const Bytes32 plot_id = bytes_of(9);
    // The hello carries the plot id at offset 3 and the fake proof at offset 39.
    EXPECT_EQ(std::memcmp(hello.data() + 3, plot_id.data(), 32), 0);
    const auto proof = fake_proof();
    EXPECT_EQ(std::memcmp(hello.data() + 39, proof.data(), proof.size()), 0);
    ASSERT_TRUE(services.wait_for_line("Connection established"));
    EXPECT_EQ(runtime::cached_plot_id, plot_id);

    // The first signage point is delivered and not acknowledged.
    align_to_next_second();
    send_signage_point(1, 5);
    ASSERT_TRUE(sink.wait_for(1));
    PoolPacket acknowledgement;
    EXPECT_FALSE(pool.receive(pool::PacketKind::signage_point_ack, acknowledgement, 300ms));

    // A bad signature is reported and dropped; an old point is ignored.
    PoolPacket packet;
    size_t length = signage_point(packet, 2, 6);
    // Changing one byte of the signed packet makes its signature fail; the loop logs the error
    // code below.
    packet[100] ^= 1;
    pool.send(packet, length);
    ASSERT_TRUE(services.wait_for_line("Server packet processing error: 48acec6f"));
    length = signage_point(packet, 3, 6, unix_now() - 120);
    pool.send(packet, length);
    ASSERT_TRUE(services.wait_for_line("WARNING: Received very old signage point, ignoring"));

    // Those two may have been acknowledged, in a later second than the first.
    while (pool.receive(pool::PacketKind::signage_point_ack, acknowledgement, 300ms)) {
    }

    // In a later second the duplicate is acknowledged and dropped; the next
    // point in the same second is delivered without acknowledgement.
    align_to_next_second();
    send_signage_point(1, 5);
    send_signage_point(4, 6);
    ASSERT_TRUE(sink.wait_for(2));
    // The acknowledgement holds the session id at offset 1 and a 64-bit nonce at 9, passes bytes
    // from 17 to the decrypt call, and has 32 encrypted bytes at 33. These decrypt with
    // session_key to the repeated point's sp_hash.
    ASSERT_TRUE(pool.receive(pool::PacketKind::signage_point_ack, acknowledgement, 1000ms));
    EXPECT_EQ(pool::load_u64_le(acknowledgement.data() + 1), static_cast<uint64_t>(session_id));
    Bytes32 acknowledged;
    ASSERT_TRUE(crypto::aes128_gcm_decrypt(acknowledgement.data() + 33, 32, session_key.data(),
                                         pool::load_u64_le(acknowledgement.data() + 9), acknowledged.data(),
                                         acknowledgement.data() + 17));
    EXPECT_EQ(acknowledged, bytes_of(1));
    EXPECT_FALSE(pool.receive(pool::PacketKind::signage_point_ack, acknowledgement, 500ms));

    const auto delivered = sink.delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].sp_hash, bytes_of(1));
    EXPECT_EQ(delivered[1].sp_hash, bytes_of(4));
    // 25 deadline seconds arrive as 25000 ms.
    EXPECT_EQ(delivered[0].deadline_ms, 25000u);
    EXPECT_EQ(delivered[0].block_threshold, pool::block_threshold(5000, 1000));
    const auto thresholds = pool::share_thresholds(sink.table, 7);
    for (size_t level = 0; level < pool::threshold_levels; ++level) {
        EXPECT_EQ(delivered[0].share_thresholds[level], thresholds[level]);
    }
    // Logged once, although the point arrived twice.
    EXPECT_EQ(services.count("Signage point " + crypto::short_id_text(bytes_of(1).data())), 1u);

    // A server message is shown.
    length = FakePoolServer::server_message(packet, session_key, 900, "Hello from the pool");
    // The server message is sealed with session_key; the loop prints its text.
    pool.send(packet, length);
    EXPECT_TRUE(services.wait_for_line("Hello from the pool"));

    EXPECT_TRUE(stops_promptly());
    EXPECT_EQ(watchdog_events, 0);
}

// With keep-alive after 1 s, connection lost after 2 s and a 1 s answer wait, a silent server
// first gets a keep-alive and then a new hello from a new socket. The new hello still carries the
// old session id at offset 441.
TEST_F(PoolConnectionLoopTest, KeepsAliveThenReconnectsWhenTheServerFallsSilent)
{
    settings.keep_alive_after = 1;
    settings.connection_lost_after = 2;
    settings.hello_answer_wait = 1;
    start();
    accept_hello();
    ASSERT_TRUE(services.wait_for_line("Connection established"));

    PoolPacket keep_alive;
    ASSERT_TRUE(pool.receive(pool::PacketKind::keep_alive, keep_alive));
    EXPECT_EQ(pool::load_u64_le(keep_alive.data() + 1), static_cast<uint64_t>(session_id));
    uint8_t nothing = 0;
    // The keep-alive's encrypted payload is empty, so decrypting zero bytes checks only its tag
    // from offset 17.
    EXPECT_TRUE(crypto::aes128_gcm_decrypt(nullptr, 0, session_key.data(), pool::load_u64_le(keep_alive.data() + 9),
                                         &nothing, keep_alive.data() + 17));

    ASSERT_TRUE(services.wait_for_line("Connection lost, reconnecting"));
    const sockaddr_in first_peer = pool.peer;
    PoolPacket second_hello;
    ASSERT_TRUE(pool.receive(pool::PacketKind::hello, second_hello));
    EXPECT_NE(pool.peer.sin_port, first_peer.sin_port);  // a new socket
    EXPECT_EQ(pool::load_u64_le(second_hello.data() + 441), static_cast<uint64_t>(session_id));
    EXPECT_EQ(connects, 2);
    EXPECT_GE(watchdog_events, 1);
    EXPECT_TRUE(stops_promptly());
}

TEST_F(PoolConnectionLoopTest, WaitsWithoutConnectingWhileThereIsNothingToProve)
{
    struct Case {
        const char* name;
        std::function<void(FakeFarm&)> arrange;
        const char* line;  // expected on the console, or null
    };
    const Case cases[] = {
        {"no mineable plot", [](FakeFarm& f) { f.plots = false; }, nullptr},
        {"first scan pending", [](FakeFarm& f) { f.scan_pending = true; }, nullptr},
        {"mining disabled", [](FakeFarm& f) { f.disabled = true; },
         "UDP protocol error: 46A20471"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown joins the previous case's loop and removes its directory before SetUp prepares
        // the next case on the same fixture.
        TearDown();
        farm.done = false;
        farm.plots = true;
        farm.scan_pending = false;
        farm.disabled = false;
        loop_ended = false;
        SetUp();
        c.arrange(farm);
        start();
        if (c.line != nullptr) {
            EXPECT_TRUE(services.wait_for_line(c.line));
        }
        PoolPacket packet;
        // In each case the loop must send nothing at all and never connect, yet still stop
        // promptly.
        EXPECT_FALSE(pool.receive(pool::PacketKind::hello, packet, 400ms));
        EXPECT_EQ(pool.received_count, 0);
        EXPECT_EQ(connects, 0);
        EXPECT_TRUE(stops_promptly());
    }
}

TEST_F(PoolConnectionLoopTest, KeepsItsSessionThroughAStopRequestUntilTheCoreIsDone)
{
    // Ctrl+C during a plot: the plot goes on, and so does farming.
    services.quit = true;
    // services.quit is set before the loop starts. The session must still connect once, deliver
    // and acknowledge points, and keep running until farm.done.
    start();
    accept_hello();
    ASSERT_TRUE(services.wait_for_line("Connection established"));
    align_to_next_second();
    send_signage_point(1, 5);
    ASSERT_TRUE(sink.wait_for(1));
    align_to_next_second();
    send_signage_point(2, 6);
    ASSERT_TRUE(sink.wait_for(2));
    PoolPacket acknowledgement;
    EXPECT_TRUE(pool.receive(pool::PacketKind::signage_point_ack, acknowledgement, 1000ms));
    EXPECT_FALSE(loop_ended);
    EXPECT_TRUE(stops_promptly());
    EXPECT_EQ(connects, 1);
}

TEST_F(PoolConnectionLoopTest, RenewsTheSessionWhenTheHelloProofOutlastsTheAnswerWait)
{
    // The renewal's proof takes 2.5 s, longer than the 1 s answer wait. A lifetime of 8 asks for
    // renewal at once.
    settings.hello_answer_wait = 1;
    farm.plot->later_proof_time = 2500ms;
    start();
    // A short session asks for its renewal at once.
    accept_hello({}, 8);
    ASSERT_TRUE(services.wait_for_line("Connection established"));

    // While the renewal's proof runs, signage points queue ahead of its answer.
    const auto proof_started = std::chrono::steady_clock::now() + 5s;
    // Waits until the second proof, the renewal's, has begun before sending points, so they queue
    // ahead of its answer.
    while (farm.plot->proofs_started < 2 && std::chrono::steady_clock::now() < proof_started) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(farm.plot->proofs_started, 2);
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        send_signage_point(tag, tag);
    }
    const int64_t renewal_sent = steady_now();
    accept_hello();

    const auto renewed = std::chrono::steady_clock::now() + 6s;
    // The renewal is taken once session_expiry lies at least 600 s past the moment its answer was
    // sent.
    while (pool::pool_session.session_expiry < renewal_sent + 600 && std::chrono::steady_clock::now() < renewed) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(pool::pool_session.session_expiry, renewal_sent + 600);
    EXPECT_TRUE(sink.wait_for(3));
    // Only two proofs ran, so the slow renewal was not replaced by a fresh hello, and no reconnect
    // was logged.
    EXPECT_EQ(farm.plot->proofs_started, 2);  // no hello replaced the renewal
    EXPECT_EQ(services.count("Connection lost, reconnecting"), 0u);
    EXPECT_TRUE(stops_promptly());
    EXPECT_EQ(connects, 1);
}

// Three ways the loop ends. A farm already done returns without connecting. An update in the ready
// state calls request_stop once. A reply whose tail has nonce 3 and a single zero byte logs the
// unsupported-protocol line and calls request_stop again, without logging a connection.
TEST_F(PoolConnectionLoopTest, EndsOnADoneCoreOnAReadyUpdateAndOnAnUnsupportedProtocol)
{
    farm.done = true;
    start();
    // With farm.done set before start, run returns by itself, so the join needs no stop from the
    // test.
    loop_thread.join();
    EXPECT_TRUE(loop_ended);
    EXPECT_EQ(connects, 0);

    farm.done = false;
    services.state = pool::UpdateState::ready;
    loop_ended = false;
    start();
    loop_thread.join();
    EXPECT_EQ(farm.stop_requests, 1);

    // A reply whose tail says the protocol is no longer supported.
    services.state = pool::UpdateState::idle;
    // loop_ended is reset before each restart because the previous run set it.
    loop_ended = false;
    start();
    ReplyContent reply;
    reply.has_tail = true;
    reply.tail_nonce = 3;
    reply.tail = {0};
    accept_hello(reply);
    ASSERT_TRUE(services.wait_for_line("Unsupported server protocol, please download new version"));
    loop_thread.join();
    EXPECT_EQ(farm.stop_requests, 2);
    EXPECT_EQ(services.count("Connection established"), 0u);
}

}  // namespace
