/*
 * Tests for stage timing reports. The tests feed stage durations in nanoseconds through
 * report_stage_time and compare the lines it emits. Each helper call keeps one previous_slow flag
 * across its runs, which lets the tests cover warnings that depend on the run before. The last
 * test runs a real LookupEngine and checks that its log lines are prefixed with the signage point
 * label.
 */
#include "lookup/stage_report.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/lookup/lookup_fixture.h"

using namespace lookup_test;
using namespace std::chrono_literals;

namespace {

// Calls report_stage_time once per duration, sharing previous_slow between calls, and collects
// every emitted line; index 0 shows up as "#1", and the empty label gives lines without a prefix.
std::vector<std::string> report(TimedStage stage, std::vector<int64_t> runs, int32_t verbosity = 0) {
    std::vector<std::string> lines;
    bool previous_slow = false;
    for (int64_t d : runs)
        report_stage_time(stage, 0, d, previous_slow, "", "p.fpt", verbosity,
                          [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

// Each stage has its own warning rule. A read warns after one run of 2000000000 ns or more. CPU
// decompression warns only when a run of 500000000 ns or more follows another slow run. So three
// slow runs give two warnings, and a fast run in between clears the streak. GPU decompression
// needs two runs of 3000000000 ns or more in a row.
TEST(StageReportTest, WarningThresholds) {
    const std::string read_warning = "WARNING: Too slow read from \"p.fpt\"";
    const std::string cpu_warning =
        "WARNING: CPU has poor performance, close other programs if they are using too much CPU or you will lose shares";
    const std::string gpu_warning =
        "WARNING: GPU #1 has poor performance, close other programs if they are using too much GPU or you will lose "
        "shares";
    struct Case {
        const char* name;
        TimedStage stage;
        std::vector<int64_t> runs;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"read at the limit", TimedStage::read, {1999999999}, {}},
        {"read past it", TimedStage::read, {2000000000, 1}, {read_warning}},
        {"CPU slow, fast, slow", TimedStage::cpu_decompression, {600000000, 100000000, 600000000}, {}},
        {"CPU slow three times", TimedStage::cpu_decompression, {600000000, 600000000, 600000000},
         {cpu_warning, cpu_warning}},
        {"CPU at the limit", TimedStage::cpu_decompression, {499999999, 499999999}, {}},
        {"GPU slow twice", TimedStage::gpu_decompression, {3000000000, 3000000000}, {gpu_warning}},
        {"GPU at the limit", TimedStage::gpu_decompression, {2999999999, 3000000000}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report(c.stage, c.runs), c.expected);
    }
}

// Milliseconds are rounded half to even, so 2.5 becomes 2 and 3.5 becomes 4. Verbosity 1 prints
// nothing for a read, but verbosity 2 prints every run. The "!!!WARNING!!!" mark uses lower limits
// than the warnings do: a 1000 ms read and a 250 ms CPU run are marked, while a 1500 ms GPU run is
// not.
TEST(StageReportTest, VerboseLinesRoundHalvesToEvenAndMarkSlowRuns) {
    EXPECT_EQ(stage_milliseconds(2500000), 2);
    EXPECT_EQ(stage_milliseconds(3500000), 4);
    EXPECT_EQ(stage_milliseconds(1499999), 1);
    EXPECT_EQ(report(TimedStage::read, {2500000}, 1), std::vector<std::string>{});
    EXPECT_EQ(report(TimedStage::read, {2500000, 1000000000}, 2),
              (std::vector<std::string>{"thread #1 read \"p.fpt\" for 2ms",
                                        "thread #1 read \"p.fpt\" for 1000ms !!!WARNING!!!"}));
    EXPECT_EQ(report(TimedStage::cpu_decompression, {250000000}, 2),
              std::vector<std::string>{"CPU decompressed \"p.fpt\" for 250ms !!!WARNING!!!"});
    EXPECT_EQ(report(TimedStage::gpu_decompression, {1499999999}, 2),
              std::vector<std::string>{"GPU #1 decompressed \"p.fpt\" for 1500ms"});
}

TEST(StageReportTest, EngineLinesCarryTheSignagePointLabel) {
    JobCompletionQueue queue;
    PlotDirectory plots;
    LogLines log;
    // The last callback maps any signage point record to "SP7", so only jobs listed with a record
    // should carry that prefix.
    LookupEngine engine(engine_config(1, 0, 2), nullptr, nullptr, 0, runtime::heap_allocator(), nullptr,
                        log.callback(), [](SignagePointRecord*) { return std::string("SP7"); });
    auto plot = engine.open_plot(plots.write_plot("0123456789abcdef.fpt", 2, 9), 0, 2);
    struct ReadOnce : FakeJob {
        using FakeJob::FakeJob;
        // A job is ready for a read only while in_stage is zero, and its single read completes it.
        bool ready_for_read() const override { return !in_stage; }
        void run_read(uint64_t) override {
            run_stage(in_stage, [] {}, [this] { complete(); });
        }
        uint8_t in_stage = 0;
    };
    // Used only as a non-null record to tag the first job; the label callback never reads it.
    auto tag = reinterpret_cast<SignagePointRecord*>(uintptr_t{0x10});
    auto tagged = list<ReadOnce>(engine, plot, 0, &queue, tag);
    ASSERT_EQ(queue.take(10000ms), tagged.get());
    auto untagged = list<ReadOnce>(engine, plot, 0, &queue);
    ASSERT_EQ(queue.take(10000ms), untagged.get());
    // The worker reports after the stage; wait for both lines.
    for (int i = 0; i < 1000 && log.snapshot().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    // The long plot file name appears shortened to its first and last four hex digits.
    const std::string path = "\"" + (plots.path / "0123...cdef.fpt").string() + "\"";
    // rfind at position 0 is a prefix test.
    EXPECT_EQ(lines[0].rfind("SP7: thread #1 read " + path + " for ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("thread #1 read " + path + " for ", 0), 0u) << lines[1];
}

}  // namespace
