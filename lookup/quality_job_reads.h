#pragma once

// What the quality and proof jobs take from their plot: the back-pointer and
// tuple-code pairs of version-2 plots, single entries of version-1 plots, and
// the CPU rebuild of a version-1 leaf (its table-3 candidates). The default
// source goes to the plot object and the engine; a test installs its own
// source to serve a small tree without writing park files.

#include <array>
#include <cstdint>

#include "lookup/plot_file.h"

class LookupEngine;

// One table-3 candidate of a version-1 leaf: four x values in proof order
// (the left table-2 entry's pair, then the right's).
struct LeafCandidate {
    uint32_t x[4];
};

inline constexpr uint64_t leaf_candidate_capacity = 8;

class JobPlotReads {
public:
    virtual ~JobPlotReads() = default;

    // The two 48-bit child values of the back-pointer pair at (position,
    // offset) of descriptor `table` of a version-2 plot.
    virtual std::array<uint64_t, 2> pair_entries42(PlotFile& plot, uint32_t position, uint16_t offset,
                                                   uint64_t read_worker, uint32_t table);
    // The two tuple codes of the pair at (position, offset) of the tuple table.
    virtual std::array<uint64_t, 2> pair_entries64(PlotFile& plot, uint32_t position, uint16_t offset,
                                                   uint64_t read_worker, uint32_t table);
    // The entry at `position` of descriptor `table` (0 to 4) of a version-1 plot.
    virtual uint64_t entry_at(PlotFile& plot, uint32_t table, uint64_t position, uint64_t read_worker);
    // Regenerates the table-3 candidates of a version-1 leaf from its four x
    // ranges (at most 8, each with the y of its left table-2 entry). Runs on
    // the engine's decompression buffers: one call at a time.
    virtual uint64_t rebuild_leaf(LookupEngine& engine, PlotFile& plot, const uint32_t ranges[4],
                                  LeafCandidate candidates[leaf_candidate_capacity],
                                  uint64_t ys[leaf_candidate_capacity]);
};

// The source in use.
JobPlotReads& job_plot_reads();

// Puts `source` in place of the current one for its own lifetime (tests;
// set up before any job runs).
class ScopedJobPlotReads {
public:
    explicit ScopedJobPlotReads(JobPlotReads& source);
    ~ScopedJobPlotReads();
    ScopedJobPlotReads(const ScopedJobPlotReads&) = delete;
    ScopedJobPlotReads& operator=(const ScopedJobPlotReads&) = delete;

private:
    JobPlotReads* previous_;
};

// Counts one proof of the plot that failed its check.
void count_failed_proof(PlotFile& plot);
