#pragma once

// Plot lookup jobs: the first job of a challenge on a plot. One disk-read
// stage reads the parks of the last stored table (table 7) that can hold the
// challenge's first 32 bits as f7 value and lists the matching entries; the
// quality and proof jobs start from them.

#include <array>
#include <cstdint>
#include <memory>

#include "lookup/lookup_job.h"
#include "plotformat/park_decoder.h"

// At most this many entries of table 7 may match one challenge.
inline constexpr uint64_t plot_lookup_result_capacity = 128;

// The first four challenge bytes, big-endian: the f7 value a lookup looks for.
uint32_t challenge_f7(const std::array<uint8_t, 32>& challenge);

// Version-2 plots: results are whole table-7 entries (74 bits: f7 in the top
// 32, the link into table 6 in the low 42).
class PlotLookupJobV2 final : public PlotLookupJob {
public:
    using PlotLookupJob::PlotLookupJob;

    bool ready_for_read() const override { return !is_done() && read_in_progress == 0; }
    void run_read(uint64_t read_worker) override;

    // Waits; the number of matching entries (rethrows a stored failure).
    uint64_t result_count() override;
    std::shared_ptr<QualityJob> start_quality_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                  job_priority priority, JobCompletionQueue* queue,
                                                  SignagePointRecord* tag, uint8_t want_qualities,
                                                  const uint8_t* check_hash_input, const uint8_t* share_threshold,
                                                  const uint8_t* block_threshold) override;
    // Waits; "D4F58266" for an index not below result_count.
    std::shared_ptr<ProofJob> start_proof_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint8_t want_full_proof,
                                              uint64_t quality_index) override;

    uint8_t read_in_progress = 0;
    std::array<plotformat::ParkEntry74, plot_lookup_result_capacity> results{};
    // Written by the read before the job completes; read after waiting.
    uint64_t results_found = 0;
};

// Version-1 plots: a table-7 value is f7 * N + p with N the entry count of
// table 6; results are the positions p.
class PlotLookupJobV1 final : public PlotLookupJob {
public:
    using PlotLookupJob::PlotLookupJob;

    bool ready_for_read() const override { return !is_done() && read_in_progress == 0; }
    void run_read(uint64_t read_worker) override;

    uint64_t result_count() override;
    std::shared_ptr<QualityJob> start_quality_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                  job_priority priority, JobCompletionQueue* queue,
                                                  SignagePointRecord* tag, uint8_t want_qualities,
                                                  const uint8_t* check_hash_input, const uint8_t* share_threshold,
                                                  const uint8_t* block_threshold) override;
    // "1724C463" at once without want_full_proof; then waits; "CAD5DE2D" for
    // an index not below result_count.
    std::shared_ptr<ProofJob> start_proof_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint8_t want_full_proof,
                                              uint64_t quality_index) override;

    uint8_t read_in_progress = 0;
    std::array<uint64_t, plot_lookup_result_capacity> results{};
    uint64_t results_found = 0;
};
