// Stage 1 of the prover's first-table sort through the emulated runtime: its
// parameter record by level and tier, the refused layouts, and the sub-bucket
// split against a CPU partition, on dense random buckets and on the buckets
// that the generation kernel fills from a real plot id.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_first_sort_stage1.h"
#include "gpu/prover/prover_first_table.h"
#include "tests/gpu/prover_first_table_oracle.h"
#include "tests/pos/real_proofs.h"

namespace {

using gpu::prover::ProverFirstSortStage1Params;
using namespace gpu::prover::test;

// The CPU's stage 1 of one bucket: items by sub-bucket, each sorted.
std::vector<std::vector<Item>> partition(const std::vector<Item>& items, const ProverFirstSortStage1Params& p)
{
    std::vector<std::vector<Item>> parts(p.sub_buckets);
    for (const Item& it : items)
        parts[(it.word0 >> 16) >> p.sub_bucket_shift].push_back({it.word0 & p.item_mask, it.x});
    for (auto& part : parts)
        std::sort(part.begin(), part.end());
    return parts;
}

// What stage 1 left for bucket b of the pass (b counted from the pass's first
// bucket): sub-bucket contents, and the counts and starts it wrote.
struct SortedBucket {
    std::vector<std::vector<Item>> parts;
    std::vector<uint32_t> counts, starts;
};

SortedBucket read_sorted(const Arena& arena, const ProverFirstSortStage1Params& p, uint32_t b)
{
    SortedBucket out;
    const uint32_t row = b << p.sub_bucket_bits;
    for (uint32_t s = 0; s < p.sub_buckets; ++s) {
        out.counts.push_back(p.sub_bucket_counts[row + s]);
        out.starts.push_back(p.sub_bucket_starts[row + s]);
        std::vector<Item> part;
        for (uint32_t k = 0; k < out.counts.back(); ++k) {
            const uint2 v = arena.items()[gpu::prover::strip_item_index(
                s * p.sub_bucket_capacity + k, p.first_bucket + b + p.buckets, arena.row_stride())];
            part.push_back({v.x, v.y});
        }
        std::sort(part.begin(), part.end());
        out.parts.push_back(part);
    }
    return out;
}

void expect_sorted_like_cpu(const Arena& arena, const ProverFirstSortStage1Params& p, uint32_t b,
                            const std::vector<Item>& source)
{
    SCOPED_TRACE(testing::Message() << "bucket " << p.first_bucket + b);
    const auto parts = partition(source, p);
    const SortedBucket got = read_sorted(arena, p, b);
    uint32_t start = 0;
    for (uint32_t s = 0; s < p.sub_buckets; ++s) {
        EXPECT_EQ(got.counts[s], parts[s].size()) << "sub-bucket " << s;
        EXPECT_EQ(got.starts[s], start) << "sub-bucket " << s;
        EXPECT_TRUE(got.parts[s] == parts[s]) << "sub-bucket " << s;
        start += uint32_t(parts[s].size());
    }
}

class ProverFirstSort : public ::testing::Test {
protected:
    void SetUp() override { gpu::emu::reset(); }
    void TearDown() override { gpu::emu::reset(); }
};

TEST_F(ProverFirstSort, RecordFollowsTheLevelAndTier)
{
    struct Case {
        uint32_t level, tier, pass;
        uint32_t d, passes, r, shift, capacity;
    };
    const Case cases[] = {
        {14, 0, 21, 16, 22, 202, 4, 4452},  // q = 1024
        {11, 0, 3, 2, 4, 1111, 4, 4452},    // q = 128
        {12, 1, 5, 2, 11, 808, 4, 4452},    // q = 128, 32 groups a bucket
        {13, 0, 0, 8, 22, 202, 4, 4452},    // q = 512
    };
    static char base[64];
    for (const Case& c : cases) {
        const GPULayoutKey key = GPULayoutKey::make(c.level, c.tier);
        const gpu::ProverArenaLayout a = gpu::prover_arena_layout(key);
        SCOPED_TRACE(testing::Message() << "level " << c.level << " tier " << c.tier);
        EXPECT_EQ(gpu::prover_sort_split(key), c.passes);
        const ProverFirstSortStage1Params p = gpu::prover::prover_first_sort_stage1_params(base, c.pass, key);
        const uint64_t first = uint64_t(c.pass) * c.r;
        EXPECT_EQ(p.sub_buckets, c.d);
        EXPECT_EQ(p.sub_bucket_bits, gpu::prover::exact_log2(c.d));
        EXPECT_EQ(p.buckets, c.r);
        EXPECT_EQ(p.first_bucket, first);
        EXPECT_EQ(p.sub_bucket_shift, c.shift);
        EXPECT_EQ(p.item_mask, (16u << 16) - 1);
        EXPECT_EQ(p.sub_bucket_capacity, c.capacity);
        EXPECT_EQ(p.last_slot, c.capacity - 1);
        EXPECT_EQ(p.row_stride, 480 * a.column_count);
        EXPECT_EQ(reinterpret_cast<char*>(p.work_counter), base + 4 * (1 + c.pass));
        EXPECT_EQ(reinterpret_cast<const char*>(p.bucket_counts), base + a.bucket_counts + 4 * first);
        EXPECT_EQ(reinterpret_cast<char*>(p.sub_bucket_counts), base + a.sub_bucket_counts + 4 * first * c.d);
        EXPECT_EQ(reinterpret_cast<char*>(p.sub_bucket_starts), base + a.sub_bucket_starts + 4 * first * c.d);
        // The destination columns of the last pass exist.
        EXPECT_LE(uint64_t(c.passes) * c.r + c.r, a.column_count);
        // A sub-bucket's room fits the column.
        EXPECT_LE(uint64_t(c.d) * c.capacity * 8, a.column_bytes);
    }
}

TEST_F(ProverFirstSort, RefusesLayoutsWithoutTwoToSixteenSubBuckets)
{
    static char base[64];
    auto code = [](uint32_t level, uint32_t tier) {
        return thrown_code([&] { gpu::prover::prover_first_sort_stage1_params(base, 0, GPULayoutKey::make(level, tier)); });
    };
    EXPECT_STREQ(code(9, 0), "C9EF0FFE");   // q = 32
    EXPECT_STREQ(code(10, 0), "C9EF0FFE");  // q = 32
    EXPECT_STREQ(code(11, 3), "C9EF0FFE");  // q = 16
    EXPECT_STREQ(code(8, 0), "C9EF0FFE");
    EXPECT_STREQ(code(15, 0), "C9EF0FFE");
    EXPECT_STREQ(code(14, 7), "A0B3662C");  // no tier: one bucket of everything
    EXPECT_EQ(code(11, 0), nullptr);
    EXPECT_EQ(code(14, 0), nullptr);
}

// Dense random buckets at level 14 (16 sub-buckets), one of them empty.
TEST_F(ProverFirstSort, SplitsDenseBucketsLikeTheCpu)
{
    const GPULayoutKey key = GPULayoutKey::make(14, 0);
    Arena arena(key);
    ProverFirstSortStage1Params p = gpu::prover::prover_first_sort_stage1_params(arena.base(), 0, key);
    p.buckets = 3;  // a pass of three buckets
    const uint32_t counts[3] = {0, 1000, 4000};
    std::mt19937 rng(7);
    std::vector<std::vector<Item>> sources(3);
    uint32_t* bucket_counts = arena.words(arena.layout().bucket_counts);
    for (uint32_t b = 0; b < 3; ++b) {
        bucket_counts[b] = counts[b];
        for (uint32_t k = 0; k < counts[b]; ++k) {
            const Item it{(uint32_t(rng() % 256) << 16) | uint32_t(rng() % 15113), uint32_t(rng())};
            sources[b].push_back(it);
            arena.items()[gpu::prover::strip_item_index(k, b, arena.row_stride())] = make_uint2(it.word0, it.x);
        }
        // Stale counts and starts must be overwritten, with zeros for the empty bucket.
        for (uint32_t s = 0; s < 16; ++s)
            p.sub_bucket_counts[16 * b + s] = p.sub_bucket_starts[16 * b + s] = 0xFFFFFFFFu;
    }
    ASSERT_EQ(gpu::prover::launch_prover_first_sort_stage1_kernel(nullptr, p, 2), cudaSuccess);
    for (uint32_t b = 0; b < 3; ++b)
        expect_sorted_like_cpu(arena, p, b, sources[b]);
}

// The generation kernel's buckets at level 11 from a real plot id, split by
// the launcher in its four passes from the last down, as a proving pass runs
// them: every bucket ends r columns up, split like the CPU splits it.
TEST_F(ProverFirstSort, SplitsTheGeneratedBucketsInEveryPass)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const auto& proof = pos::test::proof_at(proofs, 3);
    const GPULayoutKey key = GPULayoutKey::make(11, 0);
    Arena arena(key);

    const std::array<uint8_t, 32> chacha = generator_key(proof.plot_id);
    const pos::ChaCha8Key cpu_key = pos::make_chacha8_key(proof.plot_id);
    uint16_t words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = uint16_t(f1(cpu_key, proof.x[2 * i]) / 15113 / gpu::prover::groups_per_value(11));
    const uint8_t bytes[1] = {};
    gpu::prover::ProverFirstTableParams g =
        gpu::prover::prover_first_table_params(chacha.data(), bytes, 0, arena.base(), words, 4, key);
    cover_x_values(g, {proof.x[0], proof.x[2], proof.x[4], proof.x[6]});
    g.work_items = 16;  // four work items a base
    g.work_shift = 2;
    g.work_mask = 3;
    ASSERT_EQ(gpu::prover::launch_prover_first_table_kernel(nullptr, g, 4, 4), cudaSuccess);
    const Buckets generated = expected_buckets(g, 4, proof.plot_id);
    ASSERT_TRUE(device_buckets(arena, g) == generated);

    GPUProverContext ctx{};
    ASSERT_EQ(cudaGetDeviceProperties(&ctx.properties, 0), cudaSuccess);
    const uint32_t passes = uint32_t(gpu::prover_sort_split(key));
    for (uint32_t pass = passes; pass-- > 0;)
        gpu::prover::launch_cuda_prover_sort_first_table_stage_1(nullptr, &ctx, arena.base(), pass, key);

    const uint32_t m = uint32_t(arena.layout().m);
    // Pass 0's record reads every bucket's counts and columns: each pass's
    // pointers start at its first bucket and every bucket moves r columns up.
    const ProverFirstSortStage1Params whole = gpu::prover::prover_first_sort_stage1_params(arena.base(), 0, key);
    size_t checked = 0;
    for (uint32_t bucket = 0; bucket < m; ++bucket) {
        const auto it = generated.find(bucket);
        const std::vector<Item> none;
        const std::vector<Item>& source = it == generated.end() ? none : it->second;
        expect_sorted_like_cpu(arena, whole, bucket, source);
        checked += source.size();
        if (HasFailure())
            break;
    }
    EXPECT_EQ(checked, item_total(generated));
    EXPECT_GT(checked, 1000u);
}

}  // namespace
