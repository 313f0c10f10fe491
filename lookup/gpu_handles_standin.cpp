/*
 * Turns the backend table's error-text results into exceptions, and releases prover contexts and
 * streams in the destructors of the objects that hold them.
 */
#include "lookup/gpu_handles_standin.h"

#include <new>
#include <stdexcept>

namespace gpu {
void check_slot(const char* text)
{
    if (text != nullptr) throw std::runtime_error(text);
}
}  // namespace gpu

void GPUBackend::get_device_info(int device, GPUDeviceInfo* out) const
{
    gpu::check_slot(table_->get_device_info(device, out));
}

GPUProverContextHandle::~GPUProverContextHandle() { table_->close_prover_context(context_); }

uint64_t GPUProverContextHandle::device_index() const
{
    uint64_t index = 0;
    gpu::check_slot(table_->get_prover_device_index(context_, &index));
    return index;
}

std::unique_ptr<GPUProverSession> GPUProverSession::create(const GPUBackendTable* table, GPUProverContext* context)
{
    GPUProverStream* stream = nullptr;
    gpu::check_slot(table->create_prover_stream(context, &stream));
    // The object is allocated with nothrow so that, when memory runs out, the stream just created
    // is destroyed before std::bad_alloc is thrown.
    auto session = std::unique_ptr<GPUProverSession>(new (std::nothrow) GPUProverSession(stream, table));
    if (!session) {
        table->destroy_prover_stream(stream);
        throw std::bad_alloc();
    }
    return session;
}

GPUProverSession::~GPUProverSession() { table_->destroy_prover_stream(stream_); }
