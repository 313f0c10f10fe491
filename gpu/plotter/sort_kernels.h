#pragma once

// The two sort stages that put a bucket's items in group order for the pair
// finders.
//
// Before sorting, the bucket's items lie in `rows` source rows of the sort
// blocks, unordered, counted in the row counts. Every row holds
// `groups_per_row` groups (one row of the last table holds a range of f7
// values). Stage 2 sorts one row (or sub-row) in shared memory; a row that is
// too large for that is first split by stage 1 into `fan_out` sub-rows by the
// high bits of its group.
//
// Stage 1 cannot split in place: pass p (run from the last pass down to 0)
// moves source rows [p·S, (p+1)·S) to the rows S further up, which the pass
// before emptied (or the spare rows behind the bucket, for the last pass).
// Sub-row k of a moved row starts at item k·`sub_row_capacity`; its count goes
// to scratch 1 at index (row << log F) + k, and the exclusive prefix sums of a
// row's sub-row counts to scratch 2 at the same index. A sub-row keeps at
// most `sub_row_capacity` items and a sorted (sub-)row at most what the stage-2
// instance holds (the same number where stage 1 ran); either stage that meets
// more drops the rest and sets capacity_flag_sort.
//
// Stage 2, pass q (from 0 up), sorts the sub-rows of the source rows
// [q·S, (q+1)·S) and writes each row back to its original place; without a
// split it sorts every row in place in one pass. Either way a row ends up
// compacted at its end in reverse order: the item of rank k in the row (sub-
// rows one after the other) lies at index row_items − 1 − k. One group record
// per group, (count << 16) | start rank, tells the readers where the group is.
// Group bits are cleared from the sorted items. Within a group the stored
// tables (two-level instances) are ordered as the host plotter orders them: by
// the 64-bit word of words 1 and 2, equal words by the offset and then by
// words 3 on (the host record's bytes from 12, zero past its end), which the
// stored items and the next table's positions follow; the other tables' order
// is unspecified. The last
// table is sorted within the row by its f7 bits, pair offset and left
// position, and has one record per sorted row.

#include <cstdint>

#include "gpu/plotter/plotter_items.h"

namespace gpu::plotter {

struct SortGeometry {
    uint32_t table = 0;
    uint32_t item_bytes = 0;
    bool last_table = false;  // table 7: key in word 1 above 10 bits
    bool two_level = false;   // stored tables: order within a group by the 64-bit word

    uint32_t rows = 0;            // source rows holding the bucket
    uint32_t groups_per_row = 1;  // groups of one source row (1 for the last table)
    uint32_t fan_out = 1;         // sub-rows per row after stage 1 (1: no stage 1)
    uint32_t log_fan_out = 0;
    uint32_t rows_per_pass = 0;   // S: source rows moved by one pass
    uint32_t stage1_passes = 0;   // 0, 11 or 16
    uint32_t stage2_passes = 0;   // 0 (skipped), 1, 11 or 16
    uint32_t stage2_n = 0;        // instance parameter: 4 × groups per sorted row
    uint32_t sub_row_capacity = 0;
    uint32_t digit_shift = 0;     // stage 1: digit = (key word >> 16 or >> 10) >> shift
    uint32_t keep_mask = 0;       // stage 1: bits of the key word kept in the sub-row

    uint64_t row_items = 0;  // items per sort-block row
    uint64_t pitch = 0;      // items between chunks of a row

    uint32_t sorted_rows() const { return rows * fan_out; }
    uint32_t groups_per_sorted_row() const { return last_table ? 1 : groups_per_row / fan_out; }
};

// Stage 2 is skipped where every row is one group and nothing is stored from
// the table: the pair finders then read the rows as the unpack left them.
inline bool sort_stage_2_skipped(GPULayoutKey key, unsigned t)
{
    return key.has_tier() && key.tier() >= 5 && (t <= 3 || (t == 4 && key.level() > 10));
}

// Whether table t is stored in the plot at the key's level (its items are
// written by the pair-marking path rather than the fused one).
inline bool table_is_stored(GPULayoutKey key, unsigned t)
{
    return t >= 5 || (t == 4 && key.level() <= 10);
}

// The geometry of table t's bucket at the key; throws EEE for combinations
// that have no kernel instance.
SortGeometry sort_geometry(GPULayoutKey key, unsigned t);

// Parameter records of the kernels.
struct SortStage1Params {
    uint32_t* work_counter;
    uint8_t* sort_blocks;
    const uint32_t* row_counts;
    uint32_t* sub_row_counts;   // scratch 1
    uint32_t* sub_row_offsets;  // scratch 2
    uint32_t first_row;         // first source row of the pass
    uint32_t row_count;         // source rows of the pass
    uint32_t row_offset;        // destination = source + row_offset
    uint32_t log_fan_out;
    uint32_t sub_row_capacity;
    uint32_t digit_shift;
    uint32_t keep_mask;
    uint64_t pitch;
    uint32_t* capacity_flag;  // or-ed with capacity_flag_sort for a sub-row past its capacity
};

struct SortStage2Params {
    uint32_t* work_counter;
    uint8_t* sort_blocks;
    const uint32_t* counts;   // per row (no split) or per sub-row (scratch 1)
    const uint32_t* offsets;  // per sub-row (scratch 2), null without a split
    uint32_t* group_records;
    uint32_t first_row;      // first row of the pass
    uint32_t row_count;      // rows of the pass
    uint32_t source_offset;  // split rows lie this many rows further up
    uint32_t log_fan_out;
    uint32_t sub_row_capacity;
    uint32_t row_items;
    uint64_t pitch;
    uint32_t* capacity_flag;  // or-ed with capacity_flag_sort for a (sub-)row past the instance
};

// Launchers for a geometry (tests shrink `rows` and `rows_per_pass`).
cudaError_t launch_cuda_plotter_sort_stage_1(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             const SortGeometry& g, unsigned pass, GPULayoutKey key);
cudaError_t launch_cuda_plotter_sort_stage_2(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             const SortGeometry& g, unsigned pass, GPULayoutKey key);

// The launchers as the steps call them.
cudaError_t launch_cuda_plotter_sort_stage_1(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             unsigned t, unsigned pass, GPULayoutKey key);
cudaError_t launch_cuda_plotter_sort_stage_2(cudaStream_t stream, const GPUPlotterContext* ctx, void* arena,
                                             unsigned t, unsigned pass, GPULayoutKey key);

}  // namespace gpu::plotter
