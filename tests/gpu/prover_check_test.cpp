// The second table's pairs and the candidate check through the emulated
// runtime: the pair finder against the CPU's kBC rule on dense sorted buckets
// split into sub-buckets, a real proof carried from its regenerated first table
// to its candidate record, and the check against digests from OpenSSL with
// thresholds set from the proof itself.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/context_open_constants.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/check_second_table_pairs.h"
#include "gpu/prover/prover_first_sort_stage2.h"
#include "gpu/prover/prover_second_pairs.h"
#include "gpu/prover/prover_second_sort.h"
#include "gpu/prover/prover_second_table.h"
#include "tests/gpu/prover_later_tables_oracle.h"

namespace {

using namespace gpu::prover;
using namespace gpu::prover::test;

using Digest = std::array<uint8_t, 32>;
using Record = std::array<uint32_t, 6>;

class ProverCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::emu::reset();
        ASSERT_EQ(gpu::upload_prover_matching_targets(gpu::matching_target_table()), cudaSuccess);
    }
    void TearDown() override { gpu::emu::reset(); }
};

Digest sha256(const uint8_t* data, size_t n)
{
    Digest d{};
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(data, n, d.data(), &length, EVP_sha256(), nullptr), 1);
    return d;
}

// The CPU's check digest of a record: the x pair the selector picks, hashed
// with the challenge, then with the hash input.
Digest check_digest(const Record& r, uint32_t selector, const uint8_t* challenge, const uint8_t* hash_input)
{
    std::array<uint32_t, 2> a{std::min(r[2], r[3]), std::max(r[2], r[3])};
    std::array<uint32_t, 2> b{std::min(r[4], r[5]), std::max(r[4], r[5])};
    const bool a_lower = std::make_pair(a[1], a[0]) <= std::make_pair(b[1], b[0]);
    const auto& pick = (selector & 1) == 0 ? (a_lower ? a : b) : (a_lower ? b : a);
    uint8_t first[40];
    std::copy(challenge, challenge + 32, first);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j)
            first[32 + 4 * i + j] = uint8_t(pick[i] >> (24 - 8 * j));
    const Digest h1 = sha256(first, 40);
    uint8_t second[64];
    std::copy(h1.begin(), h1.end(), second);
    std::copy(hash_input, hash_input + 32, second + 32);
    return sha256(second, 64);
}

Digest minus_one(Digest d)
{
    for (int i = 31; i >= 0; --i)
        if (d[i]-- != 0)
            break;
    return d;
}

// Runs the check over `records` written into the candidate region; returns
// the check word (passed, found).
std::array<uint32_t, 2> run_check(const Arena& arena, GPULayoutKey key, const std::vector<Record>& records,
                                  uint32_t selector, const uint8_t* challenge, const uint8_t* hash_input,
                                  const uint8_t* share, const uint8_t* block)
{
    const gpu::ProverArenaLayout& a = arena.layout();
    std::copy(&records[0][0], &records[0][0] + 6 * records.size(), arena.words(a.candidate_region));
    *arena.words(a.record_counters) = uint32_t(records.size());
    *arena.words(second_check_work_counter_offset(key)) = 0;
    arena.words(a.check_word)[0] = arena.words(a.check_word)[1] = 0;
    const GPUProverContext ctx = emulated_context();
    launch_cuda_check_second_table_pairs(nullptr, &ctx, arena.base(), selector, challenge, hash_input, share, block,
                                         key);
    return {arena.words(a.check_word)[0], arena.words(a.check_word)[1]};
}

TEST_F(ProverCheck, PairRecordFollowsTheLevel)
{
    static char base[64];
    for (const auto& [level, tier] : {std::pair{9u, 0u}, std::pair{10u, 5u}, std::pair{11u, 0u}, std::pair{14u, 0u}}) {
        SCOPED_TRACE(testing::Message() << "level " << level << " tier " << tier);
        const GPULayoutKey key = GPULayoutKey::make(level, tier);
        const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
        const SecondTableShape s = second_table_shape(key);
        const uint32_t m = s.sub_buckets - 1;
        const ProverSecondPairsParams p = prover_second_pairs_params(base, m, key);
        EXPECT_EQ(reinterpret_cast<char*>(p.records), base + (level <= 10 ? a.candidate_region : a.bucket_storage));
        EXPECT_EQ(reinterpret_cast<char*>(p.record_counter), base + a.record_counters + 4 * m);
        EXPECT_EQ(p.last_slot + 1, gpu::count_upper_bound(gpu::prover_level_constants(level).expected_candidates /
                                                            s.sub_buckets));
        EXPECT_EQ(p.buckets, a.m2);
        EXPECT_EQ(p.staged, s.sub_buckets > 1 ? 1u : 0u);
        EXPECT_EQ(p.sub_bucket, m);
        // The work counters lie in the work area that each pass clears.
        EXPECT_LT(second_pairs_work_counter_offset(key, m) + 4, a.bucket_counts);
        EXPECT_LT(second_check_work_counter_offset(key) + 4, a.bucket_counts);
        // At levels 11-14 the records after the buckets' columns fit the area.
        if (level >= 11)
            EXPECT_LE(a.m2 + ((a.c - 1) >> p.record_column_shift) + 1, a.column_count);
        else
            EXPECT_LE(a.c * 24, a.candidate_bytes);
    }
    EXPECT_STREQ(thrown_code([] {
                     uint8_t zero[32] = {};
                     prover_check_second_pairs_params(base, 0, zero, zero, zero, zero, GPULayoutKey::make(11, 0));
                 }),
                 "B8239A3C");
}

// Level 11, tier 0 (four sub-buckets of 1024 groups): dense groups across the
// boundary of sub-buckets 0 and 1 and across the end of a bucket into the next.
// The finder runs sub-bucket by sub-bucket as a proving pass does; together
// the records are every kBC match the CPU finds, in the strip layout.
TEST_F(ProverCheck, SecondTablePairsOfDenseBuckets)
{
    const GPULayoutKey key = GPULayoutKey::make(11, 0);
    Arena arena(key);
    const gpu::ProverArenaLayout& a = arena.layout();
    const SecondTableShape s = second_table_shape(key);
    std::mt19937 rng(17);
    struct Global {
        uint32_t group, offset, x_left, x_right;
    };
    std::vector<Global> all;
    const std::pair<uint32_t, std::pair<uint32_t, uint32_t>> spans[] = {{10, {1000, 1050}}, {10, {4070, 4096}}, {11, {0, 20}}};
    std::map<uint32_t, std::vector<Entry>> buckets;
    for (const auto& [bucket, span] : spans)
        for (uint32_t g = span.first; g < span.second; ++g)
            for (uint32_t i = 0, n = 15 + rng() % 20; i < n; ++i) {
                const Entry e{(g << 16) | uint32_t(rng() % 15113), uint32_t(rng()), uint32_t(rng())};
                buckets[bucket].push_back(e);
                all.push_back({bucket * s.groups_per_bucket + g, e.packed & 0xFFFF, e.x_left, e.x_right});
            }
    uint32_t* counts = arena.words(a.bucket_counts2);
    uint32_t* sub_counts = arena.words(a.sub_bucket_counts);
    uint32_t* sub_starts = arena.words(a.sub_bucket_starts);
    // The other buckets are empty, as the sort's first stage leaves them.
    std::fill(counts, counts + a.m2, 0u);
    std::fill(sub_counts, sub_counts + uint64_t(a.m2) * s.sub_buckets, 0u);
    std::fill(sub_starts, sub_starts + uint64_t(a.m2) * s.sub_buckets, 0u);
    for (auto& [bucket, entries] : buckets) {
        std::sort(entries.begin(), entries.end());
        write_column16(arena, bucket, entries, true);
        counts[bucket] = uint32_t(entries.size());
        uint32_t start = 0;
        for (uint32_t sub = 0; sub < s.sub_buckets; ++sub) {
            const uint32_t n = uint32_t(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) {
                return (e.packed >> 16) / s.sub_groups == sub;
            }));
            sub_counts[bucket * s.sub_buckets + sub] = n;
            sub_starts[bucket * s.sub_buckets + sub] = start;
            start += n;
        }
    }

    std::vector<Record> expected;
    for (const Global& l : all)
        for (const Global& r : all)
            if (r.group == l.group + 1 &&
                pos::is_kbc_match(uint64_t(l.group) * 15113 + l.offset, uint64_t(r.group) * 15113 + r.offset))
                expected.push_back({l.offset, l.group, l.x_left, l.x_right, r.x_left, r.x_right});
    std::sort(expected.begin(), expected.end());
    EXPECT_GT(expected.size(), 100u);

    const GPUProverContext ctx = emulated_context();
    std::vector<Record> got;
    const auto* records = reinterpret_cast<const SecondPairRecord*>(static_cast<char*>(arena.base()) + a.bucket_storage);
    for (uint32_t m = s.sub_buckets; m-- > 0;) {
        launch_cuda_find_pairs_in_second_table(nullptr, &ctx, arena.base(), m, key);
        const ProverSecondPairsParams p = prover_second_pairs_params(arena.base(), m, key);
        for (uint32_t r = 0; r < *p.record_counter; ++r) {
            const uint32_t column = (r >> p.record_column_shift) + p.buckets;
            const SecondPairRecord& rec =
                records[strip160_index(r & ((1u << p.record_column_shift) - 1), column, p.record_row_stride)];
            got.push_back({rec.offset, rec.group, rec.x[0], rec.x[1], rec.x[2], rec.x[3]});
        }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// Level 9, tier 0, from the plot id to the check: the regenerated first table
// of a real proof's table-3 entry, sorted, paired, the second table sorted and
// paired. The entry's candidate record is among the records; a share threshold
// equal to its own digest flags it, one just below does not.
TEST_F(ProverCheck, RealProofFromFirstTableToCheck)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const auto& proof = pos::test::proof_at(proofs, 2);
    const GPULayoutKey key = GPULayoutKey::make(9, 0);
    Arena arena(key);
    const gpu::ProverArenaLayout& a = arena.layout();
    const GPUProverContext ctx = emulated_context();
    const ProofFirstTable table = generate_proof_first_table(arena, key, proof, 0);
    launch_cuda_prover_sort_first_table_stage_2(nullptr, &ctx, arena.base(), 0, key);
    launch_cuda_prover_find_pairs_in_first_table_and_generate_second_table(nullptr, &ctx, table.words.data(), 2,
                                                                            arena.base(), 0, key);
    launch_cuda_sort_second_table_stage_2(nullptr, &ctx, arena.base(), 0, key);
    launch_cuda_find_pairs_in_second_table(nullptr, &ctx, arena.base(), 0, key);

    const pos::ChaCha8Key cpu_key = pos::make_chacha8_key(proof.plot_id);
    const uint64_t y2 = cpu_f2(f1(cpu_key, proof.x[0]), proof.x[0], proof.x[1]);
    const Record mine{uint32_t(y2 % 15113), uint32_t(y2 / 15113), proof.x[0], proof.x[1], proof.x[2], proof.x[3]};
    const uint32_t count = *arena.words(a.record_counters);
    std::vector<Record> records(count);
    std::copy(arena.words(a.candidate_region), arena.words(a.candidate_region) + 6 * count, &records[0][0]);
    const auto at = std::find(records.begin(), records.end(), mine);
    ASSERT_NE(at, records.end()) << count << " records";
    const uint32_t index = uint32_t(at - records.begin());

    const uint8_t* challenge = proof.challenge;
    const uint8_t hash_input[32] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 0xA5};
    for (uint32_t selector : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "selector " << selector);
        std::vector<Digest> digests;
        for (const Record& r : records)
            digests.push_back(check_digest(r, selector, challenge, hash_input));
        const Digest own = digests[index];
        // Equal to the bound: a share and a block.
        auto word = run_check(arena, key, records, selector, challenge, hash_input, own.data(), own.data());
        EXPECT_EQ(word[0], 1u);
        ASSERT_NE(word[1], 0u);
        EXPECT_LE(digests[word[1] & 0x7FFFFFFF], own);
        // Just below: this record no longer counts; another only if its digest is lower.
        const Digest lower = minus_one(own);
        word = run_check(arena, key, records, selector, challenge, hash_input, lower.data(), nullptr);
        EXPECT_EQ(word[0], 0u);
        const bool any = std::any_of(digests.begin(), digests.end(), [&](const Digest& d) { return d <= lower; });
        EXPECT_EQ(word[1] != 0, any);
        if (word[1] != 0) {
            EXPECT_NE(word[1] & 0x7FFFFFFF, index);
        }
    }
}

// Synthetic records for the pair order: the pair with the lower larger x (then
// lower smaller x) is selector 0's; the device digests equal OpenSSL's.
TEST_F(ProverCheck, SelectorPicksThePairByLargerThenSmallerX)
{
    const GPULayoutKey key = GPULayoutKey::make(10, 0);
    Arena arena(key);
    const std::vector<Record> records = {
        {1, 2, 9, 5, 3, 9},            // equal larger x: (3, 9) is the lower pair
        {1, 2, 100, 7, 50, 60},        // (50, 60) lower
        {1, 2, 0xFFFFFFFF, 1, 2, 3},   // (2, 3) lower
        {1, 2, 4, 4, 4, 4},            // equal pairs
    };
    uint8_t challenge[32], hash_input[32];
    for (int i = 0; i < 32; ++i)
        challenge[i] = uint8_t(7 * i + 1), hash_input[i] = uint8_t(255 - 3 * i);
    for (uint32_t selector : {0u, 1u})
        for (uint32_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "selector " << selector << " record " << i);
            const Digest d = check_digest(records[i], selector, challenge, hash_input);
            const std::vector<Record> one = {records[i]};
            auto word = run_check(arena, key, one, selector, challenge, hash_input, d.data(), nullptr);
            EXPECT_EQ(word[1], 0x80000000u);
            EXPECT_EQ(word[0], 0u);
            word = run_check(arena, key, one, selector, challenge, hash_input, minus_one(d).data(), d.data());
            EXPECT_EQ(word[1], 0u);
            EXPECT_EQ(word[0], 1u);
        }
}

}  // namespace
