// The plotting context's set of three streams: kernels, uploads, downloads.

#include <new>

#include "gpu/backend_contexts.h"
#include "gpu/backend_slots.h"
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

}  // namespace gpu
