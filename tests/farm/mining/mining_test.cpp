// The mining thread: plot lookups become quality jobs, qualities are judged
// by the share and block rules and become proof jobs, proofs become shares.

#include <cmath>
#include <fstream>

#include "farm/mining/mining_rules.h"
#include "pos/canonical_proof.h"
#include "tests/farm/mining/mining_test_support.h"
#include "tests/pos/real_proofs.h"

using namespace mining_test;

namespace {

// Writes `smaller` then `larger` as 4-byte big-endian values, so pair_of(10, 20) gives 00 00 00 0A
// 00 00 00 14; the other tests build every expected pair this way.
std::array<uint8_t, 8> pair_of(uint32_t smaller, uint32_t larger)
{
    std::array<uint8_t, 8> out;
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(smaller >> (24 - 8 * i)), out[4 + i] = uint8_t(larger >> (24 - 8 * i));
    return out;
}

// Copies the 8 pair bytes into a uint64 in machine byte order, with no swap, so the integer keeps
// the pair's bytes in memory order rather than its big-endian value; the fakes get their qualities
// and references in this form.
uint64_t quality_value(const std::array<uint8_t, 8>& pair)
{
    uint64_t v;
    std::memcpy(&v, pair.data(), 8);
    return v;
}

// One signage point on one plot, its lookup finished with `results` matches
// and handed to the miner.
struct OneSignagePoint {
    // Defaults to level byte 12 on a version 2 plot with one match; verbosity goes to the bench
    // and so to its log.
    explicit OneSignagePoint(uint8_t level_byte = 12, uint8_t version = 2, uint64_t results = 1, int verbosity = 0)
        : bench(verbosity)
    {
        plot = bench.add_plot(1, level_byte, version);
        message = std::make_shared<FakeMessage>();
        // Share threshold i is filled with byte 0x10 + i so a test can tell which one the record
        // picked; level byte 13 must get shares[13 - 9], the one filled with 0x14.
        for (size_t i = 0; i < 6; ++i) shares[i].fill(uint8_t(0x10 + i)), share_pointers[i] = shares[i].data();
        sp.fill(0x5B);
        block.fill(0xB0);
        // The pointers passed here are the ones later expected back as sp_hash, share and block in
        // each QualityStart.
        bench.core->on_signage_point(message, sp.data(), share_pointers, block.data(), 60000);
        // The record is taken while the signage point is still live; once nothing is pending it is
        // retired and bench.record(0) becomes null.
        record = bench.record(0);
        // The results count becomes the number of quality jobs: 3 here yields indices 0, 1 and 2.
        bench.made.lookups.at(0)->finish(results);
        // drain runs the miner's queued work on the test thread, so the quality jobs exist when
        // the constructor returns.
        bench.drain();
    }

    // Finishes quality job i as the test sets it up, then runs the miner.
    FakeQualityJob& quality(size_t i = 0) { return *bench.made.qualities.at(i); }
    // Completes the quality job with whatever qualities, check and flags the test put on it, then
    // drains so proof jobs or log lines appear.
    void finish_quality(size_t i = 0)
    {
        quality(i).complete();
        bench.drain();
    }

    MiningBench bench;
    std::shared_ptr<FakePlot> plot;
    std::shared_ptr<FakeMessage> message;
    std::array<std::array<uint8_t, 32>, 6> shares;
    const uint8_t* share_pointers[6];
    std::array<uint8_t, 32> sp, block;
    // Raw pointer into the bench; tests compare it with bench.record(0) rather than use it after
    // the record may have retired.
    SignagePointRecord* record = nullptr;
};

}  // namespace

// Three matches must give three quality jobs, indexed in order, all on the lookup's challenge and
// carrying the record's sp hash, share threshold and block threshold.
TEST(MiningThread, PlotLookupResultsStartQualityJobsWithTheRecordsThresholds)
{
    OneSignagePoint one(13, 2, 3);
    ASSERT_EQ(one.bench.made.qualities.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        const QualityStart& s = one.quality(i).start;
        EXPECT_EQ(s.index, i);
        // INT64_MIN + 1 sits between block proof jobs at INT64_MIN and share proof jobs at
        // INT64_MIN + 3, as checked further down.
        EXPECT_EQ(s.priority, INT64_MIN + 1);
        EXPECT_EQ(one.quality(i).challenge, one.bench.made.lookups[0]->challenge);
        ASSERT_TRUE(s.has_sp_hash && s.has_share && s.has_block);
        EXPECT_EQ(s.sp_hash, one.sp);
        EXPECT_EQ(s.share, one.shares[13 - 9]);
        EXPECT_EQ(s.block, one.block);
    }
    // The lookup was taken back; the quality jobs are pending.
    EXPECT_EQ(one.record->pending_jobs.size(), 3u);
    EXPECT_EQ(one.bench.core->quality_jobs_started, 3u);
    // Slot 0 of the recent counters belongs to the first signage point: sequence 0, three quality
    // jobs.
    EXPECT_EQ(one.bench.core->recent_sp_sequence[0], 0u);
    EXPECT_EQ(one.bench.core->recent_sp_quality_jobs[0], 3u);
    EXPECT_TRUE(one.bench.log.take().empty());
}

// A level byte 4, version 1 plot gets no share threshold but still a block threshold; a timed-out
// record turns its lookup's three matches into nothing and then retires.
TEST(MiningThread, OldPlotsGetNoShareThresholdAndTimedOutSignagePointsNoQualityJobs)
{
    OneSignagePoint old_plot(4, 1, 1);
    ASSERT_EQ(old_plot.bench.made.qualities.size(), 1u);
    EXPECT_FALSE(old_plot.quality().start.has_share);
    EXPECT_TRUE(old_plot.quality().start.has_block);

    MiningBench bench;
    bench.add_plot(1);
    // Null sp, share and block pointers are accepted when no threshold is needed.
    bench.core->on_signage_point(std::make_shared<FakeMessage>(), nullptr, nullptr, nullptr, 60000);
    bench.record(0)->timed_out = 1;
    bench.made.lookups[0]->finish(3);
    bench.drain();
    EXPECT_TRUE(bench.made.qualities.empty());
    EXPECT_TRUE(bench.record(0) == nullptr);  // nothing pending: retired
}

// Each failed lookup is logged with its plot path and message, except for a plot whose file is
// gone; the mineable count drops to 1, and a cancelled lookup logs nothing.
TEST(MiningThread, FailedPlotLookupsAreReportedUnlessCancelledOrThePlotIsGone)
{
    MiningBench bench;
    const auto kept = bench.add_plot(1);
    const auto gone = bench.add_plot(2);
    bench.core->on_signage_point(std::make_shared<FakeMessage>(), nullptr, nullptr, nullptr, 60000);
    ASSERT_EQ(bench.made.lookups.size(), 2u);
    // Removing the file before the failure arrives is what makes the miner treat this plot as gone
    // and stay silent about it.
    fs::remove(gone->path);
    for (const auto& job : bench.made.lookups) job->fail(std::make_exception_ptr(std::runtime_error("bad park")));
    bench.drain();
    const auto lines = bench.log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: Failed to find proofs in \"" + kept->path.string() + "\": bad park"));
    EXPECT_TRUE(LogLines::has(lines, "Mineable plots: 1"));
    EXPECT_EQ(LogLines::count_prefix(lines, "ERROR: Failed to find proofs in \"" + gone->path.string()), 0u);

    bench.core->on_signage_point(std::make_shared<FakeMessage>(), nullptr, nullptr, nullptr, 60000);
    // Only the newest lookup is cancelled; a cancellation must not be reported as a failure.
    bench.made.lookups.back()->cancel();
    bench.drain();
    EXPECT_TRUE(bench.log.take().empty());
}

TEST(MiningThread, QualitiesBecomeProofJobsByTheShareAndBlockRules)
{
    const auto share_pair = pair_of(10, 20), block_pair = pair_of(30, 40), nothing_pair = pair_of(50, 60);
    // Block wins over share: the block pair returns 2 only when a block test is asked, the share
    // pair 1 only when a share test is asked, anything else 0.
    auto verdicts = [&](const uint8_t*, const std::array<uint8_t, 8>& pair, bool share_test, bool block_test) {
        if (block_test && pair == block_pair) return 2;
        if (share_test && pair == share_pair) return 1;
        return 0;
    };
    struct Case {
        const char* name;
        uint8_t level_byte, version;
        std::vector<std::array<uint8_t, 8>> qualities;
        // unresolved, has_check and ruled_out go straight onto the quality job; check_is_share
        // picks challenge byte 31 so the check result lands on the share pair or on (70, 80).
        bool unresolved, has_check, check_is_share, ruled_out;
        int expected_reason;  // -1: no proof job
        const char* line;     // expected line or null
    };
    // Expected outcomes: a v1 share pair or an unresolved job gives one proof job; two block pairs
    // give one block job; a v2 check pair that is a share gives a share job; a check pair that is
    // not one logs the error and still gives a job unless ruled out; a v2 share pair without a
    // check gives none.
    const std::vector<Case> cases = {
        {"v1 share", 4, 1, {share_pair}, false, false, false, false, 1, nullptr},
        {"v1 nothing", 4, 1, {nothing_pair}, false, false, false, false, -1, nullptr},
        {"v1 unresolved", 4, 1, {}, true, false, false, false, 0, nullptr},
        {"block candidate", 12, 2, {nothing_pair, block_pair, block_pair}, false, false, false, false, 2, nullptr},
        {"v2 share by the GPU", 12, 2, {nothing_pair}, false, true, true, false, 1, nullptr},
        {"v2 share by the GPU, ruled out", 12, 2, {nothing_pair}, false, true, true, true, 1, nullptr},
        {"check result not a share", 12, 2, {nothing_pair}, false, true, false, false, 1, "ERROR: FFBB6EA1"},
        {"check result not a share, ruled out", 12, 2, {nothing_pair}, false, true, false, true, -1,
         "ERROR: FFBB6EA1"},
        {"v2 without check result", 12, 2, {share_pair}, false, false, false, false, -1, nullptr},
    };
    // Each case builds a fresh OneSignagePoint, so proofs, log and deadline start empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSignagePoint one(c.level_byte, c.version);
        one.message->verdict = verdicts;
        FakeQualityJob& q = one.quality();
        for (const auto& pair : c.qualities) q.qualities.push_back(quality_value(pair));
        q.is_unresolved = c.unresolved;
        q.has_check = c.has_check;
        q.ruled_out = c.ruled_out;
        // Canonical order of this check result: (30,40) (50,60) (10,20)
        // (70,80). Challenge byte 31 = 2 selects the share pair (10, 20),
        // 3 the pair (70, 80).
        const uint32_t xs[8] = {10, 20, 70, 80, 30, 40, 50, 60};
        // The eight x values are stored big-endian in 4-byte slots, the same layout
        // check_result_pair reads below.
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b) q.check[4 * i + b] = uint8_t(xs[i] >> (24 - 8 * b));
        q.challenge[31] = c.check_is_share ? 2 : 3;
        // Saved before finishing so a block candidate's deadline extension can be measured.
        const int64_t deadline = one.record->deadline;
        one.finish_quality();

        const auto lines = one.bench.log.take();
        // The error line must appear exactly in the cases that name it, whether or not a proof job
        // follows.
        EXPECT_EQ(LogLines::has(lines, "ERROR: FFBB6EA1"), c.line != nullptr);
        if (c.expected_reason < 0) {
            EXPECT_TRUE(one.bench.made.proofs.empty());
            continue;
        }
        ASSERT_EQ(one.bench.made.proofs.size(), 1u);
        const FakeProofJob& p = *one.bench.made.proofs[0];
        EXPECT_EQ(p.start.reason, uint64_t(c.expected_reason));
        EXPECT_EQ(p.start.want_full_proof, 1);
        EXPECT_EQ(p.start.challenge, q.challenge);
        EXPECT_EQ(one.record->proof_reason(&p), c.expected_reason);
        // Block jobs run at the lowest priority value with flag 0; share jobs get INT64_MIN + 3
        // and flag 1.
        if (c.expected_reason == 2) {
            EXPECT_EQ(p.priority(), INT64_MIN);
            EXPECT_EQ(p.start.flag, 0);
            EXPECT_EQ(one.record->deadline, deadline + 60000000000);  // once, for two candidates
        } else {
            EXPECT_EQ(p.priority(), INT64_MIN + 3);
            EXPECT_EQ(p.start.flag, 1);  // the plotter is idle
            EXPECT_EQ(one.record->deadline, deadline);
        }
        // Old plots are tested by both rules, new ones only for blocks.
        for (const auto& check : one.message->checks)
            if (check.block_test) {
                EXPECT_EQ(check.share_test, c.level_byte <= 8);
            }
    }
}

// One unreadable quality is logged and skipped while the next still becomes a proof job; a failing
// quality job as a whole is logged with the plot path.
TEST(MiningThread, QualityFailuresAreReportedAndTheLoopGoesOn)
{
    OneSignagePoint one(4, 1);
    one.message->verdict = [](const uint8_t*, const std::array<uint8_t, 8>&, bool share, bool) { return share ? 1 : 0; };
    one.quality().qualities = {quality_value(pair_of(1, 2)), quality_value(pair_of(3, 4))};
    // Quality 0 fails to read, so the only proof job must come from quality 1.
    one.quality().failing_quality = 0;
    one.finish_quality();
    auto lines = one.bench.log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: 9433FE9F: quality unreadable"));
    ASSERT_EQ(one.bench.made.proofs.size(), 1u);  // from the second quality
    EXPECT_EQ(one.bench.made.proofs[0]->start.reason, 1u);

    OneSignagePoint failed(4, 1);
    failed.quality().fail(std::make_exception_ptr(std::runtime_error("tree damaged")));
    failed.bench.drain();
    lines = failed.bench.log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: Failed to read quality string from \"" + failed.plot->path.string() +
                                         "\": tree damaged"));
}

// check_result_pair reads 8 big-endian 32-bit values and returns the chosen pair, each pair sorted
// smaller first.
TEST(MiningRules, CheckResultPairIsChosenByTheChallengesLastByte)
{
    // x0..x7 with pairs (9, 5), (2, 7), (40, 30), (1, 6).
    const uint32_t xs[8] = {9, 5, 2, 7, 40, 30, 1, 6};
    uint8_t result[32];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) result[4 * i + b] = uint8_t(xs[i] >> (24 - 8 * b));
    // Up to level byte 10: (2, 7) is the lower pair (larger 7 < 9).
    EXPECT_EQ(check_result_pair(result, 10, 0x06), pair_of(2, 7));
    EXPECT_EQ(check_result_pair(result, 10, 0x07), pair_of(5, 9));
    EXPECT_EQ(check_result_pair(result, 9, 0x01), pair_of(5, 9));
    // Equal larger values order by the smaller one.
    const uint32_t tie[4] = {8, 3, 1, 8};
    uint8_t tied[32]{};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) tied[4 * i + b] = uint8_t(tie[i] >> (24 - 8 * b));
    // (8, 3) and (1, 8) both end in 8, so (1, 8) sorts first and selector 0 takes it.
    EXPECT_EQ(check_result_pair(tied, 10, 0), pair_of(1, 8));
    // From level byte 11: canonical order of all eight, pair (c & 3).
    uint64_t canonical[4];
    pos::canonicalize_proof8(result, canonical);
    for (uint8_t c : {0x04, 0x05, 0x06, 0x07}) {
        // Each canonical word holds the smaller value in its low 32 bits and the larger in its
        // high 32 bits, as the expected pair_of unpacks it.
        const uint64_t w = canonical[c & 3];
        EXPECT_EQ(check_result_pair(result, 12, c), pair_of(uint32_t(w), uint32_t(w >> 32)));
    }
    // Worked by hand: the halves become (2,7)(5,9) and (1,6)(30,40); the
    // left one stays first, its last pair (5,9) being below (30,40).
    EXPECT_EQ(check_result_pair(result, 12, 0x06), pair_of(1, 6));
    EXPECT_EQ(check_result_pair(result, 12, 0x07), pair_of(30, 40));
}

// Each real proof's reference quality is keyed by its challenge; the verdict hook recomputes
// sha256(challenge || pair) for each pair it is given and counts matches.
TEST(ProofResults, RealProofsGiveTheReferenceQualityAndAreSentAsDelivered)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    std::map<std::array<uint8_t, 32>, std::array<uint8_t, 32>> qualities;
    // std::to_array turns the proof's C-array challenge into a map key.
    for (const auto& proof : proofs) qualities[std::to_array(proof.challenge)] = pos::test::reference_quality(proof);

    OneSignagePoint one(4, 1);
    size_t matched = 0;
    // Returning 1 for every call lets every proof be sent, so the share count can be checked
    // against the proof count.
    one.message->verdict = [&](const uint8_t* challenge, const std::array<uint8_t, 8>& pair, bool, bool) {
        std::vector<uint8_t> input(challenge, challenge + 32);
        input.insert(input.end(), pair.begin(), pair.end());
        std::array<uint8_t, 32> c;
        std::memcpy(c.data(), challenge, 32);
        if (sha256(input) == qualities.at(c)) ++matched;
        return 1;
    };
    // An unresolved quality job still yields one proof job with reason 0, leaving the verdict to
    // proof time.
    one.quality().is_unresolved = true;  // no reference: the rules decide
    one.finish_quality();
    ASSERT_EQ(one.bench.made.proofs.size(), 1u);
    FakeProofJob& job = *one.bench.made.proofs[0];
    // The same job is reused: challenge and proof are overwritten and handle_proof_result is
    // called directly instead of draining.
    for (const auto& proof : proofs) {
        std::memcpy(job.challenge.data(), proof.challenge, 32);
        job.set_proof(proof.x);
        job.complete();
        one.bench.core->handle_proof_result(*one.record, job);
    }
    EXPECT_EQ(matched, proofs.size());
    ASSERT_EQ(one.message->shares.size(), proofs.size());
    const SentShare& last = one.message->shares.back();
    // 256 bytes is 64 x values of 4 bytes each, compared as the job holds them.
    EXPECT_EQ(std::memcmp(last.proof.data(), job.proof, 256), 0);  // in the order the job gave it
    EXPECT_EQ(std::memcmp(last.challenge.data(), proofs.back().challenge, 32), 0);
    EXPECT_EQ(std::memcmp(last.plot_id.data(), one.plot->header.plot_id, 32), 0);
    EXPECT_EQ(last.level_byte, 4);
    EXPECT_FALSE(last.has_check_result);
}

// A proof's reference quality, check result and the rules at proof time decide whether a share is
// sent, with or without the check result, and whether the invalid-plot line is logged.
TEST(ProofResults, ReferenceQualityAndCheckResultDecideWhatIsSent)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const auto& real = proofs[0];
    uint64_t canonical[32];
    {
        uint8_t bytes[256];
        // The 64 x values are laid out big-endian before canonicalize_proof64 orders them into 32
        // packed pairs.
        for (int i = 0; i < 64; ++i)
            for (int b = 0; b < 4; ++b) bytes[4 * i + b] = uint8_t(real.x[i] >> (24 - 8 * b));
        pos::canonicalize_proof64(bytes, canonical);
    }
    // The low five bits of challenge byte 31 pick one of the 32 pairs; 0x25 would pick
    // canonical[5].
    const uint64_t w = canonical[real.challenge[31] & 31];
    const auto proof_pair = pair_of(uint32_t(w), uint32_t(w >> 32));

    struct Case {
        const char* name;
        uint8_t reason;
        // A different reference is pair_of(1, 2), which can never equal the proof's pair.
        int reference;  // 0 none, 1 equal, 2 different
        bool has_check;
        int verdict;  // what the rules say of the proof's pair
        bool sent, with_check, mismatch_line;
    };
    // A matching reference sends with no rules check, adding the check result only for a share; a
    // mismatch logs the invalid-plot line and falls back to the rules or to a present check
    // result.
    const std::vector<Case> cases = {
        {"share matching, with check", 1, 1, true, 0, true, true, false},
        {"block matching, with check", 2, 1, true, 0, true, false, false},
        {"share matching, no check", 1, 1, false, 0, true, false, false},
        {"mismatch, check present, rules say no", 1, 2, true, 0, true, true, true},
        {"mismatch, no check, rules say no", 1, 2, false, 0, false, false, true},
        {"mismatch, rules say block", 1, 2, true, 2, true, false, true},
        {"unresolved, rules say no", 0, 0, false, 0, false, false, false},
        {"unresolved, rules say share", 0, 0, false, 1, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneSignagePoint one(12, 2);
        one.message->verdict = [&](const uint8_t*, const std::array<uint8_t, 8>& pair, bool, bool) {
            EXPECT_EQ(pair, proof_pair);
            return c.verdict;
        };
        // The quality job decides the reason; its verdicts are not wanted here.
        if (c.reason == 0) one.quality().is_unresolved = true;
        else one.quality().has_check = true, one.quality().ruled_out = c.reason == 1;
        if (c.reason == 2) one.quality().qualities = {quality_value(proof_pair)};
        one.message->verdict = [&](const uint8_t*, const std::array<uint8_t, 8>&, bool share, bool block) {
            if (c.reason == 2) return block ? 2 : 0;
            return share ? 1 : 0;
        };
        one.quality().challenge[31] = 0;
        one.finish_quality();
        ASSERT_EQ(one.bench.made.proofs.size(), 1u);
        FakeProofJob& job = *one.bench.made.proofs[0];
        ASSERT_EQ(job.start.reason, c.reason);

        // Calls made while judging qualities are dropped so only proof-time checks are counted
        // below.
        one.message->checks.clear();
        // At proof time the rules must be asked about the proof's own pair with the block test on.
        one.message->verdict = [&](const uint8_t*, const std::array<uint8_t, 8>& pair, bool, bool block) {
            EXPECT_EQ(pair, proof_pair);
            EXPECT_TRUE(block);
            return c.verdict;
        };
        std::memcpy(job.challenge.data(), real.challenge, 32);
        job.set_proof(real.x);
        job.has_reference = c.reference != 0;
        job.reference = quality_value(c.reference == 1 ? proof_pair : pair_of(1, 2));
        job.has_check_result = c.has_check;
        // 0xCC marks the check result so the sent share can be shown to carry it.
        job.check_result[0] = 0xCC;
        job.complete();
        // Lines from the quality stage are discarded before the proof result is drained.
        one.bench.log.take();
        one.bench.drain();

        const auto lines = one.bench.log.take();
        const std::string mismatch = "ERROR: invalid plot file \"" + one.plot->path.string() + "\": D5426D05";
        EXPECT_EQ(LogLines::has(lines, mismatch), c.mismatch_line);
        // Only a matching reference skips the rules; no reference or a different one calls them.
        EXPECT_EQ(one.message->checks.empty(), c.reference == 1);
        ASSERT_EQ(one.message->shares.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(one.message->shares[0].has_check_result, c.with_check);
            if (c.with_check) {
                EXPECT_EQ(one.message->shares[0].check_result[0], 0xCC);
            }
        }
        EXPECT_TRUE(one.record == nullptr || one.bench.record(0) == nullptr);  // taken back and retired
    }
}

// A failed proof job ends in exactly one line naming the plot; a share from an unresolved
// delegated key record is refused by the message with one error line and not sent.
TEST(ProofResults, FailuresEndInOneLine)
{
    OneSignagePoint one(4, 1);
    one.quality().is_unresolved = true;
    one.finish_quality();
    FakeProofJob& job = *one.bench.made.proofs.at(0);
    job.fail(std::make_exception_ptr(std::runtime_error("invalid plot file: 72F8F5E5")));
    one.bench.core->handle_proof_result(*one.record, job);
    EXPECT_EQ(one.bench.log.take(), std::vector<std::string>{"ERROR: Failed to read proof from \"" +
                                                             one.plot->path.string() + "\": invalid plot file: 72F8F5E5"});

    // A delegated key record that was never resolved: the message refuses it.
    OneSignagePoint delegated(4, 1);
    // Marking the first key block delegated is what the message refuses.
    delegated.bench.plots[0]->header.key_block[0] = TestKeys::delegated;
    delegated.message->verdict = [](const uint8_t*, const std::array<uint8_t, 8>&, bool, bool) { return 1; };
    delegated.quality().is_unresolved = true;
    delegated.finish_quality();
    FakeProofJob& share = *delegated.bench.made.proofs.at(0);
    share.complete();
    // Earlier lines are dropped so the assertion sees only the proof stage.
    delegated.bench.log.take();
    delegated.bench.drain();
    EXPECT_EQ(delegated.bench.log.take(), std::vector<std::string>{"ERROR: 4581644A: cfedb539"});
    EXPECT_TRUE(delegated.message->shares.empty());
}

// The bench runs the miner on its own thread here, so nothing is drained; the test polls shared
// state under signage_point_mutex.
TEST(MiningThread, RunsFromSignagePointToShareOnItsOwnThread)
{
    MiningBench bench(0, true);
    bench.add_plot(1, 4, 1);
    auto message = std::make_shared<FakeMessage>();
    message->verdict = [](const uint8_t*, const std::array<uint8_t, 8>&, bool share, bool) { return share ? 1 : 0; };
    bench.core->on_signage_point(message, nullptr, nullptr, nullptr, 60000);
    // Polls up to 1000 times at 5 ms, about five seconds, then reports the final state.
    auto eventually = [](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    // The fakes are made on the mining thread; the test only reads them once
    // they exist (the vectors grow before the jobs can complete).
    bench.made.lookups.at(0)->finish(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(bench.core->signage_point_mutex);
        return bench.core->quality_jobs_started == 1;
    }));
    FakeQualityJob& q = *bench.made.qualities.at(0);
    q.qualities = {quality_value(pair_of(1, 2))};
    q.complete();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(bench.core->signage_point_mutex);
        return bench.core->signage_points.at(0)->proof_reasons.size() == 1;
    }));
    bench.made.proofs.at(0)->complete();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(bench.core->signage_point_mutex);
        // An empty list means the record retired after its only proof job was handled.
        return bench.core->signage_points.empty();
    }));
    EXPECT_EQ(message->shares.size(), 1u);
}

// Six rows of 1024 columns: column 0 is 0, column 1 is all ones, and columns 2 to 1023 fall
// strictly between the pool's anchor values.
TEST(QualityThresholds, TableHoldsThePoolsEntriesAndNeverRises)
{
    const pool::QualityThresholdTable& table = quality_threshold_table();
    const uint64_t anchors[6][2] = {
        {12470717039576614ull, 17601485258781ull},    {780369260642268ull, 1101084335259ull},
        {748998318304937355ull, 1058054450868138ull}, {49839253853651357ull, 70316241509487ull},
        {3124024363856315ull, 4408211208737ull},      {195147815838698ull, 275345032466ull},
    };
    for (size_t r = 0; r < 6; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(table[r][0], 0u);
        EXPECT_EQ(table[r][1], ~uint64_t{0});
        EXPECT_EQ(table[r][2], anchors[r][0]);
        EXPECT_EQ(table[r][1023], anchors[r][1]);
        for (size_t k = 2; k < 1024; ++k) ASSERT_LT(table[r][k], table[r][k - 1]) << k;
        // Between the anchors the entries fall about as 1 / column.
        EXPECT_NEAR(double(table[r][2]) / double(table[r][512]), 511.5 * std::log(2.0), 5.0);
    }
    // Row 1, column 2 is written big-endian into the first 8 bytes, with 0xFF filling the other
    // 24.
    const std::array<uint8_t, 32> bytes = share_threshold_bytes(1, 2);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x02);  // 780369260642268 = 0x0002C5BDE092FFDC
    uint64_t back = 0;
    for (int i = 0; i < 8; ++i) back = back << 8 | bytes[i];
    EXPECT_EQ(back, 780369260642268ull);
    for (int i = 8; i < 32; ++i) EXPECT_EQ(bytes[i], 0xFF);
    // Valid rows are 0 to 5 and valid columns 0 to 1023; either index past that throws
    // out_of_range.
    EXPECT_THROW(share_threshold_bytes(6, 0), std::out_of_range);
    EXPECT_THROW(share_threshold_bytes(0, 1024), std::out_of_range);
}

// A share is one whose sp quality is at most the column's entry: column k passes, k + 1 fails,
// all-ones column 1 always passes and zero column 0 fails.
TEST(QualityThresholds, SharesAreJudgedByTheTableThroughTheMessage)
{
    // sp quality worked out here; the pair is searched until its first 8
    // bytes fall between two columns of the level-byte-11 row.
    const pool::QualityThresholdTable& table = quality_threshold_table();
    const auto row = table[11 - 9];
    std::array<uint8_t, 32> challenge;
    challenge.fill(0x3C);
    pool::SignagePointFields fields = test_fields();
    fields.iterations = 0;  // no block candidates
    // sp quality is sha256(sha256(challenge || pair) || sp_hash), whose first 8 bytes are read
    // big-endian; x goes on until that value lies in (row[1023], row[2]].
    for (uint32_t x = 1;; ++x) {
        const auto pair = pair_of(x, x + 1);
        std::vector<uint8_t> input(challenge.begin(), challenge.end());
        input.insert(input.end(), pair.begin(), pair.end());
        const auto quality = sha256(input);
        input.assign(quality.begin(), quality.end());
        input.insert(input.end(), fields.sp_hash.begin(), fields.sp_hash.end());
        const auto sp_quality = sha256(input);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | sp_quality[i];
        if (v > row[2] || v <= row[1023]) continue;
        size_t k = 2;
        while (row[k + 1] >= v) ++k;
        auto judged = [&](uint16_t column) {
            fields.pool_column = column;
            // Share and block tests are both on at level byte 11; zero iterations leave the share
            // table as the only rule that can pass.
            return pool::make_signage_point_message(fields, table)->check_quality(challenge.data(), pair.data(), true,
                                                                                   true, 11);
        };
        EXPECT_EQ(judged(uint16_t(k)), 1);
        EXPECT_EQ(judged(uint16_t(k + 1)), 0);
        EXPECT_EQ(judged(1), 1);
        EXPECT_EQ(judged(0), 0);
        break;
    }
}
