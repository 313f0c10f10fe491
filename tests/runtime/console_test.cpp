/*
 * Tests ConsolePrinter, which queues submitted lines and writes them through a sink on its own
 * thread once started, and the process-wide log functions that print to stdout. CollectingSink
 * stands in for the output. The sink it hands out records each text under a mutex and wakes
 * wait_for. wait_for returns a copy of everything written once at least count texts arrived or 30
 * seconds passed. Output of the log functions is compared after mark_time_stamps, and the expected
 * text holds <t> where each time stamp was.
 */
#include "runtime/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/time_stamps.h"

namespace {

// Collects what a printer writes and lets the test wait for a number of writes.
class CollectingSink {
public:
    ConsolePrinter::Sink sink()
    {
        // The lambda captures this, so the CollectingSink must outlive any printer that calls the
        // sink.
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            written.push_back(text);
            changed.notify_all();
        };
    }

    std::vector<std::string> wait_for(size_t count)
    {
        std::unique_lock lock(mutex);
        // The 30-second bound keeps a lost write from hanging the test; the size assertions that
        // follow then report the shortfall.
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
        // The test waits for submitted minus dropped texts, for example 16386 - 1 = 16385.
        std::vector<std::string> out = collected.wait_for(c.submitted - c.dropped);
        ASSERT_EQ(out.size(), c.submitted - c.dropped);
        std::string first = numbered(c.dropped);
        if (c.dropped != 0) {
            // The skipped notice and the first surviving line arrive as one write, so out[0] holds
            // both.
            first = "(skipped " + std::to_string(c.dropped) + " messages)\n" + first;
        }
        EXPECT_EQ(out[0], first);
        for (size_t i = 1; i < out.size(); ++i) {
            ASSERT_EQ(out[i], numbered(c.dropped + i)) << "at " << i;
        }

        // The notice is given once: a later line comes out bare.
        ASSERT_TRUE(printer.submit("later"));
        // Exactly one more write than before is expected, with nothing dropped this time.
        out = collected.wait_for(c.submitted - c.dropped + 1);
        EXPECT_EQ(out.back(), "later");
    }
}

TEST(ConsolePrinter, WritesEverythingAcceptedBeforeStopAndRefusesLinesAfterwards)
{
    CollectingSink collected;
    ConsolePrinter printer(collected.sink());
    printer.start();
    // A second start on a running printer is expected not to fail or duplicate output, since
    // exactly 1000 lines must come out.
    printer.start();
    for (size_t i = 0; i < 1000; ++i) {
        printer.submit(numbered(i));
    }
    // Lines accepted before stop are still written; submit returns false afterwards.
    printer.stop();
    EXPECT_FALSE(printer.submit("too late"));
    std::vector<std::string> out = collected.wait_for(1000);
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.back(), numbered(999));
    // Stopping an already stopped printer is expected to be harmless.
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
    // Lines of different threads may interleave, so order is checked per thread: next[t] is the
    // index expected next from thread t.
    int next[4] = {0, 0, 0, 0};
    for (const std::string& line : out) {
        // The thread number is the single leading digit, as t ranges over 0 to 3.
        int t = line[0] - '0';
        ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(LogLine, WritesTheTimeStampAndTheTextAtOnceBeforeThePrinterRuns)
{
    testing::internal::CaptureStdout();
    // With no printer started, log_line writes to stdout at once, so the capture already holds the
    // line.
    log_line("abc");
    EXPECT_EQ(mark_time_stamps(testing::internal::GetCapturedStdout()), "<t>abc\n");
}

TEST(LogPrintf, CutsLongLinesAt4095Characters)
{
    std::string long_text(5000, 'x');
    testing::internal::CaptureStdout();
    // 5000 characters are cut to 4095, the newline still follows, and the next call prints
    // normally.
    log_printf("%s", long_text.c_str());
    log_printf("%d-%s", 42, "ok");
    EXPECT_EQ(mark_time_stamps(testing::internal::GetCapturedStdout()), "<t>" + std::string(4095, 'x') + "\n<t>42-ok\n");
}

TEST(ConsolePrinterProcessWide, QueuesWhileRunningAndPrintsDirectlyAfterStop)
{
    testing::internal::CaptureStdout();
    // Starting twice and stopping twice are each tolerated.
    start_console_printer();
    start_console_printer();
    for (int i = 0; i < 100; ++i) {
        log_line(numbered(i));
    }
    stop_console_printer();
    stop_console_printer();
    // After stop the queued lines have all been printed, and a later line goes straight to stdout
    // after them.
    log_line("after stop");
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += "<t>" + numbered(i) + "\n";
    }
    EXPECT_EQ(mark_time_stamps(out), expected + "<t>after stop\n");
}

}  // namespace
