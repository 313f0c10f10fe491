// The farm core as the pool link's hello sees it: a failed lookup on the
// chosen plot tells which plot failed.

#include "farm/mining/session_farm_adapter.h"

#include <stdexcept>
#include <string>

#include "runtime/message_text.h"
#include "tests/farm/mining/mining_test_support.h"

using namespace mining_test;

namespace {

std::exception_ptr failure(const char* text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

}  // namespace

// Whichever step of the hello's lookup fails (starting it, its matches, the
// proof), the error names the plot; a plot whose file is still there stays
// mineable, one whose file is gone leaves mining.
TEST(SessionFarmAdapter, AFailedHelloLookupNamesItsPlot)
{
    MiningBench bench;
    const std::shared_ptr<FakePlot> plot = bench.add_plot(1);
    SessionFarmAdapter farm(*bench.core);
    const std::shared_ptr<pool::HelloPlot> chosen =
        farm.choose_mineable_plot([](std::span<const pool::HelloPlotInfo>) { return std::optional<size_t>(0); });
    ASSERT_TRUE(chosen);
    const std::string named = "Hello lookup failed on plot " + quoted_path(plot->path) + ": ";
    const std::array<uint8_t, 32> challenge{};

    plot->fail_lookups = true;
    EXPECT_EQ(error_of([&] { chosen->look_up(challenge); }), named + "lookup refused");
    plot->fail_lookups = false;

    std::unique_ptr<pool::HelloLookup> lookup = chosen->look_up(challenge);
    bench.made.lookups.back()->fail(failure("invalid plot file: 6C41D9E2"));
    EXPECT_EQ(error_of([&] { lookup->result_count(); }), named + "invalid plot file: 6C41D9E2");

    lookup = chosen->look_up(challenge);
    bench.made.lookups.back()->proof_failure = failure("D86EC90D");
    bench.made.lookups.back()->finish(1);
    EXPECT_EQ(lookup->result_count(), 1u);
    uint8_t proof[256];
    EXPECT_EQ(error_of([&] { lookup->full_proof(0, proof); }), named + "D86EC90D");
    EXPECT_EQ(bench.core->mineable_plots.size(), 1u);
    bench.log.take();

    fs::remove(plot->path);
    lookup = chosen->look_up(challenge);
    bench.made.lookups.back()->fail(failure("Failed to read file"));
    EXPECT_EQ(error_of([&] { lookup->result_count(); }), named + "Failed to read file");
    EXPECT_TRUE(bench.core->mineable_plots.empty());
    EXPECT_EQ(LogLines::count_prefix(bench.log.take(), "Plot \""), 1u);
}
