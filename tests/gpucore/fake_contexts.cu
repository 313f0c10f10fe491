// Built as a CUDA unit: the objects are laid out by the CUDA headers.

#include "tests/gpucore/fake_contexts.h"

#include "gpu/backend_contexts.h"

namespace gpucore_test {

GPUProverContext* make_prover_context(const ContextFields& f)
{
    auto* ctx = new GPUProverContext{};
    ctx->device = f.device;
    ctx->total_memory = f.total_memory;
    ctx->arena_size = f.arena_size;
    ctx->level_mask = f.level_mask;
    ctx->unfit_level_mask = f.unfit_level_mask;
    return ctx;
}

GPUPlotterContext* make_plotter_context(const ContextFields& f)
{
    auto* ctx = new GPUPlotterContext{};
    ctx->device = f.device;
    ctx->total_memory = f.total_memory;
    ctx->arena_size = f.arena_size;
    ctx->tier_unfit = f.tier_unfit;
    return ctx;
}

GPUProverStream* make_prover_stream(GPUProverContext* ctx)
{
    auto* stream = new GPUProverStream{};
    stream->context = ctx;
    ctx->stream = stream;
    return stream;
}

GPUPlotterStreams* make_plotter_streams(GPUPlotterContext* ctx)
{
    auto* streams = new GPUPlotterStreams{};
    streams->context = ctx;
    ctx->streams = streams;
    return streams;
}

GPUProverStream* stream_of(const GPUProverContext* ctx) { return ctx->stream; }
GPUProverContext* context_of(const GPUProverStream* stream) { return stream->context; }
GPUPlotterStreams* streams_of(const GPUPlotterContext* ctx) { return ctx->streams; }
GPUPlotterContext* context_of(const GPUPlotterStreams* streams) { return streams->context; }

void free_context(GPUProverContext* ctx) { delete ctx; }
void free_context(GPUPlotterContext* ctx) { delete ctx; }
void free_stream(GPUProverStream* stream) { delete stream; }
void free_streams(GPUPlotterStreams* streams) { delete streams; }

}  // namespace gpucore_test
