// Signage points past their deadline and the retirement of finished ones.

#include "farm/mining/mining_lines.h"
#include "runtime/message_text.h"
#include "tests/farm/mining/mining_test_support.h"

using namespace mining_test;

namespace {

// A signage point on `plots` plots whose lookups are all pending; the
// passes are run by hand with a chosen clock.
struct LateSignagePoint {
    // Plots are seeded 1 to n. FakeMessage lets every plot pass, so the record starts with one
    // pending lookup per plot. The last argument is the deadline in milliseconds, so the deadline
    // is 1000 ms after the start time.
    explicit LateSignagePoint(int verbosity, size_t plots = 2) : bench(verbosity)
    {
        for (size_t i = 0; i < plots; ++i) bench.add_plot(uint8_t(i + 1));
        message = std::make_shared<FakeMessage>();
        bench.core->on_signage_point(message, nullptr, nullptr, nullptr, 1000);
        record = bench.record(0);
        bench.log.take();
    }

    void timeouts(int64_t now)
    {
        // Both passes are run with signage_point_mutex held, as in every test here. now is in
        // nanoseconds on the same clock as record->deadline.
        std::lock_guard lock(bench.core->signage_point_mutex);
        bench.core->check_signage_point_timeouts(now);
    }
    void retire(int64_t now)
    {
        std::lock_guard lock(bench.core->signage_point_mutex);
        bench.core->retire_signage_points(now);
    }
    // Turns the first lookup into `count` quality jobs, which stay pending.
    void start_qualities(uint64_t count)
    {
        bench.made.lookups.at(0)->finish(count);
        // An ASSERT failure inside this void helper only returns from the helper; the test itself
        // keeps running.
        ASSERT_TRUE(bench.core->mining_turn(std::chrono::milliseconds(0)));
        bench.log.take();
    }
    // Turns quality job i into a pending proof job (an unresolved quality).
    void start_proof(size_t i)
    {
        FakeQualityJob& q = *bench.made.qualities.at(i);
        // An unresolved quality makes the next turn start a proof job for it.
        q.is_unresolved = true;
        q.complete();
        ASSERT_TRUE(bench.core->mining_turn(std::chrono::milliseconds(0)));
        bench.log.take();
    }

    MiningBench bench;
    std::shared_ptr<FakeMessage> message;
    SignagePointRecord* record = nullptr;
};

std::string quoted_display(const PlotFile& plot)
{
    return "\"" + plot_display_path(plot.path) + "\"";
}

// This suffix ends both of the "Too many timeout qualities" warnings.
const std::string advice =
    " were not processed in time. If no other application is loading the system, launch the benchmark to see if you "
    "are using too many plots or compression level is too high for this PC";

}  // namespace

TEST(SignagePointTimeouts, DeadlineReachedCancelsLookupsAndQualitiesButNotProofs)
{
    // Three plots give three lookups. Finishing the first lookup with 2 makes two qualities, and
    // quality 0 becomes a proof, which leaves lookups 2 and 3, quality 1 and the proof pending.
    LateSignagePoint late(2, 3);
    late.start_qualities(2);
    late.start_proof(0);
    ASSERT_EQ(late.record->pending_jobs.size(), 4u);  // 2 lookups, 1 quality, 1 proof

    // One nanosecond before the deadline nothing happens; the pass acts from the deadline itself.
    late.timeouts(late.record->deadline - 1);
    EXPECT_EQ(late.record->timed_out, 0);
    EXPECT_TRUE(late.bench.log.take().empty());

    late.timeouts(late.record->deadline);
    EXPECT_EQ(late.record->timed_out, 1);
    const auto lines = late.bench.log.take();
    const auto& lookups = late.bench.made.lookups;
    const auto& quality = *late.bench.made.qualities.at(1);
    // The percentages are cut down, not rounded: 1 of 2 gives 50%, and 2 of 3 (66.7%) gives 66%.
    const std::vector<std::string> expected_part = {
        "WARNING: Proof search in " + quoted_display(*lookups[1]->plot()) + " did not complete before challenge timeout",
        "WARNING: Proof search in " + quoted_display(*lookups[2]->plot()) + " did not complete before challenge timeout",
        "WARNING: Quality from " + quoted_display(*quality.plot()) + " was not processed before challenge timeout",
        "SP1: timeout, 1 qualities cancelled, 2 proof searches cancelled",
        "WARNING: 1 qualities out of 2 were not processed in time (50%)",
        "WARNING: 2 proof searches out of 3 were not processed in time (66%)",
    };
    for (const std::string& line : expected_part) EXPECT_TRUE(LogLines::has(lines, line)) << line;
    EXPECT_EQ(lines.size(), expected_part.size());

    EXPECT_THROW(lookups[1]->result_count(), OperationCancelled);
    EXPECT_THROW(const_cast<FakeQualityJob&>(quality).unresolved(), OperationCancelled);
    EXPECT_FALSE(late.bench.made.proofs.at(0)->is_done());
    // The three entries are the two cancelled lookups and the cancelled quality.
    EXPECT_EQ(late.message->sampled.size(), 3u);  // the proof job's plot is not sampled
    EXPECT_EQ(late.bench.core->quality_jobs_timed_out, 1u);
    EXPECT_EQ(late.bench.core->lookup_jobs_timed_out, 2u);
    // Slot 0 belongs to sequence 0 and holds this signage point's count of late qualities.
    EXPECT_EQ(late.bench.core->recent_sp_timed_out[0], 1u);

    // The cancelled jobs come back silently; the proof keeps the record.
    late.bench.drain();
    EXPECT_TRUE(late.bench.log.take().empty());
    // Only the proof is still pending.
    ASSERT_EQ(late.record->pending_jobs.size(), 1u);
    // The record's timed_out flag keeps a second pass, even one far past the deadline, silent.
    late.timeouts(late.record->deadline + 1000);
    EXPECT_TRUE(late.bench.log.take().empty());  // times out once only
}

TEST(SignagePointTimeouts, QuietBelowVerbosityOneExceptTheWarnings)
{
    LateSignagePoint late(0, 1);
    // At verbosity 0 the single cancelled lookup produces only its per-plot warning.
    late.timeouts(late.record->deadline);
    EXPECT_EQ(late.bench.log.take(),
              std::vector<std::string>{"WARNING: Proof search in " +
                                       quoted_display(*late.bench.made.lookups[0]->plot()) +
                                       " did not complete before challenge timeout"});

    // Only a proof job pending: the timeout line stands alone.
    LateSignagePoint proofs(1, 1);
    proofs.start_qualities(1);
    proofs.start_proof(0);
    // Proofs are not cancelled, so there are no counts to report and no plot is sampled.
    proofs.timeouts(proofs.record->deadline);
    EXPECT_EQ(proofs.bench.log.take(), std::vector<std::string>{"SP1: timeout"});
    EXPECT_TRUE(proofs.message->sampled.empty());
}

TEST(SignagePointTimeouts, TooManyLateQualitiesAreWarnedAbout)
{
    struct Case {
        uint64_t started, late_before;       // global counters before the pass (the pass adds one)
        uint64_t recent_started, recent_late; // other ring slots
        const char* warning;                  // prefix of the expected warning, or null
    };
    // The pass adds one late quality to these counts. 99 of 12624 stays quiet while 100 of 12624
    // warns, and 151 of 20000 stays quiet. For the ring, this signage point's 1 started and 1 late
    // quality are added to slot 3: 10 of 87 warns, while 10 of 88 does not. The global counts of
    // 1000 started and 1 late never warn.
    const std::vector<Case> cases = {
        {12624, 98, 0, 0, nullptr},
        {12624, 99, 0, 0, "WARNING: Too many timeout qualities! 100 qualities out of 12624"},
        {12625, 100, 0, 0, "WARNING: Too many timeout qualities! 101 qualities out of 12625"},
        {20000, 150, 0, 0, nullptr},
        // Ring: 1 quality of this signage point plus the others.
        {1000, 0, 86, 9, "WARNING: Too many timeout qualities in recent signage points! 10 qualities out of 87"},
        {1000, 0, 87, 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started);
        LateSignagePoint late(0, 1);
        late.start_qualities(1);
        FarmCore& core = *late.bench.core;
        core.quality_jobs_started = c.started;
        core.quality_jobs_timed_out = c.late_before;
        // Slot 3 is given a sequence so that the ring check counts it together with this signage
        // point's slot.
        core.recent_sp_sequence[3] = 3;
        core.recent_sp_quality_jobs[3] = c.recent_started;
        core.recent_sp_timed_out[3] = c.recent_late;
        late.timeouts(late.record->deadline);
        const auto lines = late.bench.log.take();
        size_t warnings = LogLines::count_prefix(lines, "WARNING: Too many");
        if (c.warning == nullptr) {
            EXPECT_EQ(warnings, 0u);
        } else {
            EXPECT_EQ(warnings, 1u);
            EXPECT_TRUE(LogLines::has(lines, c.warning + advice));
        }
    }
}

TEST(SignagePointTimeouts, SamplingFailureIsReportedAndTheJobStillCancelled)
{
    LateSignagePoint late(0, 1);
    late.message->sample_failure = true;
    // Sampling throws, yet the error is logged and the lookup is still cancelled.
    late.timeouts(late.record->deadline);
    const auto lines = late.bench.log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: 3344FEAC: sampling failed"));
    EXPECT_THROW(late.bench.made.lookups[0]->result_count(), OperationCancelled);
}

TEST(SignagePointRetirement, EmptyRecordIsReplacedByTheLast)
{
    MiningBench bench;
    bench.add_plot(1);
    const auto message = std::make_shared<FakeMessage>();
    // Three records are made from the same message; each one holds one pending lookup on the
    // single plot.
    for (int i = 0; i < 3; ++i) bench.core->on_signage_point(message, nullptr, nullptr, nullptr, 1000);
    std::lock_guard lock(bench.core->signage_point_mutex);
    auto& records = bench.core->signage_points;
    ASSERT_EQ(records.size(), 3u);
    // The middle one has nothing pending any more.
    const std::shared_ptr<LookupJob> middle_job = records[1]->pending_jobs.at(0);
    records[1]->pending_jobs.clear();
    bench.core->retire_signage_points(monotonic_now_ns());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->sequence, 0u);
    EXPECT_EQ(records[1]->sequence, 2u);
    middle_job->cancel();
}

TEST(SignagePointRetirement, DutyCycleIsRoundedAndAveraged)
{
    MiningBench bench(1);
    const auto message = std::make_shared<FakeMessage>();
    struct Case {
        int64_t elapsed_ns;
        std::string line;
    };
    // Milliseconds round half to even (2.5 ms gives 2, 3.5 ms gives 4). The duty cycle is the
    // elapsed time's share of 9375 ms, cut down to a whole percent, so 9374.4 ms gives 99%. The
    // average is the mean of the whole percents so far, also cut down: (100+50+99+0+0)/5 = 49.8
    // gives 49.
    const std::vector<Case> cases = {
        {9375000000, "SP1: completed in 9375ms, duty cycle: 100%, average duty cycle: 100%"},
        {4688000000, "SP2: completed in 4688ms, duty cycle: 50%, average duty cycle: 75%"},
        {9374400000, "SP3: completed in 9374ms, duty cycle: 99%, average duty cycle: 83%"},
        {2500000, "SP4: completed in 2ms, duty cycle: 0%, average duty cycle: 62%"},
        {3500000, "SP5: completed in 4ms, duty cycle: 0%, average duty cycle: 49%"},
    };
    for (const Case& c : cases) {
        bench.core->on_signage_point(message, nullptr, nullptr, nullptr, 1000);
        bench.log.take();
        std::lock_guard lock(bench.core->signage_point_mutex);
        const int64_t start = bench.core->signage_points.at(0)->start_time;
        bench.core->retire_signage_points(start + c.elapsed_ns);
        // With no plots nothing is pending, so each retire pass removes the record it was given.
        EXPECT_TRUE(bench.core->signage_points.empty());
        EXPECT_EQ(bench.log.take(), std::vector<std::string>{c.line});
    }
}
