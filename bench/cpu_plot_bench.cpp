// The CPU plotter's speed, two ways.
//
// Sample mode (BM_PlotSample, runs anywhere in minutes): every phase of the
// real plotter over CPU_PLOT_SAMPLE_STEPS (default 4) of its 128 steps at
// real density, in memory, writing its plot file to CPU_PLOT_SAMPLE_DIR
// (default the system's temporary folder), with CPU_PLOT_THREADS workers
// (default all), at each level of CPU_PLOT_SAMPLE_LEVELS (default "10,15").
// Each sampled step is a plot of its own, so the memory the sample takes does
// not grow with the steps; a blank plot's empty steps are taken off (see
// run_plot_sample). It prints the load average before and after, then per
// phase the thread-seconds (wall x threads) and CPU seconds of one step,
// records per CPU second, bytes read from and written to the bucket pipeline
// and appended to the plot file, the phase's peak resident memory and what
// one empty step cost. Beside them the step's floor in CPU seconds, its parts
// added: the f-function (ChaCha8 in phase 0, f2 to f7 over the output pairs),
// the kBC matching of one bucket's groups, and the memory passes (reading
// the input out of the pipeline and re-bucketing it at the copy rate, the
// plotter's own sub-bucket sort, writing to the pipeline and the plot file
// at the copy rate), each rate measured in the same run on a pool like the
// plotter's with the plotter's own kernels; "x floor" is the step's CPU
// seconds over it. Then the whole plot (x 128 steps): CPU seconds, floor and
// their ratio, the headline figure, which holds on a loaded machine where
// CPU seconds do not; and the peak resident memory of the whole run.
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
#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "plotter/table_records.h"
#include "pos/chacha8.h"
#include "pos/fx.h"
#include "pos/kbc_match.h"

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
        plot.start_plot(runtime::open_or_create_files(temps), runtime::open_or_create_file(output), plot_id, nullptr);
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

// The rates a step's floor is made of, each measured on a pool like the
// sample's (same workers, same priority) with the plotter's own kernels, as
// work per CPU second.
struct Rates {
    double chacha8_x_per_s = 0;
    double fx_pairs_per_s[8] = {};
    double group_pairs_per_s = 0;
    double copy_bytes_per_s = 0;
    // The sub-bucket sorts of phases 1 to 7 at the sample's level, in input
    // records (index: phase).
    double sort_records_per_s[8] = {};
};

Rates measure_kernel_rates(runtime::ThreadPool& pool) {
    Rates r;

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
    r.chacha8_x_per_s = double(plotter::first_table_step_x) / cpu_seconds_of(keystream);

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
        r.fx_pairs_per_s[t] = double(pairs) / cpu_seconds_of(run);
    }

    // kBC matching with the plotter's matcher over one bucket's worth of
    // group pairs (256 items of 555), on groups of a real table's size
    // (about 236 entries, Poisson-like) with 16-byte records.
    {
        constexpr uint64_t stride = 16, group_count = 557, per_item = 555, capacity = 1024;
        std::vector<std::vector<uint8_t>> groups(group_count);
        std::vector<uint64_t> counts(group_count);
        std::mt19937_64 rng(2024);
        std::poisson_distribution<int> size(236.0);
        std::uniform_int_distribution<uint32_t> offset(0, pos::kbc - 1);
        for (uint64_t g = 0; g < group_count; ++g) {
            counts[g] = static_cast<uint64_t>(size(rng));
            groups[g].resize(counts[g] * stride);
            for (uint64_t j = 0; j < counts[g]; ++j) {
                const uint32_t packed = static_cast<uint32_t>(g) << 14 | offset(rng);
                std::memcpy(groups[g].data() + j * stride, &packed, 4);
            }
        }
        std::vector<pos::PairMatcherPtr> matchers;
        for (uint64_t w = 0; w < pool.worker_count(); ++w)
            matchers.push_back(pos::make_pair_matcher(runtime::heap_allocator()));
        auto match = [&] {
            pool.parallel_for_256([&](uint64_t worker, uint64_t item) {
                pos::MatchPair out[capacity];
                uint64_t found = 0;
                for (uint64_t i = 0; i < per_item; ++i) {
                    const uint64_t g = (item + i) % (group_count - 1);
                    found += matchers[worker]->match(groups[g].data(), counts[g], groups[g + 1].data(), counts[g + 1],
                                                     stride, out, capacity, static_cast<uint8_t>(g & 1));
                }
                benchmark::DoNotOptimize(found);
            });
        };
        match();
        r.group_pairs_per_s = double(256 * per_item) / cpu_seconds_of(match);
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
    r.copy_bytes_per_s = double(256 * chunk) / best;
    return r;
}

// The plotter's sub-bucket sorts of one step of each phase at `level_byte`:
// 256 sub-buckets of 2^17 records in 556 groups (236 a group) with random
// keys, refilled before each timed sort.
void measure_sort_rates(runtime::ThreadPool& pool, uint32_t level_byte, Rates& r) {
    constexpr uint64_t per_sub_bucket = plotter::first_table_step_x / plotter::sub_bucket_count;
    const uint64_t widest = std::max<uint64_t>(plotter::largest_entry_size(level_byte), 9);
    std::vector<uint8_t> data(plotter::sub_bucket_count * plotter::slice_entries * widest);
    std::vector<uint8_t> scratch(pool.worker_count() * plotter::slice_entries * widest);
    std::vector<uint8_t*> scratch_views(pool.worker_count());
    for (uint64_t w = 0; w < scratch_views.size(); ++w)
        scratch_views[w] = scratch.data() + w * plotter::slice_entries * widest;
    std::vector<uint64_t> starts(plotter::group_slot_count), counts(plotter::group_slot_count);
    plotter::SubBucketArrays arrays;
    for (uint32_t b = 0; b < plotter::sub_bucket_count; ++b) {
        arrays.subbucket_spans[b] = {data.data() + b * plotter::slice_entries * widest,
                                     plotter::slice_entries * widest};
        arrays.subbucket_fill[b] = per_sub_bucket;
    }
    for (uint32_t phase = 1; phase <= 7; ++phase) {
        const uint32_t size = phase == 7 ? 9 : plotter::entry_size(phase - 1, level_byte);
        pool.parallel_for_256([&](uint64_t, uint64_t b) {
            uint8_t* records = arrays.records(static_cast<uint32_t>(b));
            uint64_t state = 0x9E3779B97F4A7C15ull * (b + 1) + phase;
            for (uint64_t i = 0; i < per_sub_bucket; ++i) {
                for (uint32_t at = 0; at < size; at += 8) {
                    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                    std::memcpy(records + i * size + at, &state, std::min<uint32_t>(8, size - at));
                }
                if (phase < 7) {
                    const uint32_t packed = static_cast<uint32_t>(state % plotter::groups_per_sub_bucket) << 14 |
                                            static_cast<uint32_t>((state >> 20) % pos::kbc);
                    std::memcpy(records + i * size, &packed, 4);
                }
            }
        });
        const plotter::SubBucketSort sort{&arrays, {starts.data(), counts.data()}, scratch_views, size,
                                          phase < 7 && plotter::sorted_by_key(phase, level_byte)};
        const double seconds = cpu_seconds_of([&] {
            pool.parallel_for_256([&](uint64_t worker, uint64_t b) {
                if (phase == 7) {
                    plotter::sort_table7_sub_bucket_task(sort, worker, b);
                } else {
                    plotter::sort_sub_bucket_task(sort, worker, b);
                }
            });
        });
        r.sort_records_per_s[phase] = double(plotter::first_table_step_x) / seconds;
    }
}

std::string load_average() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    char text[128] = {};
    const bool read = std::fgets(text, sizeof(text), f) != nullptr;
    std::fclose(f);
    if (!read) return "unknown";
    // The 1, 5 and 15 minute averages.
    std::string line = text;
    size_t end = 0;
    for (int i = 0; i < 3 && end != std::string::npos; ++i) end = line.find(' ', end + 1);
    return line.substr(0, end);
}

const char* const phase_work[8] = {"f1 into table 1",  "table 1 -> 2", "table 2 -> 3", "table 3 -> 4",
                                   "table 4 -> 5",     "table 5 -> 6", "table 6 -> 7", "table 7 parks"};

// One step's floor in CPU seconds: the f-function (ChaCha8 in phase 0), the
// kBC matching of a bucket's groups, and the memory passes (read out of the
// pipeline, re-bucket, group sort, write to the pipeline and the plot file),
// added.
struct Floor {
    double f = 0, match = 0, memory = 0;
    double total() const { return f + match + memory; }
};

Floor step_floor(uint32_t p, uint32_t level_byte, const plotter::PhaseSample& s, const Rates& r) {
    const double k = s.steps;
    const double records = double(s.records_in) / k;
    const double read = double(s.bytes_read) / k;
    const double written = double(s.bytes_written + s.plot_bytes) / k;
    Floor f;
    if (p == 0) {
        f.f = records / r.chacha8_x_per_s;
    } else if (p < 7) {
        const double pairs = double(s.bytes_written) / plotter::entry_size(p, level_byte) / k;
        f.f = pairs / r.fx_pairs_per_s[p + 1];
        f.match = double(pos::groups_per_bucket) / r.group_pairs_per_s;
    }
    // Reading and re-bucketing each move the input once.
    f.memory = (2 * read + written) / r.copy_bytes_per_s + (p > 0 ? records / r.sort_records_per_s[p] : 0.0);
    return f;
}

// Prints the level's table; returns the whole plot's CPU seconds and floor.
std::pair<double, double> print_sample(uint32_t level_byte, uint64_t threads, const plotter::PlotSample& sample,
                                       const Rates& rates) {
    constexpr double gb = 1e9;
    constexpr double gib = double(1ull << 30);
    std::printf("\nC%u sample: %u of 128 steps a phase, each a plot of its own, %llu threads; sort rates per CPU s "
                "of phases 1-7: %.3g %.3g %.3g %.3g %.3g %.3g %.3g records\n",
                level_byte + 1, sample.phases[0].steps, static_cast<unsigned long long>(threads),
                rates.sort_records_per_s[1], rates.sort_records_per_s[2], rates.sort_records_per_s[3],
                rates.sort_records_per_s[4], rates.sort_records_per_s[5], rates.sort_records_per_s[6],
                rates.sort_records_per_s[7]);
    std::printf("figures per step; floor = f-function + kBC matching + memory passes, in CPU s\n");
    std::printf("%-15s %8s %7s %10s %7s %7s %7s %6s %6s %6s %6s %6s %7s %8s\n", "phase", "thread-s", "CPU-s",
                "rec/CPU-s", "read GB", "writeGB", "plot GB", "peakGB", "f", "match", "memory", "floor", "x floor",
                "empty ms");
    double plot_thread_s = 0, plot_cpu_s = 0, plot_wall = 0, plot_floor = 0;
    uint64_t peak = 0;
    for (uint32_t p = 0; p < 8; ++p) {
        const plotter::PhaseSample& s = sample.phases[p];
        const double k = s.steps;
        const double wall = s.wall_seconds / k;
        const double thread_s = wall * double(threads);
        const double cpu = s.cpu_seconds / k;
        const Floor f = step_floor(p, level_byte, s, rates);
        std::printf("%-15s %8.2f %7.2f %10.3g %7.3f %7.3f %7.3f %6.2f %6.3f %6.3f %6.3f %6.3f %7.2f %8.2f\n",
                    phase_work[p], thread_s, cpu, double(s.records_in) / k / cpu, double(s.bytes_read) / k / gb,
                    double(s.bytes_written) / k / gb, double(s.plot_bytes) / k / gb, double(s.peak_resident) / gib,
                    f.f, f.match, f.memory, f.total(), cpu / f.total(),
                    1e3 * sample.blank[p].cpu_seconds / plotter::Plotter::steps_per_phase);
        plot_thread_s += 128 * thread_s;
        plot_cpu_s += 128 * cpu;
        plot_wall += 128 * wall;
        plot_floor += 128 * f.total();
        peak = std::max(peak, s.peak_resident);
    }
    const double ram_only = double(sample.fixed_memory_bytes + sample.node_count * plotter::budget_bytes_per_node);
    const plotter::PlotterConfig disk{threads, 0, 1, static_cast<uint8_t>(level_byte), 0};
    const double disk_memory =
        double(disk.fixed_memory_bytes() + plotter::BucketPipeline::min_node_count * plotter::budget_bytes_per_node);
    std::printf("whole plot at C%u: %.0f CPU s over a floor of %.0f CPU s: x %.2f floor; on %llu threads %.0f "
                "thread-s (%.0f s wall); phases' peak resident %.2f GiB\n",
                level_byte + 1, plot_cpu_s, plot_floor, plot_cpu_s / plot_floor,
                static_cast<unsigned long long>(threads), plot_thread_s, plot_wall, double(peak) / gib);
    std::printf("  needs %.1f GiB of memory, or with temporary files %.1f GB of temporary disk and %.1f GiB at least\n",
                ram_only / gib, double(plotter::temp_file_allocation_size(1)) / gb, disk_memory / gib);
    return {plot_cpu_s, plot_floor};
}

void BM_PlotSample(benchmark::State& state) {
    const uint64_t threads = env_number("CPU_PLOT_THREADS", std::max(1u, std::thread::hardware_concurrency()));
    const auto steps = static_cast<uint32_t>(env_number("CPU_PLOT_SAMPLE_STEPS", 4));
    const char* dir_text = std::getenv("CPU_PLOT_SAMPLE_DIR");
    const fs::path dir = dir_text != nullptr && *dir_text != 0 ? fs::path(dir_text) : fs::temp_directory_path();
    const char* levels_text = std::getenv("CPU_PLOT_SAMPLE_LEVELS");
    const std::string levels = levels_text != nullptr && *levels_text != 0 ? levels_text : "10,15";

    std::printf("load average (1, 5, 15 min) before: %s\n", load_average().c_str());
    runtime::ThreadPool pool;
    pool.start(threads, runtime::heap_allocator(), 0);
    Rates rates = measure_kernel_rates(pool);
    std::printf("rates per CPU second on %llu threads: ChaCha8 %.3g x, f2..f7 %.3g %.3g %.3g %.3g %.3g %.3g pairs, "
                "kBC matching %.3g group pairs, copy %.2f GB\n",
                static_cast<unsigned long long>(threads), rates.chacha8_x_per_s, rates.fx_pairs_per_s[2],
                rates.fx_pairs_per_s[3], rates.fx_pairs_per_s[4], rates.fx_pairs_per_s[5], rates.fx_pairs_per_s[6],
                rates.fx_pairs_per_s[7], rates.group_pairs_per_s, rates.copy_bytes_per_s / 1e9);
    uint64_t sample_peak = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < levels.size();) {
            const size_t end = std::min(levels.find(',', at), levels.size());
            const int level = std::atoi(levels.substr(at, end - at).c_str());
            at = end + 1;
            if (level < 10 || level > 15) continue;
            const auto level_byte = static_cast<uint8_t>(level - 1);
            const plotter::PlotterConfig config{threads, 0, 0, level_byte, 0};
            try {
                measure_sort_rates(pool, level_byte, rates);
                const plotter::PlotSample sample =
                    plotter::run_plot_sample(config, plotter::spread_sample_steps(steps), dir);
                const auto [cpu, floor] = print_sample(level_byte, threads, sample, rates);
                for (const auto& p : sample.phases) sample_peak = std::max(sample_peak, p.peak_resident);
                for (const auto& p : sample.blank) sample_peak = std::max(sample_peak, p.peak_resident);
                state.counters["C" + std::to_string(level) + "_plot_cpu_s"] = cpu;
                state.counters["C" + std::to_string(level) + "_x_floor"] = cpu / floor;
            } catch (const std::exception& e) {
                state.SkipWithError(e.what());
                return;
            }
        }
    }
    pool.stop();
    // Each phase of the sample restarts the kernel's high-water mark to find
    // its own peak, so ru_maxrss covers only the time since the last phase
    // began; the run's peak is the larger of it and the phases' peaks.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = std::max(double(usage.ru_maxrss) * 1024, double(sample_peak)) / double(1ull << 30);
    std::printf("\nload average (1, 5, 15 min) after: %s; peak resident memory of the run %.2f GiB "
                "(ru_maxrss since the last phase began %.2f GiB)\n",
                load_average().c_str(), peak, double(usage.ru_maxrss) / double(1 << 20));
    state.counters["peak_resident_GiB"] = peak;
}
BENCHMARK(BM_PlotSample)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
