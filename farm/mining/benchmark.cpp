/*
 * Measures at start-up how many plots this machine could mine at each benchmark level, and prints
 * one line per level. StartupBenchmark walks benchmark_levels. Stored levels up to 4 are timed by
 * CPU table rebuilds through the probe, levels 9 to 14 are timed on the GPUs when
 * supported_level_mask has their bit, and any other level is reported as unsupported.
 * EngineBenchmarkProbe drives the lookup engine through shared fields under its mutex.
 * benchmark_result_line turns each milliseconds-per-quality value into a plot count, and a stop
 * ends the run early.
 */
#include "farm/mining/benchmark.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "farm/farm_core.h"
#include "lookup/lookup_engine.h"
#include "lookup/plot_file.h"
#include "lookup/table_rebuild.h"
#include "plotformat/tuple_code.h"
#include "runtime/startup_tables.h"

// Every CPU benchmark rebuild uses this same plot ID.
const std::array<uint8_t, 32> benchmark_plot_id = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

namespace {

// Capacity constants by level byte: the slowdown a and the overhead b of the
// plot count, and the time-limit factor k of the too-slow rule. Levels below
// 9 use the first column.
double slowdown_of(uint8_t level_byte)
{
    // Stored levels 9..14 index the per-level table at level - 9; every other level, including the
    // CPU levels, gets 1.1 here and 2900 below.
    return level_byte >= 9 && level_byte <= 14 ? benchmark_factor_by_level[level_byte - 9] : 1.1;
}
double overhead_ms_of(uint8_t level_byte)
{
    return level_byte >= 9 && level_byte <= 14 ? benchmark_base_by_level[level_byte - 9] : 2900;
}
// A padded time per quality may reach at most 6000 / 16 = 375 ms at levels up to 10, and 750 ms
// above.
double time_limit_factor_of(uint8_t level_byte) { return level_byte <= 10 ? 16 : 8; }

// Shows the user level, one above the stored byte: byte 9 prints "C10: ".
std::string level_prefix(uint8_t level_byte) { return "C" + std::to_string(int(level_byte) + 1) + ": "; }

std::string format_unsigned(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

}  // namespace

std::array<uint32_t, 4> benchmark_sample_groups(uint64_t code, uint8_t level_byte)
{
    // Within the tables every one of the three searches stays inside them.
    if (code >= plotformat::multiset4_code_limit) throw std::runtime_error("ED03641D");
    uint32_t values[4];
    plotformat::decode_multiset4(code, values);
    // Each decoded value is shifted right by the level byte; for example, 0x12345 at level 4
    // becomes 0x1234.
    return {values[0] >> level_byte, values[1] >> level_byte, values[2] >> level_byte, values[3] >> level_byte};
}

double gpu_ms_per_quality(const std::vector<uint64_t>& runs, const std::vector<int64_t>& spent_ns,
                          const std::vector<int64_t>& budget_ns)
{
    double rate = 0;  // qualities per millisecond
    for (size_t k = 0; k < runs.size(); ++k) {
        // Only GPUs that ran at least once and used up their whole budget count, and their rates
        // add. Two GPUs doing 2000 runs in 1 s each give 4 per ms, so 0.25 ms. The result is 0
        // when no GPU qualifies.
        if (runs[k] == 0 || spent_ns[k] < budget_ns[k] || spent_ns[k] <= 0) continue;
        rate += double(runs[k]) * 1000000.0 / double(spent_ns[k]);
    }
    return rate == 0 ? 0 : 1 / rate;
}

std::string benchmark_result_line(uint8_t level_byte, double m, int32_t plot_filter)
{
    const std::string prefix = level_prefix(level_byte);
    if (m == 0) return prefix + "0 plots";
    uint64_t shown_ms = 0;
    double padded = 0;
    bool too_slow = false;
    // Below 0.001 ms the shown time is 0 and the padded time is fixed at 0.00105. Otherwise 5 % is
    // added and the too-slow rule applies.
    if (m < 0.001) {
        padded = 0.00105;
    } else {
        shown_ms = uint64_t(std::llround(m));
        padded = m * 1.05;
        too_slow = padded * time_limit_factor_of(level_byte) > 6000;
    }
    uint64_t plots = 0;
    if (!too_slow) {
        // 4,800,000 ms is 512 signage points of 9,375 ms.
        const double n = double(plot_filter) * 0.001953125 *
                         (4800000 / (slowdown_of(level_byte) * padded) -
                          overhead_ms_of(level_byte) * std::pow(padded, 0.001));
        // Example: filter 512 gives a factor of 1. Level 4 with m = 10 gives padded 10.5 and n =
        // 4800000 / 11.55 - 2900 * 10.5^0.001 ≈ 415584 - 2907 ≈ 412677, printed as "C5: 412677
        // plots (10ms/quality)".
        plots = n >= 1 ? uint64_t(n) : 0;  // truncation; nothing for a negative count
    }
    // Too slow and a count below one print the same zero-plot line with the measured time.
    if (plots == 0)
        return prefix + "0 plots (" + format_unsigned(shown_ms) + "ms/quality, too slow decompression)";
    return prefix + format_unsigned(plots) + " plots (" + format_unsigned(shown_ms) + "ms/quality)";
}

// ---- The engine's probe ------------------------------------------------------

int64_t EngineBenchmarkProbe::now_ns()
{
    // Wall-clock nanoseconds; callers use only differences between two readings.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t EngineBenchmarkProbe::rebuild_on_cpu(uint8_t level_byte, const std::array<uint32_t, 4>& groups)
{
    // The rebuild works in the engine's CPU decompression buffers, which the
    // CPU decompression worker uses for jobs on version-1 plots. The engine
    // mutex is held for the whole rebuild: no job stage can begin meanwhile,
    // and it is taken only once no unfinished job of a version-1 plot is
    // listed, so that no such stage is running either.
    std::unique_lock lock(engine_.mutex);
    // Re-checked every 100 ms or on each notify. A stop returns 0 found, and cpu_ms_per_quality
    // then checks stopping before it treats 0 as a failure.
    for (;;) {
        const bool busy = std::any_of(engine_.jobs.begin(), engine_.jobs.end(), [](const auto& job) {
            return !job->is_done() && job->plot()->header.version == 1;
        });
        if (!busy) break;
        if (stop_()) return 0;
        engine_.changed.wait_for(lock, std::chrono::milliseconds(100));
    }
    // The candidate and y buffers live on the stack, table3_candidate_capacity entries each, and
    // are passed together with that capacity.
    Table3Candidate candidates[table3_candidate_capacity];
    uint64_t ys[table3_candidate_capacity];
    return engine_.rebuild_table2_on_cpu(benchmark_plot_id.data(), level_byte, groups.data(), candidates,
                                         table3_candidate_capacity, ys, table3_candidate_capacity, 0);
}

std::optional<double> EngineBenchmarkProbe::gpu_ms_per_quality(uint8_t level_byte)
{
    // The engine notifies `changed` after every benchmark run and the farm
    // core when it stops; the timed waits only let a stop request (which
    // nobody signals there) end them.
    constexpr auto poll = std::chrono::milliseconds(100);
    std::unique_lock lock(engine_.mutex);
    // Waits until no other benchmark run holds the engine's benchmark fields, then claims them.
    while (engine_.benchmark_active != 0) {
        if (stop_()) return std::nullopt;
        engine_.changed.wait_for(lock, poll);
    }
    engine_.benchmark_active = 1;
    engine_.benchmark_level = level_byte;
    engine_.gpu_failure = nullptr;
    const size_t gpus = engine_.benchmark_runs.size();
    for (size_t k = 0; k < gpus; ++k) {
        engine_.benchmark_runs[k] = 0;
        engine_.benchmark_spent_ns[k] = 0;
        engine_.benchmark_budget_ns[k] = LookupEngine::benchmark_budget_per_gpu_ns;
    }
    // The mutex is released before notifying, so woken engine workers can take it at once.
    lock.unlock();
    engine_.changed.notify_all();

    lock.lock();
    for (;;) {
        // On a stop, every budget drops to 0, so the spent check below passes and the wait ends.
        if (stop_()) std::fill(engine_.benchmark_budget_ns.begin(), engine_.benchmark_budget_ns.end(), 0);
        bool spent = true;
        for (size_t k = 0; k < gpus; ++k)
            spent = spent && engine_.benchmark_spent_ns[k] >= engine_.benchmark_budget_ns[k];
        if (spent) break;
        engine_.changed.wait_for(lock, poll);
    }
    engine_.benchmark_active = 0;
    // benchmark_active was cleared above, so a rethrown GPU failure does not block later runs.
    if (engine_.gpu_failure) std::rethrow_exception(engine_.gpu_failure);
    // A stop or an engine with no GPUs yields 0, which prints as "0 plots".
    if (stop_() || gpus == 0) return 0.0;
    return ::gpu_ms_per_quality(engine_.benchmark_runs, engine_.benchmark_spent_ns, engine_.benchmark_budget_ns);
}

// ---- The benchmark -------------------------------------------------------------

StartupBenchmark::StartupBenchmark(BenchmarkProbe& probe, BenchmarkStop stop, uint64_t supported_level_mask,
                                   int32_t plot_filter, LogCallback log, const std::vector<uint64_t>& samples)
    : probe_(probe),
      stop_(stop),
      supported_level_mask_(supported_level_mask),
      plot_filter_(plot_filter),
      log_(std::move(log)),
      samples_(samples)
{
    // cpu_ms_per_quality cycles through the samples modulo their count, so at least one is
    // required.
    if (samples_.empty()) throw std::invalid_argument("benchmark without samples");
}

double StartupBenchmark::cpu_ms_per_quality(uint8_t level_byte)
{
    const int64_t t0 = probe_.now_ns();
    uint64_t done = 0;
    size_t next = 0;
    // Rebuilds round-robin over the samples until at least 1000 rounded ms have passed, then
    // returns the elapsed time per rebuild; for example, 1004 ms over 8 rebuilds gives 125.5. A
    // rebuild that finds nothing throws.
    while (!stopping()) {
        const std::array<uint32_t, 4> groups = benchmark_sample_groups(samples_[next], level_byte);
        const uint64_t found = probe_.rebuild_on_cpu(level_byte, groups);
        if (stopping()) break;
        if (found == 0) throw std::runtime_error("A9C03B90");
        ++done;
        next = (next + 1) % samples_.size();
        // Whole milliseconds, halves to the even neighbour.
        const double elapsed_ms = std::nearbyint(double(probe_.now_ns() - t0) / 1e6);
        if (elapsed_ms >= 1000) return elapsed_ms / double(done);
    }
    // Reached only on a stop; run() then returns before printing a line.
    return 0;
}

void StartupBenchmark::run()
{
    log_("Starting benchmark");
    log_("Results are shown for plot filter " + std::to_string(plot_filter_) + " and for all mining GPUs combined");
    log_("This PC is capable to mine on:");
    for (const uint8_t level : benchmark_levels) {
        double m = 0;
        // Stored levels 5 to 8 and above 14 are never measured and always print as unsupported.
        if (level <= 4) {
            m = cpu_ms_per_quality(level);
        } else if (level < 9 || level > 14 || ((supported_level_mask_ >> (level - 9)) & 1) == 0) {
            log_(level_prefix(level) + "0 plots (unsupported with current GPU configuration)");
            continue;
        } else {
            const std::optional<double> measured = probe_.gpu_ms_per_quality(level);
            // nullopt comes only from a stop, so the benchmark ends without "Benchmark ended".
            if (!measured) return;
            m = *measured;
        }
        if (stopping()) return;
        log_(benchmark_result_line(level, m, plot_filter_));
    }
    log_("Benchmark ended");
    log_("");
}

// ---- The farm core's part --------------------------------------------------------

void FarmCore::run_benchmark()
{
    // The stop is built from both stop_requested and stop_flag, and the same stop goes to the
    // probe and to the benchmark.
    const BenchmarkStop stop{stop_requested, stop_flag};
    EngineBenchmarkProbe probe(*engine.get(), stop);
    const std::vector<uint64_t> samples(benchmark_sample_values.begin(), benchmark_sample_values.end());
    StartupBenchmark(probe, stop, supported_level_mask, settings.plot_filter, log, samples).run();
}

void FarmCore::run_startup_benchmark()
{
    // Runs only when a lookup engine exists and the benchmark setting is on.
    if (!engine || !settings.run_benchmark) return;
    try {
        run_benchmark();
    } catch (...) {
        // Each fallback log call is guarded, so a throwing sink cannot escape this function.
        try {
            log(with_failure_text("ERROR: benchmark failed"));
        } catch (...) {
            try {
                log("ERROR: 61B82F96");
            } catch (...) {
            }
        }
    }
    // Whether the benchmark ran, failed or stopped, next_pass_time is set to now under
    // state_mutex.
    std::lock_guard lock(state_mutex);
    next_pass_time = std::chrono::steady_clock::now();
}
