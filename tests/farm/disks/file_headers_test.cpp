// Reading the headers of found files into scan records.

#include <functional>

#include "farm/disks/file_headers.h"
#include "tests/farm/farm_test_support.h"

using namespace farm_test;

namespace {

// One row of the header table: a name for SCOPED_TRACE, a function that writes the file under
// test, and the file_type, header_valid, version and check_value_matches that the reader must
// report for it.
struct HeaderCase {
    const char* name;
    std::function<void(const fs::path&)> write;
    int32_t type;
    uint8_t valid;
    uint8_t version;
    uint8_t check_matches;
};

// Writes a zero-filled file of `size` bytes with `magic` in bytes 0–7, `version` in byte 8 and
// `end_offset` in bytes 16–23, in the host's byte order. Each field is written only if the file
// reaches it, so short files test cut-off headers: a 20-byte file gets magic and version but no
// end offset.
void write_prefix(const fs::path& path, uint64_t magic, uint8_t version, uint64_t size, uint64_t end_offset = 0)
{
    std::vector<uint8_t> bytes(size, 0);
    // The min keeps a file shorter than eight bytes, such as the seven-byte case, from being
    // written past its end; it gets only the leading bytes of the magic.
    std::memcpy(bytes.data(), &magic, std::min<uint64_t>(8, size));
    if (size > 8) bytes[8] = version;
    // The test is >= 24 rather than > 16 because all eight bytes of the offset must fit.
    if (size >= 24) std::memcpy(bytes.data() + 16, &end_offset, 8);
    write_bytes(path, bytes.data(), bytes.size());
}

}  // namespace

TEST(FileHeaders, TypeValidityVersionAndCheckValueOfEachKindOfFile)
{
    using plotformat::plot_magic;
    using plotformat::temp_magic;
    // Two cases differ only in the end offset: 32 and 4993 in a 5000-byte file. The first expects
    // a matching check value and the second expects none. A foreign magic still reports version 2
    // while the type stays unknown.
    const std::vector<HeaderCase> cases = {
        {"seven bytes", [](const fs::path& p) { write_prefix(p, plot_magic, 0, 7); }, unknown_file, 0, 0, 0},
        {"20 bytes of a plot", [](const fs::path& p) { write_prefix(p, plot_magic, 2, 20); }, plot_file, 0, 0, 0},
        {"20 bytes of a temp file", [](const fs::path& p) { write_prefix(p, temp_magic, 2, 20); }, temp_file, 0, 0, 0},
        {"foreign magic", [](const fs::path& p) { write_prefix(p, 0x1234, 2, 100); }, unknown_file, 0, 2, 0},
        {"version 0", [](const fs::path& p) { write_prefix(p, plot_magic, 0, 64, 16); }, plot_file, 0, 0, 0},
        // Zero bytes at the end offset equal the zero check value.
        {"plot header cut short", [](const fs::path& p) { write_prefix(p, plot_magic, 2, 5000, 32); }, plot_file, 0, 2,
         1},
        {"end offset beyond the file", [](const fs::path& p) { write_prefix(p, plot_magic, 2, 5000, 4993); }, plot_file,
         0, 2, 0},
        {"complete v1 plot", [](const fs::path& p) { write_plot(p, {}); }, plot_file, 1, 1, 1},
        {"v1 plot of level 5", [](const fs::path& p) { write_plot(p, {.level = 5}); }, plot_file, 0, 1, 1},
        {"v2 plot of level 9", [](const fs::path& p) { write_plot(p, {.version = 2, .level = 9}); }, plot_file, 1, 2, 1},
        {"v2 plot of level 8", [](const fs::path& p) { write_plot(p, {.version = 2, .level = 8}); }, plot_file, 0, 2, 1},
        {"sparse v2 plot", [](const fs::path& p) { write_plot(p, {.version = 2, .level = 9, .sparse = 1}); }, plot_file,
         0, 2, 1},
        {"v3 plot of any level", [](const fs::path& p) { write_plot(p, {.version = 3, .level = 40}); }, plot_file, 1, 3,
         1},
        {"check value differs", [](const fs::path& p) { write_plot(p, {.check_matches = false}); }, plot_file, 1, 1, 0},
        {"temp file", [](const fs::path& p) { write_temp(p, {}); }, temp_file, 1, 2, 0},
        {"sealed temp file", [](const fs::path& p) { write_temp(p, {.sealed = 1, .check_matches = true}); }, temp_file,
         1, 2, 1},
        {"temp count 0", [](const fs::path& p) { write_temp(p, {.count = 0}); }, temp_file, 0, 2, 0},
        {"temp count 17", [](const fs::path& p) { write_temp(p, {.count = 17}); }, temp_file, 0, 2, 0},
        {"temp index = count", [](const fs::path& p) { write_temp(p, {.count = 3, .index = 3}); }, temp_file, 0, 2, 0},
        {"v1 temp of level 4", [](const fs::path& p) { write_temp(p, {.version = 1, .level = 4}); }, temp_file, 1, 1, 0},
        {"v1 temp of level 9", [](const fs::path& p) { write_temp(p, {.version = 1, .level = 9}); }, temp_file, 0, 1, 0},
    };
    // All cases share one tree and write the same path "file" in turn, so each case's file takes
    // the place of the one before.
    TempTree tree;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tree.root / "file";
        c.write(path);
        // A fresh zeroed key block for each case. The reader may write into it, as the next test
        // shows.
        std::array<uint8_t, plotformat::key_block_bytes> key_block{};
        // Directory index 3 has no meaning to the reader; the record must carry it back unchanged.
        const ScannedFile f = read_scanned_file(path, 3, key_block);
        EXPECT_EQ(f.directory_index, 3u);
        EXPECT_EQ(f.file_size, fs::file_size(path));
        EXPECT_EQ(f.file_type, c.type);
        EXPECT_EQ(f.header_valid, c.valid);
        EXPECT_EQ(f.version, c.version);
        EXPECT_EQ(f.check_value_matches, c.check_matches);
        // Reading headers never evaluates keys, so every case, valid or not, leaves key_state at
        // not_evaluated.
        EXPECT_EQ(f.key_state, not_evaluated);
    }
}

TEST(FileHeaders, AcceptedHeadersFillTheRecordAndKeepTheKeyBlock)
{
    TempTree tree;
    std::array<uint8_t, plotformat::key_block_bytes> key_block{};

    write_plot(tree.root / "p", {.version = 2, .level = 12, .completed = 1, .sealed = 0, .key_kind = bad_kind,
                                 .id_seed = 5});
    // The record's fields are compared with what write_plot was given. The key kind must also
    // arrive in the caller's key block.
    ScannedFile f = read_scanned_file(tree.root / "p", 0, key_block);
    EXPECT_EQ(f.level, 12);
    EXPECT_EQ(f.completed, 1);
    EXPECT_EQ(f.sealed, 0);
    EXPECT_EQ(f.keys_present, 1);
    // The link values 77 and 5, and the plot id of seed 200 for the temp file, come from the
    // support writers' defaults, since this test does not set them.
    EXPECT_EQ(f.link_value, 77u);
    EXPECT_EQ(f.plot_id, plot_id_of(5));
    EXPECT_EQ(key_block[0], bad_kind);

    write_temp(tree.root / "t", {.count = 4, .index = 3});
    f = read_scanned_file(tree.root / "t", 0, key_block);
    EXPECT_EQ(f.temp_file_count, 4);
    EXPECT_EQ(f.temp_file_index, 3);
    EXPECT_EQ(f.link_value, 5u);
    EXPECT_EQ(f.plot_id, plot_id_of(200));
    // A temp file carries no keys, unlike the plot read into the same key block above.
    EXPECT_EQ(f.keys_present, 0);
}

TEST(FileHeaders, AFileThatCannotBeOpenedNamesItsPath)
{
    TempTree tree;
    std::array<uint8_t, plotformat::key_block_bytes> key_block{};
    const fs::path missing = tree.root / "gone.fpt";
    // The read must throw. FAIL() marks the case where it returns normally.
    try {
        read_scanned_file(missing, 0, key_block);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message joins the quoted path with the system's text for a missing file.
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open or read file \"" + missing.string() + "\": No such file or directory");
    }
}
