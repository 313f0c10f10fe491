/*
 * Checks quality jobs on the GPU and CPU paths against the real proofs, plus the value helpers
 * they rest on. Each GPU test queues scripted prover answers in `script.prover_answers` before
 * starting a job, and every prover run consumes the next answer. Each test then checks the quality
 * against `reference_quality`, the error string thrown by an accessor via `error_of`, and the job
 * posted to `queue` when one is given. Proof jobs started from a quality job are checked for the
 * full proof and for the reference quality or check result they inherit.
 */
#include "lookup/quality_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "lookup/proof_job.h"
#include "tests/lookup/proof_tree_fixture.h"

namespace {

using namespace proof_tree_test;

using lookup_test::error_of;

// Wraps records in an answer whose other fields keep their defaults; tests that need an error, a
// found/passed count or a check value set those fields on the result.
gpu::ScriptedBackend::ProverAnswer answer(std::vector<GPUProverOutput> records) {
    gpu::ScriptedBackend::ProverAnswer a;
    a.records = std::move(records);
    return a;
}

class QualityJobTest : public JobEngineTest {
protected:
    // gtest builds a fresh fixture for each test, so each test loads its own copy of the proofs.
    std::vector<RealProof> proofs = pos::test::load_real_proofs();
};

// GPU path at every level: the reads follow the challenge down to the tuple
// table, the GPU record of the quality's entry gives the reference quality,
// and the proof job made from it runs the other entries and forwards them to
// the real proof.
TEST_F(QualityJobTest, GpuPathGivesTheReferenceQualityAndTheProofAtEveryLevel) {
    // Levels 9 to 14. Each level starts at `level % proofs.size()` and takes every 20th proof
    // after it, so level 9 tries proofs 9, 29, 49 and so on, when there are that many.
    for (uint8_t level = 9; level <= 14; ++level) {
        for (size_t k = level % proofs.size(); k < proofs.size(); k += 20) {
            const RealProof& p = proofs[k];
            SCOPED_TRACE(testing::Message() << "level " << int{level} << " proof " << k);
            const ProofTree tree = build_tree(p);
            // At levels 9 and 10 the quality's entry is one of table 4's 8 entries; above that,
            // one of 4 entries.
            const bool table4 = level <= 10;
            const size_t entries = table4 ? 8 : 4;
            const size_t on_path = quality_entry(p, table4);
            const plotformat::ParkEntry74 result = gpu_tree(reads, level);
            auto file = plot(2, level);
            // Only the record of the entry on the quality's path is scripted, so the quality job
            // may run the prover once at most.
            script.prover_answers = {answer({gpu_record(p, tree, table4, on_path)})};
            auto job = start_gpu_quality_job(*engine, file, &result, 1, 0, challenge_of(p), 0, &queue, nullptr, 1,
                                             nullptr, nullptr, nullptr);
            ASSERT_EQ(job->quality_count(), 1u);
            EXPECT_FALSE(job->unresolved());
            EXPECT_FALSE(job->has_check_result());
            EXPECT_EQ(quality_string(p, job->quality(0)), pos::test::reference_quality(p));
            EXPECT_EQ(queue.take(), job.get());

            // The other entries' records are queued in index order, skipping `on_path`, for the
            // proof job to consume.
            for (size_t i = 0; i < entries; ++i)
                if (i != on_path) script.prover_answers.push_back(answer({gpu_record(p, tree, table4, i)}));
            const unsigned runs_before = script.calls(slot_run_prover);
            auto proof = job->start_proof_job(challenge_of(p), 3, &queue, nullptr, 1, 1, 0);
            uint32_t x[64];
            proof->full_proof(x);
            // `full_proof` writes each x in the opposite byte order to `p.x`.
            for (int i = 0; i < 64; ++i) ASSERT_EQ(x[i], __builtin_bswap32(p.x[i])) << "x " << i;
            // The quality job's GPU run is reused.
            EXPECT_EQ(script.calls(slot_run_prover) - runs_before, entries - 1);
            EXPECT_FALSE(proof->has_no_reference_quality());
            EXPECT_EQ(proof->reference_quality(), job->quality(0));
            EXPECT_EQ(queue.take(), proof.get());
        }
    }
}

// The scripted error string becomes the error thrown by the job's accessors, and the failed job is
// still posted to the queue.
TEST_F(QualityJobTest, GpuRunFailureBecomesTheJobsFailure) {
    const RealProof& p = proofs[0];
    const plotformat::ParkEntry74 result = gpu_tree(reads, 12);
    auto file = plot(2, 12);
    gpu::ScriptedBackend::ProverAnswer failing;
    failing.error = "4559AFEB";
    script.prover_answers = {failing};
    auto job = start_gpu_quality_job(*engine, file, &result, 1, 0, challenge_of(p), 0, &queue, nullptr, 1, nullptr,
                                     nullptr, nullptr);
    EXPECT_EQ(error_of([&] { job->quality_count(); }), "4559AFEB");
    EXPECT_EQ(error_of([&] { job->has_check_result(); }), "4559AFEB");
    EXPECT_EQ(queue.take(), job.get());
}

TEST_F(QualityJobTest, GpuChecksAndTheirThresholds) {
    const RealProof& p = pos::test::proof_at(proofs, 1);
    const ProofTree tree = build_tree(p);
    const plotformat::ParkEntry74 result = gpu_tree(reads, 11);
    auto file = plot(2, 11);
    const uint8_t hash_input[32] = {1}, threshold[32] = {2};
    for (bool block : {false, true}) {
        // Two records in one answer, with a check value whose first byte is 0xC7. `found` = 1 and
        // `passed` = 0 mean the block threshold, when given, is not passed.
        gpu::ScriptedBackend::ProverAnswer a = answer({gpu_record(p, tree, false, 0), gpu_record(p, tree, false, 1)});
        a.found = 1;
        a.passed = 0;
        a.writes_check_value = true;
        a.check_value[0] = 0xC7;
        script.prover_answers = {a};
        // No queue here, so nothing is posted. The last argument is the block threshold, given
        // only on the second pass.
        auto job = start_gpu_quality_job(*engine, file, &result, 1, 0, challenge_of(p), 0, nullptr, nullptr, 1,
                                         hash_input, threshold, block ? threshold : nullptr);
        EXPECT_EQ(job->quality_count(), 2u);
        EXPECT_TRUE(job->has_check_result());
        uint8_t value[32];
        job->check_result(value);
        EXPECT_EQ(value[0], 0xC7);
        // Ruled out only when a block threshold was given and not passed.
        EXPECT_EQ(job->check_ruled_out(), block);
        // Two records: a proof job from it has no reference quality.
        script.prover_answers = {answer({gpu_record(p, tree, false, 2)}), answer({gpu_record(p, tree, false, 3)}),
                                 answer({gpu_record(p, tree, false, 1)})};
        auto proof = job->start_proof_job(challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
        EXPECT_TRUE(proof->has_no_reference_quality());
        EXPECT_TRUE(proof->reference_has_check_result());
        proof->reference_check_result(value);
        EXPECT_EQ(value[0], 0xC7);
        // Waits so that the proof job ends before the script is replaced on the next pass.
        proof->wait();
    }
    // A threshold without a hash input is refused when the job is created.
    EXPECT_THROW(start_gpu_quality_job(*engine, file, &result, 1, 0, challenge_of(p), 0, nullptr, nullptr, 1,
                                       nullptr, threshold, nullptr),
                 std::invalid_argument);
}

TEST_F(QualityJobTest, GpuWithoutQualitiesStopsAfterTheTupleCodesAndRefusesBadIndices) {
    const RealProof& p = pos::test::proof_at(proofs, 2);
    const plotformat::ParkEntry74 result = gpu_tree(reads, 9);
    auto file = plot(2, 9);
    // A quality count of 0 makes the job read only the path's tuple codes and run no prover.
    auto job = start_gpu_quality_job(*engine, file, &result, 1, 0, challenge_of(p), 0, &queue, nullptr, 0, nullptr,
                                     nullptr, nullptr);
    EXPECT_EQ(error_of([&] { job->quality_count(); }), "2D08BA1B");
    EXPECT_EQ(error_of([&] { job->quality(0); }), "74A0AB6A");
    EXPECT_EQ(reads.reads.load(), 3);  // tables 7, 6 and 5 of the path
    EXPECT_EQ(script.calls(slot_run_prover), 0u);
    EXPECT_EQ(error_of([&] {
                  // Index 1 is refused when only one result is given.
                  start_gpu_quality_job(*engine, file, &result, 1, 1, challenge_of(p), 0, nullptr, nullptr, 1,
                                        nullptr, nullptr, nullptr);
              }),
              "08D6E525");
}

// CPU path: the tree is read as far as the order of each node on the path
// needs, leaves are rebuilt (some with a stray candidate to filter out), and
// the quality is the reference one; proof jobs with and without the quality
// job give the real proof.
TEST_F(QualityJobTest, CpuPathGivesTheReferenceQualityAndTheProof) {
    // A fixed seed makes `cpu_tree`'s random choices repeat from run to run.
    std::mt19937 rng(11);
    auto file = plot(1, 0);
    for (size_t k = 0; k < proofs.size(); k += 6) {
        const RealProof& p = proofs[k];
        SCOPED_TRACE(testing::Message() << "proof " << k);
        // Clears the previous proof's reads so each tree is built only from its own proof.
        reads.entries.clear();
        reads.leaves.clear();
        const ProofTree tree = build_tree(p);
        // `k` steps by 6, so every other proof (`k` = 0, 12, 24, …) gets a stray leaf candidate
        // taken from the next proof, which the job must filter out.
        const uint64_t root = cpu_tree(reads, p, tree, rng, k % 12 == 0 ? &proofs[(k + 1) % proofs.size()] : nullptr);
        auto job = start_cpu_quality_job(*engine, file, &root, 1, 0, challenge_of(p), 0, &queue, nullptr, 1);
        ASSERT_FALSE(job->unresolved());
        ASSERT_EQ(job->quality_count(), 1u);
        EXPECT_EQ(quality_string(p, job->quality(0)), pos::test::reference_quality(p));
        EXPECT_FALSE(job->has_check_result());
        // Asking for a check result when the job made no check throws.
        EXPECT_EQ(error_of([&] { job->check_result(nullptr); }), "7BE1B554");

        auto from_quality = job->start_proof_job(challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
        // A proof job started straight from the root has no quality job behind it, so it carries
        // no reference quality.
        auto from_result = start_cpu_proof_job(*engine, file, root, challenge_of(p), 0, nullptr, nullptr, 1, 0);
        for (const auto& proof : {from_quality, from_result}) {
            uint32_t x[64];
            proof->full_proof(x);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(x[i], __builtin_bswap32(p.x[i])) << "x " << i;
        }
        EXPECT_FALSE(from_quality->has_no_reference_quality());
        EXPECT_EQ(from_quality->reference_quality(), job->quality(0));
        EXPECT_TRUE(from_result->has_no_reference_quality());
        EXPECT_EQ(queue.take(), job.get());
    }
}

// The same with the leaves regenerated from their x ranges by the engine's
// CPU rebuild under the proof's own plot id.
TEST_F(QualityJobTest, CpuPathWithTheRealLeafRebuild) {
    std::mt19937 rng(3);
    // Leaves are rebuilt by the engine rather than looked up in `reads.leaves`.
    reads.real_rebuild = true;
    for (size_t k : {size_t{4} % proofs.size(), size_t{33} % proofs.size()}) {
        const RealProof& p = proofs[k];
        SCOPED_TRACE(testing::Message() << "proof " << k);
        // A plot name per proof, with the proof's plot id copied in below, so each rebuild runs
        // under that proof's id.
        auto file = plot(1, 0, std::to_string(k));
        std::copy(p.plot_id, p.plot_id + 32, file->header.plot_id);
        const ProofTree tree = build_tree(p);
        const uint64_t root = cpu_tree(reads, p, tree, rng);
        uint32_t ranges[4];
        plotformat::decode_multiset4(leaf_range_code(p.x), ranges);
        // The first decoded range is the largest of the first four x values shifted right by 16.
        EXPECT_EQ(ranges[0], *std::max_element(p.x, p.x + 4) >> 16);
        auto job = start_cpu_quality_job(*engine, file, &root, 1, 0, challenge_of(p), 0, nullptr, nullptr, 1);
        EXPECT_EQ(quality_string(p, job->quality(0)), pos::test::reference_quality(p));
        // Only proof 4 goes on to a proof job.
        if (k != 4) continue;
        auto proof = job->start_proof_job(challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
        uint32_t x[64];
        proof->full_proof(x);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(x[i], __builtin_bswap32(p.x[i])) << "x " << i;
    }
}

TEST_F(QualityJobTest, CpuCreationRules) {
    auto file = plot(1, 0);
    const uint64_t root = 777;
    const auto c = challenge_of(proofs[0]);
    // Unlike the GPU path, the CPU path refuses a quality count of 0.
    EXPECT_EQ(error_of([&] { start_cpu_quality_job(*engine, file, &root, 1, 0, c, 0, nullptr, nullptr, 0); }),
              "642CA3E4");
    // Index 1 with a single result is refused here too.
    EXPECT_EQ(error_of([&] { start_cpu_quality_job(*engine, file, &root, 1, 1, c, 0, nullptr, nullptr, 1); }),
              "EFC9C2B7");
}

// Node 30 close together, every other node wide: the last leaves of the two
// halves are 0 and 8; single candidates with the same largest x leave the
// order open.
TEST_F(QualityJobTest, CpuOverlappingSingleCandidatesLeaveTheQualityUnresolved) {
    auto file = plot(1, 0);
    // Packs a pair as x(x−1)/2 + y. For example, x = 1000 and y = 990 give 499500 + 990 = 500490;
    // `split_line_point` is tested below to invert this.
    auto line_point = [](uint64_t x, uint64_t y) { return x * (x - 1) / 2 + y; };
    reads.entries[{4, 777, 0}] = line_point(1000, 990);                             // node 30 -> 28 at 1000, 29 at 990
    reads.entries[{3, 1000, 0}] = line_point(60000000 + 5000, 5000);                // node 28 -> 24
    reads.entries[{3, 990, 0}] = line_point(60000000 + 6000, 6000);                 // node 29 -> 26
    reads.entries[{2, 60005000, 0}] = line_point(30000000 + 7000, 7000);            // node 24 -> 16
    reads.entries[{2, 60006000, 0}] = line_point(30000000 + 8000, 8000);            // node 26 -> 20
    reads.entries[{1, 30007000, 0}] = line_point(15000000 + 9000, 9000);            // node 16 -> leaf 0
    reads.entries[{1, 30008000, 0}] = line_point(15000000 + 9100, 9100);            // node 20 -> leaf 8
    // Leaf codes whose decoded ranges key the rebuilt candidates below.
    reads.entries[{0, 15009000, 0}] = 42;
    reads.entries[{0, 15009100, 0}] = 43;
    uint32_t r42[4], r43[4];
    plotformat::decode_multiset4(42, r42);
    plotformat::decode_multiset4(43, r43);
    // Each leaf range yields a single candidate, and both candidates have 100 as their largest x,
    // so comparing the two halves cannot decide the order.
    reads.leaves[{r42[0], r42[1], r42[2], r42[3]}] = {{{{1, 2, 3, 100}}, 5}};
    reads.leaves[{r43[0], r43[1], r43[2], r43[3]}] = {{{{100, 4, 5, 6}}, 6}};
    const uint64_t root = 777;
    auto job = start_cpu_quality_job(*engine, file, &root, 1, 0, challenge_of(proofs[0]), 0, nullptr, nullptr, 1);
    EXPECT_TRUE(job->unresolved());
    EXPECT_EQ(error_of([&] { job->quality_count(); }), "DCEF2E08");
    EXPECT_EQ(error_of([&] { job->quality(0); }), "55C3910A");
    // Only the two comparing leaves were rebuilt: nine inner nodes and two leaves read.
    EXPECT_EQ(reads.reads.load(), 9);
    auto proof = job->start_proof_job(challenge_of(proofs[0]), 0, nullptr, nullptr, 1, 1, 0);
    EXPECT_TRUE(proof->has_no_reference_quality());
    // Cancels the proof job so the test does not wait for it to run.
    proof->cancel();
    // The same call with the sixth argument set to 0 instead of 1 is refused for an unresolved
    // job.
    EXPECT_EQ(error_of([&] { job->start_proof_job(challenge_of(proofs[0]), 0, nullptr, nullptr, 1, 0, 0); }),
              "75A1EEEE");
}

TEST(QualityValuesTest, LinePointsSplitExactly) {
    // Values run up to 6074000999, where x(x−1)/2 comes close to 2^64. At x = 1 every y is 0, so
    // the line point itself is 0.
    for (uint64_t x : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1000}, uint64_t{4000000000},
                       uint64_t{6074000999}}) {
        for (uint64_t y : {uint64_t{0}, x / 2, x - 1}) {
            uint64_t sx, sy;
            // Computed in 128 bits so the product cannot wrap before the `ASSERT_LE` checks that
            // it fits in 64 bits.
            const auto v = static_cast<unsigned __int128>(x) * (x - 1) / 2 + y;
            ASSERT_LE(v, ~uint64_t{0});
            split_line_point(static_cast<uint64_t>(v), sx, sy);
            EXPECT_EQ(sx, x);
            EXPECT_EQ(sy, y);
        }
    }
}

// The 16-value canonical order agrees with the 64-value one on every table-5
// subtree of the real proofs.
TEST(QualityValuesTest, CanonicalOrderOf16AgreesWithTheWholeProof) {
    for (const RealProof& p : pos::test::load_real_proofs()) {
        for (size_t q = 0; q < 4; ++q) {
            uint64_t mine[8];
            // Each quarter of the 64 x values is one table-5 subtree of 16 values, compared with
            // the first 8 words of `canonical_words` over the same 16.
            canonical_pairs16(p.x + 16 * q, mine);
            const auto expected = canonical_words(p.x + 16 * q, 16);
            for (int i = 0; i < 8; ++i) ASSERT_EQ(mine[i], expected[i]);
        }
    }
    // A record at level 9 whose x values are already canonical: challenge
    // byte 31 = 2 picks its fifth and sixth x.
    GPUProverOutput r{};
    const uint32_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(x, x + 8, r.words + 2);
    EXPECT_EQ(gpu_record_quality(r, 9, 2), quality_of_pair(5, 6));
    // Even though 6 is passed first, 5 sits in byte 3 and 6 in byte 7 of the value's memory.
    const uint64_t q = quality_of_pair(6, 5);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&q);
    EXPECT_EQ(bytes[3], 5);
    EXPECT_EQ(bytes[7], 6);
}

}  // namespace
