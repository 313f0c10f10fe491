/*
 * Checks the farm settings in the constructor and keeps the settings, directories and log sink;
 * the GPU choices are accepted and dropped. After that the object tracks only a stop flag and a
 * done flag under state_mutex_. Because is_done and request_stop both take that mutex, a stop made
 * on one thread is seen by another thread that polls is_done.
 */
#include "farm/farm_core_standin.h"

#include <stdexcept>

std::atomic<FarmCore*> current_farm_core{nullptr};

FarmCore::FarmCore(const FarmSettings& settings, const std::vector<DirectorySpec>& directories,
                   const std::vector<GPUSelection>&, const std::optional<GPUSelection>&, LogCallback log)
    : settings_(settings), directories_(directories), log_(std::move(log))
{
    // Only stored levels 9 through 14 (user levels C10 to C15) pass. For example, 4 is rejected by
    // the second check and 8 by the third; zero read thread counts are allowed.
    if (settings.level_byte < 0)
        throw std::runtime_error("Invalid compression level, negative values are not allowed");
    if (settings.level_byte <= 4)
        throw std::runtime_error("This version of client software can't produce plots with compression levels 1-5");
    if (settings.level_byte < 9 || settings.level_byte > 14)
        throw std::runtime_error("Invalid compression level, allowed range is 10-15");
    if (settings.read_threads < 0)
        throw std::runtime_error("EC4C6B02");
    if (settings.read_threads_copy < 0)
        throw std::runtime_error("502E5AE6");
    if (settings.plot_filter == 0)
        throw std::runtime_error("40DB1979");
    // No plots are read yet: the first scan ends at once with nothing found.
    first_scan_pending = false;
}

bool FarmCore::is_done()
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return done_;
}

int FarmCore::request_stop()
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Always reports plotter state 0, idle.
    stop_requested_ = true;
    // Nothing is ever plotted, so a stop takes effect at once.
    done_ = true;
    return 0;
}
