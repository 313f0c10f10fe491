#pragma once

// A plot made over a sample of each phase's 128 steps, at real density, to
// measure what a whole plot costs without its memory or time. Each sampled
// step is a plot of its own (see run_plot_sample); the runner below serves
// one or more steps. Phase 0 runs only the sampled steps of table 1. Every
// phase that writes a table sends its output buckets, folded together, into
// the sampled buckets only: bucket b goes to sampled bucket b mod k. Records
// carry their y relative to their bucket, so a folded bucket holds the output
// of 128 / k buckets of k real steps: about as many records as a real bucket,
// with the same spread of y and the same metadata. The next phase then finds
// its sampled buckets full and the others empty, and runs its own code over
// all 128 steps. Table 1 alone needs more: one step fixes the top bits of x,
// which are the low bits of f1(x), so its records get them spread as a whole
// table has them (what that costs, measured apart, is left out of phase 0's
// figures). The plot keeps no temporary files; its file goes where the
// caller says.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "plotter/bucket_sink.h"
#include "plotter/plotter_config.h"
#include "plotter/plotting_thread.h"

namespace plotter {

class BucketPipeline;

// What one phase did over its sampled steps.
struct PhaseSample {
    uint32_t steps = 0;
    // Wall time and process CPU time (every thread) over the phase.
    double wall_seconds = 0;
    double cpu_seconds = 0;
    // Records the sampled steps took: x values in phase 0, input records after.
    uint64_t records_in = 0;
    // Bytes taken from and handed to the bucket pipeline, and appended to the plot file.
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t plot_bytes = 0;
    // Largest resident set of the process during the phase (0 when unknown);
    // over several steps, the largest of their plots'.
    uint64_t peak_resident = 0;
};

struct PlotSample {
    // Per phase over the sampled steps, the blank plot's share taken off.
    std::array<PhaseSample, 8> phases{};
    // The blank plot: every phase over its 128 empty steps.
    std::array<PhaseSample, 8> blank{};
    uint64_t fixed_memory_bytes = 0;
    uint64_t node_count = 0;
};

// CPU seconds every thread of the process has used so far.
double process_cpu_seconds();

// `count` steps (1 to 64) spread evenly over 0 to 126; the last bucket,
// only partly filled in a real table, is never sampled.
std::vector<uint32_t> spread_sample_steps(uint32_t count);

// The phase runner of a sample plot; it is also the sink the phases write through.
class PlotSampler final : public PlotPhaseRunner, public BucketSink {
public:
    // `steps`: distinct steps below 127, in increasing order; none makes a
    // blank plot whose phases find every bucket empty.
    explicit PlotSampler(std::vector<uint32_t> steps);

    void run_phase(Plotter& plotter, uint32_t phase, GPUPlotterSession* session) override;
    void write(uint64_t bucket, const void* records, uint64_t count) override;

    const std::array<PhaseSample, 8>& phases() const { return phases_; }
    const std::vector<uint32_t>& steps() const { return steps_; }

private:
    void run_first_table(Plotter& plotter);

    std::vector<uint32_t> steps_;
    std::array<uint32_t, 128> fold_{};
    std::array<bool, 128> sampled_{};
    BucketPipeline* pipeline_ = nullptr;
    std::atomic<uint64_t> written_{0};
    uint32_t phase_ = 0;
    std::array<PhaseSample, 8> phases_{};
};

// Samples a plot with `config` (CPU, no temporary files, workers at the
// caller's priority; its memory budget is raised to the least the plotter
// takes) over `steps` (at least one): one plot for each step, so that the
// memory taken is one step's whatever their number, and a blank plot whose
// phases' cost is taken off as the text at PlotSample says. Plot files go to
// `directory` and are removed after. The plotter's buffers come from address
// space reserved for each plot and touched only where used. Throws a plot's
// failure.
PlotSample run_plot_sample(const PlotterConfig& config, const std::vector<uint32_t>& steps,
                           const std::filesystem::path& directory);

}  // namespace plotter
