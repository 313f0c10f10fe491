// The pieces of the phases that stand apart from the plot: the table-1 task,
// the table-7 park entry and the format of each stored table.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plotformat/park_decoder.h"
#include "plotter/first_table_phase.h"
#include "plotter/table7_parks_phase.h"
#include "plotter/table_phase.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"
#include "tests/plotter/cpu_step_support.h"

namespace plotter {
namespace {

// One item of the table-1 task covers its 131,072 x once each, every record
// in the bucket of its y, with the y that the f1 function gives.
TEST(PhaseTasks, FirstTableItemFilesEachOfItsXByItsY) {
    uint8_t plot_id[32];
    for (int i = 0; i < 32; ++i) plot_id[i] = uint8_t(i * 11 + 5);
    const pos::ChaCha8Key key = pos::make_chacha8_key(plot_id);
    constexpr uint32_t step = 77;
    constexpr uint64_t item = 255;
    plotter_test::CaptureSink sink(8, 128);
    StagingWriterHandle writer = make_staging_writer(runtime::heap_allocator(), runtime::heap_allocator());
    writer->bind(sink);
    plotter_f1_task(key, step, item, *writer);
    writer->flush();

    const uint32_t first_x = static_cast<uint32_t>(step * first_table_step_x + item * first_table_item_x);
    std::vector<uint32_t> xs(first_table_item_x);
    for (uint32_t i = 0; i < xs.size(); ++i) xs[i] = first_x + i;
    std::vector<pos::YValue> ys(xs.size());
    pos::compute_f1(key, xs.data(), xs.size(), ys.data());

    std::vector<int> seen(xs.size(), 0);
    uint64_t records = 0;
    for (uint32_t b = 0; b < 128; ++b) {
        for (const auto& r : sink.records(b)) {
            const Table1Record t = unpack_table1(r.data());
            ASSERT_GE(t.x, first_x);
            ASSERT_LT(t.x - first_x, xs.size());
            const pos::YValue y = ys[t.x - first_x];
            EXPECT_EQ(pos::PackedY::bucket_of(y), b);
            EXPECT_EQ(t.packed_y, pos::PackedY::from_y(y).value);
            ++seen[t.x - first_x];
            ++records;
        }
    }
    EXPECT_EQ(records, xs.size());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(xs.size()));
}

// E = C + 2^42 F over 80 bits; the reader takes F from the top 32 bits and C
// from the low 42, also where C carries into bit 64 and F is all ones.
TEST(PhaseTasks, TableSevenParkEntryHoldsFullF7AndBackPointer) {
    struct Case {
        uint32_t f7;
        uint32_t left;
        uint32_t pair_offset;
        uint64_t n6;
    };
    for (const Case& c : {Case{0, 0, 0, 1}, Case{0x12345678, 17, 512, 1000}, Case{0xFFFFFFFF, 0xFFFFFFFE, 1023, 0xFFFFFFFF},
                          Case{0x02000000, 5, 511, 6}}) {
        uint8_t record[9];
        pack_table7(record, {c.left, c.pair_offset, c.f7});
        uint8_t entry[10];
        make_table7_park_entry(record, table7_bucket(c.f7), c.n6, entry);
        plotformat::ParkEntry74 e;
        std::memcpy(&e, entry, sizeof(e));
        EXPECT_EQ(uint32_t(uint64_t{e.high} << 22 | e.low >> 42), c.f7);
        EXPECT_EQ(e.low & ((uint64_t{1} << 42) - 1), uint64_t{c.pair_offset} * c.n6 + c.left);
        EXPECT_EQ(e.high >> 10, 0) << "74 bits in all";
    }
}

// The stored tables of each level, their item sizes and raw low bits.
TEST(PhaseTasks, StoredTablesFollowTheLevel) {
    for (uint32_t level = 9; level <= 14; ++level) {
        EXPECT_FALSE(table_is_stored(2, level));
        EXPECT_FALSE(table_is_stored(3, level));
        EXPECT_EQ(table_is_stored(4, level), level <= 10);
        EXPECT_TRUE(table_is_stored(5, level));
        EXPECT_TRUE(table_is_stored(6, level));
        EXPECT_THROW(stored_table_format(3, level), std::invalid_argument);
        EXPECT_EQ(stored_table_format(6, level).item_bytes, 6u);
        EXPECT_EQ(stored_table_format(6, level).low_bits, 31u);
    }
    EXPECT_EQ(stored_table_format(4, 9).low_bits, 41u);
    EXPECT_EQ(stored_table_format(4, 10).low_bits, 27u);
    EXPECT_EQ(stored_table_format(5, 10).item_bytes, 6u);
    const uint32_t tuple_bits[4] = {52, 44, 36, 29};
    for (uint32_t level = 11; level <= 14; ++level) {
        EXPECT_EQ(stored_table_format(5, level).item_bytes, 8u);
        EXPECT_EQ(stored_table_format(5, level).low_bits, tuple_bits[level - 11]);
        EXPECT_EQ(stored_table_format(5, level).histogram_row, 16 - level);
    }
    EXPECT_THROW(stored_table_format(4, 11), std::invalid_argument);
}

}  // namespace
}  // namespace plotter
