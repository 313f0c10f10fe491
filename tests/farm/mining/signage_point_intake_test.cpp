// The intake of a signage point: the plot filter over the mineable plots,
// one plot lookup job per passing plot, the record and its failures.

#include <set>

#include "tests/farm/mining/mining_test_support.h"

using namespace mining_test;

namespace {

std::shared_ptr<pool::SignagePointMessage> real_message(uint8_t filter_bits)
{
    // Uses the library's real message, whose filter the test reproduces, instead of FakeMessage.
    return pool::make_signage_point_message(test_fields(filter_bits), quality_threshold_table());
}

}  // namespace

TEST(SignagePointIntake, OnlyPlotsPassingTheFilterGetLookupJobsWithTheirChallenge)
{
    MiningBench bench(1);
    for (uint8_t seed = 1; seed <= 24; ++seed) bench.add_plot(seed);
    const pool::SignagePointFields fields = test_fields(2);

    // The filter worked out here: SHA-256 over plot id, challenge hash and sp
    // hash; the plot passes when the top 2 bits are zero, and its challenge
    // is SHA-256 of that hash.
    std::map<PlotId, std::array<uint8_t, 32>> expected;
    for (const auto& plot : bench.plots) {
        std::vector<uint8_t> input(plot->header.plot_id, plot->header.plot_id + 32);
        input.insert(input.end(), fields.challenge_hash.begin(), fields.challenge_hash.end());
        input.insert(input.end(), fields.sp_hash.begin(), fields.sp_hash.end());
        const std::array<uint8_t, 32> h = sha256(input);
        // h[0] >> 6 keeps the top two bits of the first byte, so h[0] = 0x3F passes and h[0] =
        // 0x40 fails.
        if ((h[0] >> 6) != 0) continue;
        PlotId id;
        std::memcpy(id.data(), plot->header.plot_id, 32);
        expected[id] = sha256(std::vector<uint8_t>(h.begin(), h.end()));
    }
    // Together these two asserts make sure the seeds give both passing and failing plots.
    ASSERT_GT(expected.size(), 0u);
    ASSERT_LT(expected.size(), bench.plots.size());

    // Two signage points come from the same fields, each with a deadline of 20000 ms.
    for (int sp = 0; sp < 2; ++sp) bench.core->on_signage_point(real_message(2), nullptr, nullptr, nullptr, 20000);

    ASSERT_EQ(bench.made.lookups.size(), 2 * expected.size());
    for (size_t i = 0; i < bench.made.lookups.size(); ++i) {
        const FakePlotLookupJob& job = *bench.made.lookups[i];
        // All the jobs of the first signage point are made before any of the second, so the first
        // expected.size() lookups belong to sequence 0.
        const uint64_t s = i < expected.size() ? 0 : 1;
        PlotId id;
        std::memcpy(id.data(), job.plot()->header.plot_id, 32);
        ASSERT_EQ(expected.count(id), 1u);
        EXPECT_EQ(job.challenge, expected[id]);
        // Sequence 0 gives INT64_MIN + 2 and sequence 1 gives INT64_MIN + 5, matching
        // plot_lookup_priority.
        EXPECT_EQ(job.priority(), INT64_MIN + 3 * int64_t(s) + 2);
        EXPECT_EQ(job.tag(), bench.record(s));
        EXPECT_EQ(job.completion_queue(), &bench.core->completion_queue);
    }
    for (uint64_t s = 0; s < 2; ++s) {
        SignagePointRecord* r = bench.record(s);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->sequence, s);
        EXPECT_EQ(r->pending_jobs.size(), expected.size());
        EXPECT_FALSE(r->has_share_thresholds || r->has_block_threshold);
        // 20000 ms is 2·10^10 ns.
        EXPECT_EQ(r->deadline - r->start_time, 20000 * int64_t(1000000));
    }
    EXPECT_EQ(bench.core->lookup_jobs_started, 2 * expected.size());
    EXPECT_EQ(bench.core->next_sp_sequence, 2u);
    const auto lines = bench.log.take();
    EXPECT_TRUE(LogLines::has(lines, "SP1: started"));
    EXPECT_TRUE(LogLines::has(lines, "SP2: started"));
}

TEST(SignagePointIntake, MessageWithoutFilterBitsLetsEveryPlotPass)
{
    MiningBench bench;
    for (uint8_t seed = 1; seed <= 6; ++seed) bench.add_plot(seed);
    bench.core->on_signage_point(real_message(0), nullptr, nullptr, nullptr, 1000);
    EXPECT_EQ(bench.made.lookups.size(), 6u);
    EXPECT_TRUE(bench.log.take().empty());  // quiet below verbosity 1
}

TEST(SignagePointIntake, ThresholdsAreCopiedAndNeedTheSpHash)
{
    MiningBench bench;
    bench.add_plot(1);
    std::array<std::array<uint8_t, 32>, 6> shares;
    const uint8_t* share_pointers[6];
    // Share i is filled with the value i + 1, so a copy that changes the order or drops an entry
    // would not compare equal.
    for (size_t i = 0; i < 6; ++i) shares[i].fill(uint8_t(i + 1)), share_pointers[i] = shares[i].data();
    std::array<uint8_t, 32> block, sp;
    block.fill(0xB0);
    sp.fill(0x5B);

    // Block threshold alone: the sp hash comes with it.
    bench.core->on_signage_point(std::make_shared<FakeMessage>(), sp.data(), nullptr, block.data(), 1000);
    SignagePointRecord* r = bench.record(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->has_share_thresholds, 0);
    EXPECT_EQ(r->has_block_threshold, 1);
    EXPECT_EQ(r->block_threshold, block);
    EXPECT_EQ(r->sp_hash, sp);

    bench.core->on_signage_point(std::make_shared<FakeMessage>(), sp.data(), share_pointers, nullptr, 1000);
    r = bench.record(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->has_share_thresholds, 1);
    EXPECT_EQ(r->share_thresholds, shares);

    // Thresholds without the sp hash: nothing is mined for this signage point.
    bench.log.take();
    // Thresholds given without an sp hash leave no record; the lookup count stays at the 2 from
    // the earlier signage points, and the error is logged.
    bench.core->on_signage_point(std::make_shared<FakeMessage>(), nullptr, share_pointers, nullptr, 1000);
    EXPECT_EQ(bench.record(2), nullptr);
    EXPECT_EQ(bench.made.lookups.size(), 2u);
    EXPECT_EQ(bench.log.take(), std::vector<std::string>{"ERROR: BCF941D5: A6856DE8"});
}

TEST(SignagePointIntake, FilterFailureSkipsOnePlotOnly)
{
    MiningBench bench;
    const auto bad = bench.add_plot(1);
    bench.add_plot(2);
    auto message = std::make_shared<FakeMessage>();
    // The filter throws only for the first plot; the other plot passes with its id as its
    // challenge.
    message->pos = [&](const uint8_t* id, uint8_t* out) {
        if (std::memcmp(id, bad->header.plot_id, 32) == 0) throw std::runtime_error("digest failed");
        std::memcpy(out, id, 32);
        return true;
    };
    bench.core->on_signage_point(message, nullptr, nullptr, nullptr, 1000);
    EXPECT_EQ(bench.log.take(), std::vector<std::string>{"ERROR: 479CA6F9: digest failed"});
    ASSERT_EQ(bench.made.lookups.size(), 1u);
    EXPECT_NE(bench.made.lookups[0]->plot(), bad);
    EXPECT_EQ(bench.record(0)->pending_jobs.size(), 1u);
}

TEST(SignagePointIntake, FailedLookupAbandonsTheSignagePointAndCancelsItsJobs)
{
    MiningBench bench(1);
    bench.add_plot(1);
    // Plot 1's lookup already exists when plot 2 refuses its own, so the intake has to cancel it.
    bench.add_plot(2)->fail_lookups = true;
    bench.core->on_signage_point(std::make_shared<FakeMessage>(), nullptr, nullptr, nullptr, 1000);

    EXPECT_EQ(bench.record(0), nullptr);
    ASSERT_EQ(bench.made.lookups.size(), 1u);
    EXPECT_THROW(bench.made.lookups[0]->result_count(), OperationCancelled);
    const auto lines = bench.log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: BCF941D5: lookup refused"));

    // The cancelled job still comes through the queue; its record is gone,
    // and the miner lets it pass without a word.
    EXPECT_TRUE(bench.core->mining_turn(std::chrono::milliseconds(0)));
    EXPECT_TRUE(bench.log.take().empty());
    // The queue is empty after the cancelled job, so the next turn has nothing to do.
    EXPECT_FALSE(bench.core->mining_turn(std::chrono::milliseconds(0)));
}

TEST(SignagePointIntake, RefusedWhenMiningIsOff)
{
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    FarmSettings settings = small_settings();
    settings.no_mining = 1;
    FarmCorePlatform platform;
    platform.locked_memory = &memory;
    platform.key_provider = &keys;
    platform.start_plot_manager = false;
    FarmCore core(settings, {}, {}, std::nullopt, [](const std::string&) {}, platform);
    try {
        core.on_signage_point(std::make_shared<FakeMessage>(), nullptr, nullptr, nullptr, 1000);
        FAIL() << "accepted a signage point without mining";
    } catch (const std::runtime_error& e) {
        // The refusal is thrown to the caller rather than logged, and no record is made.
        EXPECT_STREQ(e.what(), "6ED5B81C");
    }
    EXPECT_TRUE(core.signage_points.empty());
}

TEST(SignagePointIntake, SignagePointWithoutPlotsIsRetiredAtTheNextTurn)
{
    MiningBench bench(1);
    // A deadline of 0 with no plots gives a record with nothing pending.
    bench.core->on_signage_point(std::make_shared<FakeMessage>(), nullptr, nullptr, nullptr, 0);
    ASSERT_NE(bench.record(0), nullptr);
    // The turn retires the empty record and returns false because no job came through.
    EXPECT_FALSE(bench.core->mining_turn(std::chrono::milliseconds(0)));
    EXPECT_EQ(bench.record(0), nullptr);
    const auto lines = bench.log.take();
    EXPECT_EQ(LogLines::count_prefix(lines, "SP1: completed in "), 1u);
    EXPECT_EQ(LogLines::count_prefix(lines, "SP1: timeout"), 0u);  // nothing was pending
}

TEST(SignagePointIntake, PrioritiesOrderSignagePointsAndKinds)
{
    // For signage point s, a quality job gets INT64_MIN + 3s + 1, a lookup +2 and a proof +3, so
    // every job of one signage point ranks below every job of the next. For example,
    // proof_job_priority(4) = INT64_MIN + 15 and quality_job_priority(5) = INT64_MIN + 16. Block
    // candidates rank below all of them.
    EXPECT_EQ(plot_lookup_priority(0), INT64_MIN + 2);
    EXPECT_EQ(quality_job_priority(1), INT64_MIN + 4);
    EXPECT_EQ(proof_job_priority(1), INT64_MIN + 6);
    EXPECT_LT(proof_job_priority(4), quality_job_priority(5));
    EXPECT_LT(block_candidate_priority, quality_job_priority(0));
}
