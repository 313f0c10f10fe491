#pragma once

// What the prover kernels after the first table share: the strip addressing of
// 16- and 24-byte items in the table area, the shape of the second table
// (buckets, groups per bucket, sub-buckets and passes of its sorts), the places
// of the work counters the layout leaves to the kernels, and the launch grid.
//
// Work counters in the second-table pass arrays (region 2 of the arena, part
// of the work area and so cleared before each proving pass):
//   word m of the first pass array     the second-table pair finder of sub-bucket m
//   first word between the two arrays  the check of the second-table pairs
//   word m of the second pass array    the third-table generator of sub-bucket m
//   second word between the arrays     the third-table pair finder
//   third word between the arrays      the check of the third-table pairs
//   levels 11-14, the word before the first array and the two behind the
//   second: the fourth-table generator, its sort and its pair finder
// The record counters of the third- and fourth-table pair finders are the two
// words behind the work area, which the clear before the second pass keeps.

#include <cstdint>

#include "gpu/arena_layout_prover.h"
#include "gpu/cuda_platform.h"
#include "gpu/prover/prover_first_table.h"

struct GPUProverContext;

namespace gpu::prover {

// Items of one 3,840-byte row of the table area by item size.
inline constexpr uint32_t second_table_row_items = 240;  // 16-byte items
inline constexpr uint32_t record_row_items = 160;        // 24-byte items

// kBC groups that the second-table buckets cover: 4444 * 4096, every 38-bit y.
inline constexpr uint32_t second_table_group_span = 18202624;
inline constexpr uint32_t kbc_width = 15113;

// Index of item k of column `column` for 16-byte items (k / 240 without a
// division, exact far beyond the 64,560 items a column can hold).
__host__ __device__ __forceinline__ uint64_t strip240_index(uint32_t k, uint32_t column, uint32_t row_stride)
{
    const uint32_t row = ((k >> 4) * 4370u) >> 16;
    return uint64_t(row) * row_stride + uint64_t(column) * second_table_row_items + (k - row * second_table_row_items);
}

// The same for 24-byte items (k / 160).
__host__ __device__ __forceinline__ uint64_t strip160_index(uint32_t k, uint32_t column, uint32_t row_stride)
{
    const uint32_t row = ((k >> 5) * 13108u) >> 16;
    return uint64_t(row) * row_stride + uint64_t(column) * record_row_items + (k - row * record_row_items);
}

// The second table of a layout key.
struct SecondTableShape {
    uint32_t buckets;            // B2
    uint32_t groups_per_bucket;  // G2
    uint32_t sub_buckets;        // P2
    uint32_t passes;             // Q2
    uint32_t per_pass;           // u2: buckets of one sort pass
    uint32_t ratio;              // K: entry budget of one sub-bucket, in units of the capacity table
    uint32_t sub_groups;         // G: groups of one sub-bucket
    uint32_t capacity;           // entries a bucket column has room for
    uint32_t record_shift;       // R: records per record column = 2^R (levels 11-14)
};

constexpr SecondTableShape second_table_shape(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const uint64_t per_bucket = prover_level_constants(a.level).second_size / a.m2;
    SecondTableShape s{};
    s.buckets = uint32_t(a.m2);
    s.groups_per_bucket = uint32_t(second_table_group_span / a.m2);
    s.sub_buckets = uint32_t(a.F2);
    s.passes = uint32_t(a.N2);
    s.per_pass = uint32_t(a.m2 / a.N2);
    s.ratio = uint32_t(per_bucket / a.F2);
    s.sub_groups = s.groups_per_bucket / s.sub_buckets;
    s.capacity = bucket_group_capacity(per_bucket);
    uint64_t f = largest_power_of_two(a.column_bytes / 24);
    f = prover_min(f, uint64_t(1) << 30);
    s.record_shift = exact_log2(uint32_t(f));
    return s;
}

// Byte offsets of the kernel-owned work counters.
constexpr uint64_t second_pairs_work_counter_offset(GPULayoutKey key, uint32_t sub_bucket)
{
    return prover_arena_layout(key).pass_array1 + 4 * uint64_t(sub_bucket);
}
constexpr uint64_t second_check_work_counter_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).pass_array1_end;
}

constexpr uint64_t third_table_work_counter_offset(GPULayoutKey key, uint32_t sub_bucket)
{
    return prover_arena_layout(key).pass_array2 + 4 * uint64_t(sub_bucket);
}
constexpr uint64_t third_pairs_work_counter_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).pass_array1_end + 4;
}
constexpr uint64_t third_check_work_counter_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).pass_array1_end + 8;
}
// Step 0 generator, 1 sort, 2 pair finder (levels 11-14 only).
constexpr uint64_t fourth_table_work_counter_offset(GPULayoutKey key, uint32_t step)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    return step == 0 ? a.counter_block_bytes : a.pass_array2_end + 4 * uint64_t(step - 1);
}
constexpr uint64_t third_pairs_record_counter_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).work_area_bytes;
}
constexpr uint64_t fourth_pairs_record_counter_offset(GPULayoutKey key)
{
    return prover_arena_layout(key).work_area_bytes + 4;
}

// Persistent blocks of every prover kernel: one per warp the device holds.
int64_t prover_grid_blocks(const GPUProverContext* context);
// Blocks of a bucket-splitting sort stage: the persistent grid, but no more
// than the bucket entry budget divided by the sub-buckets.
int64_t prover_split_grid_blocks(const GPUProverContext* context, GPULayoutKey key, uint32_t sub_buckets);

}  // namespace gpu::prover
