#pragma once

// The GPU backend's one seam: a fixed table of plain functions. Every slot that
// returns a text returns null on success and otherwise a static error text;
// no slot throws. Objects it creates are released only through their slots.

#include <cstdint>

#include "runtime/gpu_device_info.h"

struct GPUProverContext;
struct GPUPlotterContext;
struct GPUProverStream;
struct GPUPlotterStreams;

// One record handed back by the proving run: 26 little-endian words.
struct GPUProverOutput {
    uint32_t words[26];
};
static_assert(sizeof(GPUProverOutput) == 104);

struct GPUBackendTable {
    const char* (*get_device_count)(uint64_t* out);
    const char* (*get_device_info)(int device, GPUDeviceInfo* out);
    const char* (*open_prover_context)(int device, uint64_t memory_limit, int64_t tier, GPUProverContext** out);
    const char* (*open_plotter_context)(int device, uint8_t level, uint64_t memory_limit, int64_t tier,
                                        GPUPlotterContext** out);
    const char* (*register_host_memory)(void* p, uint64_t bytes);
    const char* (*unregister_host_memory)(void* p);
    const char* (*get_free_device_memory)(int device, uint64_t* out);
    const char* (*get_prover_device_index)(GPUProverContext* ctx, uint64_t* out);
    const char* (*get_prover_total_memory)(GPUProverContext* ctx, uint64_t* out);
    const char* (*get_prover_arena_size)(GPUProverContext* ctx, uint64_t* out);
    const char* (*get_prover_level_mask)(GPUProverContext* ctx, uint64_t* out);
    const char* (*get_prover_unfit_level_mask)(GPUProverContext* ctx, uint64_t* out);
    const char* (*create_prover_stream)(GPUProverContext* ctx, GPUProverStream** out);
    void (*close_prover_context)(GPUProverContext* ctx);
    const char* (*run_prover)(GPUProverStream* stream, uint8_t level, const uint8_t* tuple_bytes,
                              const uint16_t* tuple_words, const uint8_t* plot_id, const uint8_t* challenge,
                              const uint8_t* check_hash_input, const uint8_t* share_threshold,
                              const uint8_t* block_threshold, GPUProverOutput* records, uint64_t capacity,
                              uint64_t* out_count, uint8_t* out_check_value, uint32_t* out_found,
                              uint32_t* out_passed, uint32_t* out_result_kind);
    void (*destroy_prover_stream)(GPUProverStream* stream);
    const char* (*get_plotter_device_index)(GPUPlotterContext* ctx, uint64_t* out);
    const char* (*get_plotter_total_memory)(GPUPlotterContext* ctx, uint64_t* out);
    const char* (*get_plotter_arena_size)(GPUPlotterContext* ctx, uint64_t* out);
    const char* (*get_plotter_tier_unfit)(GPUPlotterContext* ctx, bool* out);
    const char* (*create_plotter_streams)(GPUPlotterContext* ctx, GPUPlotterStreams** out);
    void (*close_plotter_context)(GPUPlotterContext* ctx);
    const char* (*unpack_and_verify)(GPUPlotterStreams* streams, unsigned t, unsigned count);
    const char* (*generate_first_table)(GPUPlotterStreams* streams, const uint8_t* key, unsigned step);
    const char* (*run_fused_table_step)(GPUPlotterStreams* streams, unsigned t, unsigned step);
    const char* (*run_table_step)(GPUPlotterStreams* streams, unsigned t, unsigned step, unsigned base, int offset);
    const char* (*read_bucket_counts)(GPUPlotterStreams* streams, void* counts, void* counter);
    const char* (*pack_table)(GPUPlotterStreams* streams, int t);
    const char* (*download_entries)(GPUPlotterStreams* streams, int t, void* dst, unsigned capacity,
                                    const uint32_t* counts);
    const char* (*upload_data)(GPUPlotterStreams* streams, unsigned t, const void* src, unsigned bytes);
    const char* (*download_items)(GPUPlotterStreams* streams, int t, unsigned which, void* dst, uint64_t capacity,
                                  unsigned count);
    const char* (*sync_download_stream)(GPUPlotterStreams* streams);
    const char* (*sync_upload_stream)(GPUPlotterStreams* streams);
    void (*destroy_plotter_streams)(GPUPlotterStreams* streams);
};
static_assert(sizeof(GPUBackendTable) == 34 * sizeof(void*));

// Slot numbers, for messages and for scripting a fake table.
enum GPUSlot : unsigned {
    slot_get_device_count = 0,
    slot_get_device_info,
    slot_open_prover_context,
    slot_open_plotter_context,
    slot_register_host_memory,
    slot_unregister_host_memory,
    slot_get_free_device_memory,
    slot_get_prover_device_index,
    slot_get_prover_total_memory,
    slot_get_prover_arena_size,
    slot_get_prover_level_mask,
    slot_get_prover_unfit_level_mask,
    slot_create_prover_stream,
    slot_close_prover_context,
    slot_run_prover,
    slot_destroy_prover_stream,
    slot_get_plotter_device_index,
    slot_get_plotter_total_memory,
    slot_get_plotter_arena_size,
    slot_get_plotter_tier_unfit,
    slot_create_plotter_streams,
    slot_close_plotter_context,
    slot_unpack_and_verify,
    slot_generate_first_table,
    slot_run_fused_table_step,
    slot_run_table_step,
    slot_read_bucket_counts,
    slot_pack_table,
    slot_download_entries,
    slot_upload_data,
    slot_download_items,
    slot_sync_download_stream,
    slot_sync_upload_stream,
    slot_destroy_plotter_streams,
    slot_count
};
static_assert(slot_count == 34);

// The table as the program holds it: two zero words, then the table.
struct GPUBackendTableImage {
    uint64_t leading_zeros[2];
    GPUBackendTable table;
};
static_assert(sizeof(GPUBackendTableImage) == 16 + sizeof(GPUBackendTable));

namespace gpu {
// The table of this program's own backend: the CUDA build in the client, the
// emulated build in tests. The address is that of the table itself, not of the
// zero words before it.
const GPUBackendTable* client_backend_table();
const GPUBackendTableImage& client_backend_table_image();
}  // namespace gpu
