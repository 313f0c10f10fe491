// The client's backend table: the 34 operations in their slot order, behind
// its two zero words.

#include "gpu/backend_slots.h"
#include "gpu/context_open.h"
#include "gpu/prover/prover_run.h"

namespace gpu {
namespace {

const GPUBackendTableImage image = {{0, 0}, {
    get_device_count,
    get_device_info,
    open_prover_context,
    open_plotter_context,
    register_host_memory,
    unregister_host_memory,
    get_free_device_memory,
    get_prover_device_index,
    get_prover_total_memory,
    get_prover_arena_size,
    get_prover_level_mask,
    get_prover_unfit_level_mask,
    create_prover_stream,
    close_prover_context,
    run_prover,
    destroy_prover_stream,
    get_plotter_device_index,
    get_plotter_total_memory,
    get_plotter_arena_size,
    get_plotter_tier_unfit,
    create_plotter_streams,
    close_plotter_context,
    unpack_and_verify,
    generate_first_table,
    run_fused_table_step,
    run_table_step,
    read_bucket_counts,
    pack_table,
    download_entries,
    upload_data,
    download_items,
    sync_download_stream,
    sync_upload_stream,
    destroy_plotter_streams,
}};

}  // namespace

const GPUBackendTableImage& client_backend_table_image() { return image; }

const GPUBackendTable* client_backend_table() { return &image.table; }

}  // namespace gpu
