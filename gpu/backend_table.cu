// The client's backend table. Slots whose work is not built into this program
// yet fail with their catch-all code; they never pretend to succeed.

#include "gpu/backend_slots.h"
#include "gpu/context_open.h"
#include "gpu/prover/prover_run.h"

namespace gpu {
namespace {

const char* unpack_and_verify(GPUPlotterStreams*, unsigned, unsigned) { return "F90C71F5"; }

const char* generate_first_table(GPUPlotterStreams*, const uint8_t*, unsigned) { return "88B78FC0"; }

const char* run_fused_table_step(GPUPlotterStreams*, unsigned, unsigned) { return "A1C4872C"; }

const char* run_table_step(GPUPlotterStreams*, unsigned, unsigned, unsigned, int) { return "CE83BEB9"; }

const char* read_bucket_counts(GPUPlotterStreams*, void*, void*) { return "88B78FC0"; }

const char* pack_table(GPUPlotterStreams*, int) { return "B5B3B05D"; }

const char* download_entries(GPUPlotterStreams*, int, void*, unsigned, const uint32_t*) { return "DB8BDC66"; }

const char* upload_data(GPUPlotterStreams*, unsigned, const void*, unsigned) { return "839ADA1E"; }

const char* download_items(GPUPlotterStreams*, int, unsigned, void*, uint64_t, unsigned) { return "7D9ACA6A"; }

const GPUBackendTable table = {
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
};

}  // namespace

const GPUBackendTable* client_backend_table() { return &table; }

}  // namespace gpu
