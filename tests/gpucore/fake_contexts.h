#pragma once

// Context and stream objects filled by hand, so that the slots that only read,
// link or release them run without a device. Objects handed to a close or
// destroy slot are freed by it; the others by the free functions here.

#include <cstdint>

#include "gpu/backend_table.h"

namespace gpucore_test {

struct ContextFields {
    uint64_t device;
    uint64_t total_memory;
    uint64_t arena_size;
    uint64_t level_mask;        // proving contexts
    uint64_t unfit_level_mask;  // proving contexts
    bool tier_unfit;            // plotting contexts
};

GPUProverContext* make_prover_context(const ContextFields& f);
GPUPlotterContext* make_plotter_context(const ContextFields& f);
// A stream object without a device stream, linked both ways with ctx.
GPUProverStream* make_prover_stream(GPUProverContext* ctx);
GPUPlotterStreams* make_plotter_streams(GPUPlotterContext* ctx);

GPUProverStream* stream_of(const GPUProverContext* ctx);
GPUProverContext* context_of(const GPUProverStream* stream);
GPUPlotterStreams* streams_of(const GPUPlotterContext* ctx);
GPUPlotterContext* context_of(const GPUPlotterStreams* streams);

void free_context(GPUProverContext* ctx);
void free_context(GPUPlotterContext* ctx);
void free_stream(GPUProverStream* stream);
void free_streams(GPUPlotterStreams* streams);

}  // namespace gpucore_test
