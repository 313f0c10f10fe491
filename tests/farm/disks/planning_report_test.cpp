// The directories summary of the first scan.

#include "runtime/message_text.h"
#include "tests/farm/disks/plot_manager_test_support.h"

using namespace farm_test;

TEST(DirectoriesSummary, GroupsLevelsKeysAndMissingPasswords)
{
    // The build's own log lines are taken away so that only the summary is compared.
    PlottingCore c;
    c.build(small_settings(), {directory("/d0"), directory("/d1")});
    FarmCore& core = *c.core;
    c.log.take();

    DirectoryPlotStats delegated;
    delegated.plot_count = 3;
    delegated.level_counts[9] = 3;
    DirectoryPlotStats own;
    own.plot_count = 12;
    own.level_counts[9] = 5;
    own.level_counts[10] = 7;
    DirectoryPlotStats untested;
    untested.plot_count = 1;
    untested.untested_count = 1;
    untested.password_needed = 1;
    untested.level_counts[11] = 1;
    DirectoryPlotStats keyless;
    keyless.plot_count = 2;
    keyless.sparse_count = 2;
    keyless.level_counts[4] = 2;
    // key19 is key18 with one more character. Its line shows the first 18 characters followed by
    // "...", while key18 prints whole.
    const std::string key19 = "0123456789abcdefghi";
    const std::string key18 = "0123456789abcdefgh";
    // Keys "_" and "" appear here as lines without a key phrase and with "without any key"
    // respectively. A level_counts index shows as that index plus one, so index 9 prints as C10
    // and index 10 as C11.
    core.directory_stats[0] = {{"_", own}, {key19, delegated}};
    core.directory_stats[1] = {{"", keyless}, {key18, untested}};
    core.directory_states[0].free_bytes = 3ull << 30;
    core.directory_states[1].free_bytes = ~uint64_t{0};
    core.scan_counters.total_plots = 18;
    core.scan_counters.mineable_plot_count = 15;
    core.scan_counters.password_keys = 1;
    core.scan_counters.password_plots = 1;
    core.password_needed_keys = {key18};

    core.report_directories();
    EXPECT_EQ(c.log.take(), (std::vector<std::string>{
                                "",
                                "Directories summary:",
                                "",
                                "--- \"/d0\" ---",
                                "3 plots (C10) with public key " + key18 + "...",
                                "12 plots (5 C10, 7 C11)",
                                "(3.00 GiB available)",
                                "",
                                "--- \"/d1\" ---",
                                "2 plots (2 sparse, C5) without any key",
                                "!!!password needed!!! 1 plot (1 untested, C12) with public key " + key18,
                                "(??? GiB available)",
                                "",
                                "Total plots: 18",
                                "Mineable plots: 15",
                                "",
                                "!!!WARNING!!!",
                                "",
                                "Password needed for the following public key:",
                                key18,
                                "",
                                "1 plot can not be used until password is specified",
                                "",
                            }));

    // A directory without plots shows its header and space; no password is
    // missing: the summary ends after the totals.
    for (auto& stats : core.directory_stats) stats.clear();
    // The totals come from scan_counters, which stay 18 and 15 though every directory's stats are
    // now empty.
    core.password_needed_keys.clear();
    core.report_directories();
    const auto lines = c.log.take();
    // There are 12 lines: three opening lines, then a header, a space line and a blank for each of
    // the two directories, then the two totals and a final blank.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[4], "(3.00 GiB available)");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[10], "Mineable plots: 15");
}
