// A share travels, in one process. Runs for real: the farm core with its
// lookup engine on the emulated GPU, the plot made by our plotter around a
// real proof, the pool link with the test pool's identity, the test pool on
// loopback and its own proof checker. A signage point whose challenge for the
// plot is that real proof's challenge (the client itself cannot be steered to
// one: a challenge is a hash of the plot id and the signage point) goes
// through the core's intake, the mining thread's share rules, the proof job,
// and the share packet's building, encryption under the session and sending.
//
// Stands in:
// - the pool thread's wall clock (the hello second);
// - two steps of the signage point (RealProofSignagePoint below). Its
//   challenge for the plot is the proof's, with no plot filter. Its share
//   submission replaces SignagePointMessage::submit_share whole, and with it
//   prepare_share, which refuses a plot whose secret keys do not give its plot
//   id, as no real proof's plot can pass here. So none of these run: the
//   server's plot filter, the key record's kind check ("cfedb539"), the key
//   check, the skipped-share count, the "Share generated using plot" line, and
//   the block-candidate choice with its resend schedule (the share is sent
//   once, with one try);
// - what the seeded plot cannot give the mining code
//   (tests/support/sparse_plot_stand_ins.h): the pair reads of a dense table
//   and a first table the emulator can compute.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "app/command_line.h"
#include "farm/farm_core.h"
#include "farm/mining/session_farm_adapter.h"
#include "pool/packet_sender.h"
#include "pool/packets_outgoing.h"
#include "pool/pool_settings.h"
#include "runtime/profile.h"
#include "tests/e2e/client_under_test.h"
#include "tests/e2e/hello_second_services.h"
#include "tests/e2e/hello_plot.h"
#include "tests/support/long_tests.h"
#include "tests/support/proof_checker.h"
#include "tests/support/sparse_plot_stand_ins.h"
#include "tests/support/test_pool.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The signage point of the real proof: the plot's challenge is the proof's,
// and its share is built from the same content as every share (less the
// skipped-share count) and sent once, in place of submit_share and the
// prepare_share it calls (see the top of the file for what they do besides).
class RealProofSignagePoint : public pool::SignagePointMessage {
public:
    RealProofSignagePoint(const pool::SignagePointFields& fields, const pool::QualityThresholdTable& thresholds,
                          const pos::test::RealProof& proof)
        : SignagePointMessage(fields, thresholds), proof_(proof)
    {
    }

    bool pos_challenge(const uint8_t* plot_id, uint8_t* out) const override
    {
        if (std::memcmp(plot_id, proof_.plot_id, 32) != 0)
            return false;
        std::memcpy(out, proof_.challenge, 32);
        return true;
    }

    uint32_t submit_share(const uint8_t* plot_id, const pool::PlotKeyRecord& record, const uint8_t*,
                          uint8_t level_byte, const uint8_t* proof, const uint8_t* check_result,
                          uint8_t gpu_plotted) const override
    {
        const pool::ShareContent content{
            .sp_hash = sp_hash,
            .plot_id = std::span<const uint8_t, 32>(plot_id, 32),
            .proof = std::span<const uint8_t, pool::full_proof_bytes>(proof, pool::full_proof_bytes),
            .check_result = check_result,
            .level_byte = level_byte,
            .gpu_plotted = gpu_plotted,
            .key_record = record,
            .payout_puzzle_hash = ::payout_puzzle_hash,
            .worker_name = ::worker_name,
            .worker_id = runtime::worker_id,
        };
        pool::PoolPacket packet;
        pool::build_share_packet(packet, content, pool::pool_session);
        pool::send_packet(packet, 1, 1000);
        return 0;
    }

private:
    pos::test::RealProof proof_;
};

TEST(ShareTravels, FromAPlotOfOurPlotterToTheTestPoolsChecker)
{
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers the proof job's proving runs on the emulator take
    // minutes, longer than a signage point may wait.
    if (!test_support::long_tests_requested())
        GTEST_SKIP() << "runs on demand here: CLIENT_LONG_TESTS=1";
#endif
    ASSERT_EQ(test_support::hello_second_choice().failure, "");
    const e2e::ScenarioFolder folder;
    const fs::path plots = folder.path() / "plots";
    ASSERT_FALSE(e2e::make_hello_plot(plots).empty());
    const pos::test::RealProof proof = test_support::hello_second_proof();

    // The farm core as the client builds it from a farmer's command line.
    std::vector<std::string> words = {"client", "-d1G", plots.string(), "-a", e2e::payout_address, "--no-benchmark"};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    CommandLine line;
    ASSERT_EQ(parse_command_line(int(argv.size()), argv.data(), line, 4), ParseOutcome::run);
    test_support::covered_x().assign(std::begin(proof.x), std::end(proof.x));
    test_support::SparsePlotPairs pairs;
    ScopedJobPlotReads reads(pairs);
    FarmCorePlatform platform;
    platform.gpu_table = test_support::covered_backend_table();
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto core = std::make_unique<FarmCore>(line.settings, line.directories, line.mining_gpus, line.plotting_gpu,
                                           [&](const std::string& text) {
                                               std::lock_guard lock(log_mutex);
                                               log.push_back(text);
                                           },
                                           platform);
    SessionFarmAdapter farm(*core);

    test_support::TestPool test_pool("127.0.0.1", 0, [] { return test_support::hello_second(); });
    pool::PoolLoopSettings settings;
    settings.service = std::to_string(test_pool.port());
    settings.endpoint_sources.address_directory = folder.path();  // no address files: the built-in host
    settings.clock_offset = [] { return int64_t{0}; };
    settings.on_connected = [] {};
    settings.watchdog_event = [] {};
    e2e::HelloSecondServices services;
    pool::PoolConnectionLoop loop(farm, farm, settings, services);
    std::thread pool_thread([&] { loop.run(); });

    EXPECT_TRUE(test_pool.wait_for([](const auto& c) { return c.session_replies >= 1; }, 120s));
    if (test_pool.has_session()) {
        // The intake takes the signage point and gives the plot its lookup job.
        pool::SignagePointFields fields;
        fields.sp_hash[0] = 0x5a;
        fields.difficulty = 1;
        fields.iterations = 0;
        fields.server_time = int32_t(test_support::hello_second());
        fields.pool_column = 1;  // every quality is a share
        fields.deadline_seconds = 120;
        const auto message = std::make_shared<RealProofSignagePoint>(fields, farm.quality_thresholds(), proof);
        const auto thresholds = pool::share_thresholds(farm.quality_thresholds(), fields.pool_column);
        const uint8_t* threshold_rows[pool::threshold_levels];
        for (size_t i = 0; i < pool::threshold_levels; ++i)
            threshold_rows[i] = thresholds[i].data();
        const auto bound = pool::block_threshold(fields.iterations, fields.difficulty);
        farm.on_signage_point(message, fields.sp_hash.data(), threshold_rows, bound.data(), 120000);
        EXPECT_TRUE(test_pool.wait_for([](const auto& c) { return !c.shares.empty(); }, 120s));
    }

    // The loop ends once the core has stopped.
    core->request_stop();
    pool_thread.join();
    for (const std::string& text : services.logged())
        log.push_back(text);
    pool::close_pool_socket();
    pool::wait_for_resend_threads();
    core.reset();

    std::string logged;
    for (const std::string& text : log)
        logged += text + "\n";
    SCOPED_TRACE(logged);
    const test_support::PoolCounters counters = test_pool.counters();
    EXPECT_EQ(counters.hellos_with_valid_proof, counters.hellos);
    ASSERT_EQ(counters.shares.size(), 1u);
    const test_support::ReceivedShare& share = counters.shares[0];
    EXPECT_EQ(share.sp_hash_prefix[0], 0x5a);
    EXPECT_EQ(std::memcmp(share.plot_id.data(), proof.plot_id, 32), 0);
    EXPECT_EQ(share.level_byte, e2e::hello_plot_level_byte);
    EXPECT_EQ(share.flags & 1, 1);
    // The pool's checker accepts the proof for the real challenge; its quality
    // is the reference quality of the proof.
    const auto quality = test_support::check_proof_bytes(share.plot_id.data(), proof.challenge, share.proof.data());
    ASSERT_TRUE(quality);
    uint32_t x[64];
    std::copy(proof.x, proof.x + 64, x);
    EXPECT_EQ(*quality, *test_support::check_proof(proof.plot_id, proof.challenge, x));
}

}  // namespace
