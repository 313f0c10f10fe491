/*
 * Tracks one signage point's pending jobs and the reasons its proof jobs were started. Jobs can be
 * removed one at a time as they return, and all are cancelled when the record is destroyed. Also
 * maps a sequence number to job priorities.
 */
#include "farm/mining/signage_point_record.h"

SignagePointRecord::~SignagePointRecord()
{
    for (const std::shared_ptr<LookupJob>& job : pending_jobs) job->cancel();
}

bool SignagePointRecord::take_back(const LookupJob* job)
{
    for (size_t i = 0; i < pending_jobs.size(); ++i) {
        if (pending_jobs[i].get() != job) continue;
        // The last entry fills the gap, so removal does not shift the others; pending_jobs keeps
        // no order.
        if (i + 1 != pending_jobs.size()) pending_jobs[i] = std::move(pending_jobs.back());
        pending_jobs.pop_back();
        // Only the first matching reason is dropped. A job with no reason noted is still taken
        // back.
        for (size_t k = 0; k < proof_reasons.size(); ++k) {
            if (proof_reasons[k].first != job) continue;
            proof_reasons[k] = proof_reasons.back();
            proof_reasons.pop_back();
            break;
        }
        return true;
    }
    return false;
}

uint8_t SignagePointRecord::proof_reason(const LookupJob* job) const
{
    for (const auto& [pending, reason] : proof_reasons)
        if (pending == job) return reason;
    return 0;
}

std::string signage_point_label(SignagePointRecord* record)
{
    // Sequence 0 is labelled "SP1".
    return "SP" + std::to_string(static_cast<int64_t>(record->sequence + 1));
}

namespace {

// 3s - 2^63 + step, wrapping at 64 bits.
job_priority sequence_priority(uint64_t sequence, uint64_t step)
{
    // Sequence 0 gives quality INT64_MIN+1, lookup +2, proof +3, and sequence 1 starts at +4, so
    // each older point's jobs sort first.
    return static_cast<job_priority>(3 * sequence + (uint64_t{1} << 63) + step);
}

}  // namespace

job_priority quality_job_priority(uint64_t sequence) { return sequence_priority(sequence, 1); }
job_priority plot_lookup_priority(uint64_t sequence) { return sequence_priority(sequence, 2); }
job_priority proof_job_priority(uint64_t sequence) { return sequence_priority(sequence, 3); }
