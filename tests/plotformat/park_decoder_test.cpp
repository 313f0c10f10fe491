/*
 * Tests the park decoders: decode_park42, decode_park64, decode_table7_park for 74-bit entries,
 * and decode_park_v1 for version-1 parks. The parks come from hand-checked fixtures, from fields
 * packed by hand with a trailer that holds the free-bit count, from a test-only version-1 writer,
 * and from the encoder harness. Each decoder reads the park at its index in the slot's read buffer
 * and returns entries from the slot's cells. On failure it raises runtime_error with an "invalid
 * plot file:" text and records the failing inner check, which last_park_decode_check returns. The
 * tests also confirm that a slot can decode again straight after a failure.
 */
#include "plotformat/park_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "plotformat/park_bit_stream.h"
#include "plotformat/park_encoder.h"
#include "tests/plotformat/park_test_support.h"

using namespace plotformat;
using namespace park_test;

namespace {

const WidthCase back_pointer_case{42, 31, 1, 0};
const WidthCase table7_case{74, 39, 0, 0};

// Returns the text of a runtime_error thrown by f, or "no error".
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// A function-local static, so every test that calls this function shares one slot, built on first
// use.
ParkDecodeSlot& shared_slot() {
    static ParkDecodeSlot slot;
    return slot;
}

TEST(ParkDecoder, ReadsTheHandCheckedParks) {
    struct Case {
        const char* fixture;
        uint32_t k;
        const WidthCase* kind;
        uint64_t head;
        std::vector<Value> entries;
    };
    // 2^64 needs Value to be wider than 64 bits, because table 7 entries cross that boundary.
    const Value two64 = Value{1} << 64;
    const std::vector<Case> cases = {
        {"one_raw_entry", 4, &back_pointer_case, 0x01020304, {0x2ABCDEF0123}},
        {"two_runs_pad0", 4, &back_pointer_case, 7, {100, 103, 200, 201, 205}},
        {"two_runs_pad7", 5, &back_pointer_case, 7, {100, 103, 200, 201, 205}},
        {"escape42", 4, &back_pointer_case, 0, {1000, 500, 510}},
        {"table7_borrow", 39, &table7_case, 0, {two64 - 5, two64 + 3, 3 * two64 + 4}},
    };
    ParkDecodeSlot& slot = shared_slot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const ParkFixture* fixture = nullptr;
        for (const auto& f : park_fixtures()) {
            if (std::string(f.name) == c.fixture) fixture = &f;
        }
        ASSERT_NE(fixture, nullptr);
        const std::vector<uint8_t> park = fixture_park(*fixture);
        // head starts at 99, so the 74-bit decoder, which must not touch it, leaves it at 99.
        uint64_t head = 99;
        const auto entries = decode_one(slot, park.data(), tiny_descriptor(c.k), *c.kind, &head);
        ASSERT_EQ(entries.size(), c.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(entries[i] == c.entries[i]) << i;
        EXPECT_EQ(head, c.kind->width == 74 ? 99 : c.head);
    }
}

TEST(ParkDecoder, HeadOnlyAndLastEntryOnlyStopEarly) {
    ParkDecodeSlot& slot = shared_slot();
    const auto two_runs = fixture_park(park_fixtures()[1]);
    // The park is placed at index 3, so the decoder must locate it at offset 3 * park_bytes_v2.
    std::memcpy(slot.read_buffer() + 3 * park_bytes_v2, two_runs.data(), park_bytes_v2);
    uint64_t head = 0;
    // A head-only decode returns no entries but still reads the head.
    const auto r = decode_park42(slot, 3, tiny_descriptor(4), &head, true);
    EXPECT_EQ(r.first, nullptr);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(head, 7u);

    const auto table7 = fixture_park(park_fixtures()[4]);
    std::memcpy(slot.read_buffer(), table7.data(), park_bytes_v2);
    const auto last = decode_table7_park(slot, 0, tiny_descriptor(39), true);
    ASSERT_EQ(last.count, 1u);
    // A last-entry-only decode returns the final cell of cells74.
    EXPECT_EQ(last.first, slot.cells74.data() + ParkDecodeSlot::v2_cells - 1);
    EXPECT_TRUE(value_of(*last.first) == ((Value{3} << 64) | 4));
}

// A park made of fields packed forward from bit 0, then the trailer.
std::vector<uint8_t> packed_park(const std::vector<std::pair<uint64_t, uint32_t>>& fields, uint64_t free_bits,
                                 uint64_t park_size = park_bytes_v2) {
    std::vector<uint8_t> park(park_size, 0);
    // The writer gets park_size - 1 bytes, leaving the last byte for the trailer.
    ParkBitWriter w(park.data(), static_cast<int64_t>(park_size - 1));
    for (const auto& [v, n] : fields) w.write(v, n);
    w.flush();
    // A free-bit count up to 254 fits in the last byte. Larger counts go into the four bytes
    // before it, and the last byte is set to 255.
    if (free_bits <= 254) {
        park.back() = static_cast<uint8_t>(free_bits);
    } else {
        const uint32_t f = static_cast<uint32_t>(free_bits);
        std::memcpy(&park[park_size - 5], &f, 4);
        park.back() = 255;
    }
    return park;
}

TEST(ParkDecoder, AStreamOfHeadAndOneEntryYieldsOneEntry) {
    // F = H: nothing but the head and the raw entry. With up to 7 more bits
    // (H - F below 8) there is still one entry; those bits are not read.
    ParkDecodeSlot& slot = shared_slot();
    const PlotTableDescriptor d = tiny_descriptor(31);
    // The reader takes the head, then the raw entry, from the end, so the extra leading bits are
    // never reached.
    for (uint32_t extra : {0u, 1u, 7u}) {
        SCOPED_TRACE(extra);
        const auto park = packed_park({{0x55, extra}, {0x3FFFFFFFFFF, 42}, {123, 32}}, 130990 - extra);
        std::memcpy(slot.read_buffer(), park.data(), park.size());
        uint64_t head = 0;
        const auto r = decode_park42(slot, 0, d, &head, false);
        ASSERT_EQ(r.count, 1u);
        EXPECT_EQ(value_of(r.first[0]), Value{0x3FFFFFFFFFF});
        EXPECT_EQ(head, 123u);
    }
}

TEST(ParkDecoder, KZeroDerivesFromTheSymbolAlone) {
    // States 4 and 2 hold symbol 0 with no bits (bases 2 and 0), state 0 takes
    // one bit (base 16,380): with k = 0 nothing else is read, so the entries
    // stay equal until fewer than 8 bits are left.
    ParkDecodeSlot& slot = shared_slot();
    // Fields from bit 0: 8 zero bits, state 4 in 14 bits, raw entry 77 in 42 bits, and head 0 in
    // 32 bits.
    const auto park = packed_park({{0, 8}, {4, 14}, {77, 42}, {0, 32}}, 130990 - 22);
    std::memcpy(slot.read_buffer(), park.data(), park.size());
    uint64_t head = 0;
    const auto r = decode_park42(slot, 0, tiny_descriptor(0), &head, false);
    ASSERT_EQ(r.count, 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(value_of(r.first[i]), Value{77});
}

TEST(ParkDecoder, MalformedParksEndInTheDecodersCodes) {
    // A valid two-run park to damage, one row per inner check.
    const auto good = fixture_park(park_fixtures()[1]);
    const PlotTableDescriptor d = tiny_descriptor(4);
    struct Row {
        const char* check;
        std::function<void(std::vector<uint8_t>&, PlotTableDescriptor&, ParkDecodeSlot&)> damage;
        uint32_t park_index;
        const char* text;
    };
    // Writes the free-bit count in its escaped form: the 255 marker plus a 32-bit count.
    const auto set_free = [](std::vector<uint8_t>& p, uint32_t f) {
        std::memcpy(&p[p.size() - 5], &f, 4);
        p.back() = 255;
    };
    // Every row of decode_park42 raises the same text. Only the check that last_park_decode_check
    // records tells them apart.
    const std::vector<Row> rows = {
        {"counts", [](auto&, auto& desc, auto&) { desc.normalized_counts[0] = 16381; }, 0,
         "invalid plot file: 88B1F3DE"},
        {"counts", [](auto&, auto& desc, auto&) { desc.low_bits = 57; }, 0, "invalid plot file: 88B1F3DE"},
        {"1B776DD0", [](auto&, auto&, auto& slot) { slot.cells42_capacity = 0; }, 0, "invalid plot file: EE66F5AC"},
        {"84E73092", [&](auto& p, auto&, auto&) { set_free(p, 8 * 16384); }, 0, "invalid plot file: EE66F5AC"},
        {"405BAF72", [&](auto& p, auto&, auto&) { set_free(p, 130991); }, 0, "invalid plot file: EE66F5AC"},
        {"92C4226E",
         [](auto& p, auto& desc, auto&) {
             // State 5 (symbol 0) wants 31 raw bits; 10 are left.
             desc.low_bits = 31;
             p = packed_park({{0, 10}, {5, 14}, {1, 42}, {0, 32}}, 130990 - 24);
         },
         0,
         "invalid plot file: EE66F5AC"},
        {"4DED0193", [](auto&, auto&, auto& slot) { slot.cells42_capacity = 4; }, 0, "invalid plot file: EE66F5AC"},
        {"park index", [](auto&, auto&, auto&) {}, 128, "invalid plot file: EE66F5AC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.check);
        ParkDecodeSlot slot;
        std::vector<uint8_t> park = good;
        PlotTableDescriptor desc = d;
        row.damage(park, desc, slot);
        std::memcpy(slot.read_buffer(), park.data(), park.size());
        uint64_t head = 0;
        EXPECT_EQ(error_of([&] { decode_park42(slot, row.park_index, desc, &head, false); }), row.text);
        EXPECT_EQ(last_park_decode_check(), row.check);
        // The slot serves the next park at once.
        std::memcpy(slot.read_buffer(), good.data(), good.size());
        // The damage may have shrunk the capacity, so it is restored before the clean decode.
        slot.cells42_capacity = ParkDecodeSlot::v2_cells;
        EXPECT_EQ(decode_park42(slot, 0, d, &head, false).count, 5u);
    }

    // The other decoders' codes for the same damage.
    ParkDecodeSlot& slot = shared_slot();
    std::vector<uint8_t> park = good;
    set_free(park, 8 * 16384);
    std::memcpy(slot.read_buffer(), park.data(), park.size());
    PlotTableDescriptor bad = d;
    bad.normalized_counts[0] = 0;
    uint64_t head = 0;
    // The same damage gives decode_park64 and decode_table7_park texts of their own, and invalid
    // counts give a second text for each.
    EXPECT_EQ(error_of([&] { decode_park64(slot, 0, d, 9, &head, false); }), "invalid plot file: 63D569B1");
    EXPECT_EQ(error_of([&] { decode_park64(slot, 0, bad, 9, &head, false); }), "invalid plot file: 8F69697A");
    EXPECT_EQ(error_of([&] { decode_park64(slot, 0, d, 8, &head, false); }), "invalid plot file: 63D569B1");
    EXPECT_EQ(last_park_decode_check(), "2D046DA1");
    EXPECT_EQ(error_of([&] { decode_table7_park(slot, 0, d, false); }), "invalid plot file: B42ED447");
    EXPECT_EQ(error_of([&] { decode_table7_park(slot, 0, bad, false); }), "invalid plot file: EBD66652");
}

// Test-only writer of version-1 parks (the system never writes them): steps
// of (escape high part when symbol 255, k low bits, state bits), then the
// final state, the last value raw and the head.
std::vector<uint8_t> write_v1_park(const std::vector<uint64_t>& e, const PlotTableDescriptor& d, bool with_head,
                                   uint64_t head) {
    FSEEncodingTable table;
    EXPECT_EQ(build_fse_encoding_table(table, FSECounts(d.normalized_counts)), 0);
    const uint32_t k = d.low_bits;
    // With a head, the last value takes 63 bits and a 32-bit head follows. Without one, the last
    // value takes all 64 bits.
    const uint32_t w = with_head ? 63 : 64;
    std::vector<uint8_t> park(park_bytes_v1, 0);
    ParkBitWriter out(park.data(), park_bytes_v1 - 1);
    // Encoding starts from symbol 255's start state, as in the version-2 tables.
    uint32_t state = fse_start_state(table, 255);
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        const uint64_t delta = e[i + 1] - e[i];
        const uint64_t q = delta >> k;
        // Quotients of 255 or more use escape symbol 255, and the full quotient is written in 64 -
        // k bits.
        const uint32_t symbol = q < 255 ? static_cast<uint32_t>(q) : 255;
        const FSEEncodeStep step = fse_encode_step(table, state, symbol);
        if (symbol == 255) out.write(q, 64 - k);
        out.write(k == 0 ? 0 : delta & ((uint64_t{1} << k) - 1), k);
        out.write(step.bits, step.bit_count);
        state = step.next_state;
    }
    // Only the low 14 bits are stored, because encoder states lie in [16384, 32768).
    if (e.size() > 1) out.write(state & 16383, 14);
    out.write(e.back(), w);
    if (with_head) out.write(head, 32);
    const uint64_t used = out.bit_offset();
    out.flush();
    // The free bits are the bits of the area before the trailer byte that the fields did not use.
    const uint32_t free_bits = static_cast<uint32_t>(8 * (park_bytes_v1 - 1) - used);
    if (free_bits <= 254) {
        park.back() = static_cast<uint8_t>(free_bits);
    } else {
        std::memcpy(&park[park_bytes_v1 - 5], &free_bits, 4);
        park.back() = 255;
    }
    return park;
}

std::vector<uint64_t> v1_values(std::mt19937_64& rng, size_t n, uint32_t k, bool wide) {
    std::vector<uint64_t> e;
    uint64_t v = rng() >> 40;
    for (size_t i = 0; i < n; ++i) {
        // Unless wide, the top bit is cleared so the value fits the 63-bit raw field used with a
        // head.
        e.push_back(wide ? v : v & (UINT64_MAX >> 1));
        const uint64_t pick = rng() % 16;
        if (pick == 0) {
            // A jump of up to 2^60 forces the escape path for most k.
            v += rng() >> 4;  // a raw 64-bit difference
        } else if (pick == 1) {
            // The quotient is exactly 254, the largest symbol that needs no escape.
            v += uint64_t{254} << k;  // symbol 254 is ordinary here
        } else {
            // The quotient is 0, 1 or 2.
            v += rng() % (uint64_t{3} << k);
        }
    }
    return e;
}

TEST(ParkDecoderV1, DecodesParksOfTheTestWriter) {
    std::mt19937_64 rng(11);
    ParkDecodeSlot& slot = shared_slot();
    for (uint32_t descriptor : {0u, 5u}) {
        for (uint32_t k : {8u, 20u, 50u}) {
            SCOPED_TRACE(::testing::Message() << "descriptor " << descriptor << " k " << k);
            PlotTableDescriptor d = plot_descriptor(back_pointer_case);
            d.low_bits = static_cast<uint8_t>(k);
            // Descriptor 5 parks carry no head.
            const bool with_head = descriptor != 5;
            for (size_t n : {size_t{1}, size_t{2}, size_t{3000}}) {
                const auto e = v1_values(rng, n, k, !with_head);
                const auto park = write_v1_park(e, d, with_head, 0xABCDEF);
                // The park sits at index 1, at offset park_bytes_v1.
                std::memcpy(slot.read_buffer() + park_bytes_v1, park.data(), park.size());
                uint64_t head = 0;
                const auto r = decode_park_v1(slot, descriptor, 1, d, &head, false, false);
                ASSERT_EQ(r.count, n);
                // Entries are returned so that they end at the last cell of cells_v1.
                EXPECT_EQ(r.first + r.count, slot.cells_v1.data() + ParkDecodeSlot::v1_cells);
                for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.first[i], e[i]) << i;
                if (with_head) {
                    EXPECT_EQ(head, 0xABCDEFu);
                }
                const auto last = decode_park_v1(slot, descriptor, 1, d, &head, false, true);
                ASSERT_EQ(last.count, 1u);
                EXPECT_EQ(*last.first, e.back());
                head = 5;
                // Head-only returns no entries, and without a head it leaves head at 5.
                EXPECT_EQ(decode_park_v1(slot, descriptor, 1, d, &head, true, false).count, 0u);
                EXPECT_EQ(head, with_head ? 0xABCDEFu : 5u);  // table 7 has no head to read
            }
        }
    }
}

TEST(ParkDecoderV1, RefusesWideKAndOverfullParks) {
    ParkDecodeSlot slot;
    PlotTableDescriptor d = plot_descriptor(back_pointer_case);
    d.low_bits = 20;
    std::mt19937_64 rng(3);
    const auto park = write_v1_park(v1_values(rng, 100, 20, false), d, true, 1);
    std::memcpy(slot.read_buffer(), park.data(), park.size());
    uint64_t head = 0;
    PlotTableDescriptor wide = d;
    // 51 low bits are refused, while 50 decode in DecodesParksOfTheTestWriter.
    wide.low_bits = 51;
    EXPECT_EQ(error_of([&] { decode_park_v1(slot, 0, 0, wide, &head, false, false); }), "invalid plot file: 39F04248");
    // The park holds 100 entries, so a capacity of 99 fails and 100 succeeds.
    slot.cells_v1_capacity = 99;
    EXPECT_EQ(error_of([&] { decode_park_v1(slot, 0, 0, d, &head, false, false); }), "invalid plot file: 5FA82DD7");
    EXPECT_EQ(last_park_decode_check(), "4DED0193");
    slot.cells_v1_capacity = 100;
    EXPECT_EQ(decode_park_v1(slot, 0, 0, d, &head, false, false).count, 100u);
    // Park index 32 is refused with the same text.
    EXPECT_EQ(error_of([&] { decode_park_v1(slot, 0, 32, d, &head, false, false); }), "invalid plot file: 5FA82DD7");
}

// Flips a few seeded bytes (often in the trailer) of valid parks: every
// outcome is a decode or one of the decoder's two texts, never a crash.
TEST(ParkDecoder, SeededMutationsOnlyEndInTheDecodersErrors) {
    std::mt19937_64 rng(2024);
    ParkDecodeSlot& slot = shared_slot();
    size_t failures = 0;
    for (const WidthCase& c : width_cases()) {
        SCOPED_TRACE(c.width);
        const PlotTableDescriptor d = plot_descriptor(c);
        EncoderHarness h(d, c.width, c.width != 74);
        TableEntries t(c.width);
        const Value limit = Value{1} << c.width;
        Value v = 0;
        for (int i = 0; i < 3000; ++i) {
            t.push(v);
            // One step in eight jumps anywhere below 2^width. The others add less than 4 <<
            // low_bits, wrapping at 2^width.
            v = (rng() % 8 == 0) ? Value(rng()) % limit : (v + Value(rng() % (uint64_t{4} << c.low_bits))) % limit;
        }
        h.set_slice(0, t.data(), 1000);
        h.set_slice(1, static_cast<const uint8_t*>(t.data()) + 1000 * t.cell_bytes(), 7);
        h.encoder.next_entry = 990;
        h.emit();
        // Only the first park of the harness output is kept for mutation.
        const std::vector<uint8_t> good(h.output.begin(), h.output.begin() + park_bytes_v2);
        const std::set<std::string> allowed = c.width == 42   ? std::set<std::string>{"invalid plot file: EE66F5AC"}
                                              : c.width == 74 ? std::set<std::string>{"invalid plot file: B42ED447"}
                                                              : std::set<std::string>{"invalid plot file: 63D569B1"};
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> park = good;
            const int flips = 1 + static_cast<int>(rng() % 6);
            for (int f = 0; f < flips; ++f) {
                // One flip in three lands in the last 6 bytes, where the trailer is, and the rest
                // land in the first 64 bytes.
                const size_t at = rng() % 3 == 0 ? park.size() - 1 - rng() % 6 : rng() % 64;
                park[at] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
            uint64_t head = 0;
            try {
                decode_one(slot, park.data(), d, c, &head);
            } catch (const std::runtime_error& e) {
                ++failures;
                EXPECT_TRUE(allowed.count(e.what())) << e.what();
            }
        }
    }
    // Over 100 failures show that the error paths were reached, not only clean decodes.
    EXPECT_GT(failures, 100u);

    PlotTableDescriptor d = plot_descriptor(back_pointer_case);
    d.low_bits = 30;
    const auto good = write_v1_park(v1_values(rng, 2000, 30, false), d, true, 9);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> park = good;
        const size_t at = rng() % 2 == 0 ? park.size() - 1 - rng() % 6 : rng() % 64;
        park[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        std::memcpy(slot.read_buffer(), park.data(), park.size());
        uint64_t head = 0;
        try {
            decode_park_v1(slot, 0, 0, d, &head, false, false);
        } catch (const std::runtime_error& e) {
            // Every failure of a version-1 park gives this one text.
            EXPECT_STREQ(e.what(), "invalid plot file: 5FA82DD7");
        }
    }
}

}  // namespace
