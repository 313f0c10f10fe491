// The plot manager thread: one pass at a time at its scheduled moment. While
// no plot is in progress a pass is a planning pass; while one is, it prints
// the plot's progress, and when the plotter has become idle it moves the
// finished plot to its final name and adds it to mining, or reports the
// plot's failure.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "farm/disks/file_headers.h"
#include "farm/disks/name_moves.h"
#include "farm/farm_core.h"
#include "lookup/plot_file.h"
#include "runtime/message_text.h"
#include "runtime/regular_file.h"

namespace fs = std::filesystem;

namespace {

// Only a plot whose final header and check value are on disk gets its final
// name. The file is the one under the working name in the directory open as
// `directory`, not whatever the path leads to. Returns that file's identity.
FileIdentity require_complete_plot(const runtime::FileHandle& directory, const fs::path& path)
{
    const int fd = runtime::open_regular_file(directory.descriptor(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error(runtime::open_regular_file_error(errno));
    const runtime::FileHandle file(fd, path);
    const fs::path by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    std::array<uint8_t, plotformat::key_block_bytes> key_block{};
    ScannedFile scanned;
    try {
        scanned = read_scanned_file(by_descriptor, 0, key_block);
    } catch (const std::runtime_error& e) {
        // The reason, told with the plot's own path.
        std::string text = e.what();
        const std::string shown = quoted_path(by_descriptor);
        if (const size_t at = text.find(shown); at != std::string::npos)
            text.replace(at, shown.size(), quoted_path(path));
        throw std::runtime_error(text);
    }
    if (!is_complete_plot(scanned)) throw std::runtime_error("the plot file is not complete");
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(last_error_text());
    return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Runs `print`; when printing fails, the fixed line stands in for it.
template <typename Print>
void print_or(const FarmCore::LogCallback& log, const char* fallback, Print print)
{
    try {
        print();
    } catch (...) {
        log(fallback);
    }
}

}  // namespace

void PlotProgressTracker::update(uint32_t R, double P, std::chrono::steady_clock::time_point now)
{
    if (R != run_state) {
        run_state = R;
        phase_start = now;
        phase_fraction = P;
        elapsed_s = 0;
        remaining_s = unknown;
        return;
    }
    const double most = std::max(phase_fraction, P);
    const double seconds = std::chrono::duration<double>(now - phase_start).count();
    // Whole seconds, a tie going to the even one.
    elapsed_s = uint64_t(std::nearbyint(std::max(seconds, 0.0)));
    const double gained = most - phase_fraction;
    if (elapsed_s == 0 || gained == 0) {
        remaining_s = unknown;
    } else {
        remaining_s = uint64_t(std::llround((1 - most) * double(elapsed_s) / gained));
    }
}

std::string plot_progress_text(double fraction, uint64_t elapsed_s, uint64_t remaining_s)
{
    const long percent = fraction > 0.99 && fraction < 1.0 ? 99 : std::lround(fraction * 100);
    char number[32];
    std::snprintf(number, sizeof number, "%ld", percent);
    std::string text = std::string(number) + "%, " + format_duration(elapsed_s) + " elapsed";
    if (remaining_s != PlotProgressTracker::unknown) text += ", " + format_duration(remaining_s) + " remaining";
    return text;
}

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
            delay = plot_manager_pass();
        } catch (...) {
            print_or(log, "ERROR: 20848C7D", [&] { log(with_failure_text("ERROR: 9EBB28D9", ":")); });
            continue;
        }
        schedule_next_pass(delay);
    }
}

void FarmCore::schedule_next_pass(int64_t delay)
{
    std::lock_guard lock(state_mutex);
    const auto now = std::chrono::steady_clock::now();
    // A stop requested before or during the pass (the pass that found nothing
    // left to do asks for one itself) is carried out by the next planning
    // pass, which then need not wait; a plot in progress is finished first.
    if (stop_requested && !stopped && plotter_state.load() == 0) {
        next_pass_time = now;
        return;
    }
    next_pass_time += std::chrono::seconds(delay);
    next_pass_time = std::max(next_pass_time, now);
}

int64_t FarmCore::plot_manager_pass()
{
    const int32_t state = plotter_state.load();
    if (state == 0) return plan_next_action();
    if (state == 1 || state == 2) return progress_pass();
    log("ERROR: E70C2F4A");
    return 5;
}

int64_t FarmCore::progress_pass()
{
    if (!plotter) {
        // Nothing can be in progress without a plotter.
        plotter_state = 0;
        return 0;
    }
    plotter::PlotterStatus status = plotter->status();
    if (status.failure) {
        std::string line;
        try {
            std::rethrow_exception(status.failure);
        } catch (...) {
            try {
                line = with_failure_text("ERROR: Plotting failed");
            } catch (...) {
                line = "ERROR: F4D01157";
            }
        }
        const std::exception_ptr failure = status.failure;
        status.failure = nullptr;
        // The next plot builds a new plotter; the files of this one stay for
        // the planning pass to judge.
        plotter.reset();
        plot_output_directory_handle.reset();
        plotter_state = 0;
        print_or(log, "ERROR: F4D01157", [&] { log(line); });
        // A directory whose file failed is passed over for a while.
        pass_over_failed_directories(failure);
        return 5;
    }

    const uint32_t R = status.run_state;
    const double P = status.progress;
    plot_progress.update(R, P, std::chrono::steady_clock::now());
    std::string text;
    try {
        text = plot_progress_text(P, plot_progress.elapsed_s, plot_progress.remaining_s);
    } catch (...) {
        print_or(log, "ERROR: 32E49B47", [&] { log(with_failure_text("ERROR: 6AA5E7B5")); });
        text.clear();
    }

    switch (R) {
    case 1:
        print_or(log, "ERROR: 2D485F7C", [&] { log("Allocating temporary files, " + text); });
        return 10;
    case 2:
        print_or(log, "ERROR: 9F51C139", [&] { log("Plotting, " + text); });
        return 10;
    case 0:
        plotter_state = 0;
        if (status.done) finish_plot();
        plot_output_directory_handle.reset();
        return 0;
    default:
        log("ERROR: AF9A5B81");
        return 10;
    }
}

void FarmCore::finish_plot()
{
    print_or(log, "ERROR: C396C932", [&] { log("Plot done \"" + plot_display_path(plot_final_path) + "\""); });

    if (plot_working_path != plot_final_path) {
        try {
            const FileIdentity plot = require_complete_plot(plot_output_directory_handle, plot_working_path);
            if (plot_file_seams.before_rename) plot_file_seams.before_rename();
            rename_without_replacing(plot_output_directory_handle.descriptor(), plot_working_path.filename().string(),
                                     plot_final_path.filename().string(), plot_file_seams, plot);
        } catch (...) {
            print_or(log, "ERROR: E5EBC868", [&] {
                log(with_failure_text("WARNING: Failed to rename new plot " + quoted_path(plot_final_path)));
            });
        }
    }

    if (!settings.no_mining) {
        try {
            include_new_plot();
        } catch (...) {
            print_or(log, "ERROR: D949E967", [&] {
                log(with_failure_text("WARNING: Failed to start mining on new plot " +
                                      quoted_path(plot_final_path)));
            });
            // The next scan then treats the plot like any plot it finds.
            return;
        }
    }

    try {
        std::lock_guard lock(scan_mutex);
        first_scan_paths.insert(plot_final_path);
    } catch (...) {
        print_or(log, "ERROR: 9E2ED45C", [&] { log(with_failure_text("ERROR: 1623BBFB")); });
    }
}

void FarmCore::include_new_plot()
{
    if (plot_keys_usable && !plot_level_minable)
        log("WARNING: Can't include new plot in mining (C" + std::to_string(int(plotter_config.level_byte) + 1) +
            " is unsupported with current GPU configuration)");
    if (!plot_include_in_mining) return;
    if (!engine) throw std::runtime_error("no lookup engine");

    std::shared_ptr<PlotFile> plot;
    try {
        plot = engine->open_plot(plot_final_path, plot_output_directory, 2);
    } catch (const std::exception& e) {
        print_or(log, "ERROR: 3A677707", [&] {
            log("WARNING: Failed to open plot " + quoted_path(plot_final_path) + ": " + failure_text(e));
        });
    } catch (...) {
        print_or(log, "ERROR: 3A677707", [&] { log("WARNING: Failed to open plot"); });
    }
    if (plot && resolve_delegated_plot_keys(*plot)) add_mineable_plot(plot);
}
