#pragma once

// Conversions between device items and the bytes that leave the device:
//
// - pack: the generated table's items, slot by slot, as dense entries (the
//   first table_entry_bytes of each item) in bucket order, for download;
// - unpack: an uploaded bucket of dense entries back into the rows of the
//   sort blocks, checking every entry on the way;
// - write items: the marked entries of a stored table, compacted in group
//   order, as the stored items of the plot (tuple codes, back-pointers, or
//   the last table's f7 and back-pointer).

#include <cstdint>

#include "gpu/plotter/table_entries.h"

namespace gpu::plotter {

struct PackParams {
    uint32_t* work_counter;
    const uint8_t* sort_blocks;
    const uint32_t* fine_counts;  // items per slot
    const uint32_t* positions;    // first entry of each slot
    uint8_t* output;              // packed output region
    uint64_t output_bytes;        // its size: entries past it are not written
    uint32_t* capacity_flag;      // or-ed with capacity_flag_output when an entry falls past it
    uint32_t slots;               // 128 × J
    uint32_t row_capacity;
    uint64_t pitch;
};

struct UnpackParams {
    uint32_t* work_counter;
    const uint8_t* input;  // input bucket region
    uint8_t* sort_blocks;
    uint32_t* row_counts;
    uint32_t* verify_flag;
    uint32_t count;      // entries uploaded
    uint32_t rows;       // rows of the bucket
    uint32_t row_shift;  // row = group field >> row_shift
    uint32_t keep_mask;  // group field bits kept in the item
    uint32_t row_capacity;
    uint32_t reverse;    // place items from the row's end
    uint64_t pitch;
};

struct WriteItemsParams {
    uint32_t* work_counter;
    ParentRows items;           // the sorted bucket
    const uint32_t* left_marks;
    const uint32_t* right_marks;
    const uint32_t* positions;  // first stored item of each group (or sorted row)
    uint8_t* output;            // item area of the step's parity
    uint32_t capacity;          // items the area holds
    uint32_t* capacity_flag;    // or-ed with capacity_flag_items when an item falls past it
    uint32_t groups;            // 142,208 groups (the last table: its sorted rows)
    uint32_t group_pairs;       // 142,207
    uint32_t level;
    uint32_t base;              // multiplier of the offset field
    uint32_t step;              // the last table's bucket
    uint32_t group_shift;       // the last table: f7 bits within a sorted row
    uint32_t tuple_shift;       // tuple codes: 64 − code bits
};

PackParams pack_params(void* arena, unsigned t, GPULayoutKey key);
UnpackParams unpack_params(void* arena, unsigned t, unsigned count, GPULayoutKey key);
WriteItemsParams write_items_params(void* arena, unsigned t, unsigned step, unsigned base, GPULayoutKey key);

// Runs with prepared parameters (tests shrink the slot, group or entry counts).
cudaError_t run_pack(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned entry_bytes, unsigned item_bytes,
                     const PackParams& p);
cudaError_t run_unpack(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned entry_bytes, unsigned item_bytes,
                       const UnpackParams& p);
cudaError_t run_write_items(cudaStream_t stream, const GPUPlotterContext* ctx, unsigned t, const WriteItemsParams& p);

// t of pack is the 0-based index of the generated table.
cudaError_t launch_cuda_plotter_pack(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                                     GPULayoutKey key);
cudaError_t launch_cuda_plotter_unpack(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena, unsigned t,
                                       unsigned count, GPULayoutKey key);
cudaError_t launch_cuda_plotter_write_items(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                            unsigned t, unsigned step, unsigned base, GPULayoutKey key);

}  // namespace gpu::plotter
