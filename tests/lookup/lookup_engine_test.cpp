/*
 * Exercises the lookup engine through its members and the test fixtures. It covers option checks
 * and allocation at construction, the pick order of listed jobs, and the plot cache of open_plot.
 * It also covers the read, CPU decompression, finishing and GPU worker threads, GPU benchmark
 * passes and the timing label. Test-local job classes override the ready_for_* predicates and
 * run_* stages, so each test decides which worker may take a job and records where it ran.
 * Completion is observed through a JobCompletionQueue. Every read or write of the job list or
 * benchmark fields holds engine.mutex. FakeGPU keeps its table state in statics, which each test
 * that reads them resets first.
 */
#include "lookup/lookup_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>

#include "lookup/benchmark_pass.h"
#include "tests/lookup/lookup_fixture.h"

using namespace lookup_test;
using namespace std::chrono_literals;

namespace {

using lookup_test::error_of;

void drop_finished(LookupEngine& engine) {
    // The list is only changed under engine.mutex, as the workers do, so the helper takes the lock
    // itself; without it the removal could race with a worker's pick.
    std::lock_guard lock(engine.mutex);
    engine.drop_finished_jobs();
}

// The engine's list as it is now; the workers change it under the mutex.
std::vector<std::shared_ptr<LookupJob>> listed_jobs(LookupEngine& engine) {
    // Returns a copy made under the lock, so the test can look at it after unlocking while workers
    // keep changing the engine's vector.
    std::lock_guard lock(engine.mutex);
    return engine.jobs;
}

// A job that is ready for one stage only; it never runs by itself.
class ReadyJob : public FakeJob {
public:
    // Stage 0 makes the job ready for reading only and stage 2 for GPU decompression only; any
    // other value, such as 1, leaves both predicates false, so every picker must pass over it.
    ReadyJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, job_priority priority, JobCompletionQueue* queue,
             int stage)
        : FakeJob(engine, std::move(plot), priority, queue), stage(stage) {}
    bool ready_for_read() const override { return stage == 0; }
    bool ready_for_gpu_decompression() const override { return stage == 2; }
    const int stage;
};

TEST(LookupEngineTest, RefusesZeroMiningThreads) {
    LogLines log;
    // Zero mining threads must make construction throw; error_of returns the message, which must
    // equal the code below.
    LookupEngineConfig config = engine_config(1);
    config.mining_threads = 0;
    EXPECT_EQ(error_of([&] { make_engine(config, log); }), "BF691500");
}

TEST(LookupEngineTest, ReadWorkersPerDirectoryOrAsConfigured) {
    struct Case {
        uint64_t directories, read_threads, workers;
    };
    // With read_threads 0 there is one read worker per directory (3 directories give 3), a nonzero
    // read_threads sets the count (3 and 2 give 2), and no directories give none.
    for (const Case& c : {Case{3, 0, 3}, Case{3, 2, 2}, Case{0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.directories << " directories, read_threads " << c.read_threads);
        LogLines log;
        LookupEngineConfig config = engine_config(c.directories, c.read_threads);
        // Set here, and each case then expects low_priority_pool to be non-null next to the main
        // pool.
        config.low_priority = 1;
        auto engine = make_engine(config, log);
        EXPECT_EQ(engine->read_worker_count(), c.workers);
        // Every read slot must come with its read buffer and both tables already allocated.
        for (const auto& slot : engine->read_slots) {
            EXPECT_NE(slot->read_buffer(), nullptr);
            EXPECT_NE(slot->v1.table, nullptr);
            EXPECT_NE(slot->v2.table, nullptr);
        }
        EXPECT_EQ(engine->staging_writers.size(), 1u);
        EXPECT_NE(engine->pool, nullptr);
        EXPECT_NE(engine->low_priority_pool, nullptr);
    }
}

// Hands out blocks until its budget is spent, then null.
class BudgetAllocator final : public runtime::MemoryAllocator {
public:
    // Counts down from blocks; once left is 0, allocate returns null, which the engine must turn
    // into std::bad_alloc. live counts blocks handed out and not yet freed, so it is back at 0
    // only if every block was returned; freeing null leaves it alone.
    explicit BudgetAllocator(uint64_t blocks) : left(blocks) {}
    void* allocate(uint64_t size, uint64_t alignment) override {
        if (left == 0) return nullptr;
        --left;
        ++live;
        return runtime::heap_allocator().allocate(size, alignment);
    }
    void free(void* p) override {
        if (p != nullptr) --live;
        runtime::heap_allocator().free(p);
    }
    uint64_t left;
    int64_t live = 0;
};

TEST(LookupEngineTest, AllocationFailureGivesEveryBlockBack) {
    LogLines log;
    auto build = [&](runtime::MemoryAllocator& allocator) {
        LookupEngine engine(engine_config(2), nullptr, nullptr, 0, allocator, nullptr, log.callback(), nullptr);
    };
    BudgetAllocator plenty(1000000);
    build(plenty);
    EXPECT_EQ(plenty.live, 0);
    // plenty has room for any build, so what it used is exactly one build's need; e.g. if left
    // ends at 999960, needed is 40 and the budgets tried are 0, 1, 2, 20 and 39, each too small,
    // so every build must throw and return everything it got.
    const uint64_t needed = 1000000 - plenty.left;
    for (uint64_t blocks : {uint64_t{0}, uint64_t{1}, uint64_t{2}, needed / 2, needed - 1}) {
        SCOPED_TRACE(blocks);
        BudgetAllocator allocator(blocks);
        EXPECT_THROW(build(allocator), std::bad_alloc);
        EXPECT_EQ(allocator.live, 0);
    }
}

class EnginePickTest : public ::testing::Test {
protected:
    void SetUp() override {
        // engine_config(0) gives no directories and so no read worker; listed jobs stay put until
        // pick is called. The plots carry level bytes 9 and 11 (version 2) and 4 (version 1).
        engine = make_engine(engine_config(0), log);
        level9 = engine->open_plot(plots.write_plot("l9.fpt", 2, 9), 0, 2);
        level11 = engine->open_plot(plots.write_plot("l11.fpt", 2, 11), 0, 2);
        level4 = engine->open_plot(plots.write_plot("l4.fpt", 1, 4), 0, 1);
    }
    void TearDown() override {
        // Cancels whatever is still listed before the fixture's engine is destroyed.
        for (auto& j : listed_jobs(*engine)) j->cancel();
    }

    // pick_job runs under engine.mutex, as it does for the workers; mask admits levels and ready
    // is the stage predicate a job must pass.
    std::shared_ptr<LookupJob> pick(uint64_t mask, LookupEngine::ReadyPredicate ready = &LookupJob::ready_for_read) {
        std::lock_guard lock(engine->mutex);
        return engine->pick_job(mask, ready);
    }

    PlotDirectory plots;
    LogLines log;
    std::unique_ptr<LookupEngine> engine;
    std::shared_ptr<PlotFile> level9, level11, level4;
};

TEST_F(EnginePickTest, SmallestPriorityFirstEarliestOnTies) {
    auto late = list<ReadyJob>(*engine, level9, 5, nullptr, 0);
    auto tie_first = list<ReadyJob>(*engine, level9, -7, nullptr, 0);
    auto tie_second = list<ReadyJob>(*engine, level9, -7, nullptr, 0);
    auto not_ready = list<ReadyJob>(*engine, level9, -100, nullptr, 1);
    // tie_first and tie_second share -7, the smallest priority among ready jobs; not_ready has
    // -100 but stage 1, so it is skipped and the earlier-listed tie wins.
    EXPECT_EQ(pick(~0ull), tie_first);
    tie_first->cancel();
    // Once tie_first is cancelled and dropped, the other -7 job is the earliest ready one left.
    drop_finished(*engine);
    EXPECT_EQ(pick(~0ull), tie_second);
    // INT64_MIN is below every other priority, so this job wins even though it was listed last.
    auto urgent = list<ReadyJob>(*engine, level9, INT64_MIN, nullptr, 0);
    EXPECT_EQ(pick(~0ull), urgent);
    // No listed job is ready for finishing, so nothing is picked.
    EXPECT_EQ(pick(~0ull, &LookupJob::ready_for_finishing), nullptr);
}

TEST_F(EnginePickTest, LevelMaskFiltersPlotsAboveLevelByte8) {
    auto j9 = list<ReadyJob>(*engine, level9, 1, nullptr, 0);
    auto j11 = list<ReadyJob>(*engine, level11, 0, nullptr, 0);
    auto j4 = list<ReadyJob>(*engine, level4, 2, nullptr, 0);
    // Bit n of the mask admits level byte 9 + n, as the 1 << 0 and 1 << 2 cases show. With all
    // bits set, j11 wins on priority 0 over j9's 1 and j4's 2. With mask 0, both version-2 plots
    // are filtered out and only level 4 remains.
    EXPECT_EQ(pick(~0ull), j11);
    EXPECT_EQ(pick(1u << 0), j9);        // level byte 9 only
    EXPECT_EQ(pick(1u << 2), j11);       // level byte 11 only
    EXPECT_EQ(pick(0), j4);              // old levels pass every mask
    EXPECT_EQ(pick(1u << 5), j4);
}

TEST_F(EnginePickTest, DropFinishedKeepsTheOrderOfTheRest) {
    std::vector<std::shared_ptr<ReadyJob>> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(list<ReadyJob>(*engine, level9, 0, nullptr, 0));
    // Cancelling jobs 0, 2 and 4 must leave 1 then 3 in listing order, which the earliest-on-ties
    // rule depends on.
    jobs[0]->cancel();
    jobs[2]->cancel();
    jobs[4]->cancel();
    drop_finished(*engine);
    const auto left = listed_jobs(*engine);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], jobs[1]);
    EXPECT_EQ(left[1], jobs[3]);
}

TEST(OpenPlotTest, CacheGivesTheLiveObjectAndForgetsExpiredOnes) {
    PlotDirectory plots;
    LogLines log;
    auto engine = make_engine(engine_config(0), log);
    const auto a = plots.write_plot("a.fpt", 2, 9);
    const auto b = plots.write_plot("b.fpt", 2, 10);
    const auto c = plots.write_plot("c.fpt", 1, 3);

    auto pa = engine->open_plot(a, 0, 2);
    // A second open of the same path returns the cached object, and the directory index 7 passed
    // here is ignored, leaving 0.
    EXPECT_EQ(engine->open_plot(a, 7, 2), pa);
    EXPECT_EQ(pa->directory_index, 0u);
    EXPECT_EQ(pa->last_table_entry_count(), 1005u);
    EXPECT_NE(dynamic_cast<PlotFileV2*>(pa.get()), nullptr);
    // self holds a weak pointer to the object itself.
    EXPECT_EQ(pa->self.lock(), pa);

    auto pb = engine->open_plot(b, 1, 2);
    auto pc = engine->open_plot(c, 2, 1);
    EXPECT_NE(dynamic_cast<PlotFileV1*>(pc.get()), nullptr);
    PlotFile* old_b = pb.get();
    pb.reset();  // the entry in the middle expires
    // The walk replaces it by the last entry and still finds c.
    EXPECT_EQ(engine->open_plot(c, 2, 1), pc);
    // b's old object went away with its last holder, so this open builds a new plot with no open
    // jobs.
    auto pb2 = engine->open_plot(b, 1, 2);
    EXPECT_NE(pb2, nullptr);
    EXPECT_EQ(pb2->open_jobs, 0u);
    (void)old_b;
    pa.reset();
    // Once every holder let go of a, the cache entry has expired and the new index 3 is taken.
    auto pa2 = engine->open_plot(a, 3, 2);
    EXPECT_EQ(pa2->directory_index, 3u);  // a new object after every holder let go

    // rfind with position 0 matches only at the start, so the message must begin with this text.
    EXPECT_EQ(error_of([&] { engine->open_plot(plots.path / "missing.fpt", 0, 2); }).rfind("Failed to open file", 0),
              0u);
    const auto d = plots.write_plot("d.fpt", 2, 9);
    // d was written as version 2 but is opened with 3, which must throw.
    EXPECT_EQ(error_of([&] { engine->open_plot(d, 0, 3); }), "160BC8ED");
    // Nothing was cached for the refused version.
    auto pd = engine->open_plot(d, 5, 2);
    // Index 5 shows a fresh object, so the refused open left no cache entry behind.
    EXPECT_EQ(pd->directory_index, 5u);
}

TEST(OpenPlotTest, ListingAJobForAPlotThatIsGoingAwayFails) {
    PlotDirectory plots;
    LogLines log;
    auto engine = make_engine(engine_config(0), log);
    auto plot = engine->open_plot(plots.write_plot("a.fpt", 2, 9), 0, 2);
    // Clearing self makes the plot look as if it were going away. list_job must then throw with
    // this code, and the factory's job must not end up in the engine's list.
    plot->self.reset();
    std::array<uint8_t, 32> challenge{};
    EXPECT_EQ(error_of([&] {
                  plot->list_job(challenge, [&](std::shared_ptr<PlotFile> p) {
                      return new FakeJob(*engine, std::move(p), 0, nullptr);
                  });
              }),
              "AEF5B81D");
    EXPECT_TRUE(listed_jobs(*engine).empty());
}

// A job that passes through read, CPU decompression and finishing and
// records which thread ran each stage.
class StagedJob : public FakeJob {
public:
    using FakeJob::FakeJob;
    // Each predicate also needs in_stage clear, the flag handed to run_stage, so a job is not
    // offered again while one of its stages runs. state moves 0, 1, 2, and finishing completes the
    // job.
    bool ready_for_read() const override { return state == 0 && !in_stage; }
    bool ready_for_cpu_decompression() const override { return state == 1 && !in_stage; }
    bool ready_for_finishing() const override { return state == 2 && !in_stage; }
    void run_read(uint64_t worker) override {
        run_stage(in_stage, [&] { record(worker); }, [this] { state = 1; });
    }
    void run_cpu_decompression() override {
        run_stage(in_stage, [&] { record(0); }, [this] { state = 2; });
    }
    void run_finishing() override {
        run_stage(in_stage, [&] { record(0); }, [this] { complete(); });
    }
    // Appends the running thread. read_worker takes the worker index only on the first record,
    // which the read stage makes, so later stages passing 0 cannot overwrite it.
    void record(uint64_t worker) {
        threads.push_back(std::this_thread::get_id());
        read_worker = threads.size() == 1 ? worker : read_worker;
    }

    uint8_t state = 0;
    uint8_t in_stage = 0;
    std::vector<std::thread::id> threads;  // written by the stages, read after wait
    uint64_t read_worker = 99;
};

TEST(EngineWorkersTest, JobsPassThroughTheStageWorkersAndCompleteOnce) {
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    // Two directories and read_threads 0 give two read workers; even i go to directory 0 and odd i
    // to directory 1, with priority i.
    auto engine = make_engine(engine_config(2), log);
    auto dir0 = engine->open_plot(plots.write_plot("a.fpt", 2, 9), 0, 2);
    auto dir1 = engine->open_plot(plots.write_plot("b.fpt", 1, 2), 1, 1);
    std::vector<std::shared_ptr<StagedJob>> jobs;
    for (int i = 0; i < 40; ++i) jobs.push_back(list<StagedJob>(*engine, i % 2 ? dir1 : dir0, i, &queue));

    std::set<WaitableJob*> taken;
    // Each job must come out of the queue exactly once: a repeated pointer fails the set insert,
    // and after 40 takes a further take must time out empty.
    for (size_t i = 0; i < jobs.size(); ++i) {
        WaitableJob* job = queue.take(10000ms);
        ASSERT_NE(job, nullptr);
        EXPECT_TRUE(taken.insert(job).second);
    }
    EXPECT_EQ(queue.take(20ms), nullptr);
    std::set<std::thread::id> read_threads, decompression_threads, finishing_threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        StagedJob& job = *jobs[i];
        job.wait();
        ASSERT_EQ(job.threads.size(), 3u);
        // e.g. job 7 sits on directory 1 and must have been read by worker 1.
        EXPECT_EQ(job.read_worker, i % 2);  // each read worker serves its own directory
        read_threads.insert(job.threads[0]);
        decompression_threads.insert(job.threads[1]);
        finishing_threads.insert(job.threads[2]);
    }
    // Two read threads, one decompression thread and one finishing thread, all distinct and none
    // of them the test's own thread.
    EXPECT_EQ(read_threads.size(), 2u);
    EXPECT_EQ(decompression_threads.size(), 1u);
    EXPECT_EQ(finishing_threads.size(), 1u);
    EXPECT_NE(*decompression_threads.begin(), *finishing_threads.begin());
    EXPECT_EQ(read_threads.count(*decompression_threads.begin()), 0u);
    EXPECT_EQ(read_threads.count(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(log.snapshot().empty());
}

TEST(EngineWorkersTest, ReadThreadsServeEveryDirectory) {
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    // Two directories but one read thread, so worker 0 must also read the plot of directory 1.
    auto engine = make_engine(engine_config(2, 1), log);
    auto dir1 = engine->open_plot(plots.write_plot("b.fpt", 2, 9), 1, 2);
    auto job = list<StagedJob>(*engine, dir1, 0, &queue);
    EXPECT_EQ(queue.take(10000ms), job.get());
    EXPECT_EQ(job->read_worker, 0u);
}

TEST(EngineWorkersTest, AStageThatThrowsIsReportedAndTheWorkerGoesOn) {
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    auto engine = make_engine(engine_config(1), log);
    auto plot = engine->open_plot(plots.write_plot("a.fpt", 2, 9), 0, 2);
    // Ready for a read once, but without a read of its own: the default throws.
    struct NoReadJob : FakeJob {
        using FakeJob::FakeJob;
        // Ready only until first tried; run_read sets tried and calls the base read, which throws,
        // so the job never leaves the read stage.
        bool ready_for_read() const override { return !tried; }
        void run_read(uint64_t worker) override {
            tried = true;
            LookupJob::run_read(worker);
        }
        std::atomic<bool> tried{false};
    };
    // bad has priority 0 and is picked before good, so good completing shows the worker went on
    // after the exception, which was logged.
    auto bad = list<NoReadJob>(*engine, plot, 0, &queue);
    auto good = list<StagedJob>(*engine, plot, 1, &queue);
    EXPECT_EQ(queue.take(10000ms), good.get());
    EXPECT_TRUE(log.contains("ERROR: 7C86BE4E"));
    EXPECT_FALSE(bad->is_done());  // a stage that throws does not finish the job
    // Only the cancel delivers bad to the queue.
    bad->cancel();
    EXPECT_EQ(queue.take(10000ms), bad.get());
}

TEST(EngineWorkersTest, ACancelledJobIsDroppedAndNeverRun) {
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    auto engine = make_engine(engine_config(0), log);  // no read worker: nothing runs
    auto plot = engine->open_plot(plots.write_plot("a.fpt", 2, 9), 0, 2);
    auto job = list<StagedJob>(*engine, plot, 0, &queue);
    // With no read worker, 20 ms pass without any stage; the job stays listed and unfinished.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(job->is_done());
    EXPECT_EQ(listed_jobs(*engine).size(), 1u);
    job->cancel();
    EXPECT_EQ(queue.take(10000ms), job.get());
    // The cancelled job completes through the queue, wait rethrows OperationCancelled and no stage
    // ever recorded a thread.
    EXPECT_THROW(job->wait(), OperationCancelled);
    EXPECT_TRUE(job->threads.empty());
}

// A scripted backend table: device 0 "Fake GPU", a level mask, and a stream
// creation that may fail.
struct FakeGPU {
    // Static so the captureless lambdas in table() can reach them; they persist across tests, so
    // each test resets what it checks.
    static inline std::atomic<int> streams_created{0};
    static inline std::atomic<int> streams_destroyed{0};
    static inline std::atomic<int> contexts_closed{0};
    static inline std::atomic<uint64_t> level_mask{~0ull};
    static inline const char* stream_failure = nullptr;

    static GPUBackendTable table() {
        GPUBackendTable t{};
        // Lambdas without captures convert to the table's plain function pointers.
        t.get_device_info = [](int, GPUDeviceInfo* out) -> const char* {
            std::memset(out, 0, sizeof *out);
            std::strcpy(out->name, "Fake GPU");
            std::memset(out->uuid, 'A', sizeof out->uuid);
            return nullptr;
        };
        t.get_prover_device_index = [](GPUProverContext*, uint64_t* out) -> const char* {
            *out = 2;
            return nullptr;
        };
        t.get_prover_level_mask = [](GPUProverContext*, uint64_t* out) -> const char* {
            *out = level_mask;
            return nullptr;
        };
        t.create_prover_stream = [](GPUProverContext*, GPUProverStream** out) -> const char* {
            // When stream_failure is set, creation returns it as the error and no stream is
            // counted.
            if (stream_failure != nullptr) return stream_failure;
            ++streams_created;
            *out = reinterpret_cast<GPUProverStream*>(uintptr_t{0x1000});
            return nullptr;
        };
        t.close_prover_context = [](GPUProverContext*) { ++contexts_closed; };
        t.destroy_prover_stream = [](GPUProverStream*) { ++streams_destroyed; };
        t.run_prover = [](GPUProverStream*, uint8_t level, const uint8_t* tuple_bytes, const uint16_t* tuple_words,
                          const uint8_t* plot_id, const uint8_t* challenge, const uint8_t* check_hash_input,
                          const uint8_t* share_threshold, const uint8_t* block_threshold, GPUProverOutput*,
                          uint64_t capacity, uint64_t* out_count, uint8_t*, uint32_t*, uint32_t*,
                          uint32_t*) -> const char* {
            // Each prover call takes at least 1 ms.
            std::this_thread::sleep_for(1ms);
            std::lock_guard lock(runs_mutex);
            // no_check is true only when all three check inputs are null. The record is appended
            // under runs_mutex because the test thread reads runs.
            ProverRun run{level, {}, {}, {}, {}, capacity,
                          check_hash_input == nullptr && share_threshold == nullptr && block_threshold == nullptr};
            std::copy(tuple_bytes, tuple_bytes + 8, run.bytes.begin());
            std::copy(tuple_words, tuple_words + 8, run.words.begin());
            std::copy(plot_id, plot_id + 32, run.plot_id.begin());
            std::copy(challenge, challenge + 32, run.challenge.begin());
            runs.push_back(run);
            *out_count = 0;
            return nullptr;
        };
        return t;
    }

    struct ProverRun {
        uint8_t level;
        std::array<uint8_t, 8> bytes;
        std::array<uint16_t, 8> words;
        std::array<uint8_t, 32> plot_id, challenge;
        uint64_t capacity;
        bool no_check;
    };
    static inline std::mutex runs_mutex;
    static inline std::vector<ProverRun> runs;
};

// One GPU of that table, as the farm core hands it to the engine.
struct FakeGPUSetup {
    // Members initialize in declaration order, so table exists before backend and context take its
    // address; moving it below them would hand them an unbuilt table.
    const GPUBackendTable table = FakeGPU::table();
    GPUBackend backend{&table};
    GPUProverContextHandle context{nullptr, &table};
    GPUProverContextHandle* contexts[1] = {&context};

    // An engine without read workers over this GPU.
    std::unique_ptr<LookupEngine> engine(LogLines& log) {
        // No read workers, one GPU context: only the GPU worker takes jobs.
        return std::make_unique<LookupEngine>(engine_config(0), &backend, contexts, 1, runtime::heap_allocator(),
                                              nullptr, log.callback(), nullptr);
    }
};

class GPUJob : public FakeJob {
public:
    using FakeJob::FakeJob;
    // Ready whenever no stage runs; one GPU stage completes the job and records which GPU ran it.
    bool ready_for_gpu_decompression() const override { return !in_stage; }
    void run_gpu_decompression(uint64_t gpu) override {
        run_stage(in_stage, [&] { ran_on = gpu; }, [this] { complete(); });
    }
    uint8_t in_stage = 0;
    uint64_t ran_on = 99;
};

TEST(GPUWorkerTest, RunsJobsOfItsLevelsAndCountsBusyTime) {
    FakeGPU::streams_created = FakeGPU::streams_destroyed = 0;
    // Only level byte 10 passes, so the level-9 job is never taken by the GPU.
    FakeGPU::level_mask = 1u << 1;  // level byte 10 only
    FakeGPU::stream_failure = nullptr;
    FakeGPUSetup gpu;
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    {
        auto engine = gpu.engine(log);
        // The stream is created during construction.
        EXPECT_EQ(FakeGPU::streams_created, 1);
        EXPECT_NE(engine->gpu_sessions[0], nullptr);
        auto level9 = engine->open_plot(plots.write_plot("a.fpt", 2, 9), 0, 2);
        auto level10 = engine->open_plot(plots.write_plot("b.fpt", 2, 10), 0, 2);
        auto skipped = list<GPUJob>(*engine, level9, 0, &queue);
        auto run = list<GPUJob>(*engine, level10, 1, &queue);
        EXPECT_EQ(queue.take(10000ms), run.get());
        EXPECT_EQ(run->ran_on, 0u);
        // Nothing else completes within 50 ms; skipped stays pending.
        EXPECT_EQ(queue.take(50ms), nullptr);
        EXPECT_FALSE(skipped->is_done());
        EXPECT_GT(engine->gpu_busy_ns[0]->load(), 0u);
        // Cancelled before the block ends, so the engine is destroyed with no job pending;
        // destroying it destroys its one stream.
        skipped->cancel();
    }
    EXPECT_EQ(FakeGPU::streams_destroyed, 1);
}

TEST(GPUWorkerTest, FailedStartUpFailsTheEngine) {
    FakeGPU::streams_created = FakeGPU::streams_destroyed = 0;
    // Stream creation fails with this text; the constructor must throw a message naming the GPU,
    // its name, its uuid and the backend's error.
    FakeGPU::stream_failure = "Out of memory";
    FakeGPUSetup gpu;
    LogLines log;
    EXPECT_EQ(error_of([&] {
                  LookupEngine engine(engine_config(1), &gpu.backend, gpu.contexts, 1, runtime::heap_allocator(),
                                      nullptr, log.callback(), nullptr);
              }),
              "ERROR: Failed to initialize GPU #3 \"Fake GPU\" (ID:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA): Out of memory");
    EXPECT_EQ(FakeGPU::streams_created, 0);
    // Cleared again so later tests do not inherit the failure.
    FakeGPU::stream_failure = nullptr;
}

// Starts a benchmark of `budget` at `level` on GPU 0 as the farm core does,
// and waits (boundedly) until its budget is spent.
bool run_gpu_benchmark(LookupEngine& engine, uint8_t level, int64_t budget) {
    // Clears the previous result and sets the new level and budget under the lock. It then
    // releases the lock before notify_all, so a woken worker can take the mutex at once. It waits
    // up to 10 s for the spent time to reach the budget and returns false on timeout.
    std::unique_lock lock(engine.mutex);
    engine.benchmark_level = level;
    engine.gpu_failure = nullptr;
    engine.benchmark_runs[0] = 0;
    engine.benchmark_spent_ns[0] = 0;
    engine.benchmark_budget_ns[0] = budget;
    lock.unlock();
    engine.changed.notify_all();
    lock.lock();
    return engine.changed.wait_for(lock, 10s, [&] { return engine.benchmark_spent_ns[0] >= budget; });
}

// While its budget lasts the GPU worker runs only benchmark passes: one
// proving pass of the built-in sample at the level, with its plot id and
// challenge, no check and room for 84 records. Jobs wait until the budget is
// spent. A level outside 9..14 fails the pass; the failure is reported,
// stored for the benchmark and ends this GPU's measurement.
TEST(GPUWorkerTest, BenchmarkPassesUntilTheBudgetIsSpentThenJobs) {
    FakeGPU::level_mask = ~0ull;
    FakeGPU::stream_failure = nullptr;
    FakeGPU::runs.clear();
    FakeGPUSetup gpu;
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    const std::unique_ptr<LookupEngine> owned = gpu.engine(log);
    LookupEngine& engine = *owned;
    const BenchmarkSample& sample = lookup_benchmark_sample();

    // The job records how much of the budget was spent when it ran.
    struct BudgetJob : GPUJob {
        using GPUJob::GPUJob;
        void run_gpu_decompression(uint64_t gpu) override {
            {
                std::lock_guard lock(engine().mutex);
                spent_when_run = engine().benchmark_spent_ns[0];
            }
            GPUJob::run_gpu_decompression(gpu);
        }
        int64_t spent_when_run = -1;
    };
    // 30'000'000 ns is 30 ms.
    const int64_t budget = 30'000'000;
    {
        // The budget is set before the job is listed, so the worker must spend it before taking
        // the job; spent_when_run is then at least the budget.
        std::lock_guard lock(engine.mutex);
        engine.benchmark_level = 12;
        engine.benchmark_budget_ns[0] = budget;
    }
    auto job = list<BudgetJob>(engine, engine.open_plot(plots.write_plot("a.fpt", 2, 12), 0, 2), 0, &queue);
    // Wakes the worker to see the new budget and job.
    engine.changed.notify_all();
    ASSERT_EQ(queue.take(10000ms), job.get());
    EXPECT_GE(job->spent_when_run, budget);
    {
        std::lock_guard lock(engine.mutex);
        EXPECT_GE(engine.benchmark_runs[0], 1u);
    }
    {
        std::lock_guard lock(FakeGPU::runs_mutex);
        ASSERT_FALSE(FakeGPU::runs.empty());
        // Every pass must match level 12's built-in inputs.
        const ProverTupleInputs expected = benchmark_prover_inputs(12);
        for (const auto& run : FakeGPU::runs) {
            EXPECT_EQ(run.level, 12);
            EXPECT_TRUE(std::equal(run.words.begin(), run.words.end(), expected.tuple_words));
            EXPECT_EQ(run.plot_id, sample.plot_id);
            EXPECT_EQ(run.challenge, sample.challenge);
            EXPECT_EQ(run.capacity, 84u);
            EXPECT_TRUE(run.no_check);
        }
        FakeGPU::runs.clear();
    }

    // Level 15 makes each pass fail. The wait must still return true, so ending the measurement
    // has to bring benchmark_spent_ns[0] to the budget although no pass ran.
    ASSERT_TRUE(run_gpu_benchmark(engine, 15, budget));
    {
        std::lock_guard lock(engine.mutex);
        EXPECT_EQ(engine.benchmark_runs[0], 0u);
        EXPECT_EQ(error_of([&] { std::rethrow_exception(engine.gpu_failure); }), "10D34F57");
    }
    // The report follows the bookkeeping.
    for (int i = 0; i < 10000 && !log.contains("ERROR: A53D5CA4: 10D34F57"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(log.contains("ERROR: A53D5CA4: 10D34F57"));
    std::lock_guard lock(FakeGPU::runs_mutex);
    // The failing level never reaches run_prover.
    EXPECT_TRUE(FakeGPU::runs.empty());
}

// The read buffers and decoded cells of every read worker come from the
// engine's allocator (the farm core passes its locked mining memory).
TEST(LookupEngineTest, ReadBuffersComeFromTheEngineAllocator) {
    // Tracks every live block under its own mutex; anything left after the engine is destroyed was
    // never given back.
    struct RecordingAllocator final : runtime::MemoryAllocator {
        void* allocate(uint64_t size, uint64_t alignment) override {
            void* p = runtime::heap_allocator().allocate(size, alignment);
            std::lock_guard lock(mutex);
            blocks.insert(p);
            return p;
        }
        void free(void* p) override {
            {
                std::lock_guard lock(mutex);
                blocks.erase(p);
            }
            runtime::heap_allocator().free(p);
        }
        std::mutex mutex;
        std::set<void*> blocks;
    } allocator;
    LogLines log;
    {
        LookupEngine engine(engine_config(2), nullptr, nullptr, 0, allocator, nullptr, log.callback(), nullptr);
        ASSERT_EQ(engine.read_slots.size(), 2u);
        for (const auto& slot : engine.read_slots) {
            // Each read buffer must be one of this allocator's blocks, and each cell store must
            // report the same allocator.
            EXPECT_EQ(allocator.blocks.count(slot->read_buffer()), 1u);
            for (runtime::MemoryAllocator* used : {slot->cells42.allocator(), slot->cells64.allocator(),
                                                   slot->cells74.allocator(), slot->cells_v1.allocator()})
                EXPECT_EQ(used, &allocator);
        }
    }
    EXPECT_TRUE(allocator.blocks.empty());
}

// The timing line's label is taken before the stage runs: a job whose slow
// read outlives its signage point (cancelled by the timeout pass, taken back,
// the record retired and freed) never has its tag looked at afterwards.
TEST(EngineWorkersTest, TheLabelIsTakenBeforeTheStage) {
    // A Record's address is passed as the job's tag; label casts it back.
    struct Record {
        int number;
    };
    std::mutex live_mutex;
    std::set<const void*> live;
    std::atomic<int> label_calls_on_dead{0};
    // Reads the record as the farm core's label does (AddressSanitizer
    // reports a read of a freed one) and counts calls for records already gone.
    auto label = [&](SignagePointRecord* tag) -> std::string {
        {
            std::lock_guard lock(live_mutex);
            // A call for a tag no longer in live is counted as a call on a freed record.
            if (live.count(tag) == 0) ++label_calls_on_dead;
        }
        return "SP" + std::to_string(reinterpret_cast<Record*>(tag)->number);
    };
    struct SlowRead : FakeJob {
        using FakeJob::FakeJob;
        // Ready only while no stage runs and the job is not done, so after the cancel it is not
        // taken again.
        bool ready_for_read() const override { return !in_stage && !is_done(); }
        void run_read(uint64_t) override {
            run_stage(in_stage, [&] {
                reading = true;
                while (!release) std::this_thread::sleep_for(1ms);
            }, [this] { complete(); });
        }
        uint8_t in_stage = 0;
        std::atomic<bool> reading{false}, release{false};
    };

    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    // One directory and one read worker, with label as the engine's timing label.
    LookupEngine engine(engine_config(1, 0, 2), nullptr, nullptr, 0, runtime::heap_allocator(), nullptr,
                        log.callback(), label);
    auto record = std::make_unique<Record>(Record{7});
    auto* tag = reinterpret_cast<SignagePointRecord*>(record.get());
    {
        std::lock_guard lock(live_mutex);
        live.insert(tag);
    }
    auto job = list<SlowRead>(engine, engine.open_plot(plots.write_plot("a.fpt", 2, 9), 0, 2), 0, &queue, tag);
    // Polls until the read stage has started.
    for (int i = 0; i < 10000 && !job->reading; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(job->reading);
    // The mining thread's side: cancel, take back, retire and free the record.
    job->cancel();
    EXPECT_EQ(queue.take(10000ms), job.get());
    {
        std::lock_guard lock(live_mutex);
        live.erase(tag);
    }
    // The record is freed while its job's read still runs.
    record.reset();
    // Letting the read finish makes the worker write its timing line.
    job->release = true;
    std::vector<std::string> lines;
    for (int i = 0; i < 10000 && lines.empty(); ++i) {
        std::this_thread::sleep_for(1ms);
        lines = log.snapshot();
    }
    // Exactly one line, labelled SP7, which could only come from the record while it was alive; no
    // call reached a freed record.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("SP7: thread #1 read \"", 0), 0u) << lines[0];
    EXPECT_EQ(label_calls_on_dead, 0);
}

}  // namespace
