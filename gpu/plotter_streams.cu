// The plotting context's set of three streams (kernels, uploads, downloads)
// and the plotting steps that run on them.

#include <new>
#include <stdexcept>

#include "gpu/backend_contexts.h"
#include "gpu/backend_slots.h"
#include "gpu/plotter/count_chain.h"
#include "gpu/plotter/find_pairs.h"
#include "gpu/plotter/first_table.h"
#include "gpu/plotter/next_table.h"
#include "gpu/plotter/pack_items.h"
#include "gpu/plotter/sort_kernels.h"
#include "gpu/plotter/table_entries.h"
#include "gpu/slot_guard.h"

namespace gpu {

const char* create_plotter_streams(GPUPlotterContext* ctx, GPUPlotterStreams** out)
{
    return guarded_slot("BF365154", [&]() -> const char* {
        if (ctx->streams != nullptr)
            return "8C7E8A65";
        auto* created = new (std::nothrow) GPUPlotterStreams;
        if (created == nullptr)
            return "Out of memory";
        auto fail = [&](const char* text) {
            if (created->upload != nullptr)
                cudaStreamDestroy(created->upload);
            if (created->download != nullptr)
                cudaStreamDestroy(created->download);
            if (created->kernel != nullptr)
                cudaStreamDestroy(created->kernel);
            delete created;
            return text;
        };
        cudaError_t e = bind_device(int(ctx->device));
        if (e != cudaSuccess)
            return fail(cudaGetErrorString(e));
        if (cudaStreamCreate(&created->kernel) != cudaSuccess)
            return fail("6F56C810");
        if (cudaStreamCreate(&created->download) != cudaSuccess)
            return fail("2F3945C6");
        if (cudaStreamCreate(&created->upload) != cudaSuccess)
            return fail("F47429D7");
        created->context = ctx;
        ctx->streams = created;
        *out = created;
        return nullptr;
    });
}

void destroy_plotter_streams(GPUPlotterStreams* streams)
{
    release_slot([&] {
        if (streams == nullptr)
            return;
        cudaStreamDestroy(streams->kernel);
        cudaStreamDestroy(streams->download);
        cudaStreamDestroy(streams->upload);
        if (streams->context != nullptr && streams->context->streams == streams)
            streams->context->streams = nullptr;
        delete streams;
    });
}

const char* sync_download_stream(GPUPlotterStreams* streams)
{
    return guarded_slot("1D276C84", [&]() -> const char* {
        cudaError_t e = cudaStreamSynchronize(streams->download);
        return e == cudaSuccess ? nullptr : cudaGetErrorString(e);
    });
}

const char* sync_upload_stream(GPUPlotterStreams* streams)
{
    return guarded_slot("839ADA1E", [&]() -> const char* {
        cudaError_t e = cudaStreamSynchronize(streams->upload);
        return e == cudaSuccess ? nullptr : cudaGetErrorString(e);
    });
}

// ---- The plotting steps ------------------------------------------------------

namespace {

using namespace gpu::plotter;

const char* cuda_text(cudaError_t e) { return e == cudaSuccess ? nullptr : cudaGetErrorString(e); }

// The context of a stream object whose context is still open.
GPUPlotterContext& plotter_context(GPUPlotterStreams* streams)
{
    if (streams == nullptr || streams->context == nullptr)
        throw std::invalid_argument("no plotting context");
    return *streams->context;
}

// Clears the work counters, row counts, fine counts and the verify and
// capacity flags.
void clear_step_front(GPUPlotterStreams* streams, GPUPlotterContext& ctx)
{
    const PlotterArenaLayout a = plotter_arena_layout(ctx.layout_key());
    if (cudaMemsetAsync(ctx.arena, 0, a.capacity_flag() + 4, streams->kernel) != cudaSuccess)
        throw EEE("F61E4C22");
}

// The error of a step whose kernels found an area full and dropped what did
// not fit, or nullptr: the stored items first, then the generated rows, the
// sort, the pair finder and the packed output.
const char* capacity_text(uint32_t full)
{
    if ((full & capacity_flag_items) != 0)
        return "99748E53";
    if ((full & capacity_flag_rows) != 0)
        return "697C4FF1";
    if ((full & capacity_flag_sort) != 0)
        return "A7EA1AEB";
    if ((full & capacity_flag_pairs) != 0)
        return "1A30F5A7";
    if ((full & capacity_flag_output) != 0)
        return "0E3E7472";
    return nullptr;
}

// Waits for the kernel stream, then the error of the step's capacity flag.
const char* wait_for_step(GPUPlotterStreams* streams, const uint8_t* arena, const PlotterArenaLayout& a)
{
    uint32_t full = 0;
    if (cudaError_t e = cudaMemcpyAsync(&full, arena + a.capacity_flag(), 4, cudaMemcpyDeviceToHost, streams->kernel);
        e != cudaSuccess)
        return cuda_text(e);
    if (cudaError_t e = cudaStreamSynchronize(streams->kernel); e != cudaSuccess)
        return cuda_text(e);
    return capacity_text(full);
}

// Sort stage 1 from the last pass down, then stage 2 from the first pass up.
cudaError_t sort_bucket(cudaStream_t stream, const GPUPlotterContext& ctx, unsigned t, GPULayoutKey key)
{
    const SortGeometry g = sort_geometry(key, t);
    for (unsigned pass = g.stage1_passes; pass-- > 0;)
        if (cudaError_t e = launch_cuda_plotter_sort_stage_1(stream, &ctx, ctx.arena, g, pass, key); e != cudaSuccess)
            return e;
    for (unsigned pass = 0; pass < g.stage2_passes; ++pass)
        if (cudaError_t e = launch_cuda_plotter_sort_stage_2(stream, &ctx, ctx.arena, g, pass, key); e != cudaSuccess)
            return e;
    return cudaSuccess;
}

}  // namespace

const char* unpack_and_verify(GPUPlotterStreams* streams, unsigned t, unsigned count)
{
    return guarded_slot("F90C71F5", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        const GPULayoutKey key = ctx.layout_key();
        clear_step_front(streams, ctx);
        if (cudaError_t e = launch_cuda_plotter_unpack(streams->kernel, &ctx, ctx.arena, t, count, key);
            e != cudaSuccess)
            return cuda_text(e);
        uint32_t flag = 0;
        const uint8_t* device_flag = static_cast<const uint8_t*>(ctx.arena) + plotter_arena_layout(key).verify_flag;
        if (cudaError_t e = cudaMemcpyAsync(&flag, device_flag, 4, cudaMemcpyDeviceToHost, streams->kernel);
            e != cudaSuccess)
            return cuda_text(e);
        if (cudaError_t e = cudaStreamSynchronize(streams->kernel); e != cudaSuccess)
            return cuda_text(e);
        return flag != 0 ? "invalid temp file or faulty RAM or video memory" : nullptr;
    });
}

const char* generate_first_table(GPUPlotterStreams* streams, const uint8_t* key, unsigned step)
{
    return guarded_slot("88B78FC0", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        const GPULayoutKey layout = ctx.layout_key();
        clear_step_front(streams, ctx);
        cudaError_t e = launch_cuda_plotter_generate_first_table(streams->kernel, &ctx, key, step, ctx.arena, layout);
        if (e == cudaSuccess)
            e = launch_count_chain(streams->kernel, &ctx, ctx.arena, 0, 0, layout);
        return cuda_text(e);
    });
}

const char* run_fused_table_step(GPUPlotterStreams* streams, unsigned t, unsigned step)
{
    return guarded_slot("A1C4872C", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        const GPULayoutKey key = ctx.layout_key();
        cudaError_t e = sort_bucket(streams->kernel, ctx, t, key);
        for (unsigned pass = pass_walk(key).passes; e == cudaSuccess && pass-- > 0;)
            e = launch_cuda_plotter_find_pairs_and_generate_next_table(streams->kernel, &ctx, ctx.arena, t, step, pass,
                                                                       key);
        if (e == cudaSuccess)
            e = launch_count_chain(streams->kernel, &ctx, ctx.arena, t, 0, key);
        return cuda_text(e);
    });
}

const char* run_table_step(GPUPlotterStreams* streams, unsigned t, unsigned step, unsigned base, int offset)
{
    return guarded_slot("CE83BEB9", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        const GPULayoutKey key = ctx.layout_key();
        const cudaStream_t s = streams->kernel;
        cudaError_t e = sort_bucket(s, ctx, t, key);
        if (e == cudaSuccess && t != 7) {
            e = launch_cuda_plotter_find_pairs(s, &ctx, ctx.arena, t, step, key);
            if (e == cudaSuccess)
                e = launch_cuda_plotter_calculate_item_count(s, &ctx, ctx.arena, key);
        }
        if (e == cudaSuccess)
            e = launch_count_chain(s, &ctx, ctx.arena, t, 1, key);
        if (e == cudaSuccess)
            e = launch_cuda_plotter_write_items(s, &ctx, ctx.arena, t, step, base, key);
        if (e != cudaSuccess || t == 7)
            return cuda_text(e);
        for (unsigned pass = pass_walk(key).passes; e == cudaSuccess && pass-- > 0;)
            e = launch_cuda_plotter_generate_next_table(s, &ctx, ctx.arena, t, step, pass, offset, key);
        if (e == cudaSuccess)
            e = launch_count_chain(s, &ctx, ctx.arena, t, 0, key);
        return cuda_text(e);
    });
}

const char* read_bucket_counts(GPUPlotterStreams* streams, void* counts, void* counter)
{
    return guarded_slot("88B78FC0", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        const PlotterArenaLayout a = plotter_arena_layout(ctx.layout_key());
        const uint8_t* arena = static_cast<const uint8_t*>(ctx.arena);
        if (counts != nullptr)
            if (cudaError_t e = cudaMemcpyAsync(counts, arena + a.bucket_counts(), 4 * count_buckets,
                                                cudaMemcpyDeviceToHost, streams->kernel);
                e != cudaSuccess)
                return cuda_text(e);
        if (counter != nullptr)
            if (cudaError_t e =
                    cudaMemcpyAsync(counter, arena + a.item_counter(), 4, cudaMemcpyDeviceToHost, streams->kernel);
                e != cudaSuccess)
                return cuda_text(e);
        // A kernel of the step that found its area full dropped what did not
        // fit: the step's counts are of no use.
        return wait_for_step(streams, arena, a);
    });
}

const char* pack_table(GPUPlotterStreams* streams, int t)
{
    return guarded_slot("B5B3B05D", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        if (t < 0)
            throw EEE("4894E2FC");
        if (cudaError_t e = launch_cuda_plotter_pack(streams->kernel, &ctx, ctx.arena, unsigned(t), ctx.layout_key());
            e != cudaSuccess)
            return cuda_text(e);
        // A table past the packed output was written only as far as it fits.
        return wait_for_step(streams, static_cast<const uint8_t*>(ctx.arena), plotter_arena_layout(ctx.layout_key()));
    });
}

const char* download_entries(GPUPlotterStreams* streams, int t, void* dst, unsigned capacity, const uint32_t* counts)
{
    return guarded_slot("DB8BDC66", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        uint64_t total = 0;
        for (unsigned b = 0; b < count_buckets; ++b)
            total += counts[b];
        if (capacity < total)
            return "4FE87981";
        if (t < 0)
            throw EEE("4894E2FC");
        const uint64_t entry = table_entry_bytes(unsigned(t) + 1, ctx.level);
        const PlotterArenaLayout a = plotter_arena_layout(ctx.layout_key());
        // More entries than the packed output holds: the step packed only those that fit.
        if (total > a.output_bytes / entry)
            return "0E3E7472";
        const uint64_t bytes = total * entry;
        const uint8_t* src = static_cast<const uint8_t*>(ctx.arena) + a.packed_output;
        return cuda_text(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, streams->download));
    });
}

const char* upload_data(GPUPlotterStreams* streams, unsigned, const void* src, unsigned bytes)
{
    return guarded_slot("839ADA1E", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        // The input region holds one bucket of the level's largest entries.
        if (bytes > plotter_arena_layout(ctx.layout_key()).bucket_bytes)
            return "8680F07C";
        uint8_t* dst = static_cast<uint8_t*>(ctx.arena) + plotter_arena_layout(ctx.layout_key()).input_bucket;
        return cuda_text(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, streams->upload));
    });
}

const char* download_items(GPUPlotterStreams* streams, int t, unsigned which, void* dst, uint64_t capacity,
                           unsigned count)
{
    return guarded_slot("7D9ACA6A", [&]() -> const char* {
        GPUPlotterContext& ctx = plotter_context(streams);
        const uint32_t size = t < 0 ? 0 : stored_item_bytes(unsigned(t), ctx.level);
        if (size == 0)
            return "DEDBCF08";
        const uint64_t bytes = uint64_t(count) * size;
        if (capacity < bytes)
            return "DDDAD20A";
        // More items than the area holds: the step wrote only those that fit.
        if (count > plotter_item_capacity)
            return "99748E53";
        const uint8_t* src = static_cast<const uint8_t*>(ctx.arena) + plotter_arena_layout(ctx.layout_key()).item_area(which & 1);
        return cuda_text(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, streams->download));
    });
}

}  // namespace gpu
