#pragma once

// The third table of a proving pass: f3 of every second-table pair record,
// filed as a ProverThirdItem into the bucket of its kBC group. At levels 11
// to 14 the buckets are columns of the table area (160 items a row) and the
// records come from the strip behind the second table's buckets, sub-bucket by
// sub-bucket, all appended to the same buckets; at levels 9 and 10 the
// records are the candidates of both passes and the buckets contiguous
// blocks of 164 items.

#include <cstdint>

#include "gpu/arena_layout_prover.h"
#include "gpu/cuda_platform.h"
#include "gpu/layout_key.h"
#include "gpu/prover/prover_second_pairs.h"

struct GPUProverContext;

namespace gpu::prover {

struct ProverThirdItem {
    uint32_t group;   // kBC group within the bucket
    uint32_t offset;  // y3 mod 15113
    uint32_t x[4];    // the record's x values, in record order
};
static_assert(sizeof(ProverThirdItem) == 24);

// The third table of a layout key.
struct ThirdTableShape {
    uint32_t buckets;            // B3
    uint32_t groups_per_bucket;  // G3
    uint32_t capacity;           // E3: entries of one bucket
    uint32_t sub_buckets;        // P3
    uint32_t passes;             // Q3
    uint32_t per_pass;           // u3
    uint32_t ratio;              // K3
    uint32_t sub_groups;         // G3 / P3
    bool strip;                  // levels 11-14: buckets are columns
};

constexpr ThirdTableShape third_table_shape(GPULayoutKey key)
{
    const ProverArenaLayout a = prover_arena_layout(key);
    const bool small = a.level <= 10;
    const uint64_t third_size = prover_level_constants(a.level).third_size;
    ThirdTableShape s{};
    s.buckets = uint32_t(a.G);
    s.groups_per_bucket = a.level == 9 ? 1u << 19 : a.level == 10 ? 1u << 15 : uint32_t(prover_stage2_span / a.G);
    s.capacity = small ? 164 : bucket_group_capacity(third_size / a.G);
    s.sub_buckets = uint32_t(a.split3);
    s.passes = uint32_t(a.N3);
    s.per_pass = s.buckets / s.passes;
    s.ratio = small ? 1 : uint32_t(third_size / a.G / a.split3);
    s.sub_groups = s.groups_per_bucket / s.sub_buckets;
    s.strip = !small;
    return s;
}

struct ProverThirdTableParams {
    uint32_t* work_counter;
    const SecondPairRecord* records;
    ProverThirdItem* items;           // the table area
    uint32_t* bucket_counters;        // one per third-table bucket
    const uint32_t* record_count;     // the second-table pair finder's counter
    uint32_t* overflow;               // the run's overflow word
    uint32_t first_record_column;     // B2
    uint32_t record_column_shift;     // R
    uint32_t record_row_stride;       // 160 * columns
    uint32_t bucket_shift;            // log2 G3
    uint32_t group_mask;              // G3 - 1
    uint32_t last_slot;               // E3 - 1
    uint32_t bucket_capacity;         // E3
    uint32_t item_row_stride;         // 160 * columns
    uint32_t record_capacity;         // records the pair finder has room for
};

inline constexpr uint32_t third_table_threads = 256;

ProverThirdTableParams prover_third_table_params(void* arena, uint32_t sub_bucket, GPULayoutKey key);

// The strip instance (levels 11-14) or the contiguous one (levels 9-10).
cudaError_t launch_prover_third_table_kernel(cudaStream_t stream, const ProverThirdTableParams& params, bool strip,
                                             uint32_t blocks);

void launch_cuda_generate_third_table(cudaStream_t stream, const GPUProverContext* context, void* arena,
                                      uint32_t sub_bucket, GPULayoutKey key);

}  // namespace gpu::prover
