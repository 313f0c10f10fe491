// The first-table kernel against the CPU's f1: for a real plot id, every item
// a few work items produce is {PackedY of f1(x), x} in the slot of its bucket
// and group, and nothing else is produced. Then the device's first-table step
// (kernel, count chain, pack, download) against the CPU plotter's table-1
// tasks over the same x values, bucket by bucket.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "gpu/backend_table.h"
#include "gpu/plotter/count_chain.h"
#include "gpu/plotter/device_fx.h"
#include "gpu/plotter/first_table.h"
#include "plotter/first_table_phase.h"
#include "pos/chacha8.h"
#include "pos/kbc_match.h"
#include "runtime/memory_allocator.h"
#include "tests/gpu/plotter_test_support.h"
#include "tests/plotter/cpu_step_support.h"
#include "tests/pos/real_proofs.h"
#include "tests/support/long_tests.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;
using Entry = std::pair<uint32_t, uint32_t>;  // packed y, x

TEST(PlotterFirstTable, SplitOfYIsExactAtTheEdges)
{
    const uint64_t ys[] = {0, 15112, 15113, 2147496847ull, 2147496848ull, (1ull << 38) - 1,
                           uint64_t(pos::last_group) * 15113, 123456789012ull};
    for (uint64_t y : ys) {
        const SplitY s = split_y(y);
        EXPECT_EQ(s.offset, y % 15113) << y;
        EXPECT_EQ(uint64_t(s.bucket) * 142096 + s.group, y / 15113) << y;
        EXPECT_EQ(s.group << 14 | s.offset, pos::PackedY::from_y(y).value) << y;
    }
}

// A step's work items 0 and 1 with two iterations at tiers 0 and 5, against
// f1 of the same x values.
TEST(PlotterFirstTable, ItemsAreF1OfTheirXInTheirSlots)
{
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const pos::ChaCha8Key key = pos::make_chacha8_key(proofs[0].plot_id);
    for (uint32_t tier : {0u, 5u}) {
        PlotterArena a(9, tier);
        ASSERT_NE(a.ctx, nullptr);
        const unsigned step = 77;
        FirstTableParams p = first_table_params(a.arena(), key.bytes, step, a.key());
        p.work_items = 2;
        p.iterations = 2;
        a.clear_counters();
        ASSERT_EQ(run_first_table(nullptr, a.ctx, p), cudaSuccess);
        a.sync();

        // Expected: per slot, the entries of the covered x values.
        std::vector<uint32_t> xs;
        for (uint32_t i = 0; i < p.iterations; ++i)
            for (uint32_t w = 0; w < p.work_items; ++w)
                for (uint32_t t = 0; t < 32; ++t) {
                    const uint32_t c = (i << 22) + (step << 15) + w * 32 + t;
                    for (uint32_t n = 0; n < 16; ++n)
                        xs.push_back(c * 16 + n);
                }
        std::vector<pos::YValue> ys(xs.size());
        pos::compute_f1(key, xs.data(), xs.size(), ys.data());
        std::map<uint32_t, std::vector<Entry>> expected;
        for (size_t k = 0; k < xs.size(); ++k) {
            const uint64_t y = ys[k];
            const uint32_t bucket = uint32_t(y / pos::bucket_y_span);
            const uint32_t group = uint32_t(y / 15113 % 142096);
            const uint32_t slot = bucket * p.slots_per_bucket + ((group / 66) >> p.slot_shift);
            expected[slot].push_back({pos::PackedY::from_y(y).value, xs[k]});
        }

        const uint32_t slots = 128 * p.slots_per_bucket;
        const auto counts = a.read<uint32_t>(a.layout().fine_counts, slots);
        uint64_t total = 0;
        for (uint32_t slot = 0; slot < slots; ++slot) {
            total += counts[slot];
            std::vector<Entry> got;
            for (uint32_t i = 0; i < counts[slot]; ++i) {
                uint32_t item[2];
                std::memcpy(item, a.row_item(slot, i, 8), 8);
                got.push_back({item[0], item[1]});
            }
            std::vector<Entry> want = expected.count(slot) ? expected[slot] : std::vector<Entry>{};
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(got, want) << "tier " << tier << " slot " << slot;
        }
        EXPECT_EQ(total, xs.size());
        // The slot numbering covers exactly J slots per bucket.
        EXPECT_EQ(((142095u / 66) >> p.slot_shift) + 1, p.slots_per_bucket);
    }
}

// ---------------------------------------------------------------------------
// The whole first-table step. Device step s takes the keystream blocks whose
// counter bits 15..21 are s: for iteration i, blocks i * 2^22 + s * 2^15 on,
// 32 for each work item, which are task items 4 * (s mod 64) on of the CPU
// plotter's step 2 * i + s / 64 (8,192 blocks an item). So work items
// [0, 256 n) of iterations [0, m) make the x values of task items
// 4 * (s mod 64) to 4 * (s mod 64) + n - 1 of the CPU steps 2 * i + s / 64,
// i < m, and the whole device step (n = 4, m = 64) those of 256 task items.
//
// What the next step reads of a table-1 bucket is its records grouped by
// kBC group, in no fixed order inside a group on either path; both sides'
// buckets are put into (packed y, x) order, which keeps the group order and
// makes the contents comparable byte for byte. A step spreads its x over
// all 128 buckets, about 1.84 entries per kBC group, so a group reaches its
// real size only over all 128 steps; what a step fills at the density of a
// real plot is the device's rows (one a slot, 66 << (6 - tier) groups,
// 132 at tiers 5 and 6): a full step puts about 240 (tiers 5 and 6) to
// 7,800 (tier 0) items in each, the real fill the full-step cases check.

using Bucket = std::vector<uint8_t>;

// Orders the 8-byte records of a bucket by packed y, then x.
void sort_records(Bucket& b)
{
    std::vector<uint64_t> keys(b.size() / 8);
    for (size_t i = 0; i < keys.size(); ++i) {
        uint32_t r[2];
        std::memcpy(r, b.data() + 8 * i, 8);
        keys[i] = uint64_t(r[0]) << 32 | r[1];
    }
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t r[2] = {uint32_t(keys[i] >> 32), uint32_t(keys[i])};
        std::memcpy(b.data() + 8 * i, r, 8);
    }
}

// The CPU plotter's table-1 records of the x values that work items
// [0, work_items) and iterations [0, iterations) of device step `step` make,
// by bucket, sorted.
std::vector<Bucket> cpu_first_table(const pos::ChaCha8Key& key, uint32_t step, uint32_t work_items,
                                    uint32_t iterations)
{
    runtime::MemoryAllocator& heap = runtime::heap_allocator();
    plotter_test::CaptureSink sink(8, 128);
    plotter::StagingWriterHandle writer = plotter::make_staging_writer(heap, heap);
    writer->bind(sink);
    const uint32_t items = work_items / 256;
    for (uint32_t i = 0; i < iterations; ++i)
        for (uint32_t k = 0; k < items; ++k)
            plotter::plotter_f1_task(key, 2 * i + step / 64, 4 * (step % 64) + k, *writer);
    writer->flush();
    std::vector<Bucket> out(128);
    for (uint32_t b = 0; b < 128; ++b) {
        for (const auto& r : sink.records(b))
            out[b].insert(out[b].end(), r.begin(), r.end());
        sort_records(out[b]);
    }
    return out;
}

struct FirstStepCase {
    uint32_t level, tier, step;
    uint32_t work_items, iterations;  // the whole step: 1,024 and 64, through the step slot
    bool every_run;                   // the others run with CLIENT_LONG_TESTS
};

void PrintTo(const FirstStepCase& c, std::ostream* os)
{
    *os << "level " << c.level << ", tier " << c.tier << ", step " << c.step << ", " << c.work_items
        << " work items, " << c.iterations << " iterations";
}

class FirstTableStep : public ::testing::TestWithParam<FirstStepCase> {};

TEST_P(FirstTableStep, SameBucketsAsTheCpuPlotter)
{
    const FirstStepCase c = GetParam();
    if (!c.every_run && !test_support::long_tests_requested())
        GTEST_SKIP() << "runs with CLIENT_LONG_TESTS=1";
    const auto proofs = pos::test::load_real_proofs();
    const pos::ChaCha8Key key = pos::make_chacha8_key(pos::test::proof_at(proofs, c.step).plot_id);
    const bool whole_step = c.work_items == first_table_work_items && c.iterations == first_table_iterations;

    PlotterArena a(c.level, c.tier);
    ASSERT_NE(a.ctx, nullptr);
    const GPUBackendTable* slots = gpu::client_backend_table();
    GPUPlotterStreams* streams = nullptr;
    ASSERT_EQ(slots->create_plotter_streams(a.ctx, &streams), nullptr);
    if (whole_step) {
        ASSERT_EQ(slots->generate_first_table(streams, key.bytes, c.step), nullptr);
    } else {
        // The step slot's work on part of the step's x values.
        FirstTableParams p = first_table_params(a.arena(), key.bytes, c.step, a.key());
        p.work_items = c.work_items;
        p.iterations = c.iterations;
        a.clear_counters();
        ASSERT_EQ(run_first_table(nullptr, a.ctx, p), cudaSuccess);
        ASSERT_EQ(launch_count_chain(nullptr, a.ctx, a.arena(), 0, 0, a.key()), cudaSuccess);
        a.sync();
    }
    uint32_t counts[128];
    ASSERT_EQ(slots->read_bucket_counts(streams, counts, nullptr), nullptr);
    ASSERT_EQ(slots->pack_table(streams, 0), nullptr);
    uint64_t total = 0;
    for (uint32_t n : counts)
        total += n;
    ASSERT_EQ(total, uint64_t(c.work_items) * c.iterations * 32 * 16);
    std::vector<uint8_t> download(total * 8);
    ASSERT_EQ(slots->download_entries(streams, 0, download.data(), unsigned(total), counts), nullptr);
    ASSERT_EQ(slots->sync_download_stream(streams), nullptr);
    slots->destroy_plotter_streams(streams);

    // The most any row held: at least a real row's fill in the whole step.
    const GenerationRows rows = generation_rows(a.key(), 1);
    const auto fine = a.read<uint32_t>(a.layout().fine_counts, 128 * rows.slots_per_bucket);
    const uint32_t fullest = *std::max_element(fine.begin(), fine.end());
    EXPECT_LT(fullest, rows.row_capacity);
    if (whole_step) {
        EXPECT_GT(fullest, uint64_t(1u << 25) / 128 / rows.slots_per_bucket);
    }

    const std::vector<Bucket> want = cpu_first_table(key, c.step, c.work_items, c.iterations);
    size_t at = 0;
    for (uint32_t b = 0; b < 128; ++b) {
        Bucket got(download.begin() + at, download.begin() + at + uint64_t(counts[b]) * 8);
        at += got.size();
        sort_records(got);
        ASSERT_EQ(got.size(), want[b].size()) << "bucket " << b;
        const auto diff = std::mismatch(got.begin(), got.end(), want[b].begin());
        ASSERT_TRUE(diff.first == got.end())
            << "bucket " << b << ": records differ from record " << (diff.first - got.begin()) / 8 << " of "
            << counts[b];
    }
}

// Every tier's slot and row geometry (tiers 5 and 6 share it) at a level
// each, steps from both halves (CPU steps 2i and 2i + 1) and the last one,
// and the x values of two iterations (top bits of x 0 and 1). Each takes
// 256 work items (one CPU task item) of each iteration; every run takes
// them. The whole step, every row at its real fill, at the two ends of the
// row sizes on request.
INSTANTIATE_TEST_SUITE_P(
    Tiers, FirstTableStep,
    ::testing::Values(FirstStepCase{9, 0, 77, 256, 2, true}, FirstStepCase{10, 1, 5, 256, 2, true},
                      FirstStepCase{11, 2, 127, 256, 2, true}, FirstStepCase{12, 3, 64, 256, 2, true},
                      FirstStepCase{13, 4, 63, 256, 2, true}, FirstStepCase{14, 5, 0, 256, 2, true},
                      FirstStepCase{12, 6, 100, 256, 2, true}, FirstStepCase{9, 0, 77, 1024, 64, false},
                      FirstStepCase{14, 6, 3, 1024, 64, false}),
    [](const auto& info) {
        const FirstStepCase& c = info.param;
        return "L" + std::to_string(c.level) + "Tier" + std::to_string(c.tier) + "Step" + std::to_string(c.step) +
               (c.iterations == first_table_iterations ? "Whole" : "");
    });

}  // namespace
