#include "lookup/proof_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/lookup/proof_tree_fixture.h"

namespace {

using namespace proof_tree_test;
using namespace std::chrono_literals;

using lookup_test::error_of;

gpu::ScriptedBackend::ProverAnswer answer(std::vector<GPUProverOutput> records) {
    gpu::ScriptedBackend::ProverAnswer a;
    a.records = std::move(records);
    return a;
}

uint64_t failed_proofs(const PlotFile& plot) { return plot.failure_count.load(); }

class ProofJobTest : public JobEngineTest {
protected:
    std::vector<RealProof> proofs = pos::test::load_real_proofs();
};

// Compact proofs: the tuple codes under the entry, packed least significant
// bit first at the level's width, without any GPU run.
TEST_F(ProofJobTest, CompactProofPacksTheTupleCodesAtEveryLevel) {
    const auto c = challenge_of(proofs[0]);
    for (uint8_t level = 9; level <= 14; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << int{level});
        const plotformat::ParkEntry74 result = gpu_tree(reads, level);
        auto job = start_gpu_proof_job(*engine, plot(2, level), result, c, 0, nullptr, nullptr, 1, 0, 0);
        const uint32_t size = compact_proof_size[level - 9], width = compact_code_width[level - 9];
        std::vector<uint8_t> bytes(size + 1, 0xEE);
        job->compact_proof(bytes.data(), size);
        EXPECT_EQ(bytes[size], 0xEE);
        for (uint32_t i = 0; i < compact_code_count[level - 9]; ++i) {
            uint64_t code = 0;
            for (uint32_t b = 0; b < width; ++b) {
                const uint64_t bit = uint64_t{i} * width + b;
                code |= uint64_t{(bytes[bit / 8] >> (bit % 8)) & 1u} << b;
            }
            EXPECT_EQ(code, 100 + i);
        }
        EXPECT_EQ(error_of([&] { job->compact_proof(bytes.data(), size - 1); }), "4C6AF1DF");
        uint32_t x[64];
        EXPECT_EQ(error_of([&] { job->full_proof(x); }), "6AA4B21D");
    }
    EXPECT_EQ(script.calls(slot_run_prover), 0u);
}

// A proof job straight from a lookup result at level 10 runs all eight
// tuple codes; at level 12 runs that bring more than 84 records keep the
// first 84, which still hold the proof.
TEST_F(ProofJobTest, FullProofFromALookupResult) {
    const RealProof& p = pos::test::proof_at(proofs, 5);
    const RealProof& other = pos::test::proof_at(proofs, 6);
    const ProofTree tree = build_tree(p), other_tree = build_tree(other);
    {
        const plotformat::ParkEntry74 result = gpu_tree(reads, 10);
        for (size_t i = 0; i < 8; ++i) script.prover_answers.push_back(answer({gpu_record(p, tree, true, i)}));
        auto job = start_gpu_proof_job(*engine, plot(2, 10), result, challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
        uint32_t x[64];
        job->full_proof(x);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(x[i], __builtin_bswap32(p.x[i]));
        EXPECT_TRUE(job->has_no_reference_quality());
        EXPECT_FALSE(job->reference_has_check_result());
        EXPECT_EQ(error_of([&] { job->compact_proof(nullptr, 52); }), "0D6FFEF1");
    }
    {
        const plotformat::ParkEntry74 result = gpu_tree(reads, 12);
        auto with_stray = [&](size_t i, size_t strays) {
            std::vector<GPUProverOutput> records{gpu_record(p, tree, false, i)};
            records.insert(records.end(), strays, gpu_record(other, other_tree, false, 0));  // one group: no matches
            return answer(records);
        };
        script.prover_answers = {with_stray(0, 43), with_stray(1, 0), with_stray(2, 0), with_stray(3, 43)};
        auto job = start_gpu_proof_job(*engine, plot(2, 12), result, challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
        uint32_t x[64];
        job->full_proof(x);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(x[i], __builtin_bswap32(p.x[i]));
        EXPECT_EQ(static_cast<GPUProofJob&>(*job).record_count, 84u);
    }
}

TEST_F(ProofJobTest, GpuFailuresAreStoredInTheJob) {
    ASSERT_GE(proofs.size(), 2u) << "the test needs two different real proofs";
    const RealProof& p = pos::test::proof_at(proofs, 7);
    const ProofTree tree = build_tree(p);
    const plotformat::ParkEntry74 result = gpu_tree(reads, 11);
    auto file = plot(2, 11);
    // A run without records.
    script.prover_answers = {answer({})};
    auto empty = start_gpu_proof_job(*engine, file, result, challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
    EXPECT_EQ(error_of([&] { empty->wait(); }), "invalid plot file: FE0D4FC4");
    // Candidates that forward to some other f7 than the challenge's.
    script.prover_answers.clear();
    for (size_t i = 0; i < 4; ++i) script.prover_answers.push_back(answer({gpu_record(p, tree, false, i)}));
    auto other = start_gpu_proof_job(*engine, file, result, challenge_of(pos::test::proof_at(proofs, 8)), 0, nullptr,
                                     nullptr, 1, 1, 0);
    EXPECT_EQ(error_of([&] { other->wait(); }), "D86EC90D");
    // A run that fails on the device.
    gpu::ScriptedBackend::ProverAnswer failing;
    failing.error = "4559AFEB";
    script.prover_answers = {failing};
    auto device = start_gpu_proof_job(*engine, file, result, challenge_of(p), 0, nullptr, nullptr, 1, 1, 0);
    EXPECT_EQ(error_of([&] { device->wait(); }), "4559AFEB");
    script.prover_answers.clear();
}

TEST_F(ProofJobTest, ParentsMustBeDone) {
    auto v2 = plot(2, 9);
    auto pending = std::static_pointer_cast<GPUQualityJob>(engine->list_job([&] {
        auto* j = new GPUQualityJob(*engine, v2, 0, nullptr, nullptr);
        j->finishing_pending = 0;  // never ready: stays pending
        return j;
    }));
    EXPECT_EQ(error_of([&] { start_gpu_proof_job(*pending, {}, 0, nullptr, nullptr, 1, 1, 0); }), "BBC0F8F8");
    pending->cancel();
    auto v1 = plot(1, 0);
    auto waiting = std::static_pointer_cast<CPUQualityJob>(engine->list_job([&] {
        auto* j = new CPUQualityJob(*engine, v1, 0, nullptr, nullptr);
        j->finishing_pending = 0;
        return j;
    }));
    EXPECT_EQ(error_of([&] { start_cpu_proof_job(*waiting, {}, 0, nullptr, nullptr, 1, 0); }), "E736427E");
    waiting->cancel();
}

// CPU search failures count a failed proof on the plot: a leaf whose only
// candidate belongs to another proof matches nothing; the right tree under a
// different challenge matches but ends in another f7.
TEST_F(ProofJobTest, CpuSearchFailuresCountOnThePlot) {
    ASSERT_GE(proofs.size(), 2u) << "the test needs two different real proofs";
    std::mt19937 rng(5);
    const RealProof& p = pos::test::proof_at(proofs, 9);
    const ProofTree tree = build_tree(p);
    auto file = plot(1, 0);
    const uint64_t root = cpu_tree(reads, p, tree, rng);

    auto wrong_f7 = start_cpu_proof_job(*engine, file, root, challenge_of(pos::test::proof_at(proofs, 10)), 0,
                                        nullptr, nullptr, 1, 0);
    EXPECT_EQ(error_of([&] { wrong_f7->wait(); }), "invalid plot file: B5411A97");
    EXPECT_EQ(failed_proofs(*file), 1u);

    auto& first_leaf = reads.leaves.begin()->second;
    first_leaf[0].first.x[3] ^= 1;  // no longer the proof's entry
    auto no_match = start_cpu_proof_job(*engine, file, root, challenge_of(p), 0, nullptr, nullptr, 1, 0);
    EXPECT_EQ(error_of([&] { no_match->wait(); }), "invalid plot file: 72F8F5E5");
    EXPECT_EQ(failed_proofs(*file), 2u);

    EXPECT_EQ(error_of([&] { no_match->compact_proof(nullptr, 0); }), "370AA173");
    uint8_t check[32];
    EXPECT_EQ(error_of([&] { no_match->reference_check_result(check); }), "2F8B17EA");
    EXPECT_FALSE(no_match->reference_has_check_result());
}

// A leaf whose rebuild finds nothing fails the job.
TEST_F(ProofJobTest, CpuLeafWithoutCandidatesFails) {
    std::mt19937 rng(6);
    const RealProof& p = pos::test::proof_at(proofs, 11);
    const ProofTree tree = build_tree(p);
    auto file = plot(1, 0);
    const uint64_t root = cpu_tree(reads, p, tree, rng);
    reads.leaves.erase(reads.leaves.begin());
    auto job = start_cpu_proof_job(*engine, file, root, challenge_of(p), 0, nullptr, nullptr, 1, 0);
    EXPECT_EQ(error_of([&] { job->wait(); }), "invalid plot file: 4EC8F6E0");
}

// The combination search ends when the engine stops, not only when its job
// is cancelled: seven strays before the real candidate at every leaf make a
// search of 8^16 combinations, and the job ends cancelled without a proof.
TEST_F(ProofJobTest, CpuSearchEndsWhenTheEngineStops) {
    std::mt19937 rng(8);
    const RealProof& p = proofs.front();
    const ProofTree tree = build_tree(p);
    auto file = plot(1, 0);
    const uint64_t root = cpu_tree(reads, p, tree, rng);
    for (auto& [ranges, list] : reads.leaves) {
        const auto real = list.back();
        for (uint32_t i = 1; i <= 7; ++i) {
            auto stray = real;
            stray.first.x[3] ^= i;
            stray.second ^= 0x5555u * i;
            list.insert(list.begin(), stray);
        }
    }
    auto job = start_cpu_proof_job(*engine, file, root, challenge_of(p), 0, nullptr, nullptr, 1, 0);
    auto& cpu = static_cast<CPUProofJob&>(*job);
    // Every node read and every leaf rebuilt: the search has the job.
    bool searching = false;
    for (int i = 0; i < 10000 && !searching; ++i) {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(engine->mutex);
        searching = !cpu.finishing_pending && cpu.tree.read_queue_count == 0 &&
                    cpu.tree.decompression_queue_count == 0 && !cpu.tree.decompression_running &&
                    std::all_of(cpu.tree.counts, cpu.tree.counts + CPUProofTree::leaf_count,
                                [](uint64_t n) { return n == 8; });
    }
    ASSERT_TRUE(searching);
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(job->is_done());
    {
        std::lock_guard lock(engine->mutex);
        engine->stopping = 1;
    }
    engine->changed.notify_all();
    for (int i = 0; i < 10000 && !job->is_done(); ++i) std::this_thread::sleep_for(1ms);
    if (!job->is_done()) {
        job->cancel();  // ends the search, so that the engine can go
        FAIL() << "the search did not notice the engine stopping";
    }
    EXPECT_THROW(job->wait(), OperationCancelled);
    EXPECT_EQ(failed_proofs(*file), 0u);
}

// The combination search tries leaf 0's candidates fastest and takes the
// first combination that matches all the way up.
TEST(LeafSearchTest, FindsTheMatchingCombinationAmongStrays) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_GE(proofs.size(), 2u) << "the test needs two different real proofs";
    const RealProof& p = pos::test::proof_at(proofs, 12);
    const RealProof& other = pos::test::proof_at(proofs, 13);
    const ProofTree tree = build_tree(p);
    CPUProofTree t;
    for (int leaf = 0; leaf < 16; ++leaf) {
        const size_t s = 4 * leaf;
        const LeafCandidate real{{p.x[s], p.x[s + 1], p.x[s + 2], p.x[s + 3]}};
        const LeafCandidate stray{{other.x[s], other.x[s + 1], other.x[s + 2], other.x[s + 3]}};
        const bool stray_first = leaf == 0 || leaf == 3;
        t.candidates[leaf][stray_first ? 1 : 0] = real;
        t.ys[leaf][stray_first ? 1 : 0] = tree.tables[2][2 * leaf].y;
        t.candidates[leaf][stray_first ? 0 : 1] = stray;
        t.ys[leaf][stray_first ? 0 : 1] = build_tree(other).tables[2][2 * leaf].y;
        t.counts[leaf] = leaf < 4 ? 2 : 1;  // strays tried first at leaves 0 and 3, last at 1 and 2
    }
    uint32_t proof[64];
    int polls = 0;
    EXPECT_EQ(search_leaf_combinations(t, challenge_top(p), proof, [&] { return ++polls, false; }), LeafSearch::found);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(proof[i], __builtin_bswap32(p.x[i]));
    t.counts[5] = 0;
    EXPECT_EQ(search_leaf_combinations(t, challenge_top(p), proof, [] { return false; }), LeafSearch::no_match);
}

}  // namespace
