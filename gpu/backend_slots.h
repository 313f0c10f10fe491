/*
 * Declares the functions that fill the slots of GPUBackendTable, each with the same name and
 * signature as its slot. Every one that returns a text follows the table's rule: null on success,
 * otherwise a static error text. The close and destroy functions return nothing, so they cannot
 * report failure.
 */
#pragma once

// The slot bodies behind the client's backend table, by the files that hold them.

#include "gpu/backend_table.h"

namespace gpu {

// device_queries.cu
const char* get_device_count(uint64_t* out);
const char* get_device_info(int device, GPUDeviceInfo* out);
const char* register_host_memory(void* p, uint64_t bytes);
const char* unregister_host_memory(void* p);
const char* get_free_device_memory(int device, uint64_t* out);

// backend_contexts.cu
const char* get_prover_device_index(GPUProverContext* ctx, uint64_t* out);
const char* get_prover_total_memory(GPUProverContext* ctx, uint64_t* out);
const char* get_prover_arena_size(GPUProverContext* ctx, uint64_t* out);
const char* get_prover_level_mask(GPUProverContext* ctx, uint64_t* out);
const char* get_prover_unfit_level_mask(GPUProverContext* ctx, uint64_t* out);
// GPUProverContext holds a link to its one stream, and closing the context clears that stream's
// link back first, so a stream can outlive its context without pointing at freed memory.
void close_prover_context(GPUProverContext* ctx);
const char* get_plotter_device_index(GPUPlotterContext* ctx, uint64_t* out);
const char* get_plotter_total_memory(GPUPlotterContext* ctx, uint64_t* out);
const char* get_plotter_arena_size(GPUPlotterContext* ctx, uint64_t* out);
const char* get_plotter_tier_unfit(GPUPlotterContext* ctx, bool* out);
void close_plotter_context(GPUPlotterContext* ctx);

// prover_stream.cu
const char* create_prover_stream(GPUProverContext* ctx, GPUProverStream** out);
// Releases a stream made by create_prover_stream; objects the table creates are released only
// through their slots.
void destroy_prover_stream(GPUProverStream* stream);

// plotter_streams.cu
const char* create_plotter_streams(GPUPlotterContext* ctx, GPUPlotterStreams** out);
void destroy_plotter_streams(GPUPlotterStreams* streams);
// GPUPlotterStreams holds three CUDA streams, kernel, upload and download; only the upload and
// download streams get a sync function here.
const char* sync_download_stream(GPUPlotterStreams* streams);
const char* sync_upload_stream(GPUPlotterStreams* streams);
const char* unpack_and_verify(GPUPlotterStreams* streams, unsigned t, unsigned count);
const char* generate_first_table(GPUPlotterStreams* streams, const uint8_t* key, unsigned step);
const char* run_fused_table_step(GPUPlotterStreams* streams, unsigned t, unsigned step);
const char* run_table_step(GPUPlotterStreams* streams, unsigned t, unsigned step, unsigned base, int offset);
const char* read_bucket_counts(GPUPlotterStreams* streams, void* counts, void* counter);
const char* pack_table(GPUPlotterStreams* streams, int t);
const char* download_entries(GPUPlotterStreams* streams, int t, void* dst, unsigned capacity, const uint32_t* counts);
const char* upload_data(GPUPlotterStreams* streams, unsigned t, const void* src, unsigned bytes);
const char* download_items(GPUPlotterStreams* streams, int t, unsigned which, void* dst, uint64_t capacity,
                           unsigned count);

// The UUID as 32 upper-case hex digits, high nibble first, no NUL.
void format_uuid(const uint8_t bytes[16], char out[32]);

}  // namespace gpu
