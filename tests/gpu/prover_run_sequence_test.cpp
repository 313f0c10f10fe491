// The proving run end to end through the emulated runtime: run_prover with
// the device kernel sequence rebuilds the tuple-table entry of a real proof
// from its plot id and tuple words. Only the first table's generation is
// sliced: it covers the keystream blocks that hold the proof's x values (all
// 2^28 blocks of a pass are far too many to emulate); every later kernel runs
// over the whole arena. The quality taken from the result records as the
// quality job does equals the reference quality of the proof, and the device
// check flags the path's candidate. Levels 9 to 12 run in every test run;
// levels 13 and 14 only when CLIENT_LONG_TESTS is set (see below).

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/context_open_constants.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/run_sequence.h"
#include "plotformat/tuple_code.h"
#include "pos/canonical_proof.h"
#include "tests/gpu/prover_later_tables_oracle.h"
#include "tests/support/covered_first_table.h"
#include "tests/support/long_tests.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

using Bytes32 = std::array<uint8_t, 32>;

std::string hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += digits[bytes[i] >> 4], s += digits[bytes[i] & 15];
    return s;
}

Bytes32 sha256(const uint8_t* data, size_t n)
{
    Bytes32 d{};
    SHA256(data, n, d.data());
    return d;
}

void put_be32(uint8_t* out, uint32_t v)
{
    for (int j = 0; j < 4; ++j)
        out[j] = uint8_t(v >> (24 - 8 * j));
}

// The quality of an x pair: SHA-256 of the challenge and the pair, smaller first.
Bytes32 quality_of(const uint8_t* challenge, uint64_t pair_word)
{
    uint8_t message[40];
    std::memcpy(message, challenge, 32);
    put_be32(message + 32, uint32_t(pair_word));
    put_be32(message + 36, uint32_t(pair_word >> 32));
    return sha256(message, 40);
}

// Canonical order of a subtree of 8 or 16 x values (pairs as (larger << 32 |
// smaller), lower sibling blocks first), as the quality job forms it.
std::vector<uint64_t> canonical(const std::vector<uint32_t>& x)
{
    std::vector<uint64_t> w(x.size() / 2);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = (uint64_t(std::max(x[2 * i], x[2 * i + 1])) << 32) | std::min(x[2 * i], x[2 * i + 1]);
    for (size_t half = 1; half < w.size(); half *= 2)
        for (size_t at = 0; at < w.size(); at += 2 * half) {
            const auto a = w.begin() + at, b = a + half;
            const bool b_lower = std::lexicographical_compare(std::make_reverse_iterator(b + half),
                                                              std::make_reverse_iterator(b),
                                                              std::make_reverse_iterator(b),
                                                              std::make_reverse_iterator(a));
            if (b_lower)
                std::swap_ranges(a, b, b);
        }
    return w;
}

// One tuple-table entry of a real proof: the block of the proof that holds
// the quality's pair, its two children in canonical order, and the run's
// inputs that name them.
struct TupleEntry {
    std::vector<uint32_t> x;                   // proof order, 8 or 16 values
    std::array<std::vector<uint32_t>, 2> child;  // canonical order
    uint8_t tuple_bytes[8] = {};
    uint16_t tuple_words[8] = {};
};

TupleEntry tuple_entry(const pos::test::RealProof& proof, uint32_t level)
{
    const size_t size = level <= 10 ? 8 : 16;
    std::vector<uint32_t> all(proof.x, proof.x + 64);
    const std::vector<uint64_t> whole = canonical(all);
    const size_t q = proof.challenge[31] & 31;
    const size_t pairs = size / 2;
    const std::vector<uint64_t> wanted(whole.begin() + (q / pairs) * pairs, whole.begin() + (q / pairs + 1) * pairs);
    TupleEntry e;
    for (size_t s = 0; s < 64; s += size) {
        std::vector<uint32_t> block(all.begin() + s, all.begin() + s + size);
        if (canonical(block) == wanted) {
            e.x = block;
            break;
        }
    }
    EXPECT_FALSE(e.x.empty());
    std::vector<uint32_t> a(e.x.begin(), e.x.begin() + size / 2), b(e.x.begin() + size / 2, e.x.end());
    const std::vector<uint64_t> ca = canonical(a);
    const bool a_first = std::equal(ca.begin(), ca.end(), wanted.begin());
    e.child = {a_first ? a : b, a_first ? b : a};

    const pos::ChaCha8Key key = pos::make_chacha8_key(proof.plot_id);
    const uint32_t h = groups_per_value(level);
    const uint32_t word_half = level <= 10 ? 2 : 4;
    for (uint32_t half = 0; half < 2; ++half) {
        for (uint32_t i = 0; i < word_half; ++i) {
            // The range of each first-table pair's left x.
            e.tuple_words[half * word_half + i] = uint16_t(f1(key, e.child[half][2 * i]) / 15113 / h);
        }
        if (level == 9) {
            // The x regions (bits 22 to 25) of the half's four x values, as
            // the plotter stores them: a 4-subset of 0..15.
            uint32_t regions[4];
            for (uint32_t i = 0; i < 4; ++i)
                regions[i] = (e.child[half][i] >> 22) & 15;
            plotformat::make_subset4_of16(regions);
            for (uint32_t i = 0; i < 4; ++i)
                e.tuple_bytes[half * 4 + i] = uint8_t(regions[i]);
        }
    }
    return e;
}

struct Case {
    uint32_t level, tier, proof;
};

class ProverRunSequence : public ::testing::Test {
protected:
    void run_real_proofs(std::initializer_list<Case> cases);

    void SetUp() override
    {
        gpu::emu::reset();
        ASSERT_EQ(gpu::upload_prover_matching_targets(gpu::matching_target_table()), cudaSuccess);
    }
    void TearDown() override
    {
        if (ctx_.arena != nullptr)
            cudaFree(ctx_.arena);
        gpu::emu::reset();
    }

    GPUProverStream* open(uint32_t level, uint32_t tier)
    {
        EXPECT_EQ(cudaGetDeviceProperties(&ctx_.properties, 0), cudaSuccess);
        ctx_.level_mask = 0x3F;
        ctx_.best_tier[level - 9] = tier;
        ctx_.arena_size = gpu::prover_arena_bytes(ctx_.layout_key(level));
        EXPECT_EQ(cudaMalloc(&ctx_.arena, ctx_.arena_size), cudaSuccess);
        stream_.context = &ctx_;
        return &stream_;
    }

    GPUProverContext ctx_{};
    GPUProverStream stream_{};
};

// Levels 9 and 10 rebuild a table-4 entry: the result records are the
// table-3 pairs of both halves; levels 11 to 14 rebuild a table-5 entry from
// the table-4 pairs of both halves.
void ProverRunSequence::run_real_proofs(std::initializer_list<Case> cases)
{
    const auto proofs = pos::test::load_real_proofs();
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier << " proof " << c.proof);
        const auto& proof = pos::test::proof_at(proofs, c.proof);
        const std::string expected = pos::test::reference_quality_hex(proof);
        ASSERT_FALSE(expected.empty());
        const TupleEntry entry = tuple_entry(proof, c.level);
        GPUProverStream* stream = open(c.level, c.tier);

        test_support::CoveredRunSequence sequence;
        sequence.xs[0] = entry.child[0];
        sequence.xs[1] = entry.child[1];
        // The share threshold is the digest the check forms from the quality
        // itself, so the path's candidate meets it exactly.
        uint8_t hash_input[32];
        for (int i = 0; i < 32; ++i)
            hash_input[i] = uint8_t(0x33 * i + 5);
        uint8_t second[64];
        for (int i = 0; i < 32; ++i)
            second[i] = uint8_t(std::stoul(expected.substr(2 * i, 2), nullptr, 16));
        std::memcpy(second + 32, hash_input, 32);
        const Bytes32 share = sha256(second, 64);

        GPUProverOutput records[44];
        std::memset(records, 0xAB, sizeof(records));
        uint64_t count = 0;
        uint8_t check_value[32];
        uint32_t found = 7, passed = 7, kind = 7;
        const char* error = run_prover_with(sequence, stream, uint8_t(c.level), entry.tuple_bytes, entry.tuple_words,
                                            proof.plot_id, proof.challenge, hash_input, share.data(), nullptr,
                                            records, 44, &count, check_value, &found, &passed, &kind);
        ASSERT_EQ(error, nullptr) << error;
        EXPECT_EQ(kind, 2u);
        EXPECT_EQ(found, 1u);
        EXPECT_EQ(passed, 0u);
        // The check value is the path's child, as its candidate record holds it.
        const uint32_t path = (proof.challenge[31] >> (c.level <= 10 ? 1 : 2)) & 1;
        const std::vector<uint32_t>& child = entry.child[path];
        for (size_t i = 0; i < child.size(); ++i) {
            uint8_t be[4];
            put_be32(be, child[i]);
            EXPECT_EQ(0, std::memcmp(check_value + 4 * i, be, 4)) << "x " << i;
        }
        if (c.level <= 10) {
            for (int i = 16; i < 32; ++i)
                EXPECT_EQ(check_value[i], 0) << i;
        }

        // One record is the entry itself, with the left child's y; every
        // record's quality is formed as the quality job does.
        ASSERT_GE(count, 1u);
        std::set<std::string> qualities;
        bool entry_found = false;
        const pos::ChaCha8Key key = pos::make_chacha8_key(proof.plot_id);
        for (uint64_t r = 0; r < count; ++r) {
            const uint32_t* w = records[r].words;
            std::vector<uint32_t> x;
            if (c.level <= 10) {
                x.assign(w + 2, w + 10);
                EXPECT_EQ(w[10], 0xABABABABu) << "words 10-25 keep the caller's content";
            } else {
                for (int i = 10; i < 26; ++i)
                    x.push_back(__builtin_bswap32(w[i]));
            }
            const std::vector<uint64_t> words = canonical(x);
            const Bytes32 q = quality_of(proof.challenge, words[proof.challenge[31] & (words.size() - 1)]);
            qualities.insert(hex(q.data(), 32));
            if (x == entry.x) {
                entry_found = true;
                const uint64_t y1 = f1(key, x[0]);
                const uint64_t y2 = cpu_f2(y1, x[0], x[1]);
                const uint64_t y3 = cpu_f3(y2, &x[0], &x[2]);
                const uint64_t y = c.level <= 10 ? y3 : cpu_f4(y3, &x[0], &x[4]);
                EXPECT_EQ(w[0], uint32_t(y / 15113));
                EXPECT_EQ(w[1], uint32_t(y % 15113));
            }
        }
        EXPECT_TRUE(entry_found) << count << " records";
        EXPECT_EQ(qualities.count(expected), 1u);
        cudaFree(ctx_.arena);
        ctx_.arena = nullptr;
    }
}

TEST_F(ProverRunSequence, LevelsNineAndTenRebuildATableFourEntry)
{
    run_real_proofs({{9, 5, 4}, {10, 4, 7}});
}

// The fourth table's path: at level 11 the first-table window alone is
// 142,208 group pairs of 256-thread blocks.
TEST_F(ProverRunSequence, LevelElevenRebuildsATableFiveEntry)
{
    run_real_proofs({{11, 2, 9}});
}

// Each tier is one a device allocates for the level: tier 1 is what a 4 MiB
// L2 cache gives, and every arena fits the emulated 8 GiB. Level 12 at tier 1
// splits the first-table sort into 11 passes and the second-table sort into
// 11; level 13 at tier 0 adds the split third-table sort (22 passes); level
// 14 at tier 2 runs all three splits with 32 first-table pair passes.
TEST_F(ProverRunSequence, LevelTwelveRebuildsATableFiveEntry)
{
    run_real_proofs({{12, 1, 11}});
}

// Levels 13 and 14 take minutes here, though almost all of it is the run's
// own work: the second-table kernel takes every adjacent group pair of the
// first-table window (568,832 and 1,137,664 per half) as one work item with a
// block barrier, and the emulation pays each barrier with a switch to and
// from each of the block's 256 threads. They run when CLIENT_LONG_TESTS
// is set.
bool long_gpu_tests() { return test_support::long_tests_requested(); }

TEST_F(ProverRunSequence, LevelThirteenRebuildsATableFiveEntry)
{
    if (!long_gpu_tests())
        GTEST_SKIP() << "set CLIENT_LONG_TESTS to run";
    run_real_proofs({{13, 0, 13}});
}

TEST_F(ProverRunSequence, LevelFourteenRebuildsATableFiveEntry)
{
    if (!long_gpu_tests())
        GTEST_SKIP() << "set CLIENT_LONG_TESTS to run";
    run_real_proofs({{14, 2, 15}});
}

}  // namespace
