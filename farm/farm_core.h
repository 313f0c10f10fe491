#pragma once

// The client's one core object: it owns the storage directories' state, the
// mineable plots, the lookup engine with its locked memory, the GPU handles,
// the directory-scan workers and the core's threads.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "farm/disks/name_moves.h"
#include "farm/disks/planning.h"
#include "farm/disks/scan_records.h"
#include "farm/farm_settings.h"
#include "farm/mining/signage_point_record.h"
#include "gpu/backend_table.h"
#include "gpu/client_handles.h"
#include "lookup/job_completion_queue.h"
#include "lookup/lookup_engine.h"
#include "plotformat/plot_header.h"
#include "plotter/plotter.h"
#include "plotter/plotter_config.h"
#include "runtime/direct_file.h"
#include "runtime/locked_arena.h"
#include "runtime/memory_allocator.h"
#include "runtime/thread_pool.h"

class PlotFile;

namespace pool {
class PlotKeyProvider;
class SignagePointMessage;
}

// An object placed in memory from an allocator: destroyed in place and its
// block given back to that allocator.
template <typename T>
class AllocatorOwned {
public:
    AllocatorOwned() = default;
    AllocatorOwned(const AllocatorOwned&) = delete;
    AllocatorOwned& operator=(const AllocatorOwned&) = delete;
    ~AllocatorOwned() { reset(); }

    void adopt(T* object, runtime::MemoryAllocator* allocator)
    {
        reset();
        object_ = object;
        allocator_ = allocator;
    }
    void reset() noexcept
    {
        if (object_ == nullptr) return;
        object_->~T();
        allocator_->free(object_);
        object_ = nullptr;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
    runtime::MemoryAllocator* allocator_ = nullptr;
};

using PlotId = std::array<uint8_t, 32>;

// Plot ids are random, so their first 8 bytes make a good hash.
struct PlotIdHash {
    size_t operator()(const PlotId& id) const noexcept;
};

// What the core takes from the machine; tests replace parts of it.
struct FarmCorePlatform {
    // The GPU backend; the program passes its own (gpu::client_backend_table),
    // which the core does not name so that programs without device code can
    // link it. Null: no GPUs.
    const GPUBackendTable* gpu_table = nullptr;
    runtime::LockedMemorySystem* locked_memory = nullptr;  // null: the real calls
    const pool::PlotKeyProvider* key_provider = nullptr;   // null: the program's provider
    bool start_plot_manager = true;                        // false: tests drive the scans themselves
    // The plotter's buffer sizes (null: the real ones) and a stand-in for its
    // phases (null: its own); tests shrink the one and script the other.
    const plotter::PlotterGeometry* plotter_geometry = nullptr;
    plotter::PlotPhaseRunner* plot_phases = nullptr;
    // The GPU monitor's clock for its load measurement; null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> gpu_monitor_clock;
    bool start_testing_thread = true;                      // false: tests take the testing queue themselves
    bool start_miner = true;                               // false: tests run the miner's turns themselves
};

// How far the plot in progress has come: the plotter's run state when the
// current phase (allocating temporary files or plotting) was first seen, and
// the time and fraction at that moment, give the elapsed and remaining time.
struct PlotProgressTracker {
    static constexpr uint64_t unknown = ~uint64_t{0};

    uint32_t run_state = 0;
    std::chrono::steady_clock::time_point phase_start;
    double phase_fraction = 0;
    uint64_t elapsed_s = 0;
    uint64_t remaining_s = unknown;

    // One reading of the plotter: run state R and progress fraction P.
    void update(uint32_t R, double P, std::chrono::steady_clock::time_point now);
};

// "37%, 1m 2s elapsed, 1m 46s remaining" (without the remaining part when it
// is unknown); 100% only at a fraction of exactly 1.
std::string plot_progress_text(double fraction, uint64_t elapsed_s, uint64_t remaining_s);

class FarmCore {
public:
    using LogCallback = std::function<void(const std::string&)>;
    using TimePoint = std::chrono::steady_clock::time_point;

    using Platform = FarmCorePlatform;

    static constexpr uint64_t base_mining_memory = 67108864;  // 64 MiB beside the engine

    // Bytes the lookup engine and its buffers take in the mining arena.
    static uint64_t engine_memory(uint64_t mining_threads, uint64_t read_workers);

    // Checks the settings, enumerates the GPUs, reserves and locks the mining
    // memory, creates the lookup engine and starts the core's threads. Every
    // message goes through `log`. Throws std::runtime_error with the texts the
    // user sees, or std::bad_alloc; whatever was built is released first.
    FarmCore(const FarmSettings& settings, const std::vector<DirectorySpec>& directories,
             const std::vector<GPUSpec>& mining_gpus, const std::optional<GPUSpec>& plotting_gpu, LogCallback log,
             const Platform& platform = Platform());
    FarmCore(const FarmCore&) = delete;
    FarmCore& operator=(const FarmCore&) = delete;
    // Stops and joins the core's threads and releases everything; never throws.
    ~FarmCore();

    // Stop protocol. request_stop returns the plotter state (0 idle, 1
    // allocating temporary files, 2 plotting); the stop is granted by the next
    // planning pass that finds no plot in progress, and is_done then reports it.
    int32_t request_stop();
    bool is_done();
    // Moves the next planning pass to now and wakes the plot manager.
    void wake_plot_manager();
    // Closes the plotting GPU context and unmaps the plotting memory.
    void release_plotting_memory();

    // The mineable set.
    bool add_mineable_plot(const std::shared_ptr<PlotFile>& plot);
    // True when the plot's file still exists; otherwise the plot leaves the
    // mineable set and the result is false.
    bool drop_inaccessible_plot(PlotFile& plot);
    // Completes the keys of an opened delegated plot whose password was given;
    // true when the plot may be mined.
    bool resolve_delegated_plot_keys(PlotFile& plot);
    // Old levels (level byte 4 or lower) always; 10 to 15 when an opened
    // mining GPU can decompress them.
    bool level_supported(uint8_t level_byte) const;

    // The lookup engine's activity callback: counts live lookup jobs and
    // pauses the plot writer while any exists.
    void on_mining_read_activity(uint64_t directory_index, bool started);

    // One whole directory scan (plot manager thread only). A failure leaves as
    // an exception.
    void scan_directories();
    void enumerate_directory(uint64_t worker, uint64_t directory_index);
    void read_file_headers(uint64_t worker, uint64_t task_index);
    bool classify_file(const ScannedFile& file, const std::filesystem::path& path, bool first_scan) const;
    // At the end of a scan (farm/disks/scan_accounting.cpp): hands the
    // tester what the scan put out of reach of writing, and queues the plots
    // whose keys waited for a hold that has now ended.
    void settle_held_key_plots();
    // Directories that new plots pass over for now (farm/disks/directory_faults.cpp):
    // the scan marks those whose disk is missing, those it may not enter and
    // those where a plot failed lately; the files of the plot just started are noted, and a failure that
    // names one of them marks its directory.
    void settle_directory_faults();
    void note_plot_files(const StartPlotDecision& decision);
    void pass_over_failed_directories(const std::exception_ptr& failure) noexcept;

    // Mining. The pool link hands over every accepted signage point: its
    // hash, the six share thresholds (level bytes 9 to 14), the block
    // threshold (each may be null) and the deadline in milliseconds. Creates
    // the signage point's record and one plot lookup job per mineable plot
    // that passes the plot filter; waits for none of them. Throws "6ED5B81C"
    // when mining is disabled; any other failure is reported and abandons
    // the signage point.
    void on_signage_point(std::shared_ptr<pool::SignagePointMessage> message, const uint8_t* sp_hash,
                          const uint8_t* const* share_thresholds, const uint8_t* block_threshold,
                          uint64_t deadline_ms);
    // The mining thread's body, and one turn of it: takes a finished job
    // (waiting up to `patience`), turns it into what follows, takes it back,
    // then runs the timeout and retirement passes. False when no job came.
    void mining_thread();
    bool mining_turn(std::chrono::milliseconds patience = std::chrono::milliseconds(100));
    // Sends the share of a finished proof job (mining thread only).
    void handle_proof_result(SignagePointRecord& record, ProofJob& proof);
    // Both with signage_point_mutex held; `now` is monotonic nanoseconds.
    void check_signage_point_timeouts(int64_t now);
    void retire_signage_points(int64_t now);


    // Every minute: free video memory and the load of the opened GPUs.
    void gpu_monitor_thread();

    // The plot manager's loop, one of its passes and one planning pass; each
    // pass returns the seconds until the next one.
    void plot_manager_thread();
    int64_t plot_manager_pass();
    int64_t plan_next_action();
    // Seconds until the next scan while there is nothing to start: the rescan
    // interval, or a minute when rescans are off.
    int64_t rescan_delay() const { return settings.rescan_interval <= 0 ? 60 : settings.rescan_interval; }
    // After a pass: the next one `delay` seconds after the last planned
    // moment, never before now; at once while a stop waits for the planning
    // pass that carries it out.
    void schedule_next_pass(int64_t delay);
    // The part of a planning pass that follows a successful scan: decides and
    // carries out at most one action.
    int64_t plan_from_scan();
    // Turns a decision to plot into a running plot; throws when no plot starts
    // for a reason other than a stop request.
    void start_plotting(const StartPlotDecision& decision);
    int64_t delete_file(const DeleteFileDecision& decision);
    // Removes one working name that the scan found beside its plot's final
    // name (the same file), where the plot is complete and may be written;
    // false when there is none.
    bool remove_working_twin();
    // Puts one file that the scan found under the private name of a removal
    // cut short back under its name, in a directory that may be written;
    // false when no such file can go back now (none, or each one's name
    // taken by another file, told once a file).
    bool put_back_leftover();
    // The two reports: the first scan's directories summary and a shortage of space.
    void report_directories();
    void report_space_shortage(const SpaceShortageDecision& decision);

    // The start-up benchmark (farm/mining/benchmark.cpp): run_benchmark measures and
    // prints, failures propagate; run_startup_benchmark is the plot manager's
    // first step: runs it when enabled, reports a failure and moves the next
    // pass to now.
    void run_benchmark();
    void run_startup_benchmark();

    // The plot tester's thread body (farm/disks/plot_tester.cpp).
    void testing_thread();

    // Set at construction, cleared when the first scan has reported; the log
    // sink reads it without a lock.
    std::atomic<bool> first_scan_pending{true};

    // Settings and directories, copied.
    FarmSettings settings{};
    std::vector<DirectorySpec> directory_specs;
    LogCallback log;
    const pool::PlotKeyProvider* key_provider = nullptr;

    // Memory figures in bytes.
    uint64_t min_plotting_memory = 0;
    uint64_t plotting_memory = 0;
    uint64_t mining_memory = 0;
    bool engine_needed = false;
    LookupEngineConfig engine_config{};

    // What the next plot is made with; its memory budget is set per plot.
    plotter::PlotterConfig plotter_config;

    std::mt19937_64 challenge_rng;
    std::mt19937_64 pool_rng;          // under signage_point_mutex
    std::mt19937_64 scan_shuffle_rng;  // plot manager thread only

    // Stop and wake-up state, under state_mutex.
    std::mutex state_mutex;
    // Written under state_mutex; the start-up benchmark also reads it without
    // the lock, so that destroying the core ends it.
    std::atomic<uint8_t> stop_flag{0};
    std::atomic<uint8_t> stop_requested{0};  // also read without the lock as a cancel flag
    uint8_t stopped = 0;
    TimePoint next_pass_time;
    std::atomic<int32_t> plotter_state{0};
    std::condition_variable plot_manager_wake;
    std::condition_variable testing_wake;
    std::condition_variable gpu_monitor_wake;
    std::vector<TestQueueEntry> testing_queue;
    // Plots whose keys wait for a hold on their disk to end (under
    // state_mutex): left out of the tester's queue by the first scan only
    // for such a hold, or found held by the tester when it came to write.
    // The first later scan that finds such a plot writable queues it.
    std::set<std::filesystem::path> held_key_plots;
    // What the last scan put out of reach of writing (under state_mutex);
    // the tester writes no file it covers. Null until a scan has settled it.
    std::shared_ptr<const ReadOnlyReach> write_reach;
    uint8_t plotting_finished = 0;
    uint8_t testing_busy = 0;

    // Directory scan state; the containers are guarded by scan_mutex while the
    // scan's tasks run.
    std::mutex scan_mutex;
    uint8_t first_scan = 1;
    std::vector<DirectoryState> directory_states;
    std::vector<std::vector<std::filesystem::path>> found_paths;
    std::vector<std::pair<uint64_t, std::filesystem::path>> header_batches;
    std::set<std::filesystem::path> failed_deletions;
    std::vector<ScannedFile> scanned_files;
    std::vector<std::filesystem::path> scanned_paths;
    std::vector<uint64_t> directory_bytes;
    ScanCounters scan_counters;
    uint64_t reported_new_plots = 0;
    std::vector<std::filesystem::path> unrelated_file_list;
    std::vector<std::filesystem::path> unsupported_version_list;
    std::vector<std::filesystem::path> unsupported_key_list;
    std::vector<std::filesystem::path> keyless_plot_list;
    std::set<PlotId> complete_plot_ids;
    std::set<PlotId> duplicate_plot_ids;
    std::set<PlotId> mineable_capable_ids;
    std::set<std::filesystem::path> first_scan_paths;
    std::set<std::string> password_needed_keys;
    std::vector<std::map<std::string, DirectoryPlotStats>> directory_stats;
    DiskScanState disk_scan;

    // The mineable set and the signage points, under signage_point_mutex.
    std::mutex signage_point_mutex;
    std::vector<std::shared_ptr<PlotFile>> mineable_plots;
    std::unordered_set<PlotId, PlotIdHash> mineable_plot_ids;
    std::set<std::filesystem::path> mineable_plot_paths;
    std::vector<std::unique_ptr<SignagePointRecord>> signage_points;
    uint64_t next_sp_sequence = 0;
    JobCompletionQueue completion_queue;
    // The miner's counters, under signage_point_mutex. The ring holds the
    // last 8 signage points that started quality jobs (slot s mod 8).
    uint64_t lookup_jobs_started = 0;
    uint64_t lookup_jobs_timed_out = 0;
    uint64_t quality_jobs_started = 0;
    uint64_t quality_jobs_timed_out = 0;
    std::array<uint64_t, 8> recent_sp_sequence{};
    std::array<uint64_t, 8> recent_sp_quality_jobs{};
    std::array<uint64_t, 8> recent_sp_timed_out{};
    int64_t duty_cycle_sum = 0;
    uint64_t duty_cycle_count = 0;

    // Pausing the plot writer while lookup jobs live, under activity_mutex;
    // the plotter reads the two pause words without the lock.
    std::mutex activity_mutex;
    std::atomic<uint64_t> writer_pause{0};
    uint8_t mining_active = 0;
    std::atomic<uint16_t> plotter_pause{0};
    std::atomic<int64_t> live_lookup_jobs{0};

    // GPUs.
    std::unique_ptr<GPUBackend> backend;
    std::vector<GPUDeviceInfo> gpu_devices;
    std::vector<int32_t> mining_gpu_indices;
    std::vector<std::unique_ptr<GPUProverContextHandle>> prover_handles;
    std::vector<GPUProverContextHandle*> open_prover_handles;
    int32_t plotting_gpu_index = -1;
    std::unique_ptr<GPUPlotterContextHandle> plotter_handle;
    uint64_t supported_level_mask = 0;
    std::vector<uint64_t> gpu_load;  // written by the GPU monitor only
    // Guards plotter_handle while the GPU monitor and the plot manager both run.
    std::mutex plotter_handle_mutex;
    std::function<TimePoint()> gpu_monitor_clock;

    // Memory: the mining arena holds the engine and all its buffers.
    runtime::LockedArena mining_arena;
    runtime::LockedArena plotting_arena;
    AllocatorOwned<LookupEngine> engine;
    // The plotter lives in the plotting arena from the first plot until the
    // client stops, has nothing left to plot or a plot fails.
    AllocatorOwned<plotter::Plotter> plotter;
    std::unique_ptr<runtime::ThreadPool> scan_pool;

    std::thread mining_worker;
    std::thread testing_worker;
    std::thread gpu_monitor_worker;
    std::thread plot_manager_worker;
    TimePoint gpu_monitor_last_pass;

    // The plot in progress (plot manager thread only).
    std::filesystem::path plot_working_path;
    std::filesystem::path plot_final_path;
    uint8_t plot_keys_usable = 0;
    uint8_t plot_level_minable = 0;
    uint8_t plot_include_in_mining = 0;
    uint64_t plot_output_directory = 0;
    // The output directory as plot start opened and checked it; the working
    // file was created, and the finished plot is renamed, through it.
    runtime::FileHandle plot_output_directory_handle;
    // Seams for tests: besides the calls that move and remove names, what
    // runs between plot start's checks and the creation of the plot's files,
    // between their creation and their locking, and just before the finished
    // plot's rename.
    struct PlotFileSeams : NameMoveSeams {
        std::function<void()> before_create;
        std::function<void()> before_lock;
        std::function<void()> before_rename;
    } plot_file_seams;
    // The plot's files (temporary files, then the working file), each with its directory's index.
    std::vector<std::pair<uint64_t, std::filesystem::path>> plot_files;
    std::unordered_set<PlotId, PlotIdHash> existing_plot_ids;
    PlotProgressTracker plot_progress;
    // The last space shortage printed; an equal one is not printed again.
    std::unique_ptr<SpaceShortageDecision> last_space_shortage;
    // Holds the lock of a file while it is checked before deletion.
    std::optional<runtime::DirectFile> delete_lock_file;
    plotter::PlotterGeometry plotter_geometry;
    plotter::PlotPhaseRunner* plot_phases = nullptr;

private:
    void size_mining_memory(uint64_t directory_count);
    void set_up_gpus(const std::vector<GPUSpec>& mining_gpus, const std::optional<GPUSpec>& plotting_gpu);
    void open_mining_gpus(const std::vector<GPUSpec>& specs, std::vector<std::string>& failures);
    void open_plotting_gpu(const GPUSpec* spec, std::string& failure);
    void report_mining_gpus(const std::vector<std::string>& failures);
    void report_plotting_gpu(const std::string& failure);
    void size_plotting_memory();
    void create_engine();
    void start_threads(const Platform& platform);
    void teardown() noexcept;
    void carry_out_stop();
    int64_t nothing_left_to_do();
    void reserve_plotting_memory();
    int64_t progress_pass();
    void finish_plot();
    void include_new_plot();

    void read_found_file(uint64_t directory_index, const std::filesystem::path& path);
    void account_scanned_file(ScannedFile& file, const std::filesystem::path& path, bool usable,
                              const std::array<uint8_t, plotformat::key_block_bytes>& key_block);
    void account_complete_plot(const ScannedFile& file, const std::filesystem::path& path,
                               const std::string& key_text);
    void include_in_mining(const ScannedFile& file, const std::filesystem::path& path);
    void print_first_scan_warnings();
    void print_rescan_lines();
    // Runs `add` under scan_mutex; when memory runs out the entry is dropped
    // with `warning`.
    void add_under_scan_mutex(const std::function<void()>& add, const char* warning);

    const GPUBackendTable* gpu_table_ = nullptr;
};

// The one published core; null while none is published. Written only by main.
extern std::atomic<FarmCore*> current_farm_core;

// The log callback handed to the farm core. Until the published core has
// completed its first directory scan the text goes out at once without time
// stamp; afterwards through log_line.
void core_log_sink(const std::string& text);

// A 64-bit seed from the system's random device.
uint64_t random_seed64();

// Seconds as "42s", "5m 0s" or "1h 0m 5s".
std::string format_duration(uint64_t seconds);

// "prefix: reason" for the exception being handled, or the prefix alone when
// it carries no text. Call only inside a catch block.
std::string with_failure_text(const std::string& prefix, const char* separator = ": ");
