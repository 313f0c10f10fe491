#pragma once

// The GPU monitor's pass: about once a minute the farm core checks that its
// opened GPUs still have free video memory and measures how busy each mining
// GPU was since the previous pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gpu/backend_table.h"
#include "gpu/client_handles.h"

// What one pass looks at.
struct GPUMonitorTargets {
    const GPUBackendTable* table = nullptr;
    const GPUPlotterContextHandle* plotter = nullptr;  // null: no plotting GPU to watch
    int32_t plotting_gpu_index = -1;
    std::span<GPUProverContextHandle* const> provers;  // the open mining GPUs
    std::span<const GPUDeviceInfo> devices;
    // Per mining GPU, the nanoseconds its worker spent decompressing; empty
    // without a lookup engine.
    std::span<const std::unique_ptr<std::atomic<uint64_t>>> busy_ns;
    int32_t verbosity = 0;
};

struct GPULoad {
    uint64_t percent = 0;  // rounded to the nearest, halves up; at most 100
    bool high = false;     // 98 % or more
};

// The load of a GPU busy for busy_ns of elapsed_ns (elapsed_ns > 0).
GPULoad gpu_load_of(uint64_t busy_ns, uint64_t elapsed_ns);

// One pass: warns about GPUs without free video memory; unless `first`, also
// computes the load of every mining GPU since last_pass into `load` (one entry
// per mining GPU) and prints it with "-v" or when it is high. Then resets the
// busy counters and sets last_pass = now. Failures are printed, never thrown.
void run_gpu_monitor_pass(const GPUMonitorTargets& targets, bool first, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point& last_pass, std::vector<uint64_t>& load,
                          const std::function<void(const std::string&)>& log);
