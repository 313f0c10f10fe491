// The farm core mines with a GPU and the start-up benchmark on.
//
// Runs for real: the farm core with its own threads (plot manager, mining
// thread, GPU monitor) and the settings the command line gives by default,
// the lookup engine and its workers, the GPU backend's slots on the CUDA
// emulator (device query, context opening with its tier choice, the prover
// stream, the proving run's own clears and read-backs), the directory scan,
// a plot made by our plotter seeded with a real proof, and the pool's
// signage-point message with its plot filter. Stands in: the locked-memory
// calls and the plot key provider (farm test fakes) and the kernels of a
// proving run, which take a few milliseconds and find nothing: the emulator
// cannot run a whole pass over 2^28 keystream blocks in a test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "farm/farm_core.h"
#include "farm/mining/quality_thresholds.h"
#include "lookup/plot_file.h"
#include "pool/plot_keys.h"
#include "pool/signage_point.h"
#include "runtime/message_text.h"
#include "tests/farm/farm_test_support.h"
#include "tests/pos/real_proofs.h"
#include "tests/support/seeded_plot.h"
// Last: the emulation's device keywords are macros.
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_run.h"

namespace {

using namespace farm_test;
using namespace std::chrono_literals;

// The kernels of a proving run: a few milliseconds of device time, no records.
class QuickPasses final : public gpu::prover::ProverPasses {
public:
    void first_pass(const gpu::prover::ProverRun&) override
    {
        std::this_thread::sleep_for(5ms);
        ++runs;
    }
    void check(const gpu::prover::ProverRun&) override {}
    void second_pass(const gpu::prover::ProverRun&) override {}
    std::atomic<int> runs{0};
};

QuickPasses quick_passes;

const char* quick_run_prover(GPUProverStream* stream, uint8_t level, const uint8_t* tuple_bytes,
                             const uint16_t* tuple_words, const uint8_t* plot_id, const uint8_t* challenge,
                             const uint8_t* check_hash_input, const uint8_t* share_threshold,
                             const uint8_t* block_threshold, GPUProverOutput* records, uint64_t capacity,
                             uint64_t* out_count, uint8_t* out_check_value, uint32_t* out_found, uint32_t* out_passed,
                             uint32_t* out_result_kind)
{
    return gpu::prover::run_prover_with(quick_passes, stream, level, tuple_bytes, tuple_words, plot_id, challenge,
                                        check_hash_input, share_threshold, block_threshold, records, capacity,
                                        out_count, out_check_value, out_found, out_passed, out_result_kind);
}

bool is_result_line(const std::string& line)
{
    return line.size() > 2 && line[0] == 'C' && std::isdigit(static_cast<unsigned char>(line[1])) &&
           line.find(": ") != std::string::npos;
}

class FarmCoreGpuMining : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::emu::reset();  // one emulated GPU
        table = *gpu::client_backend_table();
        table.run_prover = quick_run_prover;
        quick_passes.runs = 0;

        const auto proofs = pos::test::load_real_proofs();
        ASSERT_FALSE(proofs.empty());
        pool::PlotKeyRecord keys{};
        keys.kind = own;
        uint8_t key_block[plotformat::key_block_bytes] = {};
        pool::store_key_record(keys, key_block);
        test_support::SeededPlotOptions options;
        options.key_block = key_block;
        const std::filesystem::path made =
            test_support::make_seeded_plot(tree.root / "plots", proofs.front(), plot_level, options);
        ASSERT_FALSE(made.empty());
        plot_path = made;

        // What the command line gives on a small machine without options
        // but "-v -v" (the lookup's read line shows its job); the directory
        // has room for no further plot.
        settings.level_byte = 9;
        settings.plotting_threads = 2;
        settings.mining_threads = 1;
        settings.no_testing = 1;
        settings.verbosity = 2;
        DirectorySpec d = directory(tree.root / "plots");
        d.size_limit = 1 << 20;
        directories = {d};
        platform.locked_memory = &memory;
        platform.key_provider = &key_provider;
        platform.gpu_table = &table;
    }
    void TearDown() override { gpu::emu::reset(); }

    std::unique_ptr<FarmCore> start()
    {
        return std::make_unique<FarmCore>(settings, directories, std::vector<GPUSpec>{}, std::nullopt, log.callback(),
                                          platform);
    }

    // Collects lines until `done` holds for them (at most `patience`).
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::seconds patience)
    {
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const std::vector<std::string> more = log.take();
            lines.insert(lines.end(), more.begin(), more.end());
            if (done(lines)) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Destroys the core on another thread; false when that takes longer than
    // a generous bound for "within a second".
    static bool destroyed_promptly(std::unique_ptr<FarmCore>& core)
    {
        auto done = std::async(std::launch::async, [&core] { core.reset(); });
        if (done.wait_for(3s) == std::future_status::ready) return true;
        done.wait();  // fails the test rather than leaving a thread behind
        return false;
    }

    static constexpr uint8_t plot_level = 9;
    TempTree tree;
    GPUBackendTable table{};
    FakeLockedMemory memory;
    FakeKeyProvider key_provider;
    LogLines log;
    FarmSettings settings;
    std::vector<DirectorySpec> directories;
    FarmCorePlatform platform;
    std::filesystem::path plot_path;
    std::vector<std::string> lines;
};

TEST_F(FarmCoreGpuMining, BenchmarkScanAndALookupJobOfTheSeededPlot)
{
    auto core = start();
    ASSERT_FALSE(core->open_prover_handles.empty());
    ASSERT_TRUE(core->level_supported(plot_level));

    // The benchmark measures every level on the GPU and ends.
    ASSERT_TRUE(wait_for([](const auto& l) { return LogLines::has(l, "Benchmark ended"); }, 600s))
        << ::testing::PrintToString(lines);
    EXPECT_GT(quick_passes.runs.load(), 0);
    std::vector<std::string> results;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(results), is_result_line);
    ASSERT_EQ(results.size(), 11u) << ::testing::PrintToString(results);
    for (size_t i = 5; i < 11; ++i) {
        EXPECT_EQ(results[i].rfind("C" + std::to_string(i + 5) + ": ", 0), 0u) << results[i];
        EXPECT_EQ(results[i].find("unsupported"), std::string::npos) << results[i];
        EXPECT_NE(results[i].find("ms/quality"), std::string::npos) << results[i];
    }

    // The first scan counts the seeded plot and makes it mineable.
    ASSERT_TRUE(wait_for([](const auto& l) { return LogLines::has(l, "Mineable plots: 1"); }, 120s))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(LogLines::has(lines, "Total plots: 1"));
    EXPECT_TRUE(LogLines::has(lines, "1 plot (C10)"));
    EXPECT_EQ(LogLines::count_prefix(lines, "WARNING"), 0u) << ::testing::PrintToString(lines);
    EXPECT_FALSE(core->first_scan_pending.load());
    {
        std::lock_guard lock(core->signage_point_mutex);
        ASSERT_EQ(core->mineable_plots.size(), 1u);
        EXPECT_EQ(core->mineable_plots[0]->path, plot_path);
    }

    // A signage point with filter bits 0: every plot passes, the seeded
    // plot gets a lookup job and its read runs.
    pool::SignagePointFields fields;
    for (int i = 0; i < 32; ++i) fields.challenge_hash[i] = uint8_t(0xA0 + i), fields.sp_hash[i] = uint8_t(3 * i);
    fields.difficulty = 1000;
    fields.iterations = 5000000;
    fields.pool_column = 1;
    fields.deadline_seconds = 30;
    fields.filter_bits = 0;
    auto message = std::make_shared<pool::SignagePointMessage>(fields, quality_threshold_table());
    core->on_signage_point(message, fields.sp_hash.data(), nullptr, nullptr, 30000);
    {
        std::lock_guard lock(core->signage_point_mutex);
        EXPECT_EQ(core->lookup_jobs_started, 1u);
    }
    const std::string read_line = "SP1: thread #1 read \"" + plot_display_path(plot_path) + "\" for ";
    EXPECT_TRUE(wait_for([&](const auto& l) { return LogLines::count_prefix(l, read_line) > 0; }, 60s))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(destroyed_promptly(core));
}

// Destroying the core during the benchmark (on its first GPU level) and
// during a lookup (right after the signage point is taken in) returns within
// a second.
TEST_F(FarmCoreGpuMining, DestroyingTheCoreDuringTheBenchmarkOrALookupReturnsPromptly)
{
    {
        auto core = start();
        ASSERT_TRUE(wait_for([](const auto&) { return quick_passes.runs.load() > 0; }, 600s));
        EXPECT_TRUE(destroyed_promptly(core));
        wait_for([](const auto&) { return true; }, 0s);
        EXPECT_FALSE(LogLines::has(lines, "Benchmark ended"));
    }
    lines.clear();
    {
        settings.run_benchmark = 0;
        auto core = start();
        ASSERT_TRUE(wait_for([](const auto& l) { return LogLines::has(l, "Mineable plots: 1"); }, 120s))
            << ::testing::PrintToString(lines);
        pool::SignagePointFields fields;
        fields.deadline_seconds = 30;
        auto message = std::make_shared<pool::SignagePointMessage>(fields, quality_threshold_table());
        core->on_signage_point(message, nullptr, nullptr, nullptr, 30000);
        EXPECT_TRUE(destroyed_promptly(core));
    }
}

}  // namespace
