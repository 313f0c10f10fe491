#pragma once

// Phase 0 of a plot: table 1. Every x of 0 to 2^32 - 1 gets its f1 value y
// from the plot's ChaCha8 keystream, and the record {PackedY(y), x} is filed
// into bucket y / (kbc * groups_per_bucket) of the pipeline's output half.
// Step s covers x from s * 2^25 on; on the CPU a step is 256 task items of
// 131,072 x each.

#include <cstdint>

#include "plotter/bucket_staging_writer.h"
#include "pos/chacha8.h"

namespace plotter {

// x values of one step and of one of its 256 task items.
inline constexpr uint64_t first_table_step_x = uint64_t{1} << 25;
inline constexpr uint64_t first_table_item_x = first_table_step_x / 256;

// The task of item `item` of step `step`: computes its 131,072 records, 256 x
// (16 keystream blocks) per kernel call in increasing x, and stages each in
// the bucket slot of its y in `writer`, which is bound to the output table.
void plotter_f1_task(const pos::ChaCha8Key& key, uint32_t step, uint64_t item, StagingWriter& writer);

}  // namespace plotter
