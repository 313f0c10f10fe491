#include "plotter/plot_sampler.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <sys/resource.h>

#include "plotter/first_table_phase.h"
#include "plotter/phase_resources.h"
#include "plotter/plotter.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"

namespace plotter {

namespace {

constexpr uint32_t table1_record_bytes = 8;

// Starts a new peak of the resident set; false where the kernel lacks it.
void reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    if (clear) clear << "5";
}

uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Address space reserved at once and handed out front to back; pages cost
// memory only once touched, so a plotter sized for two whole tables takes
// only what a sample fills. Blocks are given back all together at the end.
class ReservedArena final : public runtime::MemoryAllocator {
public:
    explicit ReservedArena(uint64_t size) : size_(size) {
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("cannot reserve " + std::to_string(size >> 30) + " GiB");
        base_ = static_cast<uint8_t*>(base);
    }
    ReservedArena(const ReservedArena&) = delete;
    ReservedArena& operator=(const ReservedArena&) = delete;
    ~ReservedArena() { munmap(base_, size_); }

    void* allocate(uint64_t size, uint64_t alignment) override {
        const uint64_t a = alignment < 16 ? 16 : alignment;
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t start = (used_ + a - 1) / a * a;
        if (start > size_ || size > size_ - start) return nullptr;
        used_ = start + size;
        return base_ + start;
    }
    void free(void*) override {}

private:
    std::mutex mutex_;
    uint8_t* base_ = nullptr;
    uint64_t size_;
    uint64_t used_ = 0;
};

// The low 6 bits of f1(x) are the top 6 bits of x, which one step keeps
// fixed; a whole table spreads them evenly, and the matches of table 1
// depend on it. Each record gets top bits from its x's low bits, in both its
// x and its y, as though it came from one of 64 steps. Records that stay in
// `bucket` go to `out` (their count is returned), the few pushed over its
// edge to `stray(bucket, record)`.
template <typename Stray>
uint64_t respread_table1(const uint8_t* in, uint64_t count, uint32_t bucket, uint8_t* out, Stray&& stray) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const Table1Record r = unpack_table1(in + i * table1_record_bytes);
        const uint32_t top = (r.x * 0x9E3779B1u) >> 26;
        const pos::YValue y = (pos::PackedY{r.packed_y}.y(bucket) & ~pos::YValue{63}) | top;
        const Table1Record m{pos::PackedY::from_y(y).value, (r.x & 0x03FFFFFFu) | top << 26};
        const uint32_t b = pos::PackedY::bucket_of(y);
        if (b == bucket) {
            pack_table1(out + kept++ * table1_record_bytes, m);
        } else {
            uint8_t one[table1_record_bytes];
            pack_table1(one, m);
            stray(b, one);
        }
    }
    return kept;
}

// CPU seconds one record's re-spreading takes on this thread, measured over
// 2^20 records in slots of 64 as the staging writers hand them over.
double respread_seconds_per_record() {
    constexpr uint64_t records = uint64_t{1} << 20;
    constexpr uint64_t slot = 64;
    std::vector<uint8_t> in(records * table1_record_bytes), out(slot * table1_record_bytes);
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; i < records; ++i)
        pack_table1(in.data() + i * table1_record_bytes,
                    {pos::PackedY::from_y(rng() % pos::bucket_y_span).value, static_cast<uint32_t>(rng())});
    uint64_t strays = 0;
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (uint64_t at = 0; at < records; at += slot)
        respread_table1(in.data() + at * table1_record_bytes, slot, 0, out.data(),
                        [&strays](uint32_t, const uint8_t*) { ++strays; });
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    if (strays > records) return 0;  // keeps the loop's results in use
    return (double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9) / double(records);
}

}  // namespace

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<uint32_t> spread_sample_steps(uint32_t count) {
    if (count < 1 || count > 64) throw std::invalid_argument("a sample takes 1 to 64 steps");
    std::vector<uint32_t> steps;
    for (uint32_t i = 0; i < count; ++i) steps.push_back((2 * i + 1) * 127 / (2 * count));
    return steps;
}

PlotSampler::PlotSampler(std::vector<uint32_t> steps) : steps_(std::move(steps)) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i] >= Plotter::steps_per_phase - 1 || (i > 0 && steps_[i] <= steps_[i - 1]))
            throw std::invalid_argument("sample steps must rise and stay below 127");
        sampled_[steps_[i]] = true;
    }
    if (!steps_.empty())
        for (uint32_t b = 0; b < fold_.size(); ++b) fold_[b] = steps_[b % steps_.size()];
}

// A folded bucket can gather more records than a real bucket's region holds:
// what passes the limit is left out of the sample.
void PlotSampler::write(uint64_t bucket, const void* records, uint64_t count) {
    written_.fetch_add(count, std::memory_order_relaxed);
    if (phase_ != 0) {
        pipeline_->write_within_limit(fold_[bucket], records, count);
        return;
    }
    thread_local std::vector<uint8_t> moved;
    moved.resize(count * table1_record_bytes);
    const uint64_t kept = respread_table1(static_cast<const uint8_t*>(records), count, static_cast<uint32_t>(bucket),
                                          moved.data(), [this](uint32_t b, const uint8_t* record) {
                                              pipeline_->write_within_limit(fold_[b], record, 1);
                                          });
    pipeline_->write_within_limit(fold_[bucket], moved.data(), kept);
}

void PlotSampler::run_first_table(Plotter& plotter) {
    PhaseResources phase = PhaseResources::of(plotter);
    pos::ChaCha8Key key;
    std::memcpy(key.bytes, phase.chacha_key, sizeof(key.bytes));
    plotter.bind_staging_writers();
    const std::span<StagingWriter* const> writers = plotter.worker_staging_writers();
    while (phase.cursor.step < Plotter::steps_per_phase) {
        const uint32_t s = phase.cursor.step;
        if (sampled_[s]) {
            phase.pool.parallel_for_256(
                [&](uint64_t worker, uint64_t item) { plotter_f1_task(key, s, item, *writers[worker]); });
        }
        phase.finish_step();
    }
    phase.flush_staging_writers();
    plotter.finish_phase();
}

void PlotSampler::run_phase(Plotter& plotter, uint32_t phase, GPUPlotterSession* session) {
    if (plotter.configuration().gpu != 0) throw std::invalid_argument("a sample plot runs on the CPU");
    BucketPipeline& pipeline = plotter.bucket_pipeline();
    pipeline_ = &pipeline;
    plotter.redirect_output(this);
    const uint32_t level = plotter.cursor().level_byte;

    PhaseSample& sample = phases_[phase];
    sample.steps = static_cast<uint32_t>(steps_.size());
    uint64_t records_in = 0;
    if (phase > 0) {
        for (uint32_t b = 0; b < Plotter::steps_per_phase; ++b) {
            const uint64_t n = pipeline.record_count(b);
            if (!sampled_[b] && n != 0)
                throw std::logic_error("sample phase " + std::to_string(phase) + ": bucket " + std::to_string(b) +
                                       " is not sampled but holds records");
            records_in += n;
        }
    }

    reset_peak_resident();
    written_.store(0);
    phase_ = phase;
    const uint64_t plot_start = plotter.plot_data().position();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (phase == 0) {
        run_first_table(plotter);
    } else {
        plotter.run_own_phase(phase, session);
    }
    sample.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.cpu_seconds = process_cpu_seconds() - cpu_start;
    if (phase == 0) {
        // Re-spreading table 1 is the sample's own work, not the plot's: its
        // cost leaves both figures, spread over the workers for the wall.
        const double respread = double(written_.load()) * respread_seconds_per_record();
        sample.cpu_seconds = std::max(0.0, sample.cpu_seconds - respread);
        sample.wall_seconds =
            std::max(0.0, sample.wall_seconds - respread / double(std::max<uint64_t>(plotter.configuration().workers, 1)));
    }
    sample.peak_resident = peak_resident_bytes();
    sample.plot_bytes = plotter.plot_data().position() - plot_start;
    sample.records_in = phase == 0 ? steps_.size() * first_table_step_x : records_in;
    sample.bytes_read = phase == 0 ? 0 : records_in * entry_size(phase - 1, level);
    sample.bytes_written = phase < 7 ? written_.load() * entry_size(phase, level) : 0;
    if (phase == 7) plotter.redirect_output(nullptr);
}

namespace {

// One plot of `steps` (none: a blank plot whose phases only walk their 128
// empty steps) in address space of its own, given back when it ends.
std::array<PhaseSample, 8> run_one_sample_plot(const PlotterConfig& config, const PlotterMemoryPlan& plan,
                                               const std::vector<uint32_t>& steps,
                                               const std::filesystem::path& output) {
    // The plan's own sizes and room for what it leaves out.
    ReservedArena arena(plan.fixed_bytes + plan.node_count * BucketPipelineGeometry{}.node_size + (8ull << 30));
    PlotSampler sampler(steps);
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    PlotterStatus status;
    {
        Plotter plot(config, arena, nullptr, nullptr, nullptr, nullptr, nullptr, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            changed.notify_all();
        }, PlotterGeometry{}, &sampler);
        uint8_t plot_id[32];
        for (int i = 0; i < 32; ++i) plot_id[i] = static_cast<uint8_t>(i * 37 + 11);
        plot.start_plot({}, runtime::open_or_create_file(output), plot_id, nullptr);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return finished; });
        }
        status = plot.status();
        plot.redirect_output(nullptr);
    }
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    if (status.failure) std::rethrow_exception(status.failure);
    if (status.done != 1) throw std::runtime_error("the sample plot did not complete");
    return sampler.phases();
}

}  // namespace

PlotSample run_plot_sample(const PlotterConfig& config_in, const std::vector<uint32_t>& steps,
                           const std::filesystem::path& directory) {
    PlotterConfig config = config_in;
    config.temp_file_limit = 0;
    config.gpu = 0;
    // At the lowest priority a sample would measure whatever else the
    // machine runs rather than the plotter.
    config.priority = 0;
    const uint64_t least = config.fixed_memory_bytes() + BucketPipeline::min_node_count * budget_bytes_per_node;
    if (config.memory_budget < least) config.memory_budget = least;
    const PlotterMemoryPlan plan = plan_plotter_memory(config);
    if (steps.empty()) throw std::invalid_argument("a sample needs at least one step");
    const PlotSampler checked(steps);  // refuses bad steps before any plot starts
    const std::filesystem::path output = directory / "sample.plot.tmp";

    PlotSample sample;
    sample.fixed_memory_bytes = plan.fixed_bytes;
    sample.node_count = plan.node_count;
    // One plot a step: the pipeline then holds one step's buckets whatever
    // the number of steps, where one plot of k steps would hold k of each
    // table at once.
    for (const uint32_t step : steps) {
        const std::array<PhaseSample, 8> one = run_one_sample_plot(config, plan, {step}, output);
        for (uint32_t p = 0; p < 8; ++p) {
            PhaseSample& s = sample.phases[p];
            s.steps += one[p].steps;
            s.wall_seconds += one[p].wall_seconds;
            s.cpu_seconds += one[p].cpu_seconds;
            s.records_in += one[p].records_in;
            s.bytes_read += one[p].bytes_read;
            s.bytes_written += one[p].bytes_written;
            s.plot_bytes += one[p].plot_bytes;
            s.peak_resident = std::max(s.peak_resident, one[p].peak_resident);
        }
    }
    // Each of those plots also walked 127 empty steps a phase. A blank plot
    // walks 128 and does each phase's once-a-plot work; 127/128 of it comes
    // off every step's plot, which leaves the sampled steps and 1/128 of
    // the once-a-plot work a step, as a whole plot has them.
    sample.blank = run_one_sample_plot(config, plan, {}, output);
    constexpr double empty_share = double(Plotter::steps_per_phase - 1) / Plotter::steps_per_phase;
    for (uint32_t p = 0; p < 8; ++p) {
        PhaseSample& s = sample.phases[p];
        const double k = double(s.steps);
        s.wall_seconds = std::max(0.0, s.wall_seconds - k * empty_share * sample.blank[p].wall_seconds);
        s.cpu_seconds = std::max(0.0, s.cpu_seconds - k * empty_share * sample.blank[p].cpu_seconds);
    }
    return sample;
}

}  // namespace plotter
