/*
 * Routes each call through the backend table and turns a non-null error text from a slot into a
 * std::runtime_error. Each handle and session releases its backend object in its destructor. The
 * create functions first obtain the stream object from the slot and only then allocate the
 * session. The plotter session methods pass table number 1 to every slot that takes a table
 * argument.
 */
#include "gpu/client_handles.h"

#include <stdexcept>

namespace gpu {
void check_slot(const char* text)
{
    // A null text means the slot succeeded; any other pointer becomes the exception's message
    // unchanged.
    if (text != nullptr)
        throw std::runtime_error(text);
}
}  // namespace gpu

using gpu::check_slot;

void GPUBackend::get_device_info(int device, GPUDeviceInfo* out) const
{
    check_slot(table_->get_device_info(device, out));
}

void GPUBackend::register_host_memory(void* p, uint64_t bytes) const
{
    check_slot(table_->register_host_memory(p, bytes));
}

void GPUBackend::unregister_host_memory(void* p) const { check_slot(table_->unregister_host_memory(p)); }

// The close slot's result is not passed to check_slot, so a failing close does not raise here.
GPUProverContextHandle::~GPUProverContextHandle() { table_->close_prover_context(context_); }

uint64_t GPUProverContextHandle::device_index() const
{
    uint64_t index = 0;
    // The index is returned only after check_slot found no error text.
    check_slot(table_->get_prover_device_index(context_, &index));
    return index;
}

GPUPlotterContextHandle::~GPUPlotterContextHandle() { table_->close_plotter_context(context_); }

std::unique_ptr<GPUProverSession> GPUProverSession::create(const GPUBackendTable* table, GPUProverContext* context)
{
    GPUProverStream* stream = nullptr;
    // If this slot fails, check_slot throws before any session exists, so there is nothing to
    // release.
    check_slot(table->create_prover_stream(context, &stream));
    // Non-throwing new returns null on failure, so the stream just created can be destroyed before
    // bad_alloc escapes instead of leaking.
    auto session = std::unique_ptr<GPUProverSession>(new (std::nothrow) GPUProverSession(stream, table));
    if (!session) {
        table->destroy_prover_stream(stream);
        throw std::bad_alloc();
    }
    return session;
}

GPUProverSession::~GPUProverSession() { table_->destroy_prover_stream(stream_); }

std::unique_ptr<GPUPlotterSession> GPUPlotterSession::create(const GPUBackendTable* table,
                                                             GPUPlotterContext* context)
{
    GPUPlotterStreams* streams = nullptr;
    check_slot(table->create_plotter_streams(context, &streams));
    auto session = std::unique_ptr<GPUPlotterSession>(new (std::nothrow) GPUPlotterSession(streams, table));
    if (!session) {
        table->destroy_plotter_streams(streams);
        throw std::bad_alloc();
    }
    return session;
}

GPUPlotterSession::~GPUPlotterSession() { table_->destroy_plotter_streams(streams_); }

void GPUPlotterSession::unpack_and_verify(unsigned count) { check_slot(table_->unpack_and_verify(streams_, 1, count)); }

void GPUPlotterSession::run_fused_table_step(unsigned step)
{
    check_slot(table_->run_fused_table_step(streams_, 1, step));
}

// A null counter asks the shared slot for the bucket counts alone.
void GPUPlotterSession::read_counts(void* counts) { check_slot(table_->read_bucket_counts(streams_, counts, nullptr)); }

void GPUPlotterSession::read_bucket_counts(void* counts, void* counter)
{
    check_slot(table_->read_bucket_counts(streams_, counts, counter));
}

void GPUPlotterSession::pack_table() { check_slot(table_->pack_table(streams_, 1)); }

void GPUPlotterSession::download_entries(void* dst, unsigned capacity, const uint32_t* counts)
{
    check_slot(table_->download_entries(streams_, 1, dst, capacity, counts));
}

void GPUPlotterSession::upload_data(const void* src, unsigned bytes)
{
    check_slot(table_->upload_data(streams_, 1, src, bytes));
}

void GPUPlotterSession::sync_download() { check_slot(table_->sync_download_stream(streams_)); }

void GPUPlotterSession::sync_upload() { check_slot(table_->sync_upload_stream(streams_)); }
