/*
 * Tests ParkBitWriter and ParkBitReader. The writer packs fields forward, least significant bit
 * first, and the reader takes fields from the end of the buffer backward, so they come back last
 * first. The tests cover field widths from 0 to 64, the 42- and 74-bit raw forms, and how many
 * fill bits flush reports. They also check that reads past the stream and writes past the writable
 * area throw runtime_error with fixed texts.
 */
#include "plotformat/park_bit_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace plotformat;

namespace {

// Returns the text of a runtime_error thrown by f, or "no error" when nothing is thrown.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(ParkBitStream, FieldsWrittenForwardReadBackwardFromTheEnd) {
    // Widths 0 to 64 in a seeded order; reading from the end gives the fields
    // back last first.
    std::mt19937_64 rng(5);
    std::vector<std::pair<uint64_t, uint32_t>> fields;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t n = static_cast<uint32_t>(rng() % 65);
        // The top n bits of a draw give an n-bit value. n = 0 is handled apart because shifting by
        // 64 is undefined.
        fields.push_back({n == 0 ? 0 : rng() >> (64 - n), n});
    }
    // The buffer is larger than the 2000 fields can need.
    std::vector<uint8_t> bytes(20000, 0xEE);
    ParkBitWriter w(bytes.data(), static_cast<int64_t>(bytes.size()));
    uint64_t total = 0;
    for (const auto& [v, n] : fields) {
        w.write(v, n);
        total += n;
    }
    EXPECT_EQ(w.bit_offset(), total);
    // flush returns the number of fill bits that complete the last byte; for example, a total of
    // 13 bits gives 3.
    EXPECT_EQ(w.flush(), (8 - total % 8) % 8);
    ParkBitReader r(bytes.data(), (total + 7) / 8);
    // The reader starts at the end, so it meets the fill bits first.
    r.read(static_cast<uint32_t>((8 - total % 8) % 8));  // the fill bits, zero
    for (size_t i = fields.size(); i-- > 0;) ASSERT_EQ(r.read(fields[i].second), fields[i].first) << i;
    EXPECT_EQ(r.bits_left(), 0u);
}

TEST(ParkBitStream, BitOrderIsLeastSignificantFirst) {
    uint8_t bytes[16] = {};
    ParkBitWriter w(bytes, 16);
    w.write(1, 1);
    w.write(0x2, 3);
    w.write_raw42(0x3FF00000001ull);
    EXPECT_EQ(w.flush(), 2u);
    EXPECT_EQ(bytes[0], 0x15);  // bit 0, then 010, then entry bit 0 at bit 4
    ParkBitReader r(bytes, 6);
    EXPECT_EQ(r.read(2), 0u);
    EXPECT_EQ(r.read_raw42(), 0x3FF00000001ull);
    EXPECT_EQ(r.read(3), 2u);
    EXPECT_EQ(r.read(1), 1u);

    uint8_t wide[16] = {};
    ParkBitWriter w74(wide, 16);
    w74.write_raw74(0x0123456789ABCDEFull, 0x2AA);
    // 74 bits fill 10 bytes with 80 - 74 = 6 fill bits.
    EXPECT_EQ(w74.flush(), 6u);
    uint64_t low;
    uint16_t high;
    ParkBitReader r74(wide, 10);
    r74.read(6);
    r74.read_raw74(low, high);
    EXPECT_EQ(low, 0x0123456789ABCDEFull);
    EXPECT_EQ(high, 0x2AA);
}

TEST(ParkBitStream, ReadsPastTheStreamFailWithTheirCodes) {
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // 12 bytes: one word, then 4 bytes; 33 bits cannot come from them.
    ParkBitReader r(bytes, 12);
    // The first word comes from bytes 5 to 12, read little-endian, which leaves 4 bytes (32 bits).
    EXPECT_EQ(r.read(64), 0x0C0B0A0908070605ull);
    EXPECT_EQ(error_of([&] { r.read(33); }), "92C4226E");
    ParkBitReader whole(bytes, 7);
    // 7 bytes cannot supply a 64-bit read.
    EXPECT_EQ(error_of([&] { whole.read(64); }), "8D8EC4C6");
    ParkBitReader exact(bytes, 4);
    EXPECT_EQ(exact.read(32), 0x04030201u);
    EXPECT_EQ(exact.read(0), 0u);
    EXPECT_EQ(error_of([&] { exact.read(1); }), "92C4226E");
}

TEST(ParkBitStream, WritesBeyondTheAreaFailWithTheirCodes) {
    uint8_t bytes[16] = {};
    ParkBitWriter w(bytes, 12);
    w.write(UINT64_MAX, 64);
    w.write(7, 60);
    EXPECT_EQ(error_of([&] { w.write(1, 4); }), "DB5D2C99");  // a second word needs 8 of the 4 left
    ParkBitWriter tail(bytes, 9);
    tail.write(0, 64);
    tail.write(0x3FF, 10);
    // 64 + 10 = 74 bits need 10 bytes, but only 9 are writable.
    EXPECT_EQ(error_of([&] { tail.flush(); }), "297BA646");
    ParkBitWriter skip(bytes, 9);
    EXPECT_EQ(error_of([&] { skip.skip_bytes(10); }), "DB5D2C99");
}

}  // namespace
