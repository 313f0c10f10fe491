#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "farm/farm_settings.h"

// Stand-in for the farm core until the real one exists. It checks its
// settings as the core does, holds no plots and does no work: it only waits
// for a stop request and then reports itself done.
class FarmCore {
public:
    using LogCallback = std::function<void(const std::string&)>;

    FarmCore() = default;
    FarmCore(const FarmSettings& settings, const std::vector<DirectorySpec>& directories,
             const std::vector<GPUSelection>& mining_gpus, const std::optional<GPUSelection>& plotting_gpu,
             LogCallback log);
    FarmCore(const FarmCore&) = delete;
    FarmCore& operator=(const FarmCore&) = delete;

    // True once the core has stopped.
    bool is_done();

    // Asks the core to stop after the plot in progress; returns the plotter
    // state (0 idle, 1 allocating temporary files, 2 plotting).
    int request_stop();

    // Set when the core is built, cleared when a directory scan completes. The
    // log sink reads it without a lock.
    std::atomic<bool> first_scan_pending{true};

private:
    std::mutex state_mutex_;
    bool stop_requested_ = false;
    bool done_ = false;
    FarmSettings settings_{};
    std::vector<DirectorySpec> directories_;
    LogCallback log_;
};

// The one published core; null while none is published. Written only by main.
extern std::atomic<FarmCore*> current_farm_core;
