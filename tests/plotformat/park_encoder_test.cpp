#include "plotformat/park_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "plotformat/park_decoder.h"
#include "tests/plotformat/park_test_support.h"

using namespace plotformat;
using namespace park_test;

namespace {

const WidthCase back_pointer_case{42, 31, 1, 0};
const WidthCase table7_case{74, 39, 0, 0};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// The parks written so far, decoded in order.
std::vector<Value> decode_all(const std::vector<uint8_t>& parks, const PlotTableDescriptor& d, const WidthCase& c) {
    ParkDecodeSlot slot;
    std::vector<Value> all;
    for (size_t offset = 0; offset < parks.size(); offset += park_bytes_v2) {
        uint64_t head = 0;
        const auto entries = decode_one(slot, parks.data() + offset, d, c, &head);
        all.insert(all.end(), entries.begin(), entries.end());
    }
    return all;
}

TEST(ParkEncoder, WritesTheHandCheckedParks) {
    struct Case {
        const char* fixture;
        uint32_t width;
        uint32_t k;
        bool with_head;
        uint64_t head;
        std::vector<Value> first_slice;
        std::vector<Value> second_slice;
        uint32_t result;
        ParkRange range;
    };
    const Value two64 = Value{1} << 64;
    const std::vector<Case> cases = {
        {"one_raw_entry", 42, 4, true, 0x01020304, {0x2ABCDEF0123}, {}, 1, {0x01020304, 0x01020304}},
        {"two_runs_pad0", 42, 4, true, 7, {100, 103}, {200, 201, 205}, 2, {7, 11}},
        {"two_runs_pad7", 42, 5, true, 7, {100, 103}, {200, 201, 205}, 2, {7, 11}},
        {"escape42", 42, 4, true, 0, {1000, 500, 510}, {}, 1, {0, 2}},
        {"table7_borrow", 74, 39, false, 0, {two64 - 5, two64 + 3, 3 * two64 + 4}, {}, 1, {4194303, 3u << 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const ParkFixture* fixture = nullptr;
        for (const auto& f : park_fixtures()) {
            if (std::string(f.name) == c.fixture) fixture = &f;
        }
        ASSERT_NE(fixture, nullptr);
        EncoderHarness h(tiny_descriptor(c.k), c.width, c.with_head);
        TableEntries first{c.width}, second{c.width};
        for (Value v : c.first_slice) first.push(v);
        for (Value v : c.second_slice) second.push(v);
        h.set_slice(0, first.data(), static_cast<uint32_t>(first.size()));
        h.set_slice(1, second.data(), static_cast<uint32_t>(second.size()));
        h.encoder.next_position = c.head;
        EXPECT_EQ(h.emit(), c.result);
        EXPECT_EQ(h.output, fixture_park(*fixture));
        EXPECT_EQ(h.encoder.park_range_count, 1u);
        EXPECT_EQ(h.encoder.park_ranges[0].first, c.range.first);
        EXPECT_EQ(h.encoder.park_ranges[0].last, c.range.last);
        EXPECT_EQ(h.encoder.last_park_entries, first.size() + second.size());
    }
}

TEST(ParkEncoder, PreparingRefusesCountsThatCannotCodeAPark) {
    ParkEncoder encoder;
    PlotTableDescriptor d = tiny_descriptor(8);
    EXPECT_NO_THROW(encoder.prepare_fse_encoder(d));
    EXPECT_EQ(encoder.start_state, 32766);  // decoder state 16,382 holds symbol 255

    PlotTableDescriptor short_counts = d;
    short_counts.normalized_counts[0] = 16381;
    PlotTableDescriptor no_escape = d;
    no_escape.normalized_counts[254] = 0;
    no_escape.normalized_counts[0] = 16383;
    PlotTableDescriptor no_run_symbol = d;
    no_run_symbol.normalized_counts[255] = 0;
    no_run_symbol.normalized_counts[0] = 16383;
    PlotTableDescriptor wide_k = d;
    wide_k.low_bits = 57;
    for (const auto* bad : {&short_counts, &no_escape, &no_run_symbol, &wide_k}) {
        EXPECT_EQ(error_of([&] { encoder.prepare_fse_encoder(*bad); }), "237AC718");
    }
    // Entries narrower than 8 bits would be dropped at a park's end by the
    // decoder: 0 to 7 raw low bits are refused, 8 and 56 taken.
    for (uint32_t k = 0; k <= 57; ++k) {
        const PlotTableDescriptor narrow = tiny_descriptor(k);
        const bool fits = k >= 8 && k <= 56;
        EXPECT_EQ(error_of([&] { encoder.prepare_fse_encoder(narrow); }), fits ? "no error" : "237AC718") << k;
    }
}

TEST(ParkEncoder, StepEndsAndEscapesFollowTheQuotient) {
    // k = 4: a difference of 253 * 16 + 15 is the last ordinary symbol, one
    // more is an escape, and so is a decreasing pair. All symbols of the plot
    // table row can be coded, so only the quotient decides.
    WidthCase c{52, 4, 7, 9};
    PlotTableDescriptor d = plot_descriptor(c);
    d.low_bits = 4;
    EncoderHarness h(d, 52, true);
    const std::vector<uint64_t> e = {0, 253 * 16 + 15, 253 * 16 + 15 + 254 * 16, 5};
    h.set_slice(0, e.data(), 4);
    ParkEncoder probe;
    prepare_any_low_bits(probe, d);
    uint32_t state = probe.start_state;
    uint64_t end = 0;
    const uint32_t symbols[3] = {253, 254, 254};
    const uint32_t raw[3] = {4, 52, 52};
    for (int i = 0; i < 3; ++i) {
        const FSEEncodeStep step = fse_encode_step(*probe.encoding_table, state, symbols[i]);
        end += step.bit_count + raw[i];
        state = step.next_state;
        EXPECT_EQ(h.slice(0).step_ends[i], end) << i;
        EXPECT_EQ(h.slice(0).step_states[i], state) << i;
    }
    // With k = 0 an ordinary step is its state bits alone.
    PlotTableDescriptor d0 = d;
    d0.low_bits = 0;
    EncoderHarness h0(d0, 52, true);
    const std::vector<uint64_t> close = {7, 9, 9};
    h0.set_slice(0, close.data(), 3);
    ParkEncoder probe0;
    prepare_any_low_bits(probe0, d0);
    const FSEEncodeStep s0 = fse_encode_step(*probe0.encoding_table, probe0.start_state, 2);
    const FSEEncodeStep s1 = fse_encode_step(*probe0.encoding_table, s0.next_state, 0);
    EXPECT_EQ(h0.slice(0).step_ends[0], s0.bit_count);
    EXPECT_EQ(h0.slice(0).step_ends[1], s0.bit_count + s1.bit_count);
    // One entry or none: nothing is written.
    EXPECT_EQ(h.set_slice(1, e.data(), 1), 0u);
    EXPECT_EQ(h.set_slice(1, e.data(), 0), 0u);
}

TEST(ParkEncoder, Table7PairsFarApartInTheHighPartAreEscapes) {
    // Low parts that rise while the high part jumps by 2: a low-part
    // difference alone would be decoded with a borrow of at most 1.
    const PlotTableDescriptor d = plot_descriptor(table7_case);
    EncoderHarness h(d, 74, false);
    TableEntries t{74};
    const Value two64 = Value{1} << 64;
    for (Value v : {Value{10}, 2 * two64 + 20, 2 * two64 + 21, 5 * two64 - 1, 5 * two64 + 7, Value{3}}) t.push(v);
    h.set_slice(0, t.data(), static_cast<uint32_t>(t.size()));
    h.emit();
    const auto decoded = decode_all(h.output, d, table7_case);
    ASSERT_EQ(decoded.size(), t.size());
    for (size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(decoded[i] == t.at(i)) << i;
}

TEST(ParkEncoder, CutterRefusalsComeBeforeAnyByteReachesTheSink) {
    const std::vector<uint64_t> e = {1, 2, 3};
    for (const WidthCase& c : width_cases()) {
        if (c.width == 74) continue;
        SCOPED_TRACE(c.width);
        EncoderHarness h(plot_descriptor(c), c.width, false);
        TableEntries t{c.width};
        for (Value v : {1, 2, 3}) t.push(v);
        h.set_slice(0, t.data(), 3);
        const std::string no_head = error_of([&] { h.emit(); });
        EXPECT_EQ(no_head.size(), 8u) << no_head;
        EXPECT_TRUE(h.output.empty());
    }
    const std::map<uint32_t, std::string> codes = {{52, "1FC0939B"}, {38, "A5495A14"}, {63, "59A40DC1"},
                                                   {55, "5C23F4D5"}, {47, "14653A33"}, {39, "26D64AB1"},
                                                   {42, "E5DD8229"}};
    for (const auto& [width, code] : codes) {
        WidthCase c{width, 20, 1, 0};
        EncoderHarness h(plot_descriptor(c), width, false);
        h.set_slice(0, e.data(), 1);  // the cell kind does not matter before the check
        EXPECT_EQ(error_of([&] { h.emit(); }), code) << width;
    }

    EncoderHarness h(plot_descriptor(back_pointer_case), 42, true);
    TableEntries t{42};
    for (Value v : {1, 2, 3}) t.push(v);
    h.set_slice(0, t.data(), 3);
    h.encoder.next_position = uint64_t{1} << 32;
    EXPECT_EQ(error_of([&] { h.emit(); }), "CF190850");
    EXPECT_TRUE(h.output.empty());
    h.encoder.next_entry = 3;
    h.encoder.next_position = 0;
    EXPECT_EQ(error_of([&] { h.emit(); }), "AF4EB21F");
    EXPECT_TRUE(h.output.empty());
    // The largest head that fits.
    h.encoder.next_entry = 0;
    h.encoder.next_position = UINT32_MAX;
    EXPECT_EQ(h.emit(), 1u);
    EXPECT_EQ(h.output.size(), park_bytes_v2);
}

TEST(ParkEncoder, ASliceLargerThanItsStreamFails) {
    EncoderHarness h(plot_descriptor(back_pointer_case), 42, true);
    TableEntries t{42};
    for (int i = 0; i < 100; ++i) t.push(Value(1000 - i));  // every step an escape
    h.slice(0).encoded_capacity = 64;
    EXPECT_EQ(error_of([&] { h.set_slice(0, t.data(), 100); }), "DB5D2C99");
}

// One slice of n entries 0, 1, 2, ... with k = 8 and the fixture table: the
// first step emits one state bit, the 8,191st another, every other step none,
// so the park's stream bits are known exactly.
struct CountedPark {
    std::vector<uint8_t> parks;
    uint32_t result;
    uint32_t next_entry;
};

CountedPark counted_park(uint32_t n, uint32_t second_slice) {
    const PlotTableDescriptor d = tiny_descriptor(8);
    EncoderHarness h(d, 42, true, 4, 20000);
    TableEntries a{42}, b{42};
    for (uint32_t i = 0; i < n; ++i) a.push(Value{i} * 3);
    for (uint32_t i = 0; i < second_slice; ++i) b.push(Value{n} * 3 + 1000 + i);
    h.set_slice(0, a.data(), n);
    h.set_slice(1, b.data(), second_slice);
    const uint32_t result = h.emit();
    EXPECT_EQ(std::accumulate(h.pieces.begin(), h.pieces.end(), size_t{0}), park_bytes_v2);
    const auto decoded = decode_all(h.output, d, back_pointer_case);
    EXPECT_EQ(decoded.size(), h.encoder.last_park_entries);
    for (size_t i = 0; i < decoded.size(); ++i) {
        const Value expected = i < n ? a.at(i) : b.at(i - n);
        EXPECT_TRUE(decoded[i] == expected) << i;
    }
    return {h.output, result, h.encoder.next_entry};
}

uint32_t free_bits_of(const std::vector<uint8_t>& park) {
    if (park.back() != 255) return park.back();
    uint32_t f;
    std::memcpy(&f, &park[park.size() - 5], 4);
    return f;
}

TEST(ParkEncoder, TrailerHoldsUpTo254FreeBitsInItsByte) {
    // 16,341 entries: U = 1 + 8 * 16,340 + 1 + 14 + 42 = 130,778, F = 254.
    const CountedPark full = counted_park(16341, 0);
    EXPECT_EQ(full.parks.back(), 254);
    // One entry fewer: F = 262, stored in the four bytes before the trailer.
    const CountedPark roomy = counted_park(16340, 0);
    EXPECT_EQ(roomy.parks.back(), 255);
    EXPECT_EQ(free_bits_of(roomy.parks), 262u);
}

TEST(ParkEncoder, ASecondRunThatDoesNotFitBecomesASingleEntryRun) {
    // 16,365 entries leave 62 free bits: no step of the next slice fits after
    // the pad, but its first entry does with the start state.
    const CountedPark park = counted_park(16365, 3);
    EXPECT_EQ(park.result, 1u);
    EXPECT_EQ(park.next_entry, 1u);
    EXPECT_EQ(free_bits_of(park.parks), 6u);
    // A next slice of one entry is finished by the park.
    const CountedPark single = counted_park(16365, 1);
    EXPECT_EQ(single.result, 2u);
    EXPECT_EQ(single.next_entry, 0u);
}

TEST(ParkEncoder, EveryPadLengthDecodes) {
    // First slices of 1 to 16 entries with k = 7 put the second run's pad
    // through all eight values.
    const PlotTableDescriptor d = tiny_descriptor(7);
    for (uint32_t m = 1; m <= 16; ++m) {
        SCOPED_TRACE(m);
        EncoderHarness h(d, 42, true);
        TableEntries a{42}, b{42};
        for (uint32_t i = 0; i < m; ++i) a.push(Value{i} * 5);
        for (uint32_t i = 0; i < 5; ++i) b.push(Value{1000} + i * 9);
        h.set_slice(0, a.data(), m);
        h.set_slice(1, b.data(), 5);
        EXPECT_EQ(h.emit(), 2u);
        const auto decoded = decode_all(h.output, d, back_pointer_case);
        ASSERT_EQ(decoded.size(), m + 5u);
        for (uint32_t i = 0; i < m + 5; ++i) EXPECT_TRUE(decoded[i] == (i < m ? a.at(i) : b.at(i - m))) << i;
    }
}

}  // namespace
