/*
 * Builds and tears down the farm core and provides small shared helpers for plot-id hashing,
 * random seeding, duration text and exception text. The constructor runs in a fixed order: it
 * checks the settings, starts the scan pool, sizes mining memory, opens GPUs, sizes plotting
 * memory, places the lookup engine in the locked mining arena, and then starts threads. Plotting
 * sizing subtracts the mining figure and reads the plotter handle, and the engine takes the
 * backend and prover handles, so these steps cannot be reordered. Any failure runs teardown before
 * rethrowing. Teardown raises the stop flag, wakes and joins every thread, then frees shared
 * objects before the arenas and GPU state beneath them.
 */
#include "farm/farm_core.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "lookup/plot_file.h"
#include "pool/plot_keys.h"
#include "runtime/message_text.h"

size_t PlotIdHash::operator()(const PlotId& id) const noexcept
{
    // The hash is the id's first 8 bytes in host byte order; memcpy avoids an unaligned read.
    uint64_t h = 0;
    std::memcpy(&h, id.data(), sizeof h);
    return static_cast<size_t>(h);
}

uint64_t random_seed64()
{
    std::random_device device("default");
    const uint64_t a = device();
    const uint64_t b = device();
    // The first draw fills the high 32 bits and the second the low 32 bits.
    return (a << 32) + (b & 0xffffffffu);
}

std::string format_duration(uint64_t s)
{
    // Examples: 42 gives "42s", 300 gives "5m 0s", and 3605 gives "1h 0m 5s" because the minutes
    // are kept once hours appear.
    std::string text = std::to_string(s % 60) + "s";
    const uint64_t minutes = s / 60 % 60;
    if (s >= 3600 || minutes != 0) text = std::to_string(minutes) + "m " + text;
    if (s >= 3600) text = std::to_string(s / 3600) + "h " + text;
    return text;
}

std::string with_failure_text(const std::string& prefix, const char* separator)
{
    try {
        // Rethrows the exception being handled so it can be classified; with no active exception
        // this calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return prefix + separator + failure_text(e);
    } catch (...) {
        // Exceptions not derived from std::exception have no text, so only the prefix is returned.
        return prefix;
    }
}

FarmCore::FarmCore(const FarmSettings& settings_in, const std::vector<DirectorySpec>& directories,
                   const std::vector<GPUSpec>& mining_gpus, const std::optional<GPUSpec>& plotting_gpu,
                   LogCallback log_sink, const Platform& platform)
    : settings(settings_in),
      log(std::move(log_sink)),
      key_provider(platform.key_provider != nullptr ? platform.key_provider : &pool::plot_key_provider()),
      challenge_rng(random_seed64()),
      pool_rng(random_seed64()),
      scan_shuffle_rng(random_seed64()),
      next_pass_time(std::chrono::steady_clock::now()),
      gpu_monitor_clock(platform.gpu_monitor_clock),
      mining_arena(log, platform.locked_memory != nullptr ? *platform.locked_memory : runtime::system_locked_memory()),
      plotting_arena(log, platform.locked_memory != nullptr ? *platform.locked_memory : runtime::system_locked_memory()),
      gpu_monitor_last_pass(std::chrono::steady_clock::now()),
      plot_phases(platform.plot_phases),
      gpu_table_(platform.gpu_table)
{
    // Without a platform geometry, the member keeps its default value.
    if (platform.plotter_geometry != nullptr) plotter_geometry = *platform.plotter_geometry;
    plot_progress.phase_start = next_pass_time;
    // A throw inside this block leaves the destructor unrun, so the catch must call teardown
    // itself; teardown tolerates a partly built core.
    try {
        if (settings.read_threads < 0) throw std::runtime_error("EC4C6B02");
        if (settings.read_threads_copy < 0) throw std::runtime_error("502E5AE6");
        if (settings.plot_filter == 0) throw std::runtime_error("40DB1979");
        if (settings.plotting_threads < 1) throw std::runtime_error("9B39D1E2");
        // A negative rescan interval becomes 60 seconds instead of an error.
        if (settings.rescan_interval < 0) settings.rescan_interval = 60;

        // One scan worker per directory unless a read-thread count was given.
        scan_pool = std::make_unique<runtime::ThreadPool>();
        // A read-thread count of 0 means one scan worker per directory; for example, 3 directories
        // give 3 workers.
        scan_pool->start(settings.read_threads_copy != 0 ? uint64_t(settings.read_threads_copy) : directories.size(),
                         runtime::heap_allocator(), 0);

        // Plotting threads are clamped to 256 and mining threads to 1..128.
        if (settings.plotting_threads > 256) settings.plotting_threads = 256;
        if (settings.mining_threads < 1) throw std::runtime_error("E7AEDBDD");
        if (settings.mining_threads > 128) settings.mining_threads = 128;

        size_mining_memory(directories.size());
        // This check guarantees memory_limit is at least mining_memory, which size_plotting_memory
        // relies on when it subtracts the two.
        if (settings.memory_limit != 0 && uint64_t(settings.memory_limit) < mining_memory)
            throw std::runtime_error("Not enough memory, at least " + format_gib(mining_memory) +
                                     "GiB needed even when plotting is disabled");

        if (settings.level_byte < 0)
            throw std::runtime_error("Invalid compression level, negative values are not allowed");
        if (settings.level_byte <= 4)
            throw std::runtime_error("This version of client software can't produce plots with compression levels 1-5");
        // Only level bytes 9..14 pass; the user-facing level is the byte plus one, so byte 9 is
        // level 10.
        if (settings.level_byte < 9 || settings.level_byte > 14)
            throw std::runtime_error("Invalid compression level, allowed range is 10-15");

        const size_t n = directories.size();
        // These per-directory containers all have length n and are indexed by directory index.
        directory_specs = directories;
        directory_stats.resize(n);
        found_paths.resize(n);
        directory_bytes.assign(n, 0);
        directory_states.resize(n);

        set_up_gpus(mining_gpus, plotting_gpu);
        if (!settings.no_plotting) size_plotting_memory();
        if (engine_needed) create_engine();
        start_threads(platform);
    } catch (...) {
        teardown();
        throw;
    }
}

uint64_t FarmCore::engine_memory(uint64_t mining_threads, uint64_t read_workers)
{
    // Example: 4 mining threads and 2 read workers give 1,517,824 + 39,733,064 + 6,029,648 =
    // 47,280,536 bytes.
    return mining_threads * 379456 + 39733064 + read_workers * 3014824;
}

void FarmCore::size_mining_memory(uint64_t directory_count)
{
    mining_memory = base_mining_memory;
    // The engine is skipped only when mining and testing are both off and no benchmark is
    // requested.
    engine_needed = !(settings.no_mining && settings.no_testing && !settings.run_benchmark);
    if (!engine_needed) return;
    engine_config.mining_threads = uint64_t(settings.mining_threads);
    engine_config.directory_count = directory_count;
    // The config keeps the read-thread count as given, even 0, while the memory figure below
    // replaces 0 with the directory count.
    engine_config.read_threads = uint64_t(settings.read_threads);
    engine_config.verbosity = settings.verbosity;
    engine_config.low_priority = settings.low_priority;
    const uint64_t r = settings.read_threads != 0 ? uint64_t(settings.read_threads) : directory_count;
    mining_memory += engine_memory(uint64_t(settings.mining_threads), r);
}

void FarmCore::size_plotting_memory()
{
    // This reads plotter_handle, so set_up_gpus must already have run.
    plotter_config.gpu = plotter_handle != nullptr;
    plotter_config.level_byte = uint8_t(settings.level_byte);
    plotter_config.workers = uint64_t(settings.plotting_threads);
    uint64_t temp_files = 0;
    if (!settings.no_temp) {
        for (const DirectorySpec& d : directory_specs)
            temp_files += d.temp_allowed && !d.readonly;
        temp_files = std::min<uint64_t>(temp_files, plotformat::max_temp_files);
    }
    plotter_config.temp_file_limit = temp_files;

    // Units of 128 MiB and 4 KiB that hold the level's widest table in memory.
    const uint64_t fixed = plotter_config.fixed_memory_bytes();
    const uint64_t widest = plotter::largest_record_size(uint32_t(settings.level_byte));
    // Rounds up, then adds one unit. Example: widest 1 gives 33 + 1 = 34 units, or 4,563,542,016
    // bytes on top of the fixed part.
    const uint64_t units = (widest * 33619968 + 1048575) / 1048576 + 1;
    plotting_memory = fixed + units * 134221824;
    min_plotting_memory = fixed + 1073774592;
    if (settings.memory_limit != 0)
        plotting_memory = std::min(plotting_memory, uint64_t(settings.memory_limit) - mining_memory);
    if (plotting_memory < min_plotting_memory)
        throw std::runtime_error("Too few memory specified, at least " +
                                 format_gib(mining_memory + min_plotting_memory) + "GiB needed");
    // Plots are still produced at an unsupported level; they are only left out of mining.
    if (!settings.no_mining && !level_supported(uint8_t(settings.level_byte))) {
        log("WARNING: Newly created plots will not be included in mining (C" + std::to_string(settings.level_byte + 1) +
            " is unsupported with current GPU configuration)");
        log("");
    }
}

void FarmCore::create_engine()
{
    // Only the engine's share is reserved; base_mining_memory is counted separately.
    mining_arena.reserve(int64_t(mining_memory - base_mining_memory), nullptr, true, false);
    void* block = mining_arena.allocate(sizeof(LookupEngine), 8);
    if (block == nullptr) throw std::bad_alloc();
    LookupEngine* created = nullptr;
    try {
        // The callback captures this, so the engine must be destroyed before the core's members;
        // teardown resets it early.
        created = new (block) LookupEngine(
            engine_config, backend.get(), open_prover_handles.data(), open_prover_handles.size(), mining_arena,
            [this](uint64_t directory, bool started) { on_mining_read_activity(directory, started); }, log,
            signage_point_label);
    } catch (...) {
        // adopt has not run yet, so the block is freed here by hand.
        mining_arena.free(block);
        throw;
    }
    engine.adopt(created, &mining_arena);
}

void FarmCore::start_threads(const Platform& platform)
{
    if (!settings.no_mining && platform.start_miner)
        mining_worker = std::thread(&FarmCore::mining_thread, this);
    // The GPU monitor starts only when some GPU context was opened.
    if (!open_prover_handles.empty() || plotter_handle != nullptr)
        gpu_monitor_worker = std::thread(&FarmCore::gpu_monitor_thread, this);
    if (!settings.no_testing && platform.start_testing_thread)
        testing_worker = std::thread(&FarmCore::testing_thread, this);
    if (platform.start_plot_manager) plot_manager_worker = std::thread(&FarmCore::plot_manager_thread, this);
}

bool FarmCore::level_supported(uint8_t level_byte) const
{
    if (level_byte <= 4) return true;
    if (level_byte < 9 || level_byte > 14) return false;
    // Bit (level_byte - 9) of the mask; for example, byte 11 tests bit 2.
    return (supported_level_mask >> (level_byte - 9)) & 1;
}

int32_t FarmCore::request_stop()
{
    std::lock_guard lock(state_mutex);
    stop_requested = 1;
    // This only moves the schedule and does not notify the plot manager; the state returned is
    // read after the flag is set.
    next_pass_time = std::chrono::steady_clock::now();
    return plotter_state.load();
}

bool FarmCore::is_done()
{
    std::lock_guard lock(state_mutex);
    return stopped != 0;
}

void FarmCore::wake_plot_manager()
{
    {
        std::lock_guard lock(state_mutex);
        next_pass_time = std::chrono::steady_clock::now();
    }
    // The time is updated under the lock so a waiter woken here sees it; the notify can happen
    // after unlocking.
    plot_manager_wake.notify_all();
}

void FarmCore::release_plotting_memory()
{
    std::unique_ptr<GPUPlotterContextHandle> closing;
    {
        std::lock_guard lock(plotter_handle_mutex);
        closing = std::move(plotter_handle);
    }
    // The context closes outside the lock, so the GPU monitor is not blocked while it closes.
    closing.reset();
    // When nothing is mapped, the function returns without logging.
    if (plotting_arena.block_size() == 0) return;
    log("Deallocating memory...");
    plotting_arena.release();
    log("Memory deallocated");
}

void FarmCore::on_mining_read_activity(uint64_t, bool started)
{
    // The count changes outside the mutex, but the pause words are derived from it under the
    // mutex. For example, after two starts and one end the count is 1 and writing stays paused.
    live_lookup_jobs.fetch_add(started ? 1 : -1);
    std::lock_guard lock(activity_mutex);
    const bool active = live_lookup_jobs.load() != 0;
    writer_pause = active ? 0xffff : 0;
    mining_active = active;
    plotter_pause = active;
}

namespace {

// Joins one core thread; a failure is reported and the teardown goes on.
void join_core_thread(std::thread& thread, const char* code, const char* fallback, const FarmCore::LogCallback& log)
{
    if (!thread.joinable()) return;
    try {
        thread.join();
    } catch (...) {
        // If building or logging the error text throws, the fixed fallback is logged; a second
        // failure is swallowed so teardown stays noexcept.
        try {
            log(with_failure_text(std::string("ERROR: ") + code));
        } catch (...) {
            try {
                log(fallback);
            } catch (...) {
            }
        }
    }
}

}  // namespace

FarmCore::~FarmCore()
{
    teardown();
}

void FarmCore::teardown() noexcept
{
    try {
        // Taking the lock can throw, which the catch absorbs; the flag is set before any notify so
        // woken threads see it.
        std::lock_guard lock(state_mutex);
        stop_flag = 1;
    } catch (...) {
    }
    plot_manager_wake.notify_all();
    testing_wake.notify_all();
    gpu_monitor_wake.notify_all();
    if (engine) {
        // The start-up benchmark waits on the engine: it checks the stop flag
        // under the engine mutex, so passing through the mutex first means the
        // notification cannot fall between its check and its wait.
        try {
            // Locking and releasing the engine mutex is all that is needed here.
            std::lock_guard lock(engine->mutex);
        } catch (...) {
        }
        engine->changed.notify_all();
    }

    // Threads are joined in this order: tester, miner, GPU monitor, plot manager.
    join_core_thread(testing_worker, "C4880A49", "ERROR: 9464E8A8", log);
    join_core_thread(mining_worker, "C16256A5", "ERROR: BB83D1B6", log);
    join_core_thread(gpu_monitor_worker, "AC0AFA56", "ERROR: EB3D8C0E", log);
    join_core_thread(plot_manager_worker, "88D395F0", "ERROR: 44674390", log);

    // Every core thread has ended: the shared objects can go, the jobs first.
    signage_points.clear();
    mineable_plots.clear();
    mineable_plot_ids.clear();
    mineable_plot_paths.clear();
    // The plotter and engine live in the arenas, so both are destroyed before those arenas are
    // released.
    plotter.reset();
    engine.reset();
    try {
        mining_arena.release();
    } catch (...) {
    }
    if (scan_pool) scan_pool->stop();
    scan_pool.reset();
    try {
        // Closes the plotting GPU context and unmaps the plotting arena; its failure is ignored.
        release_plotting_memory();
    } catch (...) {
    }
    // The non-owning handle list is cleared before the owning handles, and the backend goes last,
    // after every handle.
    open_prover_handles.clear();
    prover_handles.clear();
    plotter_handle.reset();
    backend.reset();
}
