/*
 * Checks the CPU chain that turns GPU prover records into table-7 records: forward_f4_batch or
 * forward_f5_batch loads the records, then match_and_forward_f5, f6 and f7 each match one table
 * into the next inside a shared ProofScratch. The real-proof test mixes two proofs' records and
 * expects exactly one table-7 record carrying the proof's f7. The synthetic tests count how many
 * pairs each match step keeps under its limit and check that the batch steps refuse oversized
 * input.
 */
#include "lookup/cpu_forwarding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/lookup/proof_tree_fixture.h"

namespace {

using proof_tree_test::build_tree;
using proof_tree_test::challenge_top;
using proof_tree_test::gpu_record;

using lookup_test::error_of;

class CpuForwardingTest : public ::testing::Test {
protected:
    // Value-initialized, so every test starts from a zeroed scratch; block is declared first so it
    // exists before scratch refers into it.
    std::unique_ptr<uint8_t[]> block{new uint8_t[sizeof(ProofScratch)]()};
    ProofScratch& scratch = proof_scratch_of(block.get());
};

// The records of one proof plus unrelated ones, in shuffled order, must
// forward to exactly one table-7 record: the proof, in proof order, with the
// challenge's f7.
TEST_F(CpuForwardingTest, RealProofsForwardToTheirF7AtEveryLevel) {
    std::mt19937 rng(7);
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_GE(proofs.size(), 2u) << "the test needs two different real proofs";
    for (size_t k = 0; k < proofs.size(); ++k) {
        const auto& p = proofs[k];
        // The next proof, wrapping round, supplies records that must not reach this proof's f7.
        const auto& other = proofs[(k + 1) % proofs.size()];
        const auto tree = build_tree(p);
        const auto other_tree = build_tree(other);
        ASSERT_EQ(tree.f7, challenge_top(p));
        for (bool low_levels : {true, false}) {
            SCOPED_TRACE(testing::Message() << "proof " << k << (low_levels ? " levels 9-10" : " levels 11-14"));
            std::vector<GPUProverOutput> records;
            // Levels 9-10 give eight records a proof and enter at table 4; levels 11-14 give four
            // and enter at table 5.
            const size_t entries = low_levels ? 8 : 4;
            for (size_t i = 0; i < entries; ++i) {
                records.push_back(gpu_record(p, tree, low_levels, i));
                records.push_back(gpu_record(other, other_tree, low_levels, i));
            }
            std::shuffle(records.begin(), records.end(), rng);
            uint64_t n5;
            if (low_levels) {
                const uint64_t n4 = forward_f4_batch(records.data(), records.size(), scratch.table4);
                ASSERT_EQ(n4, records.size());
                n5 = match_and_forward_f5(scratch, scratch.table4, n4, scratch.table5, match_f5_limit);
            } else {
                n5 = forward_f5_batch(records.data(), records.size(), scratch.table5);
            }
            const uint64_t n6 = match_and_forward_f6(scratch, scratch.table5, n5, scratch.table6, match_f6_limit);
            const uint64_t n7 = match_and_forward_f7(scratch, scratch.table6, n6, scratch.table7, match_f7_limit);
            int hits = 0;
            for (uint64_t i = 0; i < n7; ++i) {
                const Table7Record& r = scratch.table7[i];
                // Records of the other proof, or chance matches, are skipped; only the proof's f7
                // counts.
                if (r.words[0] != tree.f7) continue;
                ++hits;
                // The x values start at word 3, byte-swapped relative to p.x.
                for (int x = 0; x < 64; ++x) ASSERT_EQ(r.words[3 + x], __builtin_bswap32(p.x[x])) << "x " << x;
            }
            EXPECT_EQ(hits, 1);
        }
    }
}

TEST_F(CpuForwardingTest, ForwardStepsRefuseMoreThanTheirLimit) {
    std::vector<GPUProverOutput> records(forward_f5_limit + 1);
    EXPECT_EQ(forward_f4_batch(records.data(), 60, scratch.table4), 60u);
    // One past the accepted count throws with this code instead of forwarding.
    EXPECT_EQ(error_of([&] { forward_f4_batch(records.data(), 61, scratch.table4); }), "871C9694F");
    EXPECT_EQ(forward_f5_batch(records.data(), 84, scratch.table5), 84u);
    EXPECT_EQ(error_of([&] { forward_f5_batch(records.data(), 85, scratch.table5); }), "871C9694F");
}

// Five records of group 10 and eight of group 11, all at offset 0, match in
// 40 pairs (offset 0 to offset 0 passes the rule for an even left group).
template <class Record>
std::vector<Record> forty_pairs() {
    std::vector<Record> records(13);
    for (size_t i = 0; i < records.size(); ++i) {
        Record& r = records[i];
        r.words[0] = i < 5 ? 10 : 11;
        // Words from 2 on are distinct per record, so an output word shows which input it came
        // from; words[1] stays zero.
        for (size_t w = 2; w < sizeof r.words / 4; ++w) r.words[w] = static_cast<uint32_t>(100 * i + w);
    }
    // After reversal, indices 0 to 7 hold group 11 and 8 to 12 hold group 10.
    std::reverse(records.begin(), records.end());  // the step sorts them back, stably
    return records;
}

TEST_F(CpuForwardingTest, MatchingKeepsTheFirst34PairsAndTheStepLimit) {
    ASSERT_TRUE(pos::is_kbc_match(10 * pos::kbc, 11 * pos::kbc));
    // Pairs run left-major, eight rights per left: 40 are cut to 34, that is four whole lefts (32)
    // plus left 4 with sorted positions 5 and 6, so pair 33 is {4, 6}. Indexing t4 by sorted
    // position relies on the step sorting it in place.
    auto t4 = forty_pairs<Table4Record>();
    // Reversed input: the stable sort puts group 10 first, in reversed order.
    EXPECT_EQ(match_and_forward_f5(scratch, t4.data(), t4.size(), scratch.table5, match_f5_limit), 34u);
    // Pair 33 is left record 4 with right record 6 after sorting.
    EXPECT_EQ(scratch.table5[33].words[5], t4[4].words[6]);
    EXPECT_EQ(scratch.table5[33].words[13], t4[6].words[6]);
    EXPECT_EQ(scratch.pairs[33], (pos::MatchPair{4, 6}));

    auto t5 = forty_pairs<Table5Record>();
    EXPECT_EQ(match_and_forward_f6(scratch, t5.data(), t5.size(), scratch.table6, match_f6_limit), 30u);
    auto t6 = forty_pairs<Table6Record>();
    EXPECT_EQ(match_and_forward_f7(scratch, t6.data(), t6.size(), scratch.table7, match_f7_limit), 24u);
}

TEST_F(CpuForwardingTest, FewerThanTwoRecordsOrOneGroupGiveNothing) {
    auto t4 = forty_pairs<Table4Record>();
    // With a single record no pair can form.
    EXPECT_EQ(match_and_forward_f5(scratch, t4.data(), 1, scratch.table5, match_f5_limit), 0u);
    // Only the group-10 records: they share a group and never match.
    EXPECT_EQ(match_and_forward_f5(scratch, t4.data() + 8, 5, scratch.table5, match_f5_limit), 0u);
}

}  // namespace
