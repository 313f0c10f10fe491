// The seeded-plot fixture itself: what its users rely on. Runs for real: the
// plotter's phases 1 to 7 and its writer on the CPU; stands in: a small
// table 1 in place of phase 0.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "plotformat/plot_header.h"
#include "tests/support/seeded_plot.h"

namespace {

namespace fs = std::filesystem;

TEST(SeededPlot, IsARealPlotFileOfTheProofsPlotId) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    const fs::path dir = fs::temp_directory_path() / ("seeded_plot_test_" + std::to_string(::getpid()));
    const fs::path path = test_support::make_seeded_plot(dir, proofs[0], 11);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path, dir / test_support::plot_file_name(proofs[0].plot_id));
    EXPECT_EQ(path.filename().string().size(), 64u + 4);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const plotformat::PlotHeader header = plotformat::validate_plot_bytes(bytes);
    EXPECT_EQ(header.level_byte, 11);
    EXPECT_EQ(header.version, 2);
    EXPECT_EQ(header.sparse, 0);
    EXPECT_NE(header.creation_time, 0u);
    EXPECT_EQ(0, std::memcmp(header.plot_id, proofs[0].plot_id, 32));
    EXPECT_EQ(header.tables[5].entry_count, 1u);
    // A second request of the same plot is a copy of the first.
    const fs::path again = test_support::make_seeded_plot(dir / "again", proofs[0], 11);
    EXPECT_EQ(fs::file_size(again), fs::file_size(path));
    fs::remove_all(dir);
}

}  // namespace
