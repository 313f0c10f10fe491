// The proving context's one stream object.

#include <new>

#include "gpu/backend_contexts.h"
#include "gpu/backend_slots.h"
#include "gpu/slot_guard.h"

namespace gpu {

const char* create_prover_stream(GPUProverContext* ctx, GPUProverStream** out)
{
    return guarded_slot("A15C86C5", [&]() -> const char* {
        if (ctx->stream != nullptr)
            return "2019B7E8";
        auto* created = new (std::nothrow) GPUProverStream;
        if (created == nullptr)
            return "Out of memory";
        cudaError_t e = bind_device(int(ctx->device));
        if (e != cudaSuccess) {
            delete created;
            return cudaGetErrorString(e);
        }
        if (cudaStreamCreate(&created->stream) != cudaSuccess) {
            delete created;
            return "085BB5A4";
        }
        created->context = ctx;
        ctx->stream = created;
        *out = created;
        return nullptr;
    });
}

void destroy_prover_stream(GPUProverStream* stream)
{
    release_slot([&] {
        if (stream == nullptr)
            return;
        cudaStreamDestroy(stream->stream);
        if (stream->context != nullptr && stream->context->stream == stream)
            stream->context->stream = nullptr;
        delete stream;
    });
}

}  // namespace gpu
