/*
 * Logs stage durations given in nanoseconds. It warns when a read is slow, or when CPU or GPU
 * decompression is slow twice in a row, and above verbosity 1 it logs a timing line that is
 * flagged when the run was long.
 */
#include "lookup/stage_report.h"

#include <cmath>

// lrint uses the current rounding mode, which defaults to nearest with ties to even: 1500000 ns
// gives 2 ms and 2500000 ns also gives 2 ms.
long stage_milliseconds(int64_t d) { return std::lrint(static_cast<double>(d) / 1000000.0); }

void report_stage_time(TimedStage stage, uint64_t number, int64_t d, bool& previous_slow, const std::string& prefix,
                       const std::string& display_path, int32_t verbosity,
                       const std::function<void(const std::string&)>& log)
{
    const std::string quoted = "\"" + display_path + "\"";
    const std::string count = std::to_string(number + 1);
    const std::string time = " for " + std::to_string(stage_milliseconds(d)) + "ms";
    std::string line;
    int64_t mark_above = 0;
    switch (stage) {
    case TimedStage::read:
        // A read warns on its own slowness, above 2 s, and needs no earlier slow run.
        if (d > 1999999999) log("WARNING: Too slow read from " + quoted);
        line = prefix + "thread #" + count + " read " + quoted + time;
        mark_above = 999999999;
        break;
    case TimedStage::cpu_decompression: {
        const bool slow = d > 499999999;
        // Warns only when this run and the previous run both took over 0.5 s.
        if (slow && previous_slow)
            log("WARNING: CPU has poor performance, close other programs if they are using too much CPU or you "
                "will lose shares");
        // Stored before returning, so the next run compares against this one.
        previous_slow = slow;
        line = prefix + "CPU decompressed " + quoted + time;
        mark_above = 249999999;
        break;
    }
    case TimedStage::gpu_decompression: {
        const bool slow = d > 2999999999;
        if (slow && previous_slow)
            log("WARNING: GPU #" + count +
                " has poor performance, close other programs if they are using too much GPU or you will lose shares");
        previous_slow = slow;
        line = prefix + "GPU #" + count + " decompressed " + quoted + time;
        mark_above = 1499999999;
        break;
    }
    }
    // The warnings above are logged at any verbosity. The timing line gets its mark above 1 s for
    // a read, 0.25 s for CPU and 1.5 s for GPU.
    if (verbosity <= 1) return;
    if (d > mark_above) line += " !!!WARNING!!!";
    log(line);
}
