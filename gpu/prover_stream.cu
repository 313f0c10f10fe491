// The proving context's one stream object and the proving run on it.

#include <new>

#include "gpu/backend_contexts.h"
#include "gpu/backend_slots.h"
#include "gpu/prover/prover_run.h"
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

const char* run_prover(GPUProverStream* stream, uint8_t level, const uint8_t* tuple_bytes,
                       const uint16_t* tuple_words, const uint8_t* plot_id, const uint8_t* challenge,
                       const uint8_t* check_hash_input, const uint8_t* share_threshold,
                       const uint8_t* block_threshold, GPUProverOutput* records, uint64_t capacity,
                       uint64_t* out_count, uint8_t* out_check_value, uint32_t* out_found, uint32_t* out_passed,
                       uint32_t* out_result_kind)
{
    // No device selection: the stream's creator is the only caller.
    return prover::run_prover_with(prover::device_run_sequence(), stream, level, tuple_bytes, tuple_words, plot_id,
                                   challenge, check_hash_input, share_threshold, block_threshold, records,
                                   capacity, out_count, out_check_value, out_found, out_passed, out_result_kind);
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
