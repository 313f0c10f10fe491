// Stands in for the full kernel sequence of a proving run until the kernels
// after the first table exist: it queues the first table's generation and
// its first sort stage, then fails the run with the slot's catch-all code,
// never pretending that a pass went through.

#include <stdexcept>

#include "gpu/arena_layout_prover.h"
#include "gpu/prover/prover_first_sort_stage1.h"
#include "gpu/prover/prover_first_table.h"
#include "gpu/prover/prover_run.h"

namespace gpu::prover {

namespace {

[[noreturn]] void later_tables_missing()
{
    throw std::logic_error("the proving kernels after the first table are not part of this build");
}

// Generation of the half's first table and, where a bucket holds 128 or more
// groups' worth of items, the sub-bucket split from the last pass down.
void first_table(const ProverRun& run, uint32_t half)
{
    launch_cuda_prover_generate_first_table(run.stream, run.context, run.chacha_key, run.bytes_of(half),
                                            run.shape.byte_half, run.arena, run.words_of(half),
                                            run.shape.word_half, run.key);
    const ProverArenaLayout a = prover_arena_layout(run.key);
    if (prover_level_constants(a.level).first_size / a.m >= 128)
        for (uint32_t pass = uint32_t(prover_sort_split(run.key)); pass-- > 0;)
            launch_cuda_prover_sort_first_table_stage_1(run.stream, run.context, run.arena, pass, run.key);
}

class DeviceRunSequence final : public ProverPasses {
public:
    void first_pass(const ProverRun& run) override
    {
        first_table(run, run.half_bit);
        later_tables_missing();
    }
    void check(const ProverRun&) override { later_tables_missing(); }
    void second_pass(const ProverRun& run) override
    {
        first_table(run, 1 - run.half_bit);
        later_tables_missing();
    }
};

}  // namespace

ProverPasses& device_run_sequence()
{
    static DeviceRunSequence sequence;
    return sequence;
}

}  // namespace gpu::prover
