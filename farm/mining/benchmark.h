#pragma once

// The start-up benchmark: how long this machine takes to decompress one
// quality at every level it can mine, and how many plots of each level it
// could therefore mine within the signage-point deadlines. Old levels (level
// byte 0 to 4) are measured on the CPU with the lookup engine's table
// rebuild, levels 10 to 15 on the mining GPUs through the GPU workers'
// benchmark runs. The benchmark only prints.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class LookupEngine;

// The level bytes measured, in the order they are printed (C1 to C5, C10 to C15).
inline constexpr std::array<uint8_t, 11> benchmark_levels = {0, 1, 2, 3, 4, 9, 10, 11, 12, 13, 14};

// The sample plot id of the CPU rebuilds: 01 23 45 67 89 AB CD EF four times.
extern const std::array<uint8_t, 32> benchmark_plot_id;

// The four x groups of sample code `code` at that level byte: the code's
// multiset of four values below 65,536, each shifted right by the level.
// "ED03641D" for a code outside the tables.
std::array<uint32_t, 4> benchmark_sample_groups(uint64_t code, uint8_t level_byte);

// Queries per millisecond from the GPU workers' benchmark counters: the sum
// over the GPUs that ran and spent their budget of runs * 1e6 / spent ns;
// the result is 1 / rate ms per quality, or 0 when nothing ran.
double gpu_ms_per_quality(const std::vector<uint64_t>& runs, const std::vector<int64_t>& spent_ns,
                          const std::vector<int64_t>& budget_ns);

// The printed result of one level for m milliseconds per quality under plot
// filter F, for example "C10: 412677 plots (10ms/quality)".
std::string benchmark_result_line(uint8_t level_byte, double ms_per_quality, int32_t plot_filter);

// What the benchmark measures with; the farm core passes the engine's, tests
// pass fakes.
class BenchmarkProbe {
public:
    virtual ~BenchmarkProbe() = default;
    // The system clock in nanoseconds.
    virtual int64_t now_ns() = 0;
    // Rebuilds one sample quality on the CPU; the number of entries found.
    virtual uint64_t rebuild_on_cpu(uint8_t level_byte, const std::array<uint32_t, 4>& groups) = 0;
    // Milliseconds per quality on all mining GPUs together, 0 after a stop;
    // nothing when a stop came while another benchmark held the GPUs (the
    // whole benchmark then ends). Rethrows a failure of a benchmark run.
    virtual std::optional<double> gpu_ms_per_quality(uint8_t level_byte) = 0;
};

// What ends the benchmark early: a stop request, which lets the current
// measurement finish, or the farm core stopping, which ends every wait.
struct BenchmarkStop {
    const std::atomic<uint8_t>& requested;
    const std::atomic<uint8_t>& core_stopping;
    bool operator()() const { return requested.load() != 0 || core_stopping.load() != 0; }
};

// The probe over the lookup engine. The CPU rebuilds never overlap a
// rebuild of the engine's CPU decompression worker (they share its buffers).
// Its waits on the engine check the stop under the engine mutex; whoever sets
// core_stopping passes through that mutex before notifying `changed`.
class EngineBenchmarkProbe final : public BenchmarkProbe {
public:
    EngineBenchmarkProbe(LookupEngine& engine, BenchmarkStop stop) : engine_(engine), stop_(stop) {}
    int64_t now_ns() override;
    uint64_t rebuild_on_cpu(uint8_t level_byte, const std::array<uint32_t, 4>& groups) override;
    std::optional<double> gpu_ms_per_quality(uint8_t level_byte) override;

private:
    LookupEngine& engine_;
    const BenchmarkStop stop_;
};

class StartupBenchmark {
public:
    using LogCallback = std::function<void(const std::string&)>;

    // `supported_level_mask`: bit L - 9 set when the mining GPUs decompress
    // level byte L. `samples`: the sample codes the CPU measurement cycles through.
    StartupBenchmark(BenchmarkProbe& probe, BenchmarkStop stop, uint64_t supported_level_mask, int32_t plot_filter,
                     LogCallback log, const std::vector<uint64_t>& samples);

    // Measures and prints every level; a stop ends it quietly after the
    // current measurement. Failures propagate.
    void run();

    // Milliseconds per quality of the CPU rebuild at an old level, measured
    // for about a second; 0 after a stop. "A9C03B90" when a rebuild
    // finds nothing.
    double cpu_ms_per_quality(uint8_t level_byte);

private:
    bool stopping() const { return stop_(); }

    BenchmarkProbe& probe_;
    const BenchmarkStop stop_;
    const uint64_t supported_level_mask_;
    const int32_t plot_filter_;
    LogCallback log_;
    std::vector<uint64_t> samples_;
};
