/*
 * Tests how lookup jobs listed in an engine without GPUs complete, fail, get cancelled, get waited
 * for and pass through a JobCompletionQueue. Each test lists jobs on the one plot opened in SetUp.
 * It ends them by hand with FakeJob::finish or through a stage that the test steers. It then
 * checks what wait reports, what the queue yields, and how the plot's job count and stream change.
 * Before a job's last shared_ptr is reset, drop_finished_jobs is called under the engine mutex so
 * that the reset actually destroys the job.
 */
#include "lookup/lookup_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "tests/lookup/lookup_fixture.h"

using namespace lookup_test;
using namespace std::chrono_literals;

namespace {

class LookupJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each (directory, started) pair is appended under activity_mutex, so a test can later
        // compare the whole sequence the engine reported.
        engine = make_engine(engine_config(0), log, [this](uint64_t directory, bool started) {
            std::lock_guard lock(activity_mutex);
            activity.emplace_back(directory, started);
        });
        // The plot is written as version 2 with level byte 9 and opened under directory 4, which
        // is the directory every expected activity record carries.
        plot = engine->open_plot(plots.write_plot("a.fpt", 2, 9), 4, 2);
    }

    std::shared_ptr<FakeJob> job(JobCompletionQueue* q, job_priority priority = 0) {
        return list<FakeJob>(*engine, plot, priority, q);
    }

    void drop_finished() {
        std::lock_guard lock(engine->mutex);
        engine->drop_finished_jobs();
    }

    // Queues outlive the engine and its jobs, as the farm core's does.
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    std::mutex activity_mutex;
    std::vector<std::pair<uint64_t, bool>> activity;
    std::unique_ptr<LookupEngine> engine;
    std::shared_ptr<PlotFile> plot;
};

// OperationCancelled is also a std::exception, so it must be caught before the generic handler for
// the "cancelled" text to appear. A job that completes without a failure yields "".
std::string failure_of(LookupJob& job) {
    try {
        job.wait();
        return "";
    } catch (const OperationCancelled&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The 50ms timeout shows that wait blocks until the job is finished. The second finish and the
// cancel after completion must not add a second queue entry.
TEST_F(LookupJobTest, CompletingTwiceQueuesOnceAndWaitersSeeIt) {
    auto a = job(&queue);
    auto waiter = std::async(std::launch::async, [&] { return failure_of(*a); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    a->finish();
    a->finish();
    EXPECT_EQ(waiter.get(), "");
    a->cancel();  // a done job is not listed again
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.take(0ms), a.get());
    EXPECT_EQ(queue.take(10ms), nullptr);
    EXPECT_EQ(queue.size(), 0u);
}

// A cancel replaces a plain completion with OperationCancelled but keeps a failure stored earlier.
// Either way, the job is queued exactly once.
TEST_F(LookupJobTest, CancellationIsStoredUnlessAFailureCameFirst) {
    struct Case {
        const char* name;
        bool finish_first;
        const char* failure;  // stored before the cancel, or null
        std::string expected;
    };
    const Case cases[] = {
        {"running job", false, nullptr, "cancelled"},
        {"finished without failure", true, nullptr, "cancelled"},
        {"finished with failure", true, "read failed", "read failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobCompletionQueue q;
        auto j = job(&q);
        if (c.finish_first)
            j->finish(c.failure ? std::make_exception_ptr(std::runtime_error(c.failure)) : nullptr);
        j->cancel();
        EXPECT_EQ(failure_of(*j), c.expected);
        EXPECT_EQ(failure_of(*j), c.expected);  // every later accessor sees the same
        EXPECT_EQ(q.size(), 1u);
        // The test's reference is released before the engine's listed one, so each case's job is
        // gone before the next case starts.
        j.reset();
        drop_finished();
    }
}

TEST_F(LookupJobTest, JobWithoutQueueIsWaitedForFromAnotherThread) {
    auto j = job(nullptr);
    auto waiter = std::async(std::launch::async, [&] { return failure_of(*j); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    j->cancel();
    EXPECT_EQ(waiter.get(), "cancelled");
    EXPECT_EQ(queue.size(), 0u);
}

// Destroying a finished job that is still queued must unlink it, whether it is the head, the
// middle or the tail, and the remaining jobs keep their order.
TEST_F(LookupJobTest, DestroyingListedJobsKeepsTheQueueConsistent) {
    // Finished jobs a, b, c are listed in that order; destroy one and take the rest.
    struct Case {
        const char* name;
        int destroyed;
        std::vector<int> left;
    };
    const Case cases[] = {{"head", 0, {1, 2}}, {"middle", 1, {0, 2}}, {"tail", 2, {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobCompletionQueue q;
        std::vector<std::shared_ptr<FakeJob>> jobs;
        for (int i = 0; i < 3; ++i) jobs.push_back(job(&q));
        for (auto& j : jobs) j->finish();
        // Raw pointers are kept so the remaining jobs can be compared with what take returns after
        // one shared_ptr is reset.
        std::vector<WaitableJob*> raw;
        for (auto& j : jobs) raw.push_back(j.get());
        // Without this, the engine would still hold the jobs and reset would not destroy any of
        // them.
        drop_finished();
        jobs[c.destroyed].reset();
        EXPECT_EQ(q.size(), 2u);
        for (int i : c.left) EXPECT_EQ(q.take(0ms), raw[i]);
        EXPECT_EQ(q.take(0ms), nullptr);
    }
    // The only element.
    JobCompletionQueue q;
    auto only = job(&q);
    only->finish();
    drop_finished();
    only.reset();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.take(0ms), nullptr);
    // A new job after that is listed and taken normally.
    auto next = job(&q);
    next->finish();
    EXPECT_EQ(q.take(0ms), next.get());
    next.reset();
    drop_finished();
}

TEST_F(LookupJobTest, TakeWaitsForAJobFinishedMeanwhile) {
    auto j = job(&queue);
    std::thread finisher([&] {
        std::this_thread::sleep_for(20ms);
        j->finish();
    });
    EXPECT_EQ(queue.take(5000ms), j.get());
    finisher.join();
}

// open_jobs counts live jobs on the plot. The stream is opened by hand to show that destroying the
// plot's last job closes it. Two jobs give two "started" records, then two "ended" records.
TEST_F(LookupJobTest, JobsAreCountedOnTheirPlotAndReported) {
    EXPECT_EQ(plot->open_jobs, 0u);
    auto a = job(&queue);
    auto b = job(nullptr);
    EXPECT_EQ(plot->open_jobs, 2u);
    plot->stream.open(plot->path, std::ios::binary);
    ASSERT_TRUE(plot->stream.is_open());
    a->finish();
    b->cancel();
    {
        std::lock_guard lock(engine->mutex);
        engine->drop_finished_jobs();
        EXPECT_TRUE(engine->jobs.empty());
    }
    a.reset();
    EXPECT_EQ(plot->open_jobs, 1u);
    EXPECT_TRUE(plot->stream.is_open());
    b.reset();
    EXPECT_EQ(plot->open_jobs, 0u);
    EXPECT_FALSE(plot->stream.is_open());  // the plot's last job closes its stream
    std::lock_guard lock(activity_mutex);
    const std::vector<std::pair<uint64_t, bool>> expected = {{4, true}, {4, true}, {4, false}, {4, false}};
    EXPECT_EQ(activity, expected);
}

// A bare job is ready for no stage, and each default stage throws a runtime_error whose text is a
// fixed code. The final cancel completes the job.
TEST_F(LookupJobTest, DefaultStagesThrowTheirCodes) {
    auto j = job(nullptr);
    EXPECT_FALSE(j->ready_for_read() || j->ready_for_cpu_decompression() || j->ready_for_gpu_decompression() ||
                 j->ready_for_finishing());
    auto code = [](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(code([&] { j->run_read(0); }), "686A1A37");
    EXPECT_EQ(code([&] { j->run_cpu_decompression(); }), "1AD853B4");
    EXPECT_EQ(code([&] { j->run_gpu_decompression(0); }), "33C8AA8A");
    EXPECT_EQ(code([&] { j->run_finishing(); }), "6557C3A5");
    j->cancel();
}

// A job with one stage whose work and advance are steered by the test.
class OneStageJob : public FakeJob {
public:
    using FakeJob::FakeJob;
    // These are the stage's work, a flag set only by the advance step, and the claim byte
    // run_stage uses to reject a second concurrent run.
    std::function<void()> work = [] {};
    bool advanced = false;
    uint8_t in_progress = 0;
    void run_read(uint64_t) override {
        run_stage(in_progress, work, [this] {
            advanced = true;
            complete();
        });
    }
};

// A throwing work step stores its exception as the job's failure and skips the advance, yet the
// job still completes and is queued.
TEST_F(LookupJobTest, StageFailureIsStoredAndCompletes) {
    auto j = list<OneStageJob>(*engine, plot, 0, &queue);
    j->work = [] { throw std::runtime_error("invalid plot file: 0EBFD8B2"); };
    j->run_read(0);
    EXPECT_FALSE(j->advanced);
    EXPECT_EQ(failure_of(*j), "invalid plot file: 0EBFD8B2");
    EXPECT_EQ(queue.size(), 1u);
}

// The entered promise guarantees that the cancel lands while the stage is inside work. The release
// promise then lets the stage finish, after which its result must be dropped and its claim
// cleared.
TEST_F(LookupJobTest, CancelDuringAStageDropsTheStageResult) {
    auto j = list<OneStageJob>(*engine, plot, 0, &queue);
    std::promise<void> entered, release;
    auto released = release.get_future();
    j->work = [&] {
        entered.set_value();
        released.wait();
    };
    std::thread stage([&] { j->run_read(0); });
    entered.get_future().wait();
    j->run_read(0);  // claimed already: returns at once
    j->cancel();
    release.set_value();
    stage.join();
    EXPECT_FALSE(j->advanced);
    EXPECT_EQ(j->in_progress, 0);
    EXPECT_EQ(failure_of(*j), "cancelled");
    EXPECT_EQ(queue.size(), 1u);
}

// This is why failure_of can tell a cancellation apart from other failures.
TEST(OperationCancelledTest, IsAStdExceptionOfItsOwnType) {
    std::exception_ptr p = std::make_exception_ptr(OperationCancelled());
    EXPECT_THROW(std::rethrow_exception(p), OperationCancelled);
    EXPECT_THROW(std::rethrow_exception(p), std::exception);
}

}  // namespace
