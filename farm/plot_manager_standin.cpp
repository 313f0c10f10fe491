// Stand-in for the plot manager until planning and plotting exist: the thread
// waits for each pass as the real one does, honours stop requests and keeps
// the directory scan running (which registers plots for mining), but it
// decides nothing: it deletes no file, starts no plot and reports no
// shortage.

#include <chrono>

#include "farm/farm_core.h"

void FarmCore::plot_manager_thread()
{
    run_startup_benchmark();
    for (;;) {
        {
            std::unique_lock lock(state_mutex);
            for (;;) {
                if (stop_flag) return;
                if (std::chrono::steady_clock::now() >= next_pass_time) break;
                plot_manager_wake.wait_until(lock, next_pass_time);
            }
        }
        int64_t delay = 0;
        try {
            if (plotter_state.load() == 0) {
                delay = plan_next_action();
            } else {
                // No plot is ever started by this build.
                log("ERROR: E70C2F4A");
                delay = 5;
            }
        } catch (...) {
            try {
                log(with_failure_text("ERROR: 9EBB28D9", ":"));
            } catch (...) {
                log("ERROR: 20848C7D");
            }
            continue;
        }
        std::lock_guard lock(state_mutex);
        next_pass_time += std::chrono::seconds(delay);
        next_pass_time = std::max(next_pass_time, std::chrono::steady_clock::now());
    }
}

int64_t FarmCore::plan_next_action()
{
    const int64_t rescan = settings.rescan_interval == 0 ? 60 : settings.rescan_interval;
    bool finished = false;
    {
        std::lock_guard lock(state_mutex);
        finished = plotting_finished != 0;
    }
    if (stop_requested) {
        carry_out_stop();
        return 1;
    }
    if (finished && settings.rescan_interval == 0) return 60;
    if (settings.verbosity >= 1) log("Enumerating files");
    try {
        scan_directories();
    } catch (...) {
        log(with_failure_text("ERROR: File enumeration failed"));
        return 5;
    }
    if (stop_requested) {
        carry_out_stop();
        return 1;
    }
    return rescan;
}
