/*
 * Tests the plot header format and the file helpers around it. They check the byte positions of
 * PlotHeader and TempStateRecord, which thrown text validate_plot_header gives for each bad field
 * and which check wins when several fail, reading from disk, may_delete_file's answers, the temp
 * file sizing and layout, and the plotter's fixed memory. PlotFixture models a plot file as a
 * header, a file size and the 8 bytes at data_end_offset, and serves reads through a PlotReadAt
 * callback, so files of any size are checked without being held in memory. Each validation case
 * builds a valid fixture, changes one thing and compares the error text. TempDir gives each disk
 * test its own directory and removes it afterwards.
 */
#include "plotformat/plot_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/plot_error_texts.h"

using namespace plotformat;
namespace fs = std::filesystem;

namespace {

// A plot file described by its header, its size and the 8 bytes stored at
// data_end_offset; every other byte reads as zero. Files of any size can be
// validated without being held in memory.
struct PlotFixture {
    // The header that read_at places at file offset 0.
    PlotHeader header{};
    // Reads reaching past this size fail, so lowering it models a truncated file.
    uint64_t file_size = 0;
    // The value read_at places at data_end_offset; lay_out copies header.check_value here so the
    // two match, and tests change one of them to model a mismatch.
    uint64_t stored_check = 0;

    // Builds a header that passes validation for the version and level given, as the valid rows of
    // the table show for v2 levels 9 and 14 and v1 levels 0 and 4. Every descriptor gets 1000
    // entries in 2 parks, and descriptor 5 gets 39 low bits where the others get 31.
    static PlotFixture make(uint8_t version, uint8_t level_byte) {
        PlotFixture f;
        PlotHeader& h = f.header;
        h.magic = plot_magic;
        h.version = version;
        h.completed = 1;
        h.sealed = 1;
        h.level_byte = level_byte;
        h.creation_time = 1700000000;
        h.check_value = 0x0123456789ABCDEFull;
        for (int i = 0; i < 32; ++i) h.plot_id[i] = static_cast<uint8_t>(i * 7 + 1);
        for (size_t d = 0; d < plot_descriptor_count; ++d) {
            PlotTableDescriptor& t = h.tables[d];
            t.low_bits = d == 5 ? 39 : 31;
            // 16,129 states for symbol 0 plus 255 symbols of one state each makes 16,384, so the
            // counts fill the table; a row that changes one count to 2 breaks this sum and fails
            // with 06AEC74D.
            t.normalized_counts[0] = 16384 - 255;
            for (int s = 1; s < 256; ++s) t.normalized_counts[s] = 1;
            t.park_index_scale = 12345;
            for (auto& c : t.park_index_corrections) c = {-3, 4};
            t.entry_count = 1000;
            t.park_count = 2;
        }
        f.lay_out();
        return f;
    }

    uint64_t park_bytes() const { return park_bytes_for_version(header.version); }

    // Parks of the stored tables back to back after a 4 KiB-aligned header,
    // then the data end and the check value.
    void lay_out() {
        // Parks start at 12,288 bytes, past the 10,056-byte header that the layout test adds up.
        uint64_t at = 12288;
        // Only the descriptors from first_stored_descriptor onward get offsets and add to the data
        // end, so descriptors before it keep a first_park_offset of zero.
        for (size_t d = first_stored_descriptor(header.version, header.level_byte); d < plot_descriptor_count; ++d) {
            header.tables[d].first_park_offset = at;
            at += header.tables[d].park_count * park_bytes();
        }
        // The data end is where the last stored table's parks stop; the check value takes the 8
        // bytes after it, which is why the file size is 8 more.
        header.data_end_offset = at;
        stored_check = header.check_value;
        file_size = at + 8;
    }

    // Changing a table's park count moves every later table's parks and the data end, so tests
    // that change counts go through here; otherwise the parks-past-the-data-end check would fire
    // instead of the one under test.
    void set_table(size_t d, uint64_t entries, uint32_t parks) {
        header.tables[d].entry_count = entries;
        header.tables[d].park_count = parks;
        lay_out();
    }

    // Returns false when the range leaves the file, else zero-fills the buffer and copies in the
    // header and the check value wherever they overlap the range.
    bool read_at(uint64_t offset, void* out, size_t size) const {
        // Written as a subtraction so that a huge offset plus size cannot wrap past 2^64 and pass
        // the bound.
        if (offset > file_size || file_size - offset < size) return false;
        auto* dst = static_cast<uint8_t*>(out);
        std::memset(dst, 0, size);
        // Clips the source span to the requested range. For example, a read of 16 bytes at offset
        // 100 against the header at 0 gives lo 100 and hi 116, so header bytes 100 to 115 land at
        // dst[0] onward.
        auto overlay = [&](uint64_t at, const void* src, uint64_t len) {
            const uint64_t lo = std::max(at, offset);
            const uint64_t hi = std::min(at + len, offset + size);
            if (lo < hi) std::memcpy(dst + (lo - offset), static_cast<const uint8_t*>(src) + (lo - at), hi - lo);
        };
        overlay(0, &header, sizeof header);
        // A data end within 8 of 2^64 would make at + len wrap; such a file keeps only zeros
        // there, and the data-end-near-2^64 row relies on the check failing on the file size
        // before any compare.
        if (header.data_end_offset <= std::numeric_limits<uint64_t>::max() - 8) {
            overlay(header.data_end_offset, &stored_check, 8);
        }
        return true;
    }

    // The callback captures this, so the fixture must outlive every use of the reader.
    PlotReadAt reader() const {
        return [this](uint64_t offset, void* out, size_t size) { return read_at(offset, out, size); };
    }

    // Materialises the whole file, so it is only used for fixtures small enough to hold in memory.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(file_size);
        EXPECT_TRUE(read_at(0, b.data(), b.size()));
        return b;
    }
};

// The full text validation throws for an invalid-file error with this code, built the same way the
// code under test builds it.
std::string invalid(const char* code) {
    return runtime::coded_error_text(runtime::invalid_plot_file_text, code);
}

// Text of the failure, or "" when the validation passes.
std::string validation_error(const PlotFixture& f) {
    try {
        validate_plot_header(f.reader());
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The directory name joins the process id with the running test's name, so separate test processes
// and separate tests don't share files; the destructor removes it with everything written.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("plot_header_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& name, const void* data, size_t size) const {
        const fs::path p = path / name;
        std::ofstream out(p, std::ios::binary);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return p;
    }
};

}  // namespace

TEST(PlotHeaderLayout, FieldsSitAtTheirBytePositions) {
    PlotHeader h{};
    h.magic = plot_magic;
    h.version = 2;
    h.data_end_offset = 0x1122334455667788ull;
    h.check_value = 0x99AABBCCDDEEFF00ull;
    h.sparse = 0xA1;
    h.completed = 0xA2;
    h.sealed = 0xA3;
    h.level_byte = 0xA4;
    h.keys_present = 0xA5;
    h.gpu_plotted = 0xA6;
    h.link_value = 0x0102030405060708ull;
    h.creation_time = 0x1112131415161718ull;
    h.plot_id[0] = 0xB1;
    h.key_block[0] = 0xC1;
    h.key_block[511] = 0xC2;
    PlotTableDescriptor& t = h.tables[3];
    t.first_park_offset = 0x2122232425262728ull;
    t.entry_count = 0x3132333435363738ull;
    t.park_count = 0x41424344u;
    t.low_bits = 0xD1;
    t.normalized_counts[1] = -2;
    t.park_index_scale = 0x5152535455565758ull;
    t.park_index_corrections[255] = {-5, 0x6162};

    uint8_t b[plot_header_bytes];
    std::memcpy(b, &h, sizeof b);
    auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, b + at, 8); return v; };
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), "TRVOPLOT");
    EXPECT_EQ(b[8], 2);
    EXPECT_EQ(u64(16), 0x1122334455667788ull);
    EXPECT_EQ(b[16], 0x88);  // little-endian
    EXPECT_EQ(u64(24), 0x99AABBCCDDEEFF00ull);
    EXPECT_EQ(std::vector<uint8_t>(b + 32, b + 38), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(u64(40), 0x0102030405060708ull);
    EXPECT_EQ(u64(48), 0x1112131415161718ull);
    EXPECT_EQ(b[56], 0xB1);
    EXPECT_EQ(b[88], 0xC1);
    EXPECT_EQ(b[599], 0xC2);
    // Descriptors start at byte 600 and take 1,576 bytes each, so descriptor 3 begins at 600 +
    // 4,728 = 5,328.
    const size_t d3 = 600 + 3 * 1576;
    EXPECT_EQ(u64(d3), 0x2122232425262728ull);
    EXPECT_EQ(u64(d3 + 8), 0x3132333435363738ull);
    // park_count is a little-endian 32-bit value at descriptor byte 16: its low byte 0x44 comes
    // first and its high byte 0x41 sits three bytes later.
    EXPECT_EQ(b[d3 + 16], 0x44);
    EXPECT_EQ(b[d3 + 19], 0x41);
    EXPECT_EQ(b[d3 + 24], 0xD1);
    // The counts are 16-bit values from descriptor byte 32, so symbol 1 sits at byte 34 and -2 is
    // stored as 0xFFFE.
    EXPECT_EQ(b[d3 + 34], 0xFE);  // count of symbol 1: -2
    EXPECT_EQ(b[d3 + 35], 0xFF);
    // 256 counts of 2 bytes take bytes 32 to 543, so the scale follows at 544.
    EXPECT_EQ(u64(d3 + 544), 0x5152535455565758ull);
    // Corrections are 4 bytes each, min then max as 16-bit values, from byte 552; 552 + 256 * 4 =
    // 1,576, the descriptor's full size.
    EXPECT_EQ(b[d3 + 552 + 255 * 4], 0xFB);  // min -5
    EXPECT_EQ(b[d3 + 552 + 255 * 4 + 2], 0x62);
    EXPECT_EQ(b[d3 + 552 + 255 * 4 + 3], 0x61);
    // Six descriptors: 600 + 6 * 1,576 = 10,056 bytes.
    EXPECT_EQ(d3 + 1576 + 2 * 1576, plot_header_bytes);

    TempStateRecord r{};
    r.magic = temp_magic;
    r.link_value = 0x0807060504030201ull;
    r.temp_file_count = 0xE1;
    r.temp_file_index = 0xE2;
    r.completed = 0xE3;
    r.sealed = 0xE4;
    r.phase = 0xE5;
    r.step = 0xE6;
    r.level_byte = 0xE7;
    r.plot_id[31] = 0xE8;
    r.extra_length = 0xE9;
    uint8_t t8[temp_state_record_bytes];
    std::memcpy(t8, &r, sizeof t8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t8), 8), "TRVOTEMP");
    EXPECT_EQ(t8[32], 0x01);
    // The record is zero-initialised and nothing sets byte 45, so it reads 0 between phase and
    // step.
    EXPECT_EQ(std::vector<uint8_t>(t8 + 40, t8 + 48), (std::vector<uint8_t>{0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0, 0xE6, 0xE7}));
    EXPECT_EQ(t8[87], 0xE8);
    EXPECT_EQ(t8[88], 0xE9);
}

TEST(PlotHeaderValidation, EachFaultGivesItsText) {
    using F = PlotFixture;
    struct Row {
        const char* name;
        std::function<F()> make;
        std::string expected;  // "" = valid
    };
    // Returns a factory rather than a fixture, so each row builds a fresh valid v2 header and then
    // applies its change; the change is captured by value because the factory outlives this call.
    auto v2 = [](uint8_t level, std::function<void(F&)> change = {}) {
        return [=] {
            F f = F::make(2, level);
            if (change) change(f);
            return f;
        };
    };
    auto v1 = [](uint8_t level, std::function<void(F&)> change = {}) {
        return [=] {
            F f = F::make(1, level);
            if (change) change(f);
            return f;
        };
    };
    // Puts an out-of-range value in every field of descriptor 2. The level 11 row passes with it,
    // so descriptor 2 is not read at that level, while the level 10 row fails on the entry count
    // first.
    auto garbage_descriptor2 = [](F& f) {
        PlotTableDescriptor& d = f.header.tables[2];
        d.entry_count = uint64_t{1} << 40;
        d.park_count = 0xFFFFFFFF;
        d.low_bits = 200;
        d.first_park_offset = 3;
        d.park_index_corrections[0] = {5, 4};
        std::memset(d.normalized_counts, 0x7F, sizeof d.normalized_counts);
    };
    const std::string unsupported(runtime::unsupported_plot_file_text);

    // Each row names a case, builds its fixture and gives the exact expected text, with an empty
    // string meaning the header must validate.
    const Row rows[] = {
        {"valid v2 level 9", v2(9), ""},
        {"valid v2 level 14", v2(14), ""},
        {"valid v1 level 0", v1(0), ""},
        {"valid v1 level 4", v1(4), ""},
        {"short file", v2(9, [](F& f) { f.file_size = plot_header_bytes - 1; }), invalid("BCACEF7C")},
        {"magic", v2(9, [](F& f) { f.header.magic ^= 0x100; }), invalid("F5222A80")},
        {"temp magic", v2(9, [](F& f) { f.header.magic = temp_magic; }), invalid("F5222A80")},
        {"version 0", v2(9, [](F& f) { f.header.version = 0; }), unsupported},
        {"version 3", v2(9, [](F& f) { f.header.version = 3; }), unsupported},
        {"data end past the file", v2(9, [](F& f) { f.file_size -= 1; }), invalid("9BC69782")},
        {"data end near 2^64", v2(9, [](F& f) { f.header.data_end_offset = ~uint64_t{0} - 3; }), invalid("9BC69782")},
        {"check value mismatch", v2(9, [](F& f) { f.stored_check ^= 1; }), invalid("0AD4804F")},
        {"not completed", v2(9, [](F& f) { f.header.completed = 0; }), invalid("77BC8EBD")},
        {"not sealed", v2(9, [](F& f) { f.header.sealed = 0; }), invalid("77BC8EBD")},
        {"v2 level 8", v2(9, [](F& f) { f.header.level_byte = 8; }), invalid("773E2E97")},
        {"v2 level 15", v2(14, [](F& f) { f.header.level_byte = 15; }), invalid("773E2E97")},
        {"v1 level 5", v1(4, [](F& f) { f.header.level_byte = 5; }), invalid("2BCA2123")},
        {"entries 2^32 + 1", v2(9, [](F& f) { f.header.tables[4].entry_count = (uint64_t{1} << 32) + 1; }),
         invalid("5068A65E")},
        {"table 7 entries 2^33", v2(9, [](F& f) { f.set_table(5, uint64_t{1} << 33, 1u << 19); }), ""},
        {"table 7 entries 2^33 + 1", v2(9, [](F& f) { f.set_table(5, (uint64_t{1} << 33) + 1, 1u << 19); }),
         invalid("5068A65E")},
        {"v2 park count at limit", v2(9, [](F& f) { f.set_table(3, 1000, 2097152); }), ""},
        {"v2 park count over limit", v2(9, [](F& f) { f.set_table(3, 1000, 2097153); }), invalid("C132E4FC")},
        {"v1 park count over limit", v1(2, [](F& f) { f.set_table(0, 1000, 524289); }), invalid("C132E4FC")},
        {"low bits 56", v2(9, [](F& f) { f.header.tables[2].low_bits = 56; }), ""},
        {"low bits 57", v2(9, [](F& f) { f.header.tables[2].low_bits = 57; }), invalid("5183D42B")},
        {"correction {0, 31}", v2(9, [](F& f) { f.header.tables[5].park_index_corrections[9] = {0, 31}; }), ""},
        {"correction {0, 32}", v2(9, [](F& f) { f.header.tables[5].park_index_corrections[9] = {0, 32}; }),
         invalid("2DDC6CFA")},
        {"correction {5, 4}", v2(9, [](F& f) { f.header.tables[5].park_index_corrections[255] = {5, 4}; }),
         invalid("8A8A3F45")},
        {"correction extremes", v2(9, [](F& f) { f.header.tables[3].park_index_corrections[0] = {-32768, 32767}; }),
         invalid("2DDC6CFA")},
        {"table 6 empty, table 7 not", v2(9, [](F& f) { f.set_table(4, 0, 0); }), invalid("5608A623")},
        {"tables 6 and 7 empty", v2(9, [](F& f) { f.set_table(4, 0, 0); f.set_table(5, 0, 0); }), ""},
        {"v2 low bits 6", v2(12, [](F& f) { f.header.tables[4].low_bits = 6; }), invalid("CFA9F4D6")},
        {"v2 low bits 7", v2(12, [](F& f) { f.header.tables[4].low_bits = 7; }), invalid("CFA9F4D6")},
        {"v2 low bits 0", v2(9, [](F& f) { f.header.tables[5].low_bits = 0; }), invalid("CFA9F4D6")},
        {"v2 low bits 8", v2(12, [](F& f) { f.header.tables[4].low_bits = 8; }), ""},
        {"v1 low bits 6", v1(1, [](F& f) { f.header.tables[0].low_bits = 6; }), invalid("CFA9F4D6")},
        {"v1 low bits 7", v1(1, [](F& f) { f.header.tables[0].low_bits = 7; }), ""},
        {"level 11 ignores descriptor 2", v2(11, garbage_descriptor2), ""},
        {"level 10 reads descriptor 2", v2(10, garbage_descriptor2), invalid("5068A65E")},
        // Checks beyond the format's own: a table must be readable to its end.
        {"counts do not fill the table", v2(9, [](F& f) { f.header.tables[3].normalized_counts[7] = 2; }),
         invalid("06AEC74D")},
        {"count out of range", v2(9, [](F& f) {
             // The sum still comes to 16,384 (16,132 - 2 + 254), so only the count of -2 is out of
             // range, and the same code is expected as for a sum that does not fill the table.
             f.header.tables[5].normalized_counts[0] = 16384 - 255 + 3;
             f.header.tables[5].normalized_counts[1] = -2;
         }), invalid("06AEC74D")},
        {"empty table's counts are not read", v2(9, [](F& f) {
             // Zero entries and zero parks make the table empty, and its all-zero counts then pass
             // although they fill nothing.
             f.set_table(2, 0, 0);
             std::memset(f.header.tables[2].normalized_counts, 0, 512);
         }), ""},
        {"first park inside the header", v2(9, [](F& f) { f.header.tables[2].first_park_offset = plot_header_bytes - 1; }),
         invalid("FBCC9D58")},
        {"parks past the data end", v2(9, [](F& f) { f.header.tables[5].first_park_offset += 1; }),
         invalid("FBCC9D58")},
        {"park offset near 2^64", v2(9, [](F& f) { f.header.tables[4].first_park_offset = ~uint64_t{0} - 100; }),
         invalid("FBCC9D58")},
        {"data end inside the header", v2(9, [](F& f) {
             // With the data end at 24, the stored check is read from the header's own check_value
             // bytes 24 to 31 and matches, so the header-overlap check is the one left to fail.
             f.header.data_end_offset = 24;  // the check value compares with itself
             f.stored_check = f.header.check_value;
         }), invalid("FBCC9D58")},
        {"entries beyond the parks", v2(9, [](F& f) { f.set_table(3, 2 * 16384 + 1, 2); }), invalid("298946F9")},
        {"entries without parks", v2(9, [](F& f) { f.set_table(3, 5, 0); }), invalid("298946F9")},
        {"v1 park holds 65,536 entries", v1(0, [](F& f) { f.set_table(1, 2 * 65536, 2); }), ""},
    };
    // The row name is streamed into each failure so a wrong row can be told apart.
    for (const Row& row : rows) {
        const PlotFixture f = row.make();
        EXPECT_EQ(validation_error(f), row.expected) << row.name;
    }
}

// Adds three bad values at once and removes them one by one: completion is checked before the
// level, and the level before descriptor fields. Within a descriptor, the entry count is checked
// before the low bits.
TEST(PlotHeaderValidation, FirstFaultInOrderWins) {
    PlotFixture f = PlotFixture::make(2, 9);
    f.header.completed = 0;             // 77BC8EBD
    f.header.level_byte = 30;           // 773E2E97
    f.header.tables[2].low_bits = 60;   // 5183D42B
    EXPECT_EQ(validation_error(f), invalid("77BC8EBD"));
    f.header.completed = 1;
    EXPECT_EQ(validation_error(f), invalid("773E2E97"));
    f.header.level_byte = 9;
    f.header.tables[2].entry_count = uint64_t{1} << 33;  // 5068A65E comes before the low bits
    EXPECT_EQ(validation_error(f), invalid("5068A65E"));
}

// Random edits with a fixed seed, so every run sees the same 30,000 cases. Every rejection must be
// one of the known texts, some mutants must still pass, and at least 12 distinct texts must
// appear.
TEST(PlotHeaderValidation, SeededMutationsEndOnlyInKnownErrors) {
    const std::set<std::string> allowed = {
        invalid("BCACEF7C"), invalid("F5222A80"), std::string(runtime::unsupported_plot_file_text),
        invalid("9BC69782"), invalid("0AD4804F"), invalid("77BC8EBD"), invalid("2BCA2123"),
        invalid("773E2E97"), invalid("5068A65E"), invalid("C132E4FC"), invalid("5183D42B"),
        invalid("8A8A3F45"), invalid("2DDC6CFA"), invalid("5608A623"), invalid("CFA9F4D6"),
        invalid("06AEC74D"), invalid("FBCC9D58"), invalid("298946F9"),
    };
    const PlotFixture bases[] = {PlotFixture::make(2, 9), PlotFixture::make(2, 13), PlotFixture::make(1, 3)};
    std::mt19937_64 rng(20240611);
    std::set<std::string> seen;
    int passed = 0;
    for (int i = 0; i < 30000; ++i) {
        // Cycles through a v2 level 9, a v2 level 13 and a v1 level 3 base, so both versions and
        // different stored-table sets are mutated.
        PlotFixture f = bases[i % 3];
        auto* bytes = reinterpret_cast<uint8_t*>(&f.header);
        // One to four byte edits per case.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            // Mostly the fields before the big arrays, where one byte decides a check.
            const size_t d = rng() % plot_descriptor_count;
            size_t at;
            switch (rng() % 4) {
                // Byte ranges in turn: the 600 bytes before the descriptors, a descriptor's first
                // 32 bytes with offset, entry count, park count and low bits, the rest of a
                // descriptor, or anywhere in the header.
                case 0: at = rng() % 600; break;
                case 1: at = 600 + d * plot_table_descriptor_bytes + rng() % 32; break;
                case 2: at = 600 + d * plot_table_descriptor_bytes + 32 + rng() % 1544; break;
                default: at = rng() % plot_header_bytes;
            }
            // One edit in three flips a single bit; the others write a random byte.
            bytes[at] = rng() % 3 == 0 ? static_cast<uint8_t>(bytes[at] ^ (1u << (rng() % 8)))
                                       : static_cast<uint8_t>(rng());
        }
        switch (rng() % 8) {
            // One case in eight shrinks the file to a random size below file_size + 16, and one in
            // eight replaces the stored check; the other six leave both alone.
            case 0: f.file_size = rng() % (f.file_size + 16); break;
            case 1: f.stored_check = rng(); break;
            default: break;
        }
        try {
            const PlotHeader h = validate_plot_header(f.reader());
            ++passed;
            // A header that passes must still carry one of the two supported versions.
            EXPECT_TRUE(h.version == 1 || h.version == 2);
        } catch (const std::runtime_error& e) {
            ASSERT_TRUE(allowed.count(e.what())) << e.what();
            seen.insert(e.what());
        }
    }
    EXPECT_GT(passed, 0);
    EXPECT_GE(seen.size(), 12u);  // the loop reaches most checks
}

TEST(PlotHeaderFile, ReadsAndValidatesFromDisk) {
    TempDir dir;
    const PlotFixture f = PlotFixture::make(2, 9);
    const std::vector<uint8_t> b = f.bytes();
    const fs::path good = dir.write("good.fpt", b.data(), b.size());
    const PlotHeader h = read_plot_header(good);
    EXPECT_EQ(std::memcmp(h.plot_id, f.header.plot_id, 32), 0);
    EXPECT_EQ(validate_plot_bytes(b).data_end_offset, f.header.data_end_offset);

    auto error_of = [](const fs::path& p) -> std::string {
        try {
            read_plot_header(p);
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    // One byte short of a header fails on the length, while a file cut by its last byte fails on
    // the data end and check value lying past the end.
    EXPECT_EQ(error_of(dir.write("short.fpt", b.data(), plot_header_bytes - 1)), invalid("BCACEF7C"));
    EXPECT_EQ(error_of(dir.write("cut.fpt", b.data(), b.size() - 1)), invalid("9BC69782"));
    // A path that does not exist reports a failure to open, with the path in quotes.
    EXPECT_EQ(error_of(dir.path / "missing.fpt"), "Failed to open file: \"" + (dir.path / "missing.fpt").string() + "\"");
}

// Temporary files and unfinished plots (not sealed or not completed) may be deleted. Files that
// are too short, carry an unknown magic, are finished plots, have an unsupported version or lack a
// creation time may not.
TEST(MayDeleteFile, AnswersByKindAndState) {
    TempDir dir;
    auto header_with = [](std::function<void(PlotHeader&)> change) {
        PlotFixture f = PlotFixture::make(2, 9);
        change(f.header);
        std::vector<uint8_t> b(plot_header_bytes);
        std::memcpy(b.data(), &f.header, b.size());
        return b;
    };
    TempStateRecord temp{};
    temp.magic = temp_magic;
    const std::vector<uint8_t> finished = header_with([](PlotHeader&) {});
    std::vector<uint8_t> temp_bytes(8);
    // Only the 8 magic bytes are written, and that alone is answered true.
    std::memcpy(temp_bytes.data(), &temp, 8);  // the magic alone is enough

    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        bool expected;
    };
    const Row rows[] = {
        {"temporary file", temp_bytes, true},
        {"seven bytes", std::vector<uint8_t>(temp_bytes.begin(), temp_bytes.begin() + 7), false},
        {"unknown magic", std::vector<uint8_t>(20000, 0x55), false},
        {"short plot", std::vector<uint8_t>(finished.begin(), finished.begin() + 5000), false},
        {"finished plot", finished, false},
        {"not sealed", header_with([](PlotHeader& h) { h.sealed = 0; }), true},
        {"not completed", header_with([](PlotHeader& h) { h.completed = 0; }), true},
        {"version 3", header_with([](PlotHeader& h) { h.version = 3; h.sealed = 0; }), false},
        {"no creation time", header_with([](PlotHeader& h) { h.creation_time = 0; h.sealed = 0; }), false},
    };
    int i = 0;
    for (const Row& row : rows) {
        const fs::path p = dir.write("f" + std::to_string(i++), row.bytes.data(), row.bytes.size());
        EXPECT_EQ(may_delete_file(p), row.expected) << row.name;
    }
    // A missing file throws rather than answering false; only the message prefix is compared,
    // since the reason after it can vary.
    const fs::path missing = dir.path / "missing";
    try {
        may_delete_file(missing);
        ADD_FAILURE() << "no error for a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open or read file \"" + missing.string() + "\": ", 0), 0u)
            << e.what();
    }
}

// A pipe or a device under a plot's name is refused at once: an open that
// waited for a writer would stall the caller for good.
TEST(PlotDirectoryFiles, AnythingButARegularFileIsRefusedWithoutWaiting) {
    // A FIFO, a symbolic link to it and /dev/null are refused by both functions, each with its own
    // message.
    TempDir dir;
    const fs::path pipe = dir.path / "pipe.fpt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path linked = dir.path / "linked.fpt";
    fs::create_symlink(pipe, linked);
    for (const fs::path& p : {pipe, linked, fs::path("/dev/null")}) {
        try {
            may_delete_file(p);
            ADD_FAILURE() << "no error for " << p;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to open or read file \"" + p.string() + "\": not a regular file");
        }
        try {
            read_plot_header(p);
            ADD_FAILURE() << "no error for " << p;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to open file: \"" + p.string() + "\"");
        }
    }
}

// The rows show that only version 2 is usable, with 1 to 16 files and an index below the count.
TEST(TempStateRecord, UsableRecords) {
    TempStateRecord r{};
    r.magic = temp_magic;
    r.version = 2;
    r.temp_file_count = 4;
    r.temp_file_index = 3;
    std::vector<uint8_t> b(temp_state_record_bytes);
    std::memcpy(b.data(), &r, b.size());
    ASSERT_TRUE(temp_state_record_from_bytes(b).has_value());
    EXPECT_TRUE(temp_state_record_usable(*temp_state_record_from_bytes(b)));
    // A buffer one byte short gives no record, and temp record bytes are not taken as a plot
    // header.
    EXPECT_FALSE(temp_state_record_from_bytes(std::span(b).first(temp_state_record_bytes - 1)).has_value());
    EXPECT_FALSE(plot_header_from_bytes(b).has_value());

    struct Row {
        uint8_t version, count, index;
        bool usable;
    };
    const Row rows[] = {{2, 1, 0, true}, {2, 16, 15, true}, {2, 0, 0, false}, {2, 17, 0, false},
                        {2, 4, 4, false}, {1, 4, 0, false}, {3, 4, 0, false}};
    for (const Row& row : rows) {
        r.version = row.version;
        r.temp_file_count = row.count;
        r.temp_file_index = row.index;
        EXPECT_EQ(temp_state_record_usable(r), row.usable)
            << int(row.version) << " " << int(row.count) << " " << int(row.index);
    }
}

TEST(TempFileSizes, SpaceAndLayout) {
    EXPECT_EQ(temp_file_space_needed(0), 16789504u);
    EXPECT_EQ(temp_file_space_needed(1), 249661763584u);
    EXPECT_EQ(temp_file_space_needed(4), 62562250752u);
    EXPECT_EQ(temp_file_space_needed(16), 15854481408u);

    TempBucketRegion regions[128];
    compute_temp_file_layout(4, 29, 0, regions);
    for (uint64_t b = 0; b < 128; ++b) {
        // With 4 files and 29-byte entries, bucket b starts 8,192 + b * 233 MiB into the file,
        // spans 233 MiB and holds 4 * 36,157 * 233 entries.
        EXPECT_EQ(regions[b].offset, 8192 + b * 233 * (1u << 20));
        EXPECT_EQ(regions[b].size_mib, 233u);
        EXPECT_EQ(regions[b].capacity, 4u * 36157 * 233);
    }
    compute_temp_file_layout(4, 29, 1, regions);
    // Half 1 starts after the 128 buckets of half 0: 128 * 233 MiB is 233 * 2^27 bytes.
    EXPECT_EQ(regions[0].offset, 8192 + 233 * (uint64_t{1} << 27));
    // Half 1 starts where the 29-byte layout ends, whatever the entry size.
    compute_temp_file_layout(4, 16, 1, regions);
    EXPECT_EQ(regions[0].offset, 8192 + 233 * (uint64_t{1} << 27));
    EXPECT_EQ(regions[1].offset - regions[0].offset, 129 * (uint64_t{1} << 20));  // ceil(8,404,992 / 65,536)

    // With no temp files, every region sits at 8,192 with no size, yet capacity is still set.
    compute_temp_file_layout(0, 29, 1, regions);
    for (const TempBucketRegion& r : regions) {
        EXPECT_EQ(r.offset, 8192u);
        EXPECT_EQ(r.size_mib, 0u);
        EXPECT_EQ(r.capacity, 930u * 36157);  // smallest multiple of 36,157 not below 33,619,968
    }
    // The largest file set of the largest entries fits in the file it sizes.
    for (uint32_t n = 1; n <= 16; ++n) {
        compute_temp_file_layout(n, 29, 1, regions);
        // For each file count from 1 to 16, the last region's end plus 16,781,312 bytes stays
        // within the space that temp_file_space_needed reports.
        EXPECT_LE(regions[127].offset + regions[127].size_mib * (1u << 20) + 16781312, temp_file_space_needed(n)) << n;
    }
}

TEST(TempFileSizes, RefusedArguments) {
    TempBucketRegion regions[128];
    auto error_of = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    // More than 16 files, a half above 1, and an entry size of 0 or above 2^20 are refused with
    // these codes; exactly 2^20 is accepted.
    EXPECT_EQ(error_of([] { temp_file_space_needed(17); }), "2A474139");
    EXPECT_EQ(error_of([&] { compute_temp_file_layout(17, 29, 0, regions); }), "2A474139");
    EXPECT_EQ(error_of([&] { compute_temp_file_layout(4, 29, 2, regions); }), "4AA18EC96");
    EXPECT_EQ(error_of([&] { compute_temp_file_layout(4, 0, 0, regions); }), "6C69F532");
    EXPECT_EQ(error_of([&] { compute_temp_file_layout(0, 0, 0, regions); }), "6C69F532");
    EXPECT_EQ(error_of([&] { compute_temp_file_layout(4, (1u << 20) + 1, 0, regions); }), "6C69F532");
    EXPECT_EQ(error_of([&] { compute_temp_file_layout(4, 1u << 20, 0, regions); }), "");
}

TEST(PlotterMemory, FixedBytes) {
    // With a download buffer of 65,664 entries more than a bucket.
    EXPECT_EQ(plotter_fixed_memory_bytes(8, 2, 9, true), 4043537408u + 29 * 65664u + 2 * 8441344u);
    EXPECT_EQ(plotter_fixed_memory_bytes(1, 0, 14, true), 3774582784u + 25 * 65664u);
    try {
        // Level 15 is refused with its own code for the same thread and device arguments that
        // level 9 accepts.
        plotter_fixed_memory_bytes(8, 2, 15, true);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "1902162E");
    }
    // 29 * 134,436 = 3,898,644 rounds up to 3,898,656.
    EXPECT_EQ(plotter_fixed_memory_bytes(8, 2, 9, false),
              3898656u * 264 + 8 * 199991u + 2436325376u + 2 * 8441344u);
    // Unknown level on the CPU: only the per-thread and fixed parts.
    EXPECT_EQ(plotter_fixed_memory_bytes(4, 1, 3, false), 4 * 199991u + 2436325376u + 8441344u);
}
