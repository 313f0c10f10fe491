#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The settings the farm core is built with, filled from the command line.
struct FarmSettings {
    int32_t level_byte = 9;          // stored compression level (user level minus one)
    int32_t plotting_threads = 0;
    int32_t mining_threads = 0;
    int32_t read_threads = 0;        // 0: one read thread per storage directory
    int32_t read_threads_copy = 0;
    int64_t memory_limit = 0;        // bytes; 0 = not given
    int32_t plot_filter = 512;
    int32_t verbosity = 0;
    int32_t rescan_interval = -1;    // seconds; -1 = not given, 0 = no rescans
    uint8_t no_plotting = 0;
    uint8_t run_benchmark = 1;
    uint8_t no_mining = 0;
    uint8_t no_testing = 0;
    uint8_t skip_test = 0;
    uint8_t low_priority = 0;
    uint8_t check_plots = 0;
    uint8_t no_temp = 0;
    uint8_t no_gpu_mining = 0;
    uint8_t no_gpu_plotting = 0;
    uint8_t no_stop = 0;
};

// One storage directory as the farm core keeps it.
struct DirectorySpec {
    std::filesystem::path path;
    int64_t size_limit = -1;         // bytes; -1 = none
    int64_t plot_count_limit = -1;   // -1 = none
    uint8_t temp_allowed = 0;
    uint8_t plots_allowed = 0;
    uint8_t readonly = 0;
};

// One GPU choice of the command line: a 1-based device index, part of a device
// name or part of a device ID, with an optional memory limit.
struct GPUSelection {
    std::string name;
    uint64_t memory_limit = ~uint64_t{0};  // bytes; all ones = none
};

// The farm core's name for one GPU choice.
using GPUSpec = GPUSelection;
