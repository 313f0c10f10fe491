// One plotting step of the GPU path through the backend table, on real plot
// data: the fullest bucket of table t of a seeded plot is uploaded (slot 29),
// unpacked and verified (22), sorted, paired and turned into table t + 1 (24
// for the tables that are not stored, 25 for the stored ones, with the real
// entry count of the stored table below as base and an offset of earlier
// steps), counted (26), packed (27) and downloaded (28), and for the stored
// tables its stored items too (30). The CPU plotter's own step over the same
// bucket (re-bucket, sort, mark and compact, match; table 7: sort and park
// entries) gives the records each output bucket must hold. While that
// output waits for its download, the step of an empty bucket runs, as the
// plotter overlaps them: it must leave the output alone and report what the
// stand-in for empty steps (tests/support/empty_step_stand_in.h) answers.
// Real: the plotter that makes the seeded plot up to table t, the CPU step,
// the slots and every kernel they launch. Stand-ins: the CUDA runtime is the
// emulation, and the seeded plot's table 1 holds a real proof's 64 x values
// with a few thousand neighbours and random x instead of all 2^32.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu/backend_table.h"
#include "gpu/plotter/pack_items.h"
#include "gpu/plotter/sort_kernels.h"
#include "gpu/plotter/table_entries.h"
#include "plotter/marking.h"
#include "plotter/pair_matching.h"
#include "plotter/subbucket_sort.h"
#include "plotter/table7_parks_phase.h"
#include "plotter/table_records.h"
#include "tests/gpu/plotter_test_support.h"
#include "tests/plotter/cpu_step_support.h"
#include "tests/pos/real_proofs.h"
#include "tests/support/empty_step_stand_in.h"
#include "tests/support/long_tests.h"
#include "tests/support/seeded_plot.h"

namespace {

namespace fs = std::filesystem;
using Record = std::vector<uint8_t>;
using Buckets = std::vector<std::vector<Record>>;

// The input of one step: the 128 buckets of table t as the plotter holds them
// when the phase that reads table t starts, and the entry count of the stored
// table below t (0 when there is none).
struct TableInput {
    std::vector<std::vector<uint8_t>> buckets = std::vector<std::vector<uint8_t>>(128);
    uint64_t lower_entries = 0;
};

// Makes the seeded plot of `proof` up to table t and takes table t's buckets
// out of the pipeline when the phase that reads them would start; the plot
// ends there.
TableInput capture_table(const pos::test::RealProof& proof, uint32_t t, uint8_t level)
{
    test_support::SeededPhases phases;
    phases.seed_proof(proof);
    TableInput captured;
    const uint32_t record_bytes = plotter::entry_size(t - 1, level);
    phases.before_phase = [&](plotter::Plotter& plotter, uint32_t phase) {
        if (phase < t)
            return true;
        plotter::BucketPipeline& pipeline = plotter.bucket_pipeline();
        for (uint32_t b = 0; b < 128; ++b) {
            const uint64_t n = pipeline.record_count(b);
            captured.buckets[b].resize(n * record_bytes);
            if (n != 0)
                pipeline.read(captured.buckets[b].data(), n);
            pipeline.next_read_bucket();
        }
        if (t >= 3)
            captured.lower_entries = plotter.plot_header().tables[t - 3].entry_count;
        throw std::runtime_error("captured");
    };
    const fs::path dir = fs::temp_directory_path() / ("plotting_step_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const plotter::PlotterStatus status = test_support::run_plot(phases, test_support::small_plot_config(level),
                                                                 proof.plot_id, dir, dir / "plot.fpt_part");
    EXPECT_EQ(test_support::plot_failure_text(status), "captured");
    fs::remove_all(dir);
    return captured;
}

// Sorted records of each bucket, of `size` bytes from `data` by counts.
Buckets split_by_counts(const std::vector<uint8_t>& data, const uint32_t* counts, uint32_t size)
{
    Buckets out(128);
    size_t at = 0;
    for (uint32_t b = 0; b < 128; ++b) {
        for (uint32_t i = 0; i < counts[b]; ++i, at += size)
            out[b].emplace_back(data.begin() + at, data.begin() + at + size);
        std::sort(out[b].begin(), out[b].end());
    }
    return out;
}

// What the CPU plotter's step makes of one bucket: table t + 1's records by
// bucket and the stored items in step order; table 7 becomes park entries.
plotter_test::CpuStepOutput cpu_step(const std::vector<uint8_t>& bucket, uint32_t t, uint32_t level, uint32_t step,
                                     uint64_t lower, uint32_t offset, uint64_t sub_bucket_capacity = 4096)
{
    plotter_test::StepBuffers cpu(2, sub_bucket_capacity, 29);
    if (t != 7)
        return plotter_test::run_cpu_step(cpu, bucket, t, level, step, lower, offset);
    const uint32_t in_size = plotter::entry_size(t - 1, level);
    plotter_test::VectorSource source(bucket, in_size);
    cpu.rebucket(t, in_size, source);
    const plotter::SubBucketSort sort{&cpu.arrays, cpu.groups(), cpu.scratch_ptrs, in_size, false};
    cpu.pool.parallel_for_256([&](uint64_t w, uint64_t j) { plotter::sort_table7_sub_bucket_task(sort, w, j); });
    plotter_test::CpuStepOutput out;
    for (uint32_t b = 0; b < plotter::sub_bucket_count; ++b)
        for (uint64_t i = 0; i < cpu.arrays.subbucket_fill[b]; ++i) {
            uint8_t entry[plotter::table7_park_entry_bytes];
            plotter::make_table7_park_entry(cpu.arrays.records(b) + i * in_size, step, lower, entry);
            out.items.insert(out.items.end(), entry, entry + sizeof entry);
        }
    return out;
}

// Runs the GPU step of table t over bucket `step` (its records in `bucket`)
// through the backend table and compares what it makes with the CPU's step:
// the stored items byte for byte in order, table t + 1's records bucket by
// bucket. While that output waits for its download, the step of the empty
// bucket `empty` runs, as the plotter overlaps them.
void expect_step_as_on_the_cpu(const std::vector<uint8_t>& bucket, uint32_t t, uint32_t level, uint32_t tier,
                               uint32_t step, uint32_t empty, uint64_t lower_entries,
                               uint64_t cpu_sub_bucket_capacity = 4096)
{
    const uint32_t in_size = plotter::entry_size(t - 1, level);
    const uint32_t offset = 70001;
    const uint32_t records = uint32_t(bucket.size() / in_size);
    ASSERT_GE(records, 1u);
    const plotter_test::CpuStepOutput want =
        cpu_step(bucket, t, level, step, lower_entries, offset, cpu_sub_bucket_capacity);

    gpu::test::PlotterArena arena(level, tier);
    ASSERT_NE(arena.ctx, nullptr);
    const GPUBackendTable* slots = gpu::client_backend_table();
    GPUPlotterStreams* streams = nullptr;
    ASSERT_EQ(slots->create_plotter_streams(arena.ctx, &streams), nullptr);
    const bool stored = gpu::plotter::table_is_stored(arena.key(), t);

    // Uploads, unpacks and runs the step of bucket b over its `n` records.
    auto start_step = [&](uint32_t b, const uint8_t* data, uint32_t n, uint32_t items_before) {
        ASSERT_EQ(slots->upload_data(streams, t, data, n * in_size), nullptr);
        ASSERT_EQ(slots->sync_upload_stream(streams), nullptr);
        ASSERT_EQ(slots->unpack_and_verify(streams, t, n), nullptr);
        if (stored)
            ASSERT_EQ(slots->run_table_step(streams, t, b, uint32_t(lower_entries), int(items_before)), nullptr);
        else
            ASSERT_EQ(slots->run_fused_table_step(streams, t, b), nullptr);
    };
    ASSERT_NO_FATAL_FAILURE(start_step(step, bucket.data(), records, offset));
    uint32_t counts[128] = {};
    uint32_t items = 0;
    ASSERT_EQ(slots->read_bucket_counts(streams, counts, &items), nullptr);
    if (t != 7) {
        ASSERT_EQ(slots->pack_table(streams, int(t)), nullptr);
    }

    // The empty step's counts and the bytes it hands back are what
    // tests/support/empty_step_stand_in.h answers for an empty step without
    // running it, and this step's output is unchanged.
    ASSERT_NO_FATAL_FAILURE(start_step(empty, bucket.data(), 0, offset + items));

    if (stored) {
        const uint32_t item_bytes = gpu::plotter::stored_item_bytes(t, level);
        ASSERT_EQ(uint64_t(items) * item_bytes, want.items.size());
        std::vector<uint8_t> got(want.items.size() + 16, 0xEE);
        ASSERT_EQ(slots->download_items(streams, int(t), step, got.data(), got.size(), items), nullptr);
        ASSERT_EQ(slots->sync_download_stream(streams), nullptr);
        got.resize(want.items.size());
        EXPECT_TRUE(got == want.items) << "stored items differ, first at item "
                                       << (std::mismatch(got.begin(), got.end(), want.items.begin()).first -
                                           got.begin()) / item_bytes
                                       << " of " << items;
    }
    if (t != 7) {
        uint64_t total = 0;
        for (uint32_t c : counts)
            total += c;
        const uint32_t out_size = plotter::entry_size(t, level);
        std::vector<uint8_t> entries(total * out_size);
        ASSERT_EQ(slots->download_entries(streams, int(t), entries.data(), unsigned(total), counts), nullptr);
        ASSERT_EQ(slots->sync_download_stream(streams), nullptr);
        const Buckets got = split_by_counts(entries, counts, out_size);
        size_t produced = 0;
        for (uint32_t b = 0; b < 128; ++b) {
            produced += want.next[b].size();
            EXPECT_TRUE(got[b] == want.next[b])
                << "bucket " << b << ": " << got[b].size() << " records, want " << want.next[b].size();
        }
        EXPECT_GT(produced, 0u);
    }

    uint32_t empty_counts[128], empty_items = 0, want_counts[128], want_items = 0;
    std::fill(std::begin(empty_counts), std::end(empty_counts), 0xEEEEEEEEu);
    ASSERT_EQ(slots->read_bucket_counts(streams, empty_counts, stored ? &empty_items : nullptr), nullptr);
    test_support::empty_step_counts(want_counts, &want_items);
    EXPECT_TRUE(std::equal(std::begin(empty_counts), std::end(empty_counts), std::begin(want_counts)));
    EXPECT_EQ(empty_items, want_items);
    std::vector<uint8_t> untouched(64, 0xEE);
    if (t != 7) {
        ASSERT_EQ(slots->pack_table(streams, int(t)), nullptr);
        ASSERT_EQ(slots->download_entries(streams, int(t), untouched.data(), 0, empty_counts), nullptr);
    }
    if (stored) {
        ASSERT_EQ(slots->download_items(streams, int(t), empty, untouched.data(), 0, empty_items), nullptr);
    }
    ASSERT_EQ(slots->sync_download_stream(streams), nullptr);
    EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xEE));
    slots->destroy_plotter_streams(streams);
}

struct Case {
    uint32_t table, level, tier, proof;
};

class PlottingStep : public ::testing::TestWithParam<Case> {};

TEST_P(PlottingStep, SameRecordsAsTheCpuPlotter)
{
    const auto [t, level, tier, proof_index] = GetParam();
    const auto proofs = pos::test::load_real_proofs();
    const TableInput input = capture_table(pos::test::proof_at(proofs, proof_index), t, uint8_t(level));

    // The fullest bucket. Above table 2 only the proof's own entries are
    // left, so the steps before it store few items or none: a made-up count
    // of earlier items stands in, so that an offset that is dropped or taken
    // for the base shows.
    uint32_t step = 0;
    for (uint32_t b = 1; b < 128; ++b)
        if (input.buckets[b].size() > input.buckets[step].size())
            step = b;
    uint32_t empty = (step + 1) % 128;
    while (!input.buckets[empty].empty())
        empty = (empty + 1) % 128;
    expect_step_as_on_the_cpu(input.buckets[step], t, level, tier, step, empty, input.lower_entries);
}

// A fused and a stored step with both sort stages in 11 passes and eight
// pair passes (tier 0), the last table with 16 sort passes, and stored and
// fused steps at other tiers. The kernels pass over the empty groups of a
// bucket in one thread, so a step of a seeded plot takes the emulation a
// second or two.
INSTANTIATE_TEST_SUITE_P(Tables, PlottingStep,
                         ::testing::Values(Case{2, 10, 0, 3}, Case{5, 9, 0, 4}, Case{7, 13, 0, 13},
                                           Case{4, 12, 5, 11}, Case{4, 10, 1, 7}, Case{6, 11, 2, 9}),
                         [](const auto& info) {
                             return "T" + std::to_string(info.param.table) + "L" + std::to_string(info.param.level) +
                                    "Tier" + std::to_string(info.param.tier);
                         });

// ---------------------------------------------------------------------------
// The same comparison at the density of a real k = 32 table: a window of
// groups in the middle of a bucket holds about 236 entries each (two of them
// 300, the most a real table reaches), or one sorted row of the GPU's sort is
// filled to its capacity. The records are made up with the shapes real ones
// have: offsets spread over the group as f-outputs are, x values and metadata
// at random, y hints of real groups, table-4 and table-5 codes made by the
// plotter's own code from such records, back-pointers with pair offsets of
// real ranks and left positions below a real table size. Table 7's window
// holds one entry per f7 value, so that equal f7 values occur as they do.

// The window: groups [first, first + counts.size()) of the bucket.
struct DenseWindow {
    uint32_t first;
    std::vector<uint32_t> counts;
};

constexpr uint32_t dense_first_group = 65531;  // the window straddles a row boundary of every tier
constexpr uint64_t dense_lower_entries = 4'023'000'000;

uint32_t random_hint(std::mt19937_64& rng, uint32_t level)
{
    return plotter::y_hint(uint32_t(rng() % 128), uint32_t(rng() % pos::groups_per_bucket), level);
}

std::vector<uint8_t> random_table3(std::mt19937_64& rng, uint32_t level)
{
    std::vector<uint8_t> r(plotter::entry_size(2, level));
    plotter::pack_table3(r.data(), level,
                         {0,
                          {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())},
                          random_hint(rng, level),
                          random_hint(rng, level)});
    return r;
}

std::vector<uint8_t> random_table4(std::mt19937_64& rng, uint32_t level)
{
    const std::vector<uint8_t> l = random_table3(rng, level), r = random_table3(rng, level);
    std::vector<uint8_t> out(plotter::entry_size(3, level));
    plotter::pack_table4(out.data(), level,
                         {0,
                          plotter::make_table4_key(l.data(), r.data(), level),
                          {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}});
    return out;
}

// One record of table t (1..6) at `packed_y`.
std::vector<uint8_t> dense_record(std::mt19937_64& rng, uint32_t t, uint32_t level, uint32_t packed_y)
{
    std::vector<uint8_t> r(plotter::entry_size(t - 1, level));
    auto back_pointers = [&](uint32_t meta_count) {
        const uint32_t rank = uint32_t(rng() % 280);
        const uint32_t pair_offset = rng() % 2 ? 512 + rank : 511 - rank;
        plotter::pack_stored_ref(r.data(), meta_count,
                                 {packed_y,
                                  pair_offset,
                                  uint32_t(rng() % dense_lower_entries),
                                  uint32_t(rng() & 0x3FFFFF),
                                  {uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}});
    };
    switch (t) {
    case 1: plotter::pack_table1(r.data(), {packed_y, uint32_t(rng())}); break;
    case 2:
        plotter::pack_table2(r.data(), level, {packed_y, uint32_t(rng()), uint32_t(rng()), random_hint(rng, level)});
        break;
    case 3: r = random_table3(rng, level); break;
    case 4: r = random_table4(rng, level); break;
    case 5:
        if (level <= 10) {
            back_pointers(3);
            break;
        }
        for (;;) {
            const std::vector<uint8_t> a = random_table4(rng, level), b = random_table4(rng, level);
            const std::optional<plotter::Table5Key> key = plotter::make_table5_key(a.data(), b.data(), level);
            if (!key)
                continue;
            plotter::pack_table5(r.data(), level,
                                 {packed_y, *key, {uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}});
            break;
        }
        break;
    case 6: back_pointers(2); break;
    default: ADD_FAILURE() << "no table " << t;
    }
    plotter::store_u32(r.data(), packed_y);
    return r;
}

// The window's records of table t (1..6), in no particular order. With
// `tied_pairs_per_thousand`, that many records a thousand of every group take
// the 64-bit word at byte 4 of another record of their group, a third of them
// its y as well: two entries whose codes and x-key bits agree.
std::vector<uint8_t> dense_bucket(uint32_t t, uint32_t level, const DenseWindow& w, std::mt19937_64& rng,
                                  uint32_t tied_pairs_per_thousand = 0)
{
    std::vector<std::vector<uint8_t>> records;
    for (size_t j = 0; j < w.counts.size(); ++j) {
        const size_t first = records.size();
        for (uint32_t e = 0; e < w.counts[j]; ++e) {
            const uint32_t packed_y = (w.first + uint32_t(j)) << 14 | uint32_t(rng() % pos::kbc);
            records.push_back(dense_record(rng, t, level, packed_y));
        }
        const uint32_t ties = (w.counts[j] * tied_pairs_per_thousand + 500) / 1000;
        for (uint32_t k = 0; k < ties; ++k) {
            std::vector<uint8_t>& a = records[first + rng() % w.counts[j]];
            const std::vector<uint8_t>& b = records[first + rng() % w.counts[j]];
            std::copy(b.begin() + 4, b.begin() + 12, a.begin() + 4);
            if (k % 3 == 0)
                std::copy(b.begin(), b.begin() + 4, a.begin());
        }
    }
    std::shuffle(records.begin(), records.end(), rng);
    std::vector<uint8_t> out;
    for (const auto& r : records)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

// `count` table-7 records with f7 values in [first, first + span) of the bucket.
std::vector<uint8_t> dense_last_table(uint32_t step, uint32_t first, uint32_t span, uint32_t count,
                                      std::mt19937_64& rng)
{
    std::vector<uint8_t> out(uint64_t(count) * 9);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t rank = uint32_t(rng() % 280);
        plotter::pack_table7(out.data() + uint64_t(i) * 9,
                             {uint32_t(rng() % dense_lower_entries), rng() % 2 ? 512 + rank : 511 - rank,
                              (step << 25) + first + uint32_t(rng() % span)});
    }
    return out;
}

struct DenseCase {
    uint32_t table, level, tier;
    bool at_capacity;  // one sorted row filled to the sort's capacity
    bool every_run;    // the others run with CLIENT_LONG_TESTS
};

void PrintTo(const DenseCase& c, std::ostream* os)
{
    *os << "table " << c.table << ", level " << c.level << ", tier " << c.tier << (c.at_capacity ? ", full row" : "");
}

class PlottingStepDense : public ::testing::TestWithParam<DenseCase> {};

TEST_P(PlottingStepDense, SameBytesAsTheCpuPlotter)
{
    const auto [t, level, tier, at_capacity, every_run] = GetParam();
    if (!every_run && !test_support::long_tests_requested())
        GTEST_SKIP() << "runs with CLIENT_LONG_TESTS=1";
    const uint32_t step = 77, empty = 78;
    std::mt19937_64 rng(t * 1000 + level * 10 + tier + (at_capacity ? 7 : 0));
    const gpu::plotter::SortGeometry g =
        gpu::plotter::sort_geometry(GPULayoutKey::make(level, tier), t);
    // The sort's capacity for one sorted row (one group row where the sort is
    // skipped: there the pair kernels' 425 a group).
    const uint32_t row_capacity = g.sub_row_capacity;

    std::vector<uint8_t> bucket;
    if (t == 7) {
        // Sorted rows of 2^25 / sorted_rows f7 values, one entry a value; at
        // capacity, one sorted row holds as many as it has room for.
        const uint32_t values = (1u << 25) / g.sorted_rows();
        for (uint32_t r = 0; r < 6; ++r) {
            const uint32_t first = (1u << 24) + r * values - 3 * values;
            const uint32_t count = at_capacity && r == 3 ? row_capacity : values - 20 + uint32_t(rng() % 41);
            const std::vector<uint8_t> row = dense_last_table(step, first, values, count, rng);
            bucket.insert(bucket.end(), row.begin(), row.end());
        }
    } else {
        DenseWindow w{dense_first_group, {}};
        std::poisson_distribution<uint32_t> per_group(236);
        for (uint32_t j = 0; j < 10; ++j)
            w.counts.push_back(per_group(rng));
        w.counts[3] = 300;
        w.counts[4] = 296;
        if (at_capacity) {
            // Group 65536 starts a row at every tier. Its left neighbour is of
            // the usual size, so that the pairs of the two stay within the
            // host plotter's 512 saved pairs a group pair.
            w.counts[4] = per_group(rng);
            const uint32_t groups = g.stage2_passes == 0 ? 1 : g.groups_per_sorted_row();
            while (w.counts.size() < 6 + groups)
                w.counts.push_back(per_group(rng));
            for (uint32_t j = 0; j < groups; ++j)
                w.counts[5 + j] = row_capacity / groups + (j == 0 ? row_capacity % groups : 0);
        }
        bucket = dense_bucket(t, level, w, rng);
    }
    expect_step_as_on_the_cpu(bucket, t, level, tier, step, empty, dense_lower_entries, 8192);
}

// Every step kind at every level (levels 9 to 14) and tier: the first
// table's step, the pair tables, the stored tables (table 4 at the two lowest
// levels, 5 and 6) and the last table; split and unsplit sorts, sorted rows of
// one, two and four groups, and the skipped sort. Every run takes each kind,
// level, tier and sort shape at least once (about 13 s on the emulator, 50 s
// under the sanitizers); the rest run on request.
INSTANTIATE_TEST_SUITE_P(
    Windows, PlottingStepDense,
    ::testing::Values(
        DenseCase{1, 9, 0, false, true}, DenseCase{2, 10, 1, false, true}, DenseCase{3, 11, 0, false, true},
        DenseCase{4, 9, 2, false, true}, DenseCase{4, 10, 4, false, true}, DenseCase{4, 12, 5, false, true},
        DenseCase{5, 9, 0, false, true}, DenseCase{5, 14, 6, false, true}, DenseCase{6, 13, 2, false, true},
        DenseCase{6, 12, 5, false, true}, DenseCase{7, 13, 0, false, true}, DenseCase{7, 10, 4, false, true},
        DenseCase{1, 14, 6, false, false}, DenseCase{2, 13, 5, false, false}, DenseCase{3, 12, 3, false, false},
        DenseCase{5, 10, 3, false, true}, DenseCase{5, 11, 1, false, false}, DenseCase{6, 11, 4, false, false},
        DenseCase{7, 14, 1, false, false},
        // At the sort's capacity.
        DenseCase{3, 9, 0, true, true}, DenseCase{5, 12, 5, true, true}, DenseCase{6, 9, 0, true, true},
        DenseCase{7, 11, 0, true, true}, DenseCase{1, 9, 1, true, false}, DenseCase{4, 13, 6, true, false},
        DenseCase{4, 10, 2, true, false}, DenseCase{7, 12, 3, true, false}),
    [](const auto& info) {
        return "T" + std::to_string(info.param.table) + "L" + std::to_string(info.param.level) + "Tier" +
               std::to_string(info.param.tier) + (info.param.at_capacity ? "Full" : "");
    });

// ---------------------------------------------------------------------------
// The packed output holds the largest step a real plot makes: 1/512 of a
// bucket more than a bucket's entries of the level's largest size. A dense
// step of table 4 at level 11, whose output (table 5) has entries of that
// size, is packed where its entries end at the output's last place, as the
// largest real step's would: the step gives the CPU's bytes there. One place
// further the pack keeps what fits and the step fails with its code before
// any download, leaving the bytes behind the output as they were.
TEST(PlottingStepPackedOutput, EndsAtTheOutputsLastEntry)
{
    const uint32_t t = 4, level = 11, tier = 2, step = 77;
    std::mt19937_64 rng(4112);
    DenseWindow w{dense_first_group, {}};
    std::poisson_distribution<uint32_t> per_group(236);
    for (uint32_t j = 0; j < 8; ++j)
        w.counts.push_back(per_group(rng));
    const std::vector<uint8_t> bucket = dense_bucket(t, level, w, rng);
    const plotter_test::CpuStepOutput want = cpu_step(bucket, t, level, step, dense_lower_entries, 0, 8192);
    const uint32_t in_size = plotter::entry_size(t - 1, level), out_size = plotter::entry_size(t, level);
    ASSERT_EQ(out_size, gpu::plotter_entry_bytes(level));

    gpu::test::PlotterArena arena(level, tier);
    ASSERT_NE(arena.ctx, nullptr);
    const GPUBackendTable* slots = gpu::client_backend_table();
    GPUPlotterStreams* streams = nullptr;
    ASSERT_EQ(slots->create_plotter_streams(arena.ctx, &streams), nullptr);
    const uint32_t records = uint32_t(bucket.size() / in_size);
    ASSERT_EQ(slots->upload_data(streams, t, bucket.data(), records * in_size), nullptr);
    ASSERT_EQ(slots->sync_upload_stream(streams), nullptr);
    ASSERT_EQ(slots->unpack_and_verify(streams, t, records), nullptr);
    ASSERT_EQ(slots->run_fused_table_step(streams, t, step), nullptr);
    uint32_t counts[128] = {};
    ASSERT_EQ(slots->read_bucket_counts(streams, counts, nullptr), nullptr);
    uint64_t total = 0;
    for (uint32_t c : counts)
        total += c;
    ASSERT_GT(total, 1000u);

    const gpu::PlotterArenaLayout a = arena.layout();
    const uint64_t room = a.output_bytes / out_size;
    ASSERT_EQ(room, gpu::plotter_output_entries);
    const uint32_t slot_count = gpu::plotter::pack_params(arena.arena(), t, arena.key()).slots;
    const std::vector<uint32_t> positions = arena.read<uint32_t>(a.positions(), slot_count);
    const uint64_t behind = a.packed_output + room * out_size;
    const std::vector<uint8_t> untouched(a.match_buffers() + 4096 - behind, 0xEE);
    std::vector<uint8_t> at_the_end;
    for (const uint32_t past : {0u, 1u}) {
        SCOPED_TRACE(past == 0 ? "at the end" : "one past");
        const uint64_t first = room - total + past;
        std::vector<uint32_t> moved = positions;
        for (uint32_t& p : moved)
            p += uint32_t(first);
        arena.write(a.positions(), moved);
        arena.write(behind, untouched);
        arena.clear_work_counters();
        const std::vector<uint8_t> before = arena.read<uint8_t>(a.packed_output + first * out_size, 64);
        if (past == 0) {
            ASSERT_EQ(slots->pack_table(streams, int(t)), nullptr);
            at_the_end = arena.read<uint8_t>(a.packed_output + first * out_size, total * out_size);
            const Buckets got = split_by_counts(at_the_end, counts, out_size);
            for (uint32_t b = 0; b < 128; ++b)
                EXPECT_TRUE(got[b] == want.next[b])
                    << "bucket " << b << ": " << got[b].size() << " records, want " << want.next[b].size();
        } else {
            EXPECT_STREQ(slots->pack_table(streams, int(t)), "0E3E7472");
            const std::vector<uint8_t> kept = arena.read<uint8_t>(a.packed_output + first * out_size, (total - 1) * out_size);
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), at_the_end.begin())) << "the entries that fit differ";
        }
        EXPECT_EQ(arena.read<uint8_t>(behind, untouched.size()), untouched);
    }
    slots->destroy_plotter_streams(streams);
}

// ---------------------------------------------------------------------------
// Entries of a stored table with equal keys. At real density about one entry
// in a hundred of table 4 (tuple codes) shares its code and x-key bits with
// another of its group, and table 5's rank codes tie likewise; some of those
// share their y too. Both plotters order such entries by their content, so
// the CPU step makes the same stored items and next-table records whatever
// order its workers receive the bucket in (the same records shuffled, run on
// two and on three workers), and the GPU step makes the same bytes.

struct TieCase {
    uint32_t table, level, tier;
};

void PrintTo(const TieCase& c, std::ostream* os)
{
    *os << "table " << c.table << ", level " << c.level << ", tier " << c.tier;
}

class PlottingStepTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(PlottingStepTies, EqualKeysInOneOrderOnBothPaths)
{
    const auto [t, level, tier] = GetParam();
    const uint32_t step = 77, empty = 78, offset = 70001;
    std::mt19937_64 rng(t * 1000 + level * 10 + tier);
    DenseWindow w{dense_first_group, {}};
    std::poisson_distribution<uint32_t> per_group(236);
    for (uint32_t j = 0; j < 8; ++j)
        w.counts.push_back(per_group(rng));
    const std::vector<uint8_t> bucket = dense_bucket(t, level, w, rng, 8);

    const uint32_t size = plotter::entry_size(t - 1, level);
    std::vector<std::vector<uint8_t>> records;
    for (size_t at = 0; at < bucket.size(); at += size)
        records.emplace_back(bucket.begin() + at, bucket.begin() + at + size);
    // Entries whose key another entry of the group has, and whose key and y.
    std::map<std::vector<uint8_t>, uint32_t> keys, keys_and_ys;
    for (const auto& r : records) {
        std::vector<uint8_t> group_and_key(r.begin(), r.begin() + 12);
        ++keys_and_ys[group_and_key];
        plotter::store_u32(group_and_key.data(), plotter::load_u32(r.data()) >> 14);
        ++keys[group_and_key];
    }
    auto sharing = [](const std::map<std::vector<uint8_t>, uint32_t>& m) {
        uint32_t n = 0;
        for (const auto& [k, c] : m)
            n += c > 1 ? c : 0;
        return n;
    };
    std::reverse(records.begin(), records.end());
    std::shuffle(records.begin() + records.size() / 3, records.end(), rng);
    std::vector<uint8_t> reordered;
    for (const auto& r : records)
        reordered.insert(reordered.end(), r.begin(), r.end());

    const plotter_test::CpuStepOutput first = cpu_step(bucket, t, level, step, dense_lower_entries, offset, 8192);
    plotter_test::StepBuffers three_workers(3, 8192, 29);
    const plotter_test::CpuStepOutput second =
        plotter_test::run_cpu_step(three_workers, reordered, t, level, step, dense_lower_entries, offset);
    EXPECT_GT(sharing(keys), records.size() / 100);
    EXPECT_GT(sharing(keys_and_ys), records.size() / 400);
    EXPECT_GT(first.items.size(), 0u);
    EXPECT_TRUE(first.items == second.items) << "stored items depend on the arrival order";
    for (uint32_t b = 0; b < 128; ++b)
        EXPECT_TRUE(first.next[b] == second.next[b]) << "bucket " << b << " depends on the arrival order";

    expect_step_as_on_the_cpu(bucket, t, level, tier, step, empty, dense_lower_entries, 8192);
}

// The stored tables whose keys can tie: table 4 with tuple codes (levels 9
// and 10), table 5 at the levels where it is made from rank codes (with and
// without a tail after the metadata).
INSTANTIATE_TEST_SUITE_P(Tables, PlottingStepTies,
                         ::testing::Values(TieCase{4, 9, 0}, TieCase{4, 10, 3}, TieCase{5, 11, 1},
                                           TieCase{5, 13, 6}),
                         [](const auto& info) {
                             return "T" + std::to_string(info.param.table) + "L" + std::to_string(info.param.level) +
                                    "Tier" + std::to_string(info.param.tier);
                         });

}  // namespace
