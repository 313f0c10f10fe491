#include "runtime/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "farm/farm_core_standin.h"

namespace {

// Collects what a printer writes and lets the test wait for a number of writes.
class CollectingSink {
public:
    ConsolePrinter::Sink sink()
    {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            written.push_back(text);
            changed.notify_all();
        };
    }

    std::vector<std::string> wait_for(size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return written.size() >= count; });
        return written;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> written;
};

std::string numbered(size_t i)
{
    return "line " + std::to_string(i);
}

bool is_stamped(const std::string& output, const std::string& text)
{
    return std::regex_match(output, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] " + text + "\n"));
}

TEST(ConsolePrinter, DropsExactlyTheOldestLinesBeyondTheLimitAndCountsThem)
{
    struct Case {
        size_t submitted;
        size_t dropped;
    };
    // The limit is checked before each append, so 16385 lines can wait.
    for (Case c : {Case{3, 0}, Case{16385, 0}, Case{16386, 1}, Case{16390, 5}}) {
        SCOPED_TRACE(c.submitted);
        CollectingSink collected;
        ConsolePrinter printer(collected.sink());
        for (size_t i = 0; i < c.submitted; ++i) {
            ASSERT_TRUE(printer.submit(numbered(i)));
        }
        printer.start();
        std::vector<std::string> out = collected.wait_for(c.submitted - c.dropped);
        ASSERT_EQ(out.size(), c.submitted - c.dropped);
        std::string first = numbered(c.dropped);
        if (c.dropped != 0) {
            first = "(skipped " + std::to_string(c.dropped) + " messages)\n" + first;
        }
        EXPECT_EQ(out[0], first);
        for (size_t i = 1; i < out.size(); ++i) {
            ASSERT_EQ(out[i], numbered(c.dropped + i)) << "at " << i;
        }

        // The notice is given once: a later line comes out bare.
        ASSERT_TRUE(printer.submit("later"));
        out = collected.wait_for(c.submitted - c.dropped + 1);
        EXPECT_EQ(out.back(), "later");
    }
}

TEST(ConsolePrinter, WritesEverythingAcceptedBeforeStopAndRefusesLinesAfterwards)
{
    CollectingSink collected;
    ConsolePrinter printer(collected.sink());
    printer.start();
    printer.start();
    for (size_t i = 0; i < 1000; ++i) {
        printer.submit(numbered(i));
    }
    printer.stop();
    EXPECT_FALSE(printer.submit("too late"));
    std::vector<std::string> out = collected.wait_for(1000);
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.back(), numbered(999));
    printer.stop();
}

TEST(ConsolePrinter, KeepsOrderOfLinesFromSeveralThreads)
{
    CollectingSink collected;
    ConsolePrinter printer(collected.sink());
    printer.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&printer, t] {
            for (int i = 0; i < 500; ++i) {
                printer.submit(std::to_string(t) + " " + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::string> out = collected.wait_for(2000);
    ASSERT_EQ(out.size(), 2000u);
    int next[4] = {0, 0, 0, 0};
    for (const std::string& line : out) {
        int t = line[0] - '0';
        ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(LogLine, WritesTheTimeStampAndTheTextAtOnceBeforeThePrinterRuns)
{
    testing::internal::CaptureStdout();
    log_line("abc");
    EXPECT_TRUE(is_stamped(testing::internal::GetCapturedStdout(), "abc"));
}

TEST(LogPrintf, CutsLongLinesAt4095Characters)
{
    std::string long_text(5000, 'x');
    testing::internal::CaptureStdout();
    log_printf("%s", long_text.c_str());
    log_printf("%d-%s", 42, "ok");
    EXPECT_TRUE(is_stamped(testing::internal::GetCapturedStdout(), std::string(4095, 'x') + "\n[0-9:]{8} 42-ok"));
}

TEST(CoreLogSink, WritesBareTextUntilThePublishedCoreHasScanned)
{
    FarmCore core;
    testing::internal::CaptureStdout();
    core_log_sink("no core");
    current_farm_core.store(&core);
    core_log_sink("scanning");
    core.first_scan_pending.store(false);
    core_log_sink("scanned");
    current_farm_core.store(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex("no core\nscanning\n[0-9:]{8} scanned\n"))) << out;
}

TEST(ConsolePrinterProcessWide, QueuesWhileRunningAndPrintsDirectlyAfterStop)
{
    testing::internal::CaptureStdout();
    start_console_printer();
    start_console_printer();
    for (int i = 0; i < 100; ++i) {
        log_line(numbered(i));
    }
    stop_console_printer();
    stop_console_printer();
    log_line("after stop");
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += "[0-9:]{8} " + numbered(i) + "\n";
    }
    EXPECT_TRUE(std::regex_match(out, std::regex(expected + "[0-9:]{8} after stop\n"))) << out;
}

}  // namespace
