#pragma once

// Plots that hold a real k = 32 proof, made by our plotter for tests.
//
// A k = 32 table 1 does not fit a test, so phase 0 is replaced by a small one:
// the 64 leaves of a real proof and a few thousand other x, each filed by its
// f1 value. The other x are of three kinds: x spread over the whole range,
// x next to each leaf (the ones a compressed table makes the prover try), and
// x whose f1 falls into or beside the matching group of a leaf (found by
// running f1 over a window of x around each leaf), so that the proof's
// entries meet competing entries when tables are matched and sorted. Phases
// 1 to 7 are the plotter's own, on the CPU or through a GPU backend, and the
// plot file is written by the plotter's own writer in the small test
// geometry: a real plot file named "<plot id hex>.fpt", sealed and complete,
// whose plot id is the proof's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plotter/plotter.h"
#include "pos/chacha8.h"
#include "tests/pos/real_proofs.h"

class GPUBackend;
class GPUPlotterContextHandle;

namespace test_support {

// Small buckets and slices; the group arrays keep their real size, since the
// step tasks address all 142,336 group slots of a bucket.
plotter::PlotterGeometry small_plot_geometry();

// A configuration of two workers at `level_byte` whose budget fits the
// small geometry.
plotter::PlotterConfig small_plot_config(uint8_t level_byte, uint64_t temp_files = 0, uint8_t gpu = 0);

// Phase 0 files the x values added to it; the other phases are the plotter's
// own, unless a hook says otherwise.
class SeededPhases final : public plotter::PlotPhaseRunner {
public:
    std::vector<std::vector<uint8_t>> buckets = std::vector<std::vector<uint8_t>>(128);
    std::function<bool(plotter::Plotter&, uint32_t)> before_phase;  // false: the phase is not run
    bool own_table1 = false;                                         // phase 0 is the plotter's own as well

    void add_x(const pos::ChaCha8Key& key, uint32_t x);
    // The proof's 64 leaves and the neighbours described above; `random_x`
    // of them spread over the whole range. Every x is added once. Without
    // `block_neighbours` the other x of the leaves' keystream blocks are left
    // out; with random_x = 0 as well, the x stay in the leaves' buckets.
    void seed_proof(const pos::test::RealProof& proof, uint32_t random_x = 4000, bool block_neighbours = true);

    void run_phase(plotter::Plotter& plotter, uint32_t phase, GPUPlotterSession* session) override;
};

struct SeededPlotOptions {
    // The GPU plotting path: the backend and an open plotter context of the
    // caller's (emulated) device. Both null: the CPU path.
    const GPUBackend* gpu_backend = nullptr;
    const GPUPlotterContextHandle* gpu_context = nullptr;
    // 512 bytes stored as the plot's key block, or null for none.
    const uint8_t* key_block = nullptr;
    // Temporary files the plot spills to (0: the whole plot in memory).
    uint32_t temp_files = 0;
    // Table 1 holds only x in the leaves' buckets (no random x, no other x
    // of the leaves' keystream blocks), so that few steps have input: about
    // 60 of the 896.
    bool leaf_buckets_only = false;
};

// The text of a plot's failure, or "" when it did not fail.
std::string plot_failure_text(const plotter::PlotterStatus& status);

// Runs one plot to its end in `work_dir` (its temporary files go there too)
// and returns its status; the plot file is `output`.
plotter::PlotterStatus run_plot(SeededPhases& phases, const plotter::PlotterConfig& config, const uint8_t* plot_id,
                                const std::filesystem::path& work_dir, const std::filesystem::path& output,
                                const SeededPlotOptions& options = {});

// "<plot id in 64 upper-case hex digits>.fpt", as the plotter names a
// finished plot.
std::string plot_file_name(const uint8_t* plot_id);

// Puts the plot of `proof` at `level_byte` (9 to 14) into `directory` (made
// when missing) and returns its path. Plots are made once per proof, level
// and options within a test process and copied from then on; a plot that
// fails to be made fails the calling test and returns an empty path.
std::filesystem::path make_seeded_plot(const std::filesystem::path& directory, const pos::test::RealProof& proof,
                                       uint8_t level_byte, const SeededPlotOptions& options = {});

}  // namespace test_support
