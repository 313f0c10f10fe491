// The two passes of kernel launches of a proving run, all queued on the run's
// stream; pass indices run downward where a sort stage moves buckets up a
// column range (so that every column is read before it is overwritten) and
// upward where the second stage moves them back.

#include "gpu/prover/run_sequence.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/prover/check_second_table_pairs.h"
#include "gpu/prover/check_third_table_pairs.h"
#include "gpu/prover/prover_first_sort_stage1.h"
#include "gpu/prover/prover_first_sort_stage2.h"
#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/prover_fourth_table.h"
#include "gpu/prover/prover_second_pairs.h"
#include "gpu/prover/prover_second_sort.h"
#include "gpu/prover/prover_second_table.h"
#include "gpu/prover/prover_third_pairs.h"
#include "gpu/prover/prover_third_sort.h"
#include "gpu/prover/prover_third_table.h"

namespace gpu::prover {

void DeviceRunSequence::generate_first_table(const ProverRun& run, uint32_t half)
{
    launch_cuda_prover_generate_first_table(run.stream, run.context, run.chacha_key, run.bytes_of(half),
                                            run.shape.byte_half, run.arena, run.words_of(half), run.shape.word_half,
                                            run.key);
}

void DeviceRunSequence::first_and_second_tables(const ProverRun& run, uint32_t half)
{
    const ProverArenaLayout a = prover_arena_layout(run.key);
    const ProverLevelConstants k = prover_level_constants(a.level);
    generate_first_table(run, half);

    // First-table sorts: the split into sub-buckets where buckets are large,
    // then the order by group where a bucket holds more than one group.
    const bool split = k.first_size / a.m >= 128;
    if (split)
        for (uint32_t pass = uint32_t(a.N1); pass-- > 0;)
            launch_cuda_prover_sort_first_table_stage_1(run.stream, run.context, run.arena, pass, run.key);
    if (a.W1 != 1) {
        const uint32_t passes = split && a.level >= 11 ? k.split : 1;
        for (uint32_t pass = 0; pass < passes; ++pass)
            launch_cuda_prover_sort_first_table_stage_2(run.stream, run.context, run.arena, pass, run.key);
    }

    for (uint32_t pass = uint32_t(a.F1); pass-- > 0;)
        launch_cuda_prover_find_pairs_in_first_table_and_generate_second_table(
            run.stream, run.context, run.words_of(half), run.shape.word_half, run.arena, pass, run.key);

    // Second-table sorts, split the same way.
    if (a.F2 != 1) {
        for (uint32_t pass = uint32_t(a.N2); pass-- > 0;)
            launch_cuda_prover_sort_second_table_stage_1(run.stream, run.context, run.arena, pass, run.key);
        for (uint32_t pass = 0; pass < a.N2; ++pass)
            launch_cuda_sort_second_table_stage_2(run.stream, run.context, run.arena, pass, run.key);
    } else {
        launch_cuda_sort_second_table_stage_2(run.stream, run.context, run.arena, 0, run.key);
    }
}

void DeviceRunSequence::third_table(const ProverRun& run)
{
    const ProverArenaLayout a = prover_arena_layout(run.key);
    // Each sub-bucket's records feed the third table before the next
    // sub-bucket's pairs overwrite them.
    for (uint32_t sub_bucket = uint32_t(a.F2); sub_bucket-- > 0;) {
        launch_cuda_find_pairs_in_second_table(run.stream, run.context, run.arena, sub_bucket, run.key);
        launch_cuda_generate_third_table(run.stream, run.context, run.arena, sub_bucket, run.key);
    }
    third_table_pairs(run);
}

void DeviceRunSequence::third_table_pairs(const ProverRun& run)
{
    const ProverArenaLayout a = prover_arena_layout(run.key);
    if (a.split3 != 1)
        for (uint32_t pass = uint32_t(a.N3); pass-- > 0;)
            launch_cuda_prover_sort_third_table_stage_1(run.stream, run.context, run.arena, pass, run.key);
    for (uint32_t pass = 0; pass < a.N3; ++pass)
        launch_cuda_sort_third_table_stage_2(run.stream, run.context, run.arena, pass, run.key);
    launch_cuda_find_pairs_in_third_table(run.stream, run.context, run.arena, run.key);
}

void DeviceRunSequence::first_pass(const ProverRun& run)
{
    first_and_second_tables(run, run.half_bit);
    if (run.key.level() <= 10) {
        // The second table's pairs are the candidates.
        const ProverArenaLayout a = prover_arena_layout(run.key);
        for (uint32_t sub_bucket = uint32_t(a.F2); sub_bucket-- > 0;)
            launch_cuda_find_pairs_in_second_table(run.stream, run.context, run.arena, sub_bucket, run.key);
    } else {
        third_table(run);
    }
}

void DeviceRunSequence::check(const ProverRun& run)
{
    if (run.key.level() <= 10)
        launch_cuda_check_second_table_pairs(run.stream, run.context, run.arena, run.check_bits, run.challenge,
                                             run.check_hash_input, run.share_threshold, run.block_threshold, run.key);
    else
        launch_cuda_check_third_table_pairs(run.stream, run.context, run.arena, run.check_bits, run.challenge,
                                            run.check_hash_input, run.share_threshold, run.block_threshold, run.key);
}

void DeviceRunSequence::second_pass(const ProverRun& run)
{
    first_and_second_tables(run, 1 - run.half_bit);
    const ProverArenaLayout a = prover_arena_layout(run.key);
    if (run.key.level() <= 10) {
        // The candidates of both halves make the third table; its pairs are the results.
        for (uint32_t sub_bucket = uint32_t(a.F2); sub_bucket-- > 0;)
            launch_cuda_find_pairs_in_second_table(run.stream, run.context, run.arena, sub_bucket, run.key);
        launch_cuda_generate_third_table(run.stream, run.context, run.arena, 0, run.key);
        third_table_pairs(run);
    } else {
        // The third-table pairs of both halves make the fourth table; its pairs are the results.
        third_table(run);
        launch_cuda_generate_fourth_table(run.stream, run.context, run.arena, run.key);
        launch_cuda_sort_fourth_table(run.stream, run.context, run.arena, run.key);
        launch_cuda_find_pairs_in_fourth_table(run.stream, run.context, run.arena, run.key);
    }
}

ProverPasses& device_run_sequence()
{
    static DeviceRunSequence sequence;
    return sequence;
}

}  // namespace gpu::prover
