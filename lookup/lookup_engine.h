#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/client_handles.h"
#include "lookup/lookup_job.h"
#include "plotformat/park_decoder.h"
#include "plotter/bucket_staging_writer.h"
#include "pos/kbc_match.h"
#include "runtime/memory_allocator.h"
#include "runtime/thread_pool.h"

class PlotFile;
struct Table3Candidate;

// The engine's settings, filled by the farm core.
struct LookupEngineConfig {
    uint64_t mining_threads = 0;   // workers of each mining thread pool; at least 1
    uint64_t directory_count = 0;  // storage directories
    uint64_t read_threads = 0;     // 0: one read worker per directory, serving only it
    int32_t verbosity = 0;         // stage timing lines above 1
    uint8_t low_priority = 0;      // also build a pool of lowest priority
};

// One rebuilt table-2 entry of the CPU path.
struct RebuiltTable2Entry {
    uint64_t words[2];
};

// The mining side's one job engine: the list of live lookup jobs under one
// mutex, the workers that run their stages, every large buffer of the mining
// path (sized once, so that a lookup allocates nothing but its job), the
// open-plot cache and the state shared with the GPU workers.
//
// Lock order: the engine mutex, then a completion queue's mutex or a plot's
// own mutex; nothing else is taken while the engine mutex is held.
class LookupEngine {
public:
    using ActivityCallback = std::function<void(uint64_t directory_index, bool started)>;
    using LogCallback = std::function<void(const std::string&)>;
    using LabelCallback = std::function<std::string(SignagePointRecord*)>;
    using ReadyPredicate = bool (LookupJob::*)() const;

    static constexpr uint64_t worker_scratch_words = 38560;
    static constexpr uint64_t table1_bucket_count = 128;
    static constexpr uint64_t table1_bucket_capacity = 38560;
    static constexpr uint64_t table2_capacity = 11072;
    static constexpr uint64_t pair_capacity = 1024;
    static constexpr uint64_t proof_scratch_bytes = 21304;
    static constexpr int64_t benchmark_budget_per_gpu_ns = 1000000000;

    // Starts the GPU workers and waits for their start-up, then the read
    // workers and the two CPU workers. Throws "BF691500" for no mining
    // threads, std::bad_alloc when the allocator has no memory, "failed to
    // allocate memory: BFF8D709" for a decoding block, and a GPU worker's
    // start-up failure ("ERROR: Failed to initialize GPU ...").
    LookupEngine(const LookupEngineConfig& config, GPUBackend* backend, GPUProverContextHandle* const* gpu_contexts,
                 uint64_t gpu_count, runtime::MemoryAllocator& allocator, ActivityCallback activity,
                 LogCallback log, LabelCallback label);
    LookupEngine(const LookupEngine&) = delete;
    LookupEngine& operator=(const LookupEngine&) = delete;
    // Stops and joins every worker (a running stage ends first), then
    // releases the jobs still listed and every buffer. Never throws.
    ~LookupEngine();

    // The most urgent job whose plot passes the level mask (plots of level
    // byte 8 or lower always pass) and for which `ready` holds; the earliest
    // listed wins ties. Null when none qualifies. Caller holds `mutex`.
    std::shared_ptr<LookupJob> pick_job(uint64_t level_mask, ReadyPredicate ready) const;

    // Removes every done job from the list, keeping the others' order.
    // Caller holds `mutex`.
    void drop_finished_jobs();

    // Lists a job: under the mutex `make` constructs it (the LookupJob
    // constructor expects the mutex held) and it is appended; then every
    // worker is woken.
    std::shared_ptr<LookupJob> list_job(const std::function<LookupJob*()>& make);

    // The cached plot of that path while anybody holds it, else a newly
    // opened one (version 1 or 2; "160BC8ED" for other versions).
    std::shared_ptr<PlotFile> open_plot(const std::filesystem::path& path, uint64_t directory_index,
                                        uint8_t version);

    // CPU table rebuild of version-1 plots (table_rebuild.h): regenerates the
    // table-1 entries of up to four x ranges of a plot (plot id: its first 31
    // bytes are the f1 key; level byte 0 to 4) into table1_buckets and
    // table1_bucket_counts...
    void generate_table1_buckets(const uint8_t* plot_id, uint8_t level_byte, const uint32_t ranges[4],
                                 uint8_t low_priority);
    // ...then matches them into table2_entries and lists the table-3
    // candidates and their y values; returns how many (at most 8).
    uint64_t rebuild_table2_on_cpu(const uint8_t* plot_id, uint8_t level_byte, const uint32_t ranges[4],
                                   Table3Candidate* candidates, uint64_t candidate_capacity, uint64_t* ys,
                                   uint64_t y_capacity, uint8_t low_priority);

    const LookupEngineConfig& config() const { return config_; }
    uint64_t read_worker_count() const { return read_slots.size(); }
    uint64_t gpu_count() const { return gpu_contexts.size(); }
    void log(const std::string& text) const { log_callback(text); }

    // Shared with the job classes, the plot objects and the farm core.
    std::mutex mutex;
    std::condition_variable changed;
    // Set once, under the mutex, by the destructor; long stages also read it
    // without the lock to give up early.
    std::atomic<uint8_t> stopping{0};
    std::vector<std::shared_ptr<LookupJob>> jobs;

    // Per read worker, used only by the worker of that index: the read
    // buffer, the decoding tables and the decoded cells.
    std::vector<std::unique_ptr<plotformat::ParkDecodeSlot>> read_slots;

    // The CPU decompression path, used by one decompression at a time.
    std::vector<runtime::AllocatedArray<uint64_t>> worker_scratch;
    std::vector<runtime::AllocatedArray<uint64_t>> table1_buckets;
    std::array<uint64_t, table1_bucket_count> table1_bucket_counts{};
    runtime::AllocatedArray<RebuiltTable2Entry> table2_entries;
    std::atomic<uint64_t> table2_count{0};
    std::vector<runtime::AllocatedArray<pos::MatchPair>> worker_pairs;
    runtime::AllocatedArray<pos::MatchPair> border_pairs;
    std::vector<plotter::StagingWriterHandle> staging_writers;
    runtime::ThreadPool* pool = nullptr;
    runtime::ThreadPool* low_priority_pool = nullptr;

    // Forwarding scratch of the CPU finishing worker.
    std::unique_ptr<uint8_t[]> proof_scratch;

    // Per mining GPU.
    GPUBackend* const backend;
    std::vector<GPUProverContextHandle*> gpu_contexts;
    std::vector<GPUProverSession*> gpu_sessions;
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> gpu_busy_ns;  // read and reset by the GPU monitor
    // A GPU's start-up failure, or the failure of a benchmark pass.
    std::exception_ptr gpu_failure;
    // The start-up benchmark, under the mutex: GPU worker k runs benchmark
    // passes at benchmark_level while benchmark_spent_ns[k] is below
    // benchmark_budget_ns[k], adding each pass's time and counting it, and
    // notifies `changed` after each. A failing pass is stored in gpu_failure
    // and spends the rest of that GPU's budget, so the benchmark ends with it.
    uint8_t benchmark_active = 0;
    uint8_t benchmark_level = 0;
    std::vector<int64_t> benchmark_budget_ns;
    std::vector<int64_t> benchmark_spent_ns;
    std::vector<uint64_t> benchmark_runs;
    std::vector<uint8_t> gpu_ready;

private:
    enum class WorkerKind { read, cpu_decompression, gpu, cpu_finishing };

    void allocate_buffers();
    void start_gpu_workers();
    void stop_workers() noexcept;
    std::shared_ptr<LookupJob> pick(uint64_t level_mask, ReadyPredicate ready, const uint64_t* directory) const;

    void worker_main(WorkerKind kind, uint64_t index);
    void gpu_worker_main(uint64_t gpu);
    void run_worker_loop(WorkerKind kind, uint64_t index, uint64_t device_index);
    void benchmark_pass(uint64_t gpu, uint8_t level_byte);
    std::string stage_prefix(const LookupJob& job) const;

    LookupEngineConfig config_;
    runtime::MemoryAllocator& allocator;
    ActivityCallback activity_callback_;
    LogCallback log_callback;
    LabelCallback label_callback;

    std::vector<std::weak_ptr<PlotFile>> open_plots;
    std::vector<std::thread> read_workers;
    std::vector<std::thread> gpu_workers;
    std::thread cpu_decompression_thread;
    std::thread cpu_finishing_thread;

    friend class LookupJob;
};
