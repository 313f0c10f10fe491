// The context getters and the closing slots. Opening a context (tier choice
// and arena allocation) is in context_open.cu.

#include "gpu/backend_contexts.h"
#include "gpu/backend_slots.h"
#include "gpu/slot_guard.h"

namespace gpu {

const char* get_prover_device_index(GPUProverContext* ctx, uint64_t* out)
{
    *out = ctx->device;
    return nullptr;
}

const char* get_prover_total_memory(GPUProverContext* ctx, uint64_t* out)
{
    *out = ctx->total_memory;
    return nullptr;
}

const char* get_prover_arena_size(GPUProverContext* ctx, uint64_t* out)
{
    *out = ctx->arena_size;
    return nullptr;
}

const char* get_prover_level_mask(GPUProverContext* ctx, uint64_t* out)
{
    *out = ctx->level_mask;
    return nullptr;
}

const char* get_prover_unfit_level_mask(GPUProverContext* ctx, uint64_t* out)
{
    *out = ctx->unfit_level_mask;
    return nullptr;
}

void close_prover_context(GPUProverContext* ctx)
{
    release_slot([&] {
        if (ctx == nullptr)
            return;
        if (ctx->stream != nullptr)
            ctx->stream->context = nullptr;
        cudaFree(ctx->arena);
        delete ctx;
    });
}

const char* get_plotter_device_index(GPUPlotterContext* ctx, uint64_t* out)
{
    *out = ctx->device;
    return nullptr;
}

const char* get_plotter_total_memory(GPUPlotterContext* ctx, uint64_t* out)
{
    *out = ctx->total_memory;
    return nullptr;
}

const char* get_plotter_arena_size(GPUPlotterContext* ctx, uint64_t* out)
{
    *out = ctx->arena_size;
    return nullptr;
}

const char* get_plotter_tier_unfit(GPUPlotterContext* ctx, bool* out)
{
    *out = ctx->tier_unfit;
    return nullptr;
}

void close_plotter_context(GPUPlotterContext* ctx)
{
    release_slot([&] {
        if (ctx == nullptr)
            return;
        if (ctx->streams != nullptr)
            ctx->streams->context = nullptr;
        cudaFree(ctx->arena);
        delete ctx;
    });
}

}  // namespace gpu
