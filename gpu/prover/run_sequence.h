#pragma once

// The kernel sequence of a proving run on the device: per half the first
// table, its sorts, the second table and its sorts and pairs, and at levels 11
// to 14 the third table up to its pairs; the check of the first half's
// candidates; after the second half the table that both halves' entries make
// (the third at levels 9-10, the fourth at levels 11-14) up to the result
// records. Each step is its own member so that a test can replace one (the
// first table's generation covers 2^28 keystream blocks).

#include <cstdint>

#include "gpu/prover/prover_run.h"

namespace gpu::prover {

class DeviceRunSequence : public ProverPasses {
public:
    void first_pass(const ProverRun& run) override;
    void check(const ProverRun& run) override;
    void second_pass(const ProverRun& run) override;

protected:
    // Table 1 of the half's ranges.
    virtual void generate_first_table(const ProverRun& run, uint32_t half);

private:
    // Tables 1 and 2 of a half, the second table sorted.
    void first_and_second_tables(const ProverRun& run, uint32_t half);
    // Levels 11-14: the second table's pairs, the third table, its sorts and pairs.
    void third_table(const ProverRun& run);
    // The third table's sorts and its pairs.
    void third_table_pairs(const ProverRun& run);
};

}  // namespace gpu::prover
