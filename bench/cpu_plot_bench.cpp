// One whole k = 32 plot on the CPU, through the plotter's own phases. Not run
// in CI: it needs hours, the plot's 100 GB of output and either enough memory
// for two tables or temporary directories. Set CPU_PLOT_DIR to the output
// directory, optionally CPU_PLOT_TEMP to up to 16 temporary directories
// separated by ':', CPU_PLOT_LEVEL (10 to 15, default 10) and CPU_PLOT_MEMORY
// (bytes the plotter may take, default the fixed part plus 64 GiB).
//
// The anchor, measured in the same run, is one step of table 1 (2^25 f1
// values filed into the pipeline's buckets) on the same pool; the plot
// reports its time as a multiple of the 1,024 such steps a plot's work is
// roughly worth.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plotter/first_table_phase.h"
#include "plotter/plotter.h"
#include "pos/chacha8.h"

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

}  // namespace

BENCHMARK_MAIN();
