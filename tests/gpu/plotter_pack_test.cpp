// Pack, unpack and the last table's stored items: uploaded entries come back
// as items in the rows of their groups (or f7 ranges), bad entries set the
// verify flag and are dropped, packed slots are the items' first bytes at
// their positions, and the table-7 items carry the back-pointer and the f7.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gpu/backend_slots.h"
#include "gpu/plotter/pack_items.h"
#include "tests/gpu/plotter_test_support.h"

namespace {

using namespace gpu::plotter;
using gpu::test::PlotterArena;
using Bytes = std::vector<uint8_t>;

// A bucket of `count` random entries of table t whose groups (f7 values) lie
// in the bucket's range.
std::vector<Bytes> random_entries(unsigned t, uint32_t size, uint32_t count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<Bytes> out;
    for (uint32_t n = 0; n < count; ++n) {
        Bytes e(size);
        for (uint8_t& b : e)
            b = uint8_t(rng());
        if (t != 7) {
            const uint32_t w0 = uint32_t(rng() % 142096) << 14 | uint32_t(rng() % 15113);
            std::memcpy(e.data(), &w0, 4);
        }
        out.push_back(e);
    }
    return out;
}

struct Streams {
    GPUPlotterStreams* s = nullptr;
    explicit Streams(GPUPlotterContext* ctx) { EXPECT_EQ(gpu::create_plotter_streams(ctx, &s), nullptr); }
    ~Streams() { gpu::destroy_plotter_streams(s); }
};

const char* upload_and_unpack(GPUPlotterStreams* s, unsigned t, const std::vector<Bytes>& entries)
{
    Bytes flat;
    for (const Bytes& e : entries)
        flat.insert(flat.end(), e.begin(), e.end());
    if (const char* e = gpu::upload_data(s, t, flat.data(), unsigned(flat.size())))
        return e;
    if (const char* e = gpu::sync_upload_stream(s))
        return e;
    return gpu::unpack_and_verify(s, t, unsigned(entries.size()));
}

struct UnpackCase {
    unsigned t;
    uint32_t level;
    uint32_t tier;
};

class PlotterUnpack : public ::testing::TestWithParam<UnpackCase> {};

// Every entry is found in its row, as the entry's bytes with the row's part of
// the group (or f7) taken out; rows hold nothing else.
TEST_P(PlotterUnpack, EntriesLandInTheRowsOfTheirGroups)
{
    const auto [t, level, tier] = GetParam();
    PlotterArena a(level, tier);
    ASSERT_NE(a.ctx, nullptr);
    Streams streams(a.ctx);
    const uint32_t size = table_entry_bytes(t, level);
    const auto entries = random_entries(t, size, 3000, t * 100 + tier);
    ASSERT_EQ(upload_and_unpack(streams.s, t, entries), nullptr);

    const UnpackParams p = unpack_params(a.arena(), t, 0, a.key());
    const uint32_t item = device_item_bytes(t, level);
    std::map<uint32_t, std::vector<Bytes>> want;
    for (Bytes e : entries) {
        Bytes w(item, 0);
        std::copy(e.begin(), e.end(), w.begin());
        uint32_t words[8] = {};
        std::memcpy(words, w.data(), item);
        uint32_t row;
        if (t == 7) {
            const uint32_t f7 = ((words[1] >> 10) & 0x1FFFF) | (words[2] & 0xFF) << 17;
            row = f7 >> p.row_shift;
            words[1] = (words[1] & 0x3FF) | (f7 & p.keep_mask) << 10;
            words[2] = 0;
        } else {
            const uint32_t group = words[0] >> 14;
            row = group >> p.row_shift;
            words[0] = (group & p.keep_mask) << 14 | (words[0] & 0x3FFF);
        }
        std::memcpy(w.data(), words, item);
        want[row].push_back(w);
    }
    const auto counts = a.read<uint32_t>(a.layout().row_counts, p.rows);
    uint64_t total = 0;
    for (uint32_t row = 0; row < p.rows; ++row) {
        total += counts[row];
        std::vector<Bytes> got;
        for (uint32_t i = 0; i < counts[row]; ++i) {
            const uint8_t* q = a.row_item(row, p.reverse ? p.row_capacity - 1 - i : i, item);
            got.emplace_back(q, q + item);
        }
        std::vector<Bytes> w = want.count(row) ? want[row] : std::vector<Bytes>{};
        std::sort(got.begin(), got.end());
        std::sort(w.begin(), w.end());
        ASSERT_EQ(got, w) << "row " << row;
    }
    EXPECT_EQ(total, entries.size());
}

INSTANTIATE_TEST_SUITE_P(Tables, PlotterUnpack,
                         ::testing::Values(UnpackCase{1, 9, 0}, UnpackCase{2, 10, 1}, UnpackCase{3, 12, 5},
                                           UnpackCase{4, 9, 0}, UnpackCase{5, 11, 3}, UnpackCase{6, 13, 2},
                                           UnpackCase{7, 14, 0}, UnpackCase{7, 9, 3}));

// An offset of 15,113 or more fails the step with the verify text and is not
// stored; the flag is cleared again by the next step.
TEST(PlotterUnpackVerify, BadOffsetFailsTheStep)
{
    PlotterArena a(9, 0);
    ASSERT_NE(a.ctx, nullptr);
    Streams streams(a.ctx);
    auto entries = random_entries(2, 13, 200, 7);
    const uint32_t bad = 500u << 14 | 15113u;
    std::memcpy(entries[17].data(), &bad, 4);
    EXPECT_STREQ(upload_and_unpack(streams.s, 2, entries), "invalid temp file or faulty RAM or video memory");
    const auto counts = a.read<uint32_t>(a.layout().row_counts, 4444);
    uint64_t total = 0;
    for (uint32_t c : counts)
        total += c;
    EXPECT_EQ(total, entries.size() - 1);

    entries[17] = entries[16];
    EXPECT_EQ(upload_and_unpack(streams.s, 2, entries), nullptr);
}

// A group beyond the bucket's rows is refused the same way.
TEST(PlotterUnpackVerify, GroupBeyondTheRowsFailsTheStep)
{
    PlotterArena a(13, 5);
    ASSERT_NE(a.ctx, nullptr);
    Streams streams(a.ctx);
    auto entries = random_entries(4, 25, 50, 8);
    const uint32_t bad = 142208u << 14 | 5u;
    std::memcpy(entries[3].data(), &bad, 4);
    EXPECT_STREQ(upload_and_unpack(streams.s, 4, entries), "invalid temp file or faulty RAM or video memory");
}

// Packing copies the first N bytes of every item of a slot to the slot's
// position; empty slots and slots of 1 to 3 items included.
TEST(PlotterPack, SlotsBecomeDenseEntriesAtTheirPositions)
{
    PlotterArena a(11, 0);
    ASSERT_NE(a.ctx, nullptr);
    const unsigned t = 4;  // table 5 at level 11: 26 of 32 bytes
    const uint32_t n = table_entry_bytes(t + 1, 11);
    PackParams p = pack_params(a.arena(), t, a.key());
    p.slots = 10;
    const std::vector<uint32_t> counts = {0, 1, 2, 3, 4, 0, 37, 5, 1, 9};
    std::vector<uint32_t> positions;
    uint32_t running = 0;
    for (uint32_t c : counts) {
        positions.push_back(running);
        running += c;
    }
    std::mt19937_64 rng(3);
    Bytes want(uint64_t(running) * n);
    for (uint32_t slot = 0; slot < counts.size(); ++slot)
        for (uint32_t i = 0; i < counts[slot]; ++i) {
            uint8_t* q = a.row_item(slot, i, 32);
            for (int b = 0; b < 32; ++b)
                q[b] = uint8_t(rng());
            std::memcpy(want.data() + uint64_t(positions[slot] + i) * n, q, n);
        }
    a.clear_counters();
    a.write(a.layout().fine_counts, counts);
    a.write(a.layout().positions(), positions);
    ASSERT_EQ(run_pack(nullptr, a.ctx, n, 32, p), cudaSuccess);
    a.sync();
    EXPECT_EQ(a.read<uint8_t>(a.layout().packed_output, want.size()), want);
}

// The packed output holds as many entries of the generated table as its bytes
// take: a slot whose entries reach exactly to its end is written whole; one
// that reaches one entry further keeps the entries that fit, flags the step
// and leaves the bytes behind the output (the rest of the last entry's room,
// the alignment and the first pair list) untouched. Table 5 at level 11,
// whose entries are the level's largest, and table 2 at level 10, of which
// the output takes twice as many.
TEST(PlotterPack, StopsAtTheEndOfThePackedOutput)
{
    struct Row {
        unsigned t;
        uint32_t level;
        uint64_t room;
    };
    for (const Row row : {Row{4, 11, gpu::plotter_output_entries}, Row{1, 10, 2 * gpu::plotter_output_entries}}) {
        SCOPED_TRACE("table " + std::to_string(row.t + 1) + " level " + std::to_string(row.level));
        PlotterArena a(row.level, 0);
        ASSERT_NE(a.ctx, nullptr);
        const uint32_t n = table_entry_bytes(row.t + 1, row.level);
        const uint32_t item = device_item_bytes(row.t + 1, row.level);
        ASSERT_EQ(a.layout().output_bytes / n, row.room);
        std::mt19937_64 rng(row.t);
        for (uint32_t i = 0; i < 5; ++i)
            for (uint32_t b = 0; b < item; ++b)
                a.row_item(1, i, item)[b] = uint8_t(rng());
        const uint64_t behind = a.layout().packed_output + row.room * n;
        const Bytes untouched(a.layout().match_buffers() + 4096 - behind, 0xEE);
        Bytes fitted;
        for (const uint32_t beyond : {0u, 1u}) {
            const uint32_t position = uint32_t(row.room) - 5 + beyond;
            a.clear_counters();
            a.write(a.layout().fine_counts, std::vector<uint32_t>{0, 5});
            a.write(a.layout().positions(), std::vector<uint32_t>{position, position});
            a.write(behind, untouched);
            PackParams p = pack_params(a.arena(), row.t, a.key());
            p.slots = 2;
            ASSERT_EQ(run_pack(nullptr, a.ctx, n, item, p), cudaSuccess);
            a.sync();
            const uint32_t flag = a.read<uint32_t>(a.layout().capacity_flag(), 1)[0];
            EXPECT_EQ(a.read<uint8_t>(behind, untouched.size()), untouched);
            const Bytes written = a.read<uint8_t>(a.layout().packed_output + uint64_t(position) * n, (5 - beyond) * n);
            if (beyond == 0) {
                EXPECT_EQ(flag, 0u);
                for (uint32_t i = 0; i < 5; ++i)
                    EXPECT_TRUE(std::equal(written.begin() + i * n, written.begin() + (i + 1) * n, a.row_item(1, i, item)))
                        << "entry " << i;
                fitted = written;
            } else {
                EXPECT_EQ(flag, gpu::capacity_flag_output);
                EXPECT_EQ(written, Bytes(fitted.begin(), fitted.begin() + 4 * n));
            }
        }
    }
}

TEST(PlotterPack, EntrySizeWithoutAnInstanceThrows)
{
    PlotterArena a(9, 0);
    ASSERT_NE(a.ctx, nullptr);
    try {
        run_pack(nullptr, a.ctx, 27, 32, pack_params(a.arena(), 3, a.key()));
        FAIL() << "no exception";
    } catch (const EEE& e) {
        EXPECT_STREQ(e.code(), "EEEEF5DE");
    }
}

// The last table's stored items: 42 bits of offset × base + position, then the
// 32-bit f7 made of the step, the sorted row and the f7 bits within the row.
TEST(PlotterWriteItems, LastTableItemsCarryBackPointerAndF7)
{
    PlotterArena a(9, 3);  // no split: one sorted row per row
    ASSERT_NE(a.ctx, nullptr);
    const unsigned step = 101, base = 3000000000u;
    WriteItemsParams p = write_items_params(a.arena(), 7, step, base, a.key());
    ASSERT_EQ(p.groups, 32768u);
    ASSERT_EQ(p.group_shift, 10u);
    p.groups = 3;
    const SortGeometry g = sort_geometry(a.key(), 7);
    const std::vector<uint32_t> rows_used = {0, 2, 3};  // row 1 empty
    std::vector<uint32_t> records = {2u << 16, 0, 3u << 16}, positions = {0, 2, 2};
    std::mt19937_64 rng(11);
    Bytes want;
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t i = 0; i < (records[r] >> 16); ++i) {
            const uint32_t position = uint32_t(rng()), offset = uint32_t(rng() % 1024), low = uint32_t(rng() % 1024);
            const uint32_t words[4] = {position, offset | low << 10, 0, 0};
            std::memcpy(a.row_item(r, g.row_items - 1 - i, 16), words, 16);
            const uint64_t v = uint64_t(offset) * base + position;
            const uint64_t f7 = (uint64_t(step) << 25) | (r << 10) | low;
            const unsigned __int128 item = (static_cast<unsigned __int128>(f7) << 42) | v;
            for (int b = 0; b < 10; ++b)
                want.push_back(uint8_t(item >> (8 * b)));
        }
    a.clear_counters();
    a.write(a.layout().group_records, records);
    a.write(a.layout().positions(), positions);
    ASSERT_EQ(run_write_items(nullptr, a.ctx, 7, p), cudaSuccess);
    a.sync();
    EXPECT_EQ(a.read<uint8_t>(a.layout().item_area(step & 1), want.size()), want);
}

// The stored items of a step end at the item area's capacity: a group whose
// items reach exactly to it is written whole; one that reaches one item
// further keeps the items that fit, flags the step and leaves the bytes behind
// the last item untouched (for the last table on an odd step, the item
// counter). Back-pointer items (6 bytes) of table 6 and last-table items.
TEST(PlotterWriteItems, StopAtTheEndOfTheItemArea)
{
    struct Row {
        unsigned t, step;
    };
    for (const Row row : {Row{6, 4}, Row{7, 5}}) {
        SCOPED_TRACE("table " + std::to_string(row.t));
        PlotterArena a(9, 3);
        ASSERT_NE(a.ctx, nullptr);
        const SortGeometry g = sort_geometry(a.key(), row.t);
        const uint32_t item = g.item_bytes, out = stored_item_bytes(row.t, 9);
        std::mt19937_64 rng(row.t);
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t b = 0; b < item; ++b)
                a.row_item(0, g.row_items - 1 - i, item)[b] = uint8_t(rng());
        const uint64_t area = a.layout().item_area(row.step & 1);
        const uint64_t end = area + gpu::plotter_item_capacity * out;
        Bytes fitted;
        for (const uint32_t beyond : {0u, 1u}) {
            const uint32_t position = uint32_t(gpu::plotter_item_capacity) - 3 + beyond;
            a.clear_counters();
            a.write(a.layout().group_records, std::vector<uint32_t>{3u << 16});
            a.write(a.layout().row_counts, std::vector<uint32_t>{3});
            a.write(a.layout().left_marks(), std::vector<uint32_t>{7});
            a.write(a.layout().positions(), std::vector<uint32_t>{position});
            a.write(end, Bytes(16, 0xEE));
            WriteItemsParams p = write_items_params(a.arena(), row.t, row.step, 3000000u, a.key());
            p.groups = 1;
            ASSERT_EQ(run_write_items(nullptr, a.ctx, row.t, p), cudaSuccess);
            a.sync();
            const uint32_t flag = a.read<uint32_t>(a.layout().capacity_flag(), 1)[0];
            EXPECT_EQ(a.read<uint8_t>(end, 16), Bytes(16, 0xEE));
            const Bytes written = a.read<uint8_t>(area + uint64_t(position) * out, (3 - beyond) * out);
            if (beyond == 0) {
                EXPECT_EQ(flag, 0u);
                fitted = written;
            } else {
                EXPECT_EQ(flag, gpu::capacity_flag_items);
                EXPECT_EQ(written, Bytes(fitted.begin(), fitted.begin() + 2 * out));
            }
        }
    }
}

}  // namespace
