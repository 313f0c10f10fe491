// The client's pool link against the test pool, in one process: the real
// connection loop, session set-up and packet code with the keys and host of
// the test pool's identity (nothing overridden: the host "127.0.0.1" is
// resolved as a named host and accepted because the identity allows loopback
// servers); the farm core stands in as a plot that proves the hello with a
// real proof and a sink that records the signage points.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pool/address_files.h"
#include "runtime/console.h"
#include "pool/packet_sender.h"
#include "pool/pool_connection_loop.h"
#include "tests/e2e/hello_second_services.h"
#include "tests/e2e/hostile_datagrams.h"
#include "tests/pos/real_proofs.h"
#include "tests/support/hello_second.h"
#include "tests/support/test_pool.h"

namespace {

using namespace std::chrono_literals;

// The plot of a real proof; the hello's lookup gives that proof, which holds
// for the hello's challenge at the hello second.
class RealProofPlot : public pool::HelloPlot {
public:
    explicit RealProofPlot(const pos::test::RealProof& proof) : proof_(proof) {}
    std::array<uint8_t, 32> plot_id() const override
    {
        std::array<uint8_t, 32> id;
        std::copy_n(proof_.plot_id, 32, id.begin());
        return id;
    }
    std::unique_ptr<pool::HelloLookup> look_up(const std::array<uint8_t, 32>&) override
    {
        return std::make_unique<Lookup>(proof_);
    }

private:
    struct Lookup : pool::HelloLookup {
        explicit Lookup(const pos::test::RealProof& proof) : proof(proof) {}
        uint64_t result_count() override { return 1; }
        void full_proof(uint64_t, uint8_t* out) override
        {
            for (size_t i = 0; i < 64; ++i) {
                const uint32_t x = proof.x[i];
                const uint8_t be[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
                std::copy_n(be, 4, out + 4 * i);
            }
        }
        const pos::test::RealProof& proof;
    };
    pos::test::RealProof proof_;
};

class OnePlotFarm : public pool::PoolLoopFarm {
public:
    explicit OnePlotFarm(const pos::test::RealProof& proof) : plot(std::make_shared<RealProofPlot>(proof)) {}
    bool is_done() override { return done; }
    bool mining_disabled() override { return false; }
    int request_stop() override { return 0; }
    std::mt19937_64& hello_generator() override { return generator; }
    std::shared_ptr<pool::HelloPlot> choose_mineable_plot(const pool::HelloPlotChooser& choose) override
    {
        const pool::HelloPlotInfo info{plot->plot_id(), 1};
        return choose(std::span<const pool::HelloPlotInfo>(&info, 1)) ? plot : nullptr;
    }
    bool first_scan_pending() override { return false; }
    bool has_mineable_plots() override { return true; }

    std::atomic<bool> done{false};
    std::mt19937_64 generator{1};
    std::shared_ptr<RealProofPlot> plot;
};

class RecordingSink : public pool::SignagePointSink {
public:
    const pool::QualityThresholdTable& quality_thresholds() override { return table; }
    void on_signage_point(std::shared_ptr<pool::SignagePointMessage> message, const uint8_t*, const uint8_t* const*,
                          const uint8_t*, uint64_t) override
    {
        std::lock_guard lock(mutex);
        std::array<uint8_t, 32> sp_hash;
        std::copy(message->sp_hash.begin(), message->sp_hash.end(), sp_hash.begin());
        received.push_back(sp_hash);
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return received.size();
    }
    // Waits up to 10 s until `total` signage points have come.
    bool wait_for(size_t total)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (count() < total && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        return count() >= total;
    }

    pool::QualityThresholdTable table{};
    std::mutex mutex;
    std::vector<std::array<uint8_t, 32>> received;
};

class PoolLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a hello that the plot can prove the link never comes up.
        ASSERT_EQ(test_support::hello_second_choice().failure, "");
        std::filesystem::create_directories(no_address_files);
        settings.service = std::to_string(test_pool.port());
        settings.endpoint_sources.address_directory = no_address_files;
        settings.clock_offset = [] { return int64_t{0}; };
        settings.on_connected = [] {};
        settings.watchdog_event = [] {};
        pool::pool_session.resend_multiplier = 0;
    }

    void TearDown() override
    {
        farm.done = true;
        if (thread.joinable())
            thread.join();
        pool::close_pool_socket();
        pool::wait_for_resend_threads();
        pool::pool_session.resend_multiplier = 32;
        std::filesystem::remove_all(no_address_files);
    }

    void start()
    {
        loop = std::make_unique<pool::PoolConnectionLoop>(farm, sink, settings, services);
        thread = std::thread([this] { loop->run(); });
    }

    test_support::TestPool test_pool{"127.0.0.1", 0, [] { return test_support::hello_second(); }};
    std::filesystem::path no_address_files =
        std::filesystem::temp_directory_path() / ("pool_link_" + std::to_string(::getpid()));
    pool::PoolLoopSettings settings;
    OnePlotFarm farm{test_support::hello_second_proof()};
    RecordingSink sink;
    e2e::HelloSecondServices services;
    std::unique_ptr<pool::PoolConnectionLoop> loop;
    std::thread thread;
};

TEST_F(PoolLink, FarmsAgainstTheTestPoolWithTheBuiltInIdentity)
{
    // Only the test pool's identity lets a resolved loopback address serve.
    EXPECT_TRUE(pool::is_usable_server_address("127.0.0.1"));
    EXPECT_FALSE(pool::is_usable_server_address("0.0.0.0"));

    test_pool.start_signage_points({.interval = 1100ms});
    settings.keep_alive_after = 1;
    start();
    EXPECT_TRUE(test_pool.wait_for([](const auto& c) { return c.acknowledgements >= 4; }, 20s));
    test_pool.stop_signage_points();
    EXPECT_TRUE(test_pool.wait_for([](const auto& c) { return c.keep_alives >= 1; }, 10s));
    farm.done = true;
    thread.join();

    const test_support::PoolCounters counters = test_pool.counters();
    EXPECT_EQ(counters.hellos, 1);
    EXPECT_EQ(counters.hellos_with_valid_proof, 1);
    EXPECT_EQ(counters.undecryptable, 0);
    EXPECT_EQ(services.count("Connection established"), 1u);
    EXPECT_EQ(services.count("Connecting to 127.0.0.1"), 1u);
    // Every signage point reached the core; every one but the first of the
    // process was acknowledged exactly once (they come more than a second
    // apart).
    const auto sent = test_pool.sent_signage_points();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sink.count(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto acknowledged = counters.acknowledged.find(sent[i].sp_hash);
        EXPECT_EQ(acknowledged == counters.acknowledged.end() ? 0 : acknowledged->second, i == 0 ? 0 : 1) << i;
    }
}

// The pool falls silent: keep-alives, the connection counts as lost, a new
// hello once the pool answers again, a new session, signage points go on.
TEST_F(PoolLink, ThePoolFallsSilentAndComesBack)
{
    test_pool.start_signage_points({.interval = 1100ms});
    settings.keep_alive_after = 1;
    settings.connection_lost_after = 8;
    start();
    ASSERT_TRUE(services.wait_for("Connection established", 1, 20s));
    ASSERT_TRUE(test_pool.wait_for([](const auto& c) { return c.acknowledgements >= 2; }, 10s));
    test_pool.set_silent(true);
    ASSERT_TRUE(services.wait_for("Connection lost, reconnecting", 1, 20s));
    const size_t delivered = sink.count();
    test_pool.set_silent(false);
    ASSERT_TRUE(services.wait_for("Connection established", 2, 30s));
    ASSERT_TRUE(test_pool.wait_for([](const auto& c) { return c.session_replies >= 2; }, 1s));
    EXPECT_TRUE(sink.wait_for(delivered + 2));
    farm.done = true;
    thread.join();

    const test_support::PoolCounters counters = test_pool.counters();
    EXPECT_GE(counters.keep_alives_while_silent, 2);
    EXPECT_EQ(counters.hellos, 2);
    EXPECT_EQ(counters.hellos_with_valid_proof, 2);
    EXPECT_EQ(services.count("Connection lost, reconnecting"), 1u);
    EXPECT_EQ(counters.undecryptable, 0);
}

// Datagrams from the pool's own address that the pool never meant: each is
// dropped as the protocol says, with its message, and the link farms on.
TEST_F(PoolLink, HostileTrafficFromThePoolsAddressIsDropped)
{
    const int saved_verbosity = verbosity;
    verbosity = 1;
    test_support::SignagePointPlan plan{.interval = 1100ms};
    test_pool.start_signage_points(plan);
    start();
    ASSERT_TRUE(services.wait_for("Connection established", 1, 20s));
    ASSERT_TRUE(test_pool.wait_for([](const auto& c) { return c.acknowledgements >= 1; }, 10s));
    test_pool.stop_signage_points();
    std::this_thread::sleep_for(1500ms);
    const size_t delivered = sink.count();
    const int saves = services.profile_saves;

    const std::vector<std::vector<uint8_t>> hostile = e2e::hostile_datagrams(test_pool, plan);
    for (const auto& datagram : hostile) {
        ASSERT_TRUE(test_pool.send_to_client(datagram));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(services.wait_for("Server packet processing error: e9cac5dd", 1, 10s));
    test_pool.start_signage_points(plan);
    EXPECT_TRUE(sink.wait_for(delivered + 2));
    farm.done = true;
    thread.join();
    verbosity = saved_verbosity;

    for (const auto& [line, times] : e2e::hostile_datagram_lines())
        EXPECT_EQ(services.count(line), times) << line;
    EXPECT_EQ(services.count("Connection established"), 1u);
    EXPECT_EQ(services.count("Connection lost, reconnecting"), 0u);
    for (const std::string& line : services.logged())
        EXPECT_EQ(line.find("UDP protocol error"), std::string::npos) << line;
    // The replayed signage point was acknowledged but not mined again; the
    // link farms on; nothing was saved to the profile.
    const auto sent = test_pool.sent_signage_points();
    std::vector<std::array<uint8_t, 32>> received;
    {
        std::lock_guard lock(sink.mutex);
        received = sink.received;
    }
    EXPECT_EQ(std::count(received.begin(), received.end(), sent.at(delivered - 1).sp_hash), 1);
    EXPECT_EQ(services.profile_saves, saves);
    EXPECT_EQ(test_pool.counters().undecryptable, 0);
}

}  // namespace
