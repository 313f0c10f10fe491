/*
 * Builds the job engine: it sizes every mining buffer and thread pool once from the configuration,
 * starts the GPU workers and waits for each to report ready, then starts the read, decompression
 * and finishing workers. If construction fails, the workers already started are stopped and the
 * pools are returned before the exception is rethrown. Jobs are picked by lowest priority value,
 * and plot objects are shared through a path-keyed cache of weak pointers.
 */
#include "lookup/lookup_engine.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "lookup/plot_file.h"
#include "runtime/plot_error_texts.h"

namespace {

// A thread pool whose object comes from the allocator; the object goes back
// when starting the pool fails.
runtime::ThreadPool* make_thread_pool(uint64_t workers, runtime::MemoryAllocator& allocator, int32_t priority)
{
    // The pool lives in allocator memory, so it is destroyed and freed by hand rather than
    // deleted.
    void* block = allocator.allocate(sizeof(runtime::ThreadPool), alignof(runtime::ThreadPool));
    if (block == nullptr) throw std::bad_alloc();
    auto* pool = new (block) runtime::ThreadPool();
    try {
        pool->start(workers, allocator, priority);
    } catch (...) {
        pool->~ThreadPool();
        allocator.free(block);
        throw;
    }
    return pool;
}

// The pointer is nulled, so a second call for the same pool does nothing.
void release_thread_pool(runtime::ThreadPool*& pool, runtime::MemoryAllocator& allocator) noexcept
{
    if (pool == nullptr) return;
    pool->stop();
    pool->~ThreadPool();
    allocator.free(pool);
    pool = nullptr;
}

}  // namespace

LookupEngine::LookupEngine(const LookupEngineConfig& config, GPUBackend* backend,
                           GPUProverContextHandle* const* contexts, uint64_t gpu_count,
                           runtime::MemoryAllocator& allocator, ActivityCallback activity, LogCallback log,
                           LabelCallback label)
    : backend(backend),
      config_(config),
      allocator(allocator),
      activity_callback_(std::move(activity)),
      log_callback(std::move(log)),
      label_callback(std::move(label))
{
    if (config_.mining_threads == 0) throw std::runtime_error("BF691500");
    try {
        allocate_buffers();
        gpu_contexts.assign(contexts, contexts + gpu_count);
        gpu_sessions.assign(gpu_count, nullptr);
        for (uint64_t k = 0; k < gpu_count; ++k) gpu_busy_ns.push_back(std::make_unique<std::atomic<uint64_t>>(0));
        benchmark_budget_ns.assign(gpu_count, 0);
        benchmark_spent_ns.assign(gpu_count, 0);
        benchmark_runs.assign(gpu_count, 0);
        gpu_ready.assign(gpu_count, 0);
        // GPU start-up runs first, so a GPU failure throws before the other workers exist.
        start_gpu_workers();
        for (uint64_t i = 0; i < read_slots.size(); ++i)
            read_workers.emplace_back(&LookupEngine::worker_main, this, WorkerKind::read, i);
        cpu_decompression_thread = std::thread(&LookupEngine::worker_main, this, WorkerKind::cpu_decompression, 0);
        cpu_finishing_thread = std::thread(&LookupEngine::worker_main, this, WorkerKind::cpu_finishing, 0);
    } catch (...) {
        // stop_workers joins only joinable threads, so it covers whichever workers had started.
        stop_workers();
        release_thread_pool(low_priority_pool, allocator);
        release_thread_pool(pool, allocator);
        throw;
    }
}

void LookupEngine::allocate_buffers()
{
    const uint64_t n = config_.mining_threads;
    worker_scratch.resize(n);
    worker_pairs.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        worker_scratch[i].allocate_words(worker_scratch_words, allocator);
        worker_pairs[i].allocate_zeroed(pair_capacity, allocator);
    }
    pool = make_thread_pool(n, allocator, 0);
    if (config_.low_priority) low_priority_pool = make_thread_pool(n, allocator, -1);
    for (uint64_t i = 0; i < n; ++i) staging_writers.push_back(plotter::make_staging_writer(allocator, allocator));
    table1_buckets.resize(table1_bucket_count);
    for (auto& bucket : table1_buckets) bucket.allocate_words(table1_bucket_capacity, allocator);
    table2_entries.allocate(table2_capacity, allocator);

    // With read_threads 0 and 3 directories, this makes 3 read slots and therefore 3 read workers.
    const uint64_t r = config_.read_threads != 0 ? config_.read_threads : config_.directory_count;
    for (uint64_t i = 0; i < r; ++i) read_slots.push_back(std::make_unique<plotformat::ParkDecodeSlot>(allocator));

    border_pairs.allocate(pair_capacity, allocator);
    proof_scratch.reset(new uint8_t[proof_scratch_bytes]());
}

void LookupEngine::start_gpu_workers()
{
    for (uint64_t k = 0; k < gpu_contexts.size(); ++k) gpu_workers.emplace_back(&LookupEngine::gpu_worker_main, this, k);
    std::unique_lock lock(mutex);
    // The wait ends when every GPU worker has set its flag, whether its start-up succeeded or
    // failed; with no GPUs, all_of is true at once.
    changed.wait(lock, [this] { return std::all_of(gpu_ready.begin(), gpu_ready.end(), [](uint8_t r) { return r; }); });
    if (gpu_failure) std::rethrow_exception(gpu_failure);
}

void LookupEngine::stop_workers() noexcept
{
    {
        std::lock_guard lock(mutex);
        // stopping is set under the mutex, so a worker cannot miss it between checking it and
        // starting to wait.
        stopping = 1;
    }
    changed.notify_all();
    auto join = [this](std::thread& thread, const char* failure_line) {
        if (!thread.joinable()) return;
        try {
            thread.join();
        } catch (...) {
            try {
                log_callback(failure_line);
            } catch (...) {
            }
        }
    };
    for (std::thread& t : read_workers) join(t, "ERROR: 6C156FC8");
    for (std::thread& t : gpu_workers) join(t, "ERROR: 7EF0BD03");
    join(cpu_finishing_thread, "ERROR: B4891A0C");
    join(cpu_decompression_thread, "ERROR: A011A035");
}

LookupEngine::~LookupEngine()
{
    stop_workers();
    // Jobs report their end through the activity callback, so they go first.
    jobs.clear();
    activity_callback_ = nullptr;
    label_callback = nullptr;
    log_callback = nullptr;
    release_thread_pool(low_priority_pool, allocator);
    release_thread_pool(pool, allocator);
}

std::shared_ptr<LookupJob> LookupEngine::pick(uint64_t level_mask, ReadyPredicate ready,
                                              const uint64_t* directory) const
{
    const std::shared_ptr<LookupJob>* best = nullptr;
    for (const auto& job : jobs) {
        const PlotFile& plot = *job->plot();
        const uint8_t level = plot.header.level_byte;
        // Level bytes up to 8 always pass. A level byte L above 8 needs bit L−9 of the mask, so
        // level 11 needs bit 2. Level bytes of 73 and up never pass, which avoids a shift of 64 or
        // more.
        if (level > 8 && (level - 9 >= 64 || ((level_mask >> (level - 9)) & 1) == 0)) continue;
        if (directory != nullptr && plot.directory_index != *directory) continue;
        if (!((*job).*ready)()) continue;
        // The strict less-than keeps the earliest listed job on ties; a lower priority value means
        // more urgent.
        if (best == nullptr || job->priority() < (*best)->priority()) best = &job;
    }
    return best != nullptr ? *best : nullptr;
}

std::shared_ptr<LookupJob> LookupEngine::pick_job(uint64_t level_mask, ReadyPredicate ready) const
{
    return pick(level_mask, ready, nullptr);
}

void LookupEngine::drop_finished_jobs()
{
    std::erase_if(jobs, [](const std::shared_ptr<LookupJob>& job) { return job->is_done(); });
}

std::shared_ptr<LookupJob> LookupEngine::list_job(const std::function<LookupJob*()>& make)
{
    std::shared_ptr<LookupJob> job;
    {
        std::lock_guard lock(mutex);
        job.reset(make());
        jobs.push_back(job);
    }
    changed.notify_all();
    return job;
}

std::shared_ptr<PlotFile> LookupEngine::open_plot(const std::filesystem::path& path, uint64_t directory_index,
                                                  uint8_t version)
{
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < open_plots.size();) {
        // An expired entry is replaced by the last one, and i stays where it is so the moved entry
        // is checked next; the list's order is not kept.
        std::shared_ptr<PlotFile> plot = open_plots[i].lock();
        if (!plot) {
            open_plots[i] = std::move(open_plots.back());
            open_plots.pop_back();
            continue;
        }
        // Paths are compared by their text, so two spellings of one file give two separate plot
        // objects.
        if (plot->path == path) return plot;
        ++i;
    }
    std::shared_ptr<PlotFile> plot;
    if (version == 1)
        plot.reset(new PlotFileV1(this, path, directory_index));
    else if (version == 2)
        plot.reset(new PlotFileV2(this, path, directory_index));
    else
        throw std::runtime_error("160BC8ED");
    plot->self = plot;
    open_plots.push_back(plot);
    return plot;
}
