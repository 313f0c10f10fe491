// A plot made by our plotter is mined back into the real proof. Runs for
// real: the plotter's phases 1 to 7 and its writer, the plot opened for
// mining with its full header check, the lookup engine with its read, GPU
// and CPU finishing workers, the plot lookup, quality and proof jobs, the
// park reads and decoders, the device kernels of the proving run and the CPU
// forwarding of its records. Stands in: table 1 (a seeded one of the proof's
// leaves and their neighbours, tests/support/seeded_plot.h); the GPU (the
// CUDA emulator); the proving run's first-table generation, which covers the
// keystream blocks of the proof's x values, through the product's own work
// items and x regions, instead of all 2^28
// (tests/support/covered_first_table.h); and the plot reader's search for a
// pair's right entry (tests/support/sparse_plot_stand_ins.h). A plot made
// through the GPU plotting path runs every step that has input through the
// plotting slots and their kernels on the emulator; the steps over empty
// buckets are answered by tests/support/empty_step_stand_in.h.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "lookup/job_completion_queue.h"
#include "lookup/lookup_engine.h"
#include "lookup/lookup_job.h"
#include "lookup/plot_file.h"
#include "lookup/plot_lookup_job.h"
#include "lookup/quality_job_reads.h"
#include "runtime/memory_allocator.h"
#include "tests/pos/real_proofs.h"
#include "tests/support/seeded_plot.h"

#include "gpu/backend_table.h"
#include "gpu/client_handles.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_run.h"
#include "tests/support/covered_first_table.h"
#include "tests/support/empty_step_stand_in.h"
#include "tests/support/sparse_plot_stand_ins.h"
#include "tests/support/long_tests.h"

namespace {

namespace fs = std::filesystem;
using pos::test::RealProof;

std::array<uint8_t, 32> challenge_of(const RealProof& p) {
    std::array<uint8_t, 32> c{};
    std::memcpy(c.data(), p.challenge, 32);
    return c;
}

std::string hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[bytes[i] >> 4], s += digits[bytes[i] & 15];
    return s;
}

// Waits for a job through its completion queue (a hung engine fails the
// test rather than the run), then rethrows its failure.
void finish(JobCompletionQueue& queue, LookupJob& job) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!job.is_done() && std::chrono::steady_clock::now() < deadline) queue.take();
    ASSERT_TRUE(job.is_done()) << "the job did not finish within 5 minutes";
    job.wait();
}

class MinedPlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("mined_plot_test_" + std::to_string(::getpid()));
        gpu::emu::reset();
    }
    void TearDown() override {
        fs::remove_all(dir);
        gpu::emu::reset();
    }

    // Plots `proof` at `level` on the CPU path and mines it.
    void mine(const RealProof& proof, uint8_t level, bool full_proof) {
        SCOPED_TRACE(testing::Message() << "level " << int{level} << " challenge " << proof.challenge_hex);
        const fs::path path = test_support::make_seeded_plot(dir / std::to_string(level), proof, level);
        ASSERT_FALSE(path.empty());
        mine_plot(path, proof, full_proof);
    }

    // Mines the challenge of `proof` from the plot at `path` and compares the
    // quality with the reference and, when asked, the full proof with the
    // proof.
    void mine_plot(const fs::path& path, const RealProof& proof, bool full_proof) {
        const std::string expected = pos::test::reference_quality_hex(proof);
        ASSERT_FALSE(expected.empty());
        test_support::covered_x().assign(std::begin(proof.x), std::end(proof.x));

        // One emulated GPU, its context opened as the farm core does, with
        // the smallest tier so that the arena stays small.
        const GPUBackendTable* table = test_support::covered_backend_table();
        GPUProverContext* raw = nullptr;
        ASSERT_EQ(table->open_prover_context(0, ~uint64_t{0}, 0, &raw), nullptr);
        GPUBackend backend(table);
        GPUProverContextHandle context(raw, table);
        GPUProverContextHandle* contexts[] = {&context};
        LookupEngineConfig config;
        config.mining_threads = 2;
        config.directory_count = 1;
        std::vector<std::string> log;
        std::mutex log_mutex;
        LookupEngine engine(config, &backend, contexts, 1, runtime::heap_allocator(), nullptr,
                            [&](const std::string& line) {
                                std::lock_guard lock(log_mutex);
                                log.push_back(line);
                            },
                            nullptr);

        test_support::SparsePlotPairs pairs;
        ScopedJobPlotReads reads(pairs);
        std::shared_ptr<PlotFile> plot = engine.open_plot(path, 0, 2);
        ASSERT_NE(plot, nullptr);
        JobCompletionQueue queue;
        const std::array<uint8_t, 32> challenge = challenge_of(proof);
        std::shared_ptr<PlotLookupJob> lookup = plot->create_lookup_job(challenge, 0, &queue, nullptr);
        ASSERT_NO_FATAL_FAILURE(finish(queue, *lookup));
        ASSERT_EQ(lookup->result_count(), 1u);

        std::shared_ptr<QualityJob> quality =
            lookup->start_quality_job(0, challenge, 0, &queue, nullptr, 1, nullptr, nullptr, nullptr);
        ASSERT_NO_FATAL_FAILURE(finish(queue, *quality));
        ASSERT_EQ(quality->quality_count(), 1u);
        EXPECT_FALSE(quality->unresolved());
        const uint64_t value = quality->quality(0);
        uint8_t digest[32];
        crypto::sha256_32_8(digest, proof.challenge, reinterpret_cast<const uint8_t*>(&value));
        EXPECT_EQ(hex(digest, 32), expected);

        if (full_proof) {
            std::shared_ptr<ProofJob> full = quality->start_proof_job(challenge, 0, &queue, nullptr, 1, 1, 0);
            ASSERT_NO_FATAL_FAILURE(finish(queue, *full));
            uint32_t x[64];
            full->full_proof(x);
            for (int i = 0; i < 64; ++i) EXPECT_EQ(__builtin_bswap32(x[i]), proof.x[i]) << "x " << i;
        }
        EXPECT_EQ(plot->failure_count.load(), 0u);
        std::lock_guard lock(log_mutex);
        // The emulator is slow: warnings about the GPU's speed are expected.
        for (const std::string& line : log)
            if (line.find("ERROR") != std::string::npos) ADD_FAILURE() << "engine: " << line;
    }

    fs::path dir;
};

// A proving run on the emulator costs seconds (more under the sanitizers),
// and a full proof takes eight of them at levels 9 and 10, four at 11 to 14;
// so CI runs a quality at every level and one full proof, and
// CLIENT_LONG_TESTS=1 runs the full proof of every case.
// Under the sanitizers a run costs about eight times as much: CI keeps
// levels 9 and 10 and the qualities there.
bool every_case() { return test_support::long_tests_requested(); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class MinedPlotLevel : public MinedPlotTest, public ::testing::WithParamInterface<int> {};

// The first proof at every level: its quality, and its full proof at level 9
// (at every level on demand).
TEST_P(MinedPlotLevel, FirstProof) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const uint8_t level = static_cast<uint8_t>(GetParam());
    if (sanitized && level > 10 && !every_case()) GTEST_SKIP() << "runs on demand here: CLIENT_LONG_TESTS=1";
    mine(proofs[0], level, (level == 9 && !sanitized) || every_case());
}

INSTANTIATE_TEST_SUITE_P(Levels, MinedPlotLevel, ::testing::Range(9, 15));

// Every proof of the proof file at level 9: in CI the quality of three
// spread over the file (one under the sanitizers), on demand the quality and
// full proof of each.
TEST_F(MinedPlotTest, EveryProofAtLevel9) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const size_t spread = sanitized ? 1 : 3;
    const size_t step = every_case() ? 1 : std::max<size_t>(1, (proofs.size() + spread - 1) / spread);
    for (size_t i = every_case() ? 0 : proofs.size() / 6; i < proofs.size(); i += step) {
        SCOPED_TRACE(testing::Message() << "proof " << i);
        mine(proofs[i], 9, every_case());
    }
}

// The first proof's plot made through the GPU plotting path at level 9 gives
// the reference quality and the proof's full proof, as the CPU plot does
// (their park bytes may differ). Its 62 steps with input and the mining take
// the emulator about half a minute; under the sanitizers, which check the
// host side of the GPU plotting path here, CI mines the quality alone. On
// demand the 834 empty steps run on the device too (some minutes more).
TEST_F(MinedPlotTest, PlotMadeOnTheGpuPath) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const RealProof& proof = proofs[0];
    const uint8_t level = 9;
    test_support::EmptyStepTally& tally = test_support::empty_step_tally();
    tally.run = 0;
    tally.answered = 0;
    tally.answer_empty = !every_case();
    fs::path path;
    {
        // The device's plotting context at tier 0: sorts in passes, eight pair
        // passes.
        const GPUBackendTable* table = test_support::empty_step_backend_table();
        GPUPlotterContext* raw = nullptr;
        ASSERT_EQ(table->open_plotter_context(0, level, ~uint64_t{0}, 0, &raw), nullptr);
        GPUBackend backend(table);
        GPUPlotterContextHandle context(raw, table);
        test_support::SeededPlotOptions options;
        options.gpu_backend = &backend;
        options.gpu_context = &context;
        options.leaf_buckets_only = true;
        path = test_support::make_seeded_plot(dir / "gpu", proof, level, options);
    }
    ASSERT_FALSE(path.empty());
    // Phases 1 to 7 went through the slots, 128 steps each; those with input
    // ran on the device.
    EXPECT_EQ(tally.run + tally.answered, 7u * 128);
    EXPECT_GE(tally.run, 7u);
    tally.answer_empty = true;
    SCOPED_TRACE(testing::Message() << "GPU plot, level 9, challenge " << proof.challenge_hex);
    mine_plot(path, proof, !sanitized || every_case());
}

}  // namespace
