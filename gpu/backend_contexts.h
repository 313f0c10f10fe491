#pragma once

// The objects the backend table hands out. Each context keeps a link to its
// one stream object; closing the context first clears the stream's link back.

#include <cstdint>

#include "gpu/backend_table.h"
#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"

struct GPUProverContext {
    cudaDeviceProp properties;
    uint64_t total_memory = 0;
    uint64_t arena_size = 0;
    uint64_t level_mask = 0;
    uint64_t unfit_level_mask = 0;
    uint64_t device = 0;
    void* arena = nullptr;
    uint32_t best_tier[6] = {};
    uint8_t small_records[60 * 40] = {};   // read-back of levels 9 and 10
    uint8_t large_records[84 * 104] = {};  // read-back of levels 11 to 14
    GPUProverStream* stream = nullptr;

    // The layout of a run at `level` (9..14, a level of level_mask).
    GPULayoutKey layout_key(uint32_t level) const { return GPULayoutKey::make(level, best_tier[level - 9]); }
};

struct GPUPlotterContext {
    cudaDeviceProp properties;
    uint64_t total_memory = 0;
    uint64_t arena_size = 0;
    uint64_t device = 0;
    void* arena = nullptr;
    uint32_t level = 0;
    uint32_t tier = 0;
    bool tier_unfit = false;
    GPUPlotterStreams* streams = nullptr;

    GPULayoutKey layout_key() const { return GPULayoutKey::make(level, tier); }
};

struct GPUProverStream {
    GPUProverContext* context = nullptr;
    cudaStream_t stream = nullptr;
};

struct GPUPlotterStreams {
    GPUPlotterContext* context = nullptr;
    cudaStream_t kernel = nullptr;
    cudaStream_t upload = nullptr;
    cudaStream_t download = nullptr;
};
