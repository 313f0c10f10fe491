// The GPU workers' benchmark pass: the built-in sample is a real proof whose
// f7 starts its challenge, the pair and 4-subset codes follow their rules,
// and the inputs of every level are valid tuple codes naming the sample's
// own entries.
#include "lookup/benchmark_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "plotformat/tuple_code.h"
#include "pos/pos_constants.h"
#include "tests/lookup/proof_tree_fixture.h"

namespace {

using namespace proof_tree_test;

using lookup_test::error_of;

RealProof sample_as_real_proof() {
    const BenchmarkSample& s = lookup_benchmark_sample();
    RealProof p{};
    std::copy(s.plot_id.begin(), s.plot_id.end(), p.plot_id);
    std::copy(s.challenge.begin(), s.challenge.end(), p.challenge);
    std::copy(s.proof.begin(), s.proof.end(), p.x);
    return p;
}

TEST(BenchmarkSampleTest, IsARealProofWhoseF7StartsItsChallenge) {
    const BenchmarkSample& s = lookup_benchmark_sample();
    const RealProof p = sample_as_real_proof();
    const ProofTree tree = build_tree(p);
    EXPECT_EQ(tree.f7, challenge_top(p));
    // Every pair of entries of tables 1 to 6 the proof joins is a kBC match.
    for (int t = 1; t <= 6; ++t)
        for (size_t i = 0; i < tree.tables[t].size(); i += 2)
            EXPECT_TRUE(pos::is_kbc_match(tree.tables[t][i].y, tree.tables[t][i + 1].y)) << "table " << t << " " << i;
    EXPECT_TRUE(std::equal(s.challenge.begin() + 4, s.challenge.end(), s.plot_id.begin() + 3));
    // The canonical x values are the proof's, pairs sorted and subtrees ordered.
    const std::vector<uint64_t> words = canonical_words(p.x, 64);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(s.x[2 * i], uint32_t(words[i] >> 32));
        EXPECT_EQ(s.x[2 * i + 1], uint32_t(words[i]));
    }
}

TEST(BenchmarkSampleTest, PairAndSubsetCodes) {
    using Pair = std::array<uint16_t, 2>;
    EXPECT_EQ(range_pair_code(3, 9), (Pair{9, 3}));
    EXPECT_EQ(range_pair_code(9, 3), (Pair{9, 3}));
    EXPECT_EQ(range_pair_code(7, 7), (Pair{7, 0}));
    EXPECT_EQ(range_pair_code(0, 0), (Pair{1, 0}));

    using Four = std::array<uint16_t, 4>;
    struct Case {
        std::array<uint32_t, 4> values;
        uint32_t bits;
        Four code;
    };
    for (const Case& c : {Case{{5, 5, 5, 9}, 6, {9, 7, 6, 5}}, Case{{63, 63, 63, 63}, 6, {63, 62, 61, 60}},
                          Case{{40, 2, 511, 17}, 9, {511, 40, 17, 2}}, Case{{0, 0, 0, 0}, 7, {3, 2, 1, 0}},
                          Case{{127, 0, 127, 126}, 7, {127, 126, 125, 0}}}) {
        SCOPED_TRACE(testing::Message() << c.values[0] << " " << c.values[1] << " " << c.values[2] << " "
                                        << c.values[3] << " of " << c.bits << " bits");
        EXPECT_EQ(range_subset4_code(c.values, c.bits), c.code);
    }
    // Four bits give what the tuple codec's 4-subset of 0..15 gives.
    for (uint32_t a = 0; a < 16; a += 3)
        for (uint32_t b = 0; b < 16; b += 5)
            for (uint32_t d = 12; d < 16; ++d) {
                uint32_t v[4] = {a, b, d, b};
                plotformat::make_subset4_of16(v);
                EXPECT_EQ(range_subset4_code({a, b, d, b}, 4), (Four{uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]),
                                                                    uint16_t(v[3])}));
            }
}

// At every level the inputs are a valid tuple code, and each half's values
// are the range values of the sample's table-2 entries under that half's
// entry (the first table-3 entries at levels 9 and 10, the first table-4
// entries above), worked out here from the proof-order tree.
TEST(BenchmarkSampleTest, InputsNameTheSampleEntriesAtEveryLevel) {
    const BenchmarkSample& s = lookup_benchmark_sample();
    const ProofTree tree = build_tree(sample_as_real_proof());
    // y of the table-1 entry of each x value.
    auto y_of = [&](uint32_t x) {
        for (int i = 0; i < 64; ++i)
            if (s.proof[i] == x) return tree.tables[1][i].y;
        ADD_FAILURE() << "x not in the proof";
        return pos::YValue{0};
    };
    constexpr uint32_t groups_per_value[6] = {71048, 17762, 35524, 71048, 142096, 284191};
    for (uint8_t level = 9; level <= 14; ++level) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        const ProverTupleInputs in = benchmark_prover_inputs(level);
        uint8_t bytes[8];
        uint16_t words[8];
        const uint64_t code = plotformat::encode_tuple_code(level, in.tuple_bytes, in.tuple_words);
        plotformat::decode_tuple_code(code, level, bytes, words);
        const uint32_t per_half = level <= 10 ? 2 : 4;
        EXPECT_TRUE(std::equal(words, words + 2 * per_half, in.tuple_words));
        for (uint32_t half = 0; half < 2; ++half) {
            std::multiset<uint32_t> expected, got(in.tuple_words + half * per_half,
                                                  in.tuple_words + (half + 1) * per_half);
            for (uint32_t pair = 0; pair < per_half; ++pair) {
                const uint32_t first = 2 * (half * per_half + pair);
                const pos::YValue y = std::min(y_of(s.x[first]), y_of(s.x[first + 1]));
                expected.insert(uint32_t(y / pos::kbc / groups_per_value[level - 9]));
            }
            EXPECT_EQ(got, expected) << "half " << half;
            if (level == 9) {
                std::set<uint32_t> nibbles;
                for (uint32_t i = 0; i < 4; ++i) nibbles.insert((s.x[4 * half + i] >> 22) & 15);
                // The sample's four values are distinct, so they are the subset itself.
                ASSERT_EQ(nibbles.size(), 4u);
                EXPECT_EQ(nibbles, std::set<uint32_t>(in.tuple_bytes + 4 * half, in.tuple_bytes + 4 * half + 4));
            }
        }
    }
    for (uint8_t level : {0, 8, 15, 255}) EXPECT_EQ(error_of([&] { benchmark_prover_inputs(level); }), "10D34F57");
}

}  // namespace
