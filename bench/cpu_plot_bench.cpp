// The CPU plotter's speed, two ways.
//
// Sample mode (BM_PlotSample, runs anywhere in minutes): every phase of the
// real plotter over CPU_PLOT_SAMPLE_STEPS (default 4) of its 128 steps at
// real density, in memory, writing its plot file to CPU_PLOT_SAMPLE_DIR
// (default the system's temporary folder), with CPU_PLOT_THREADS workers
// (default all), at each level of CPU_PLOT_SAMPLE_LEVELS (default "10,15").
// It prints per phase the thread-seconds (wall x threads) and CPU seconds of
// one step, records per CPU second of a thread, bytes read from and written to
// the bucket pipeline and appended to the plot file per step, and the peak
// resident memory. Beside them the bound, measured in the same run on a pool
// like the plotter's: the CPU seconds the step's work takes at the rate of the
// ChaCha8 kernel over phase 0's keystream, of the f-function of the table a
// phase builds over its output pairs, or of memory copies over the bytes the
// phase reads, writes and appends, whichever is larger; "x bnd" is the step's
// CPU seconds over it and "lost" the difference. CPU seconds rather than wall
// time keep the comparison fair on a machine that others share. Then a whole
// plot's thread-seconds, wall time and CPU seconds extrapolated from the
// steps, with the memory and temporary disk it needs.
//
// Full mode (BM_CpuPlot): one whole k = 32 plot through the plotter's own
// phases. It needs hours, the plot's 100 GB of output and either enough
// memory for two tables or temporary directories. Set CPU_PLOT_DIR to the output
// directory, optionally CPU_PLOT_TEMP to up to 16 temporary directories
// separated by ':', CPU_PLOT_LEVEL (10 to 15, default 10) and CPU_PLOT_MEMORY
// (bytes the plotter may take, default the fixed part plus 64 GiB).
//
// The anchor, measured in the same run, is one step of table 1 (2^25 f1
// values filed into the pipeline's buckets) on the same pool; the plot
// reports its time as a multiple of the 1,024 such steps a plot's work is
// roughly worth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <vector>

#include "plotter/first_table_phase.h"
#include "plotter/plot_sampler.h"
#include "plotter/plotter.h"
#include "plotter/table_records.h"
#include "pos/chacha8.h"
#include "pos/fx.h"

namespace {

namespace fs = std::filesystem;

// A sink that only counts, so the anchor measures the task alone.
class CountingSink final : public plotter::BucketSink {
public:
    void write(uint64_t, const void*, uint64_t count) override { records.fetch_add(count); }
    std::atomic<uint64_t> records{0};
};

double anchor_seconds = 0;

void BM_TableOneStep(benchmark::State& state) {
    const uint64_t workers = std::max(1u, std::thread::hardware_concurrency());
    runtime::ThreadPool pool;
    pool.start(workers, runtime::heap_allocator(), 0);
    std::vector<plotter::StagingWriterHandle> writers;
    CountingSink sink;
    for (uint64_t w = 0; w < workers; ++w) {
        writers.push_back(plotter::make_staging_writer(runtime::heap_allocator(), runtime::heap_allocator()));
        writers.back()->bind(sink);
    }
    uint8_t plot_id[32] = {1, 2, 3};
    const pos::ChaCha8Key key = pos::make_chacha8_key(plot_id);
    uint32_t step = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pool.parallel_for_256([&](uint64_t w, uint64_t item) { plotter::plotter_f1_task(key, step, item, *writers[w]); });
        step = (step + 1) % 128;
    }
    for (auto& w : writers) w->flush();
    anchor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
    state.counters["f1_per_s"] = benchmark::Counter(double(sink.records.load()), benchmark::Counter::kIsRate);
    pool.stop();
}
BENCHMARK(BM_TableOneStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpuPlot(benchmark::State& state) {
    const char* out_dir = std::getenv("CPU_PLOT_DIR");
    if (out_dir == nullptr || *out_dir == 0) {
        state.SkipWithError("set CPU_PLOT_DIR to run a whole plot");
        return;
    }
    std::vector<fs::path> temps;
    if (const char* t = std::getenv("CPU_PLOT_TEMP")) {
        std::string list = t;
        for (size_t at = 0; at <= list.size();) {
            const size_t end = std::min(list.find(':', at), list.size());
            if (end > at) temps.push_back(fs::path(list.substr(at, end - at)) / "Tarvo.tmp");
            at = end + 1;
        }
    }
    const char* level_text = std::getenv("CPU_PLOT_LEVEL");
    const int level = level_text != nullptr ? std::atoi(level_text) : 10;
    plotter::PlotterConfig config{std::max(1u, std::thread::hardware_concurrency()), 0, temps.size(),
                                  static_cast<uint8_t>(level - 1), 0};
    const char* memory_text = std::getenv("CPU_PLOT_MEMORY");
    config.memory_budget =
        memory_text != nullptr ? std::strtoull(memory_text, nullptr, 10) : config.fixed_memory_bytes() + (64ull << 30);

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    plotter::Plotter plot(config, runtime::heap_allocator(), nullptr, nullptr, nullptr, nullptr, nullptr, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        changed.notify_all();
    });
    uint8_t plot_id[32];
    for (int i = 0; i < 32; ++i) plot_id[i] = static_cast<uint8_t>(i * 37 + 11);
    const fs::path output = fs::path(out_dir) / "bench.fpt_part";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        finished = false;
        plot.start_plot(temps, output, plot_id, nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished; });
    }
    const double plot_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const plotter::PlotterStatus status = plot.status();
    if (status.done != 1) {
        try {
            if (status.failure) std::rethrow_exception(status.failure);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        return;
    }
    if (anchor_seconds > 0) state.counters["vs_1024_table1_steps"] = plot_seconds / (1024 * anchor_seconds);
    fs::remove(output);
}
BENCHMARK(BM_CpuPlot)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// --- sample mode ----------------------------------------------------------------

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? std::strtoull(text, nullptr, 10) : fallback;
}

// CPU seconds of every thread of the process while `work` runs: on a busy
// machine they stay near what the work costs, where wall time does not.
double cpu_seconds_of(const std::function<void()>& work) {
    const double start = plotter::process_cpu_seconds();
    work();
    return plotter::process_cpu_seconds() - start;
}

// The bounds, each measured on a pool like the sample's (same workers, same
// priority) over 256 items, as work per CPU second.
struct Bounds {
    double chacha8_x_per_s = 0;
    double fx_pairs_per_s[8] = {};
    double copy_bytes_per_s = 0;
};

Bounds measure_bounds(uint64_t threads) {
    runtime::ThreadPool pool;
    pool.start(threads, runtime::heap_allocator(), 0);
    Bounds b;

    // The keystream of one phase-0 step: 2^25 x, 16 blocks (256 x) per call.
    uint8_t plot_id[32] = {1, 2, 3};
    const pos::ChaCha8Key key = pos::make_chacha8_key(plot_id);
    const pos::ChaCha8BlocksFn chacha = pos::chacha8_kernel();
    auto keystream = [&] {
        pool.parallel_for_256([&](uint64_t, uint64_t item) {
            alignas(64) uint32_t words[256];
            uint32_t counters[16];
            const uint64_t groups = plotter::first_table_item_x / 256;
            for (uint64_t g = item * groups; g < (item + 1) * groups; ++g) {
                for (uint32_t j = 0; j < 16; ++j) counters[j] = static_cast<uint32_t>(16 * g + j);
                chacha(key, counters, words, 16);
                benchmark::DoNotOptimize(words);
            }
        });
    };
    keystream();
    b.chacha8_x_per_s = double(plotter::first_table_step_x) / cpu_seconds_of(keystream);

    // f2 to f7 over 2^22 pairs, 16 at a time, on random metadata.
    using FxFn = void (*)(const uint32_t*, const uint32_t*, const pos::YValue*, uint32_t*, pos::YValue*, uint64_t);
    const FxFn fx[8] = {nullptr, nullptr, pos::compute_f2, pos::compute_f3, pos::compute_f4,
                        pos::compute_f5, pos::compute_f6, pos::compute_f7};
    constexpr uint64_t pairs = uint64_t{1} << 22;
    for (int t = 2; t <= 7; ++t) {
        auto run = [&] {
            pool.parallel_for_256([&](uint64_t, uint64_t item) {
                alignas(64) uint32_t left[64], right[64], out[64];
                alignas(64) pos::YValue y[16], y_out[16];
                std::mt19937 rng(static_cast<uint32_t>(item));
                for (auto& w : left) w = rng();
                for (auto& w : right) w = rng();
                for (auto& v : y) v = rng();
                for (uint64_t i = 0; i < pairs / 256 / 16; ++i) {
                    fx[t](left, right, y, out, y_out, 16);
                    left[0] ^= static_cast<uint32_t>(y_out[0]);
                }
                benchmark::DoNotOptimize(out);
            });
        };
        run();
        b.fx_pairs_per_s[t] = double(pairs) / cpu_seconds_of(run);
    }

    // Copy bandwidth: 256 chunks of 2 MiB from one buffer to another.
    constexpr uint64_t chunk = 2ull << 20;
    std::vector<uint8_t> from(256 * chunk, 1), to(256 * chunk, 0);
    auto copy = [&] {
        pool.parallel_for_256([&](uint64_t, uint64_t item) {
            std::memcpy(to.data() + item * chunk, from.data() + item * chunk, chunk);
        });
    };
    copy();
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, cpu_seconds_of(copy));
    b.copy_bytes_per_s = double(256 * chunk) / best;
    pool.stop();
    return b;
}

const char* const phase_work[8] = {"f1 into table 1",  "table 1 -> 2", "table 2 -> 3", "table 3 -> 4",
                                   "table 4 -> 5",     "table 5 -> 6", "table 6 -> 7", "table 7 parks"};

void print_sample(uint32_t level_byte, uint64_t threads, const plotter::PlotSample& sample, const Bounds& bounds) {
    constexpr double gb = 1e9;
    constexpr double gib = double(1ull << 30);
    std::printf("\nC%u sample: %u of 128 steps a phase, %llu threads; figures per step\n", level_byte + 1,
                sample.phases[0].steps, static_cast<unsigned long long>(threads));
    std::printf("%-15s %8s %7s %10s %7s %7s %7s %6s %7s %6s %7s  %s\n", "phase", "thread-s", "CPU-s", "rec/CPU-s",
                "read GB", "writeGB", "plot GB", "peakGB", "bound", "x bnd", "lost", "bound by");
    double plot_thread_s = 0, plot_cpu_s = 0, plot_wall = 0;
    uint64_t peak = 0;
    for (uint32_t p = 0; p < 8; ++p) {
        const plotter::PhaseSample& s = sample.phases[p];
        const double k = s.steps;
        const double wall = s.wall_seconds / k;
        const double thread_s = wall * double(threads);
        const double cpu = s.cpu_seconds / k;
        const double records = double(s.records_in) / k;
        const double moved = double(s.bytes_read + s.bytes_written + s.plot_bytes) / k;
        const double copy_bound = moved / bounds.copy_bytes_per_s;
        double kernel_bound = 0;
        const char* kernel = "copy";
        if (p == 0) {
            kernel_bound = records / bounds.chacha8_x_per_s;
            kernel = "ChaCha8";
        } else if (p < 7) {
            const double pairs = double(s.bytes_written) / plotter::entry_size(p, level_byte) / k;
            kernel_bound = pairs / bounds.fx_pairs_per_s[p + 1];
            kernel = p == 6 ? "f7" : p == 5 ? "f6" : p == 4 ? "f5" : p == 3 ? "f4" : p == 2 ? "f3" : "f2";
        }
        const double bound = std::max(kernel_bound, copy_bound);
        std::printf("%-15s %8.2f %7.2f %10.3g %7.3f %7.3f %7.3f %6.2f %7.3f %6.1f %7.2f  %s\n", phase_work[p], thread_s,
                    cpu, records / cpu, double(s.bytes_read) / k / gb, double(s.bytes_written) / k / gb,
                    double(s.plot_bytes) / k / gb, double(s.peak_resident) / gib, bound, cpu / bound, cpu - bound,
                    kernel_bound >= copy_bound ? kernel : "copy");
        plot_thread_s += 128 * thread_s;
        plot_cpu_s += 128 * cpu;
        plot_wall += 128 * wall;
        peak = std::max(peak, s.peak_resident);
    }
    const double ram_only = double(sample.fixed_memory_bytes + sample.node_count * plotter::budget_bytes_per_node);
    const plotter::PlotterConfig disk{threads, 0, 1, static_cast<uint8_t>(level_byte), 0};
    const double disk_memory =
        double(disk.fixed_memory_bytes() + plotter::BucketPipeline::min_node_count * plotter::budget_bytes_per_node);
    std::printf("whole plot at C%u on %llu threads: %.0f thread-s (%.0f s wall), %.0f CPU s; sample peak %.1f GiB\n",
                level_byte + 1, static_cast<unsigned long long>(threads), plot_thread_s, plot_wall, plot_cpu_s,
                double(peak) / gib);
    std::printf("  needs %.1f GiB of memory, or with temporary files %.1f GB of temporary disk and %.1f GiB at least\n",
                ram_only / gib, double(plotter::temp_file_allocation_size(1)) / gb, disk_memory / gib);
}

void BM_PlotSample(benchmark::State& state) {
    const uint64_t threads = env_number("CPU_PLOT_THREADS", std::max(1u, std::thread::hardware_concurrency()));
    const auto steps = static_cast<uint32_t>(env_number("CPU_PLOT_SAMPLE_STEPS", 4));
    const char* dir_text = std::getenv("CPU_PLOT_SAMPLE_DIR");
    const fs::path dir = dir_text != nullptr && *dir_text != 0 ? fs::path(dir_text) : fs::temp_directory_path();
    const char* levels_text = std::getenv("CPU_PLOT_SAMPLE_LEVELS");
    const std::string levels = levels_text != nullptr && *levels_text != 0 ? levels_text : "10,15";

    const Bounds bounds = measure_bounds(threads);
    std::printf("bounds per CPU second on %llu threads: ChaCha8 %.3g x, f2..f7 %.3g %.3g %.3g %.3g %.3g %.3g pairs, "
                "copy %.2f GB\n",
                static_cast<unsigned long long>(threads), bounds.chacha8_x_per_s, bounds.fx_pairs_per_s[2],
                bounds.fx_pairs_per_s[3], bounds.fx_pairs_per_s[4], bounds.fx_pairs_per_s[5],
                bounds.fx_pairs_per_s[6], bounds.fx_pairs_per_s[7], bounds.copy_bytes_per_s / 1e9);
    for (auto _ : state) {
        for (size_t at = 0; at < levels.size();) {
            const size_t end = std::min(levels.find(',', at), levels.size());
            const int level = std::atoi(levels.substr(at, end - at).c_str());
            at = end + 1;
            if (level < 10 || level > 15) continue;
            const plotter::PlotterConfig config{threads, 0, 0, static_cast<uint8_t>(level - 1), 0};
            try {
                const plotter::PlotSample sample =
                    plotter::run_plot_sample(config, plotter::spread_sample_steps(steps), dir);
                print_sample(static_cast<uint32_t>(level - 1), threads, sample, bounds);
                double thread_s = 0;
                for (const auto& p : sample.phases) thread_s += 128 * p.wall_seconds / p.steps * double(threads);
                state.counters["C" + std::to_string(level) + "_plot_thread_s"] = thread_s;
            } catch (const std::exception& e) {
                state.SkipWithError(e.what());
                return;
            }
        }
    }
    state.counters["anchor_ram_plotter_thread_s"] = 27600;
    state.counters["anchor_disk_plotter_thread_s"] = 44900;
}
BENCHMARK(BM_PlotSample)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
