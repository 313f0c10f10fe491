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
#include "pool/packet_sender.h"
#include "pool/pool_connection_loop.h"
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

    pool::QualityThresholdTable table{};
    std::mutex mutex;
    std::vector<std::array<uint8_t, 32>> received;
};

// The process's clocks, but the wall clock at the hello second, as the
// client's pool thread sees it in the whole-program scenarios.
class HelloSecondServices : public pool::SessionServices {
public:
    int64_t system_seconds() override { return test_support::hello_second; }
    int64_t steady_seconds() override
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep_1s() override { std::this_thread::sleep_for(1s); }
    void log(const std::string& line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    void save_profile() override {}
    void start_update_download(int32_t, int32_t, const pool::InfoHash&) override {}
    void update_step() override {}
    pool::UpdateState update_state() override { return pool::UpdateState::idle; }
    bool quit_requested() override { return false; }

    std::vector<std::string> logged()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(PoolLink, FarmsAgainstTheTestPoolWithTheBuiltInIdentity)
{
    // Only the test pool's identity lets a resolved loopback address serve.
    EXPECT_TRUE(pool::is_usable_server_address("127.0.0.1"));
    EXPECT_FALSE(pool::is_usable_server_address("0.0.0.0"));

    const pos::test::RealProof proof = test_support::hello_second_proof();
    test_support::TestPool test_pool("127.0.0.1", 0, [] { return test_support::hello_second; });
    test_pool.start_signage_points({.interval = 1100ms});

    const std::filesystem::path no_address_files =
        std::filesystem::temp_directory_path() / ("pool_link_" + std::to_string(::getpid()));
    std::filesystem::create_directories(no_address_files);
    pool::PoolLoopSettings settings;
    settings.service = std::to_string(test_pool.port());
    settings.endpoint_sources.address_directory = no_address_files;
    settings.clock_offset = [] { return int64_t{0}; };
    settings.on_connected = [] {};
    settings.watchdog_event = [] {};
    settings.keep_alive_after = 1;
    pool::pool_session.resend_multiplier = 0;

    OnePlotFarm farm(proof);
    RecordingSink sink;
    HelloSecondServices services;
    pool::PoolConnectionLoop loop(farm, sink, settings, services);
    std::thread thread([&] { loop.run(); });

    EXPECT_TRUE(test_pool.wait_for([](const auto& c) { return c.acknowledgements >= 4; }, 20s));
    test_pool.stop_signage_points();
    EXPECT_TRUE(test_pool.wait_for([](const auto& c) { return c.keep_alives >= 1; }, 10s));

    farm.done = true;
    thread.join();
    pool::close_pool_socket();
    pool::wait_for_resend_threads();
    pool::pool_session.resend_multiplier = 32;
    std::filesystem::remove_all(no_address_files);

    const test_support::PoolCounters counters = test_pool.counters();
    EXPECT_EQ(counters.hellos, 1);
    EXPECT_EQ(counters.hellos_with_valid_proof, 1);
    EXPECT_EQ(counters.undecryptable, 0);
    const std::vector<std::string> lines = services.logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connection established"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connecting to 127.0.0.1"), 1);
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

}  // namespace
