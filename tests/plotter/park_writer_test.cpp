#include "plotter/park_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "plotformat/park_decoder.h"
#include "runtime/thread_pool.h"
#include "tests/plotformat/park_test_support.h"

using namespace plotformat;
using namespace park_test;
using plotter::ParkWriter;

namespace {

constexpr uint32_t slice_entries = 1000;
constexpr uint32_t ring_slots = 4;

// Data shapes: mostly small steps; boundaries of the escape (quotients 253
// and 254), large gaps, decreasing pairs and, for table 7, high parts that
// jump; or values with no order at all.
enum class Shape { dense, mixed, scattered };

TableEntries make_entries(const WidthCase& c, Shape shape, size_t n, std::mt19937_64& rng) {
    TableEntries t(c.width);
    const Value limit = Value{1} << c.width;
    const Value unit = Value{1} << c.low_bits;
    Value v = Value(rng()) % (limit / 2);
    for (size_t i = 0; i < n; ++i) {
        t.push(v);
        Value next = v;
        switch (shape) {
            case Shape::dense:
                next = v + Value(rng() % (uint64_t{3} << c.low_bits));
                break;
            case Shape::mixed:
                switch (rng() % 8) {
                    case 0: next = v + 253 * unit + (unit - 1); break;  // the last ordinary quotient
                    case 1: next = v + 254 * unit; break;               // the first escape
                    case 2: next = v + unit * 100000; break;            // a large gap
                    case 3: next = v - Value(rng() % 1000); break;      // decreasing (or equal)
                    case 4: next = v + (Value{2} << 64); break;         // table 7: the high part jumps
                    default: next = v + Value(rng() % (uint64_t{2} << c.low_bits)); break;
                }
                break;
            case Shape::scattered:
                next = Value(rng());
                break;
        }
        v = next % limit;
    }
    return t;
}

struct WrittenTable {
    std::vector<uint8_t> bytes;
    std::vector<ParkRange> ranges;
    uint64_t entries = 0;
    uint64_t scale = 0;
    std::vector<ParkIndexCorrection> corrections;
};

// Writes the entries through the park writer in slices of the given sizes
// (cycled), submitted from a thread pool in any order.
WrittenTable write_table(ParkWriter& writer, runtime::ThreadPool& pool, const WidthCase& c, const TableEntries& t,
                         const std::vector<uint32_t>& slice_sizes) {
    std::vector<std::pair<size_t, uint32_t>> slices;  // first entry, count
    for (size_t at = 0, i = 0; at < t.size(); ++i) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(slice_sizes[i % slice_sizes.size()], t.size() - at));
        slices.push_back({at, count});
        at += count;
    }
    WrittenTable out;
    std::vector<size_t> park_sizes(1, 0);
    writer.start_park_table(plot_descriptor(c), ParkEncoder::encoder_for_width(c.width),
                            ParkEncoder::cutter_for_width(c.width), c.width != 74,
                            [&](const uint8_t* bytes, size_t length) {
                                // Pieces never cross a park boundary.
                                EXPECT_LE(park_sizes.back() + length, park_bytes_v2);
                                out.bytes.insert(out.bytes.end(), bytes, bytes + length);
                                park_sizes.back() += length;
                                if (park_sizes.back() == park_bytes_v2) park_sizes.push_back(0);
                            });
    const auto* base = static_cast<const uint8_t*>(t.data());
    pool.run([&](uint64_t, uint64_t i) {
        writer.submit_slice(i, base + slices[i].first * t.cell_bytes(), slices[i].second);
    }, slices.size());
    writer.finish_table();
    EXPECT_EQ(park_sizes.back(), 0u);
    out.ranges.assign(writer.park_ranges, writer.park_ranges + writer.park_count());
    out.entries = writer.entries_emitted();
    out.scale = writer.index_scale;
    out.corrections.assign(std::begin(writer.index_corrections), std::end(writer.index_corrections));
    return out;
}

// The reader's use of the park index: the parks that may hold a key.
std::pair<uint64_t, uint64_t> parks_for(const WrittenTable& w, uint64_t key) {
    const uint64_t count = w.ranges.size();
    uint64_t p = static_cast<uint64_t>((static_cast<unsigned __int128>(key) * w.scale) >> 64);
    p = std::min(p, count - 1);
    const ParkIndexCorrection c = w.corrections[p * 256 / count];
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(p) + c.min);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(count) - 1, static_cast<int64_t>(p) + c.max);
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(last)};
}

void check_table(const WrittenTable& w, const WidthCase& c, const TableEntries& t) {
    ASSERT_EQ(w.bytes.size(), w.ranges.size() * park_bytes_v2);
    ASSERT_EQ(w.entries, t.size());
    ParkDecodeSlot slot;
    const PlotTableDescriptor d = plot_descriptor(c);
    size_t at = 0;
    for (size_t p = 0; p < w.ranges.size(); ++p) {
        uint64_t head = 0;
        const auto decoded = decode_one(slot, w.bytes.data() + p * park_bytes_v2, d, c, &head);
        ASSERT_FALSE(decoded.empty());
        ASSERT_LE(at + decoded.size(), t.size());
        for (size_t i = 0; i < decoded.size(); ++i) ASSERT_TRUE(decoded[i] == t.at(at + i)) << "park " << p << " entry " << i;
        if (c.width != 74) {
            EXPECT_EQ(head, at);
            EXPECT_EQ(w.ranges[p].first, at);
            EXPECT_EQ(w.ranges[p].last, at + decoded.size() - 1);
        }
        at += decoded.size();
        // Every park whose keys rise can be found through the index by its
        // first and last key (tables are sorted; scattered test data is not).
        if (w.ranges[p].first > w.ranges[p].last) continue;
        for (uint64_t key : {w.ranges[p].first, w.ranges[p].last}) {
            const auto [first, last] = parks_for(w, key);
            EXPECT_TRUE(first <= p && p <= last) << "park " << p << " key " << key;
        }
    }
    EXPECT_EQ(at, t.size());
}

class ParkWriterRoundTrip : public ::testing::Test {
protected:
    void SetUp() override { pool.start(2, runtime::heap_allocator(), 0); }
    ParkWriter writer{runtime::heap_allocator(), slice_entries * 11 + 16, slice_entries, ring_slots, park_bytes_v2, 100000};
    runtime::ThreadPool pool;
};

TEST_F(ParkWriterRoundTrip, EveryWidthShapeAndSliceSize) {
    // Slice sizes 1, 2 and 7 put a park across at most two slices (single
    // entries, second runs, finished next slices); empty slices are stepped
    // over; 1,000 makes parks that end inside slices.
    const std::vector<std::vector<uint32_t>> size_patterns = {{1}, {2, 0, 2}, {7}, {1000, 0, 1, 1000, 2}};
    std::mt19937_64 rng(77);
    for (const WidthCase& c : width_cases()) {
        for (Shape shape : {Shape::dense, Shape::mixed, Shape::scattered}) {
            for (const auto& sizes : size_patterns) {
                SCOPED_TRACE(::testing::Message() << "width " << c.width << " shape " << int(shape) << " first size "
                                                  << sizes[0]);
                const size_t n = sizes[0] == 1000 ? 12000 : 60 * sizes[0];
                const TableEntries t = make_entries(c, shape, n, rng);
                check_table(write_table(writer, pool, c, t, sizes), c, t);
            }
        }
    }
}

TEST_F(ParkWriterRoundTrip, SmallLowBitsAndASingleEntryTable) {
    // k = 8 is the smallest k with which every step leaves the decoder at
    // least 8 bits to see that entries remain.
    WidthCase c{42, 8, 1, 0};
    std::mt19937_64 rng(1);
    const TableEntries t = make_entries(c, Shape::mixed, 3000, rng);
    check_table(write_table(writer, pool, c, t, {300, 1}), c, t);

    const WidthCase& bp = width_cases()[6];
    TableEntries one(42);
    one.push(12345);
    const WrittenTable w = write_table(writer, pool, bp, one, {1});
    check_table(w, bp, one);
    EXPECT_EQ(w.scale, 0u);
    for (const auto& corr : w.corrections) EXPECT_TRUE(corr.min == 0 && corr.max == 0);
}

TEST_F(ParkWriterRoundTrip, ACutterFailureIsRethrownAndTheWriterServesTheNextTable) {
    const WidthCase& c = width_cases()[0];
    std::mt19937_64 rng(4);
    const TableEntries t = make_entries(c, Shape::dense, 5000, rng);
    writer.start_park_table(plot_descriptor(c), ParkEncoder::encoder_for_width(42), ParkEncoder::cutter_for_width(42),
                            false, [](const uint8_t*, size_t) {});
    // A back-pointer cutter on a table without a head refuses its first park.
    std::string error;
    try {
        for (uint64_t i = 0; i < 5; ++i) writer.submit_slice(i, t.data(), 1000);
        writer.finish_table();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "E5DD8229");
    // The stored failure may still be waiting for the next start; after it
    // the writer is usable again.
    try {
        writer.start_park_table(plot_descriptor(c), nullptr, nullptr, true, nullptr);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "E5DD8229");
    }
    check_table(write_table(writer, pool, c, t, {1000}), c, t);
}

TEST(ParkWriter, RefusesOversizedSlicesAndTablesOutOfOrder) {
    ParkWriter writer(runtime::heap_allocator(), 1024, 64, 2, park_bytes_v2, 16);
    EXPECT_THROW(
        {
            try {
                ParkWriter huge(runtime::heap_allocator(), uint64_t{1} << 29, 64, 2, park_bytes_v2, 16);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "965C9646");
                throw;
            }
        },
        std::runtime_error);
    const WidthCase& c = width_cases()[6];
    const std::vector<uint64_t> cells(100, 0);
    const auto sink = [](const uint8_t*, size_t) {};
    try {
        writer.finish_table();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "84A3448F");
    }
    writer.start_park_table(plot_descriptor(c), ParkEncoder::encoder_for_width(42), ParkEncoder::cutter_for_width(42),
                            true, sink);
    try {
        writer.start_park_table(plot_descriptor(c), nullptr, nullptr, true, sink);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "4E2C1646");
    }
    try {
        writer.submit_slice(0, cells.data(), 65);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "155E7855");
    }
    writer.finish_table();
    EXPECT_EQ(writer.park_count(), 0u);
}

}  // namespace
