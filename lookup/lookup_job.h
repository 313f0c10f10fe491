#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "lookup/job_completion_queue.h"
#include "lookup/waitable_job.h"

class LookupEngine;
class PlotFile;
struct SignagePointRecord;

// Ordering key of lookup jobs: the smallest is served first, the earliest
// listed on ties. The miner gives signage point n the keys 3n - 2^63 + 1
// (quality jobs), + 2 (plot lookups) and + 3 (proofs); an urgent proof gets
// the smallest key of all, the plot tester the largest.
using job_priority = int64_t;

// The kinds a job reports through LookupJob::kind.
inline constexpr int32_t plot_lookup_job_kind = 0;
inline constexpr int32_t quality_job_kind = 1;
inline constexpr int32_t proof_job_kind = 2;

class PlotLookupJob;
class QualityJob;
class ProofJob;

// One piece of mining work on one plot, driven by the lookup engine through
// up to four stages, each on its own worker: disk read, CPU decompression,
// GPU decompression and CPU finishing. A class overrides the ready tests and
// run operations of the stages it has; the others never become ready.
//
// Jobs are made with `new` under the engine mutex and owned by shared
// pointers from then on. The ready tests are called under the engine mutex
// and must not block; the run operations are called without it and claim
// their stage through run_stage.
class LookupJob : public WaitableJob {
public:
    // Called with the engine mutex held. Reports the start to the engine's
    // activity callback and counts the job on its plot.
    LookupJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, job_priority priority,
              JobCompletionQueue* queue, SignagePointRecord* tag);
    // Reports the end, uncounts the job on its plot and closes the plot's
    // stream when it was the plot's last job.
    ~LookupJob() override;

    virtual bool ready_for_read() const { return false; }
    virtual bool ready_for_cpu_decompression() const { return false; }
    virtual bool ready_for_gpu_decompression() const { return false; }
    virtual bool ready_for_finishing() const { return false; }
    virtual void run_read(uint64_t read_worker);
    virtual void run_cpu_decompression();
    virtual void run_gpu_decompression(uint64_t gpu);
    virtual void run_finishing();
    virtual int32_t kind() const = 0;

    // Stores OperationCancelled unless a failure is already stored (even when
    // the job has finished), and completes the job if it is not done.
    void cancel();

    LookupEngine& engine() const { return engine_; }
    const std::shared_ptr<PlotFile>& plot() const { return plot_; }
    job_priority priority() const { return priority_; }
    SignagePointRecord* tag() const { return tag_; }

    // The challenge the job serves; every creator copies it in right after
    // constructing the job.
    std::array<uint8_t, 32> challenge{};

protected:
    // The one way a stage runs. Under the engine mutex: returns at once when
    // the job is done or `in_progress` is set, else sets it. Then runs `work`
    // without the lock. Then, under the engine mutex again, clears
    // `in_progress` and, unless the job became done meanwhile (cancelled),
    // stores what `work` threw and completes the job, or calls `advance`
    // (still under the mutex), which moves the job on or completes it.
    void run_stage(uint8_t& in_progress, const std::function<void()>& work, const std::function<void()>& advance);

private:
    LookupEngine& engine_;
    std::shared_ptr<PlotFile> plot_;
    const job_priority priority_;
    SignagePointRecord* const tag_;
};

// Kind 0: the last-table entries of one plot that match a challenge.
class PlotLookupJob : public LookupJob {
public:
    using LookupJob::LookupJob;
    int32_t kind() const final { return plot_lookup_job_kind; }

    virtual uint64_t result_count() = 0;
    // The quality job for result `index`; the last three inputs serve the GPU
    // path only and may be null on the CPU path.
    virtual std::shared_ptr<QualityJob> start_quality_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                          job_priority priority, JobCompletionQueue* queue,
                                                          SignagePointRecord* tag, uint8_t want_qualities,
                                                          const uint8_t* check_hash_input,
                                                          const uint8_t* share_threshold,
                                                          const uint8_t* block_threshold) = 0;
    // A proof job for result `index` without a parent quality job.
    virtual std::shared_ptr<ProofJob> start_proof_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                      job_priority priority, JobCompletionQueue* queue,
                                                      SignagePointRecord* tag, uint8_t flag, uint8_t want_full_proof,
                                                      uint64_t quality_index) = 0;
};

// Kind 1: the quality (and on the GPU path the check result) of one entry.
class QualityJob : public LookupJob {
public:
    using LookupJob::LookupJob;
    int32_t kind() const final { return quality_job_kind; }

    virtual uint64_t quality_count() = 0;
    virtual uint64_t quality(uint64_t index) = 0;
    virtual bool unresolved() = 0;
    virtual std::shared_ptr<ProofJob> start_proof_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                      JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                                      uint8_t want_full_proof, uint64_t quality_index) = 0;
    virtual void check_result(uint8_t out[32]) = 0;
    virtual bool has_check_result() = 0;
    virtual bool check_ruled_out() = 0;
};

// Kind 2: the full or compact proof of one quality.
class ProofJob : public LookupJob {
public:
    using LookupJob::LookupJob;
    int32_t kind() const final { return proof_job_kind; }

    virtual void full_proof(uint32_t out[64]) = 0;
    virtual void compact_proof(uint8_t* out, uint64_t capacity) = 0;
    virtual bool has_no_reference_quality() const = 0;
    virtual uint64_t reference_quality() const = 0;
    virtual void reference_check_result(uint8_t out[32]) const = 0;
    virtual bool reference_has_check_result() const = 0;
};
