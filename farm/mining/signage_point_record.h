#pragma once

// The core's record of one signage point while it is mined: the message, the
// thresholds its qualities are judged by, its deadline, and every lookup job
// of it that the mining thread has not yet taken back.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lookup/lookup_job.h"

namespace pool {
class SignagePointMessage;
}

struct SignagePointRecord {
    SignagePointRecord() = default;
    SignagePointRecord(const SignagePointRecord&) = delete;
    SignagePointRecord& operator=(const SignagePointRecord&) = delete;
    // Cancels every job still pending, then releases the jobs and the message.
    ~SignagePointRecord();

    // Removes `job` from pending_jobs (the last entry fills its place) and
    // forgets its proof reason; false when it was not pending.
    bool take_back(const LookupJob* job);
    // Why a pending proof job was started: 0 unresolved quality, 1 share,
    // 2 block candidate (0 for a job not noted).
    uint8_t proof_reason(const LookupJob* job) const;

    std::shared_ptr<pool::SignagePointMessage> message;
    int64_t start_time = 0;  // monotonic nanoseconds when the intake began
    int64_t deadline = 0;    // monotonic nanoseconds; extended for block candidates
    // Under the core's signage_point_mutex; the order is not kept.
    std::vector<std::shared_ptr<LookupJob>> pending_jobs;
    std::array<uint8_t, 32> sp_hash{};  // zero unless thresholds were given
    std::array<std::array<uint8_t, 32>, 6> share_thresholds{};  // level bytes 9 to 14
    std::array<uint8_t, 32> block_threshold{};
    uint64_t sequence = 0;  // number since start-up, from 0
    uint8_t timed_out = 0;  // set once by the timeout pass; no new quality jobs after it
    uint8_t has_share_thresholds = 0;
    uint8_t has_block_threshold = 0;
    // The reasons of the pending proof jobs (the jobs do not report them).
    std::vector<std::pair<const LookupJob*, uint8_t>> proof_reasons;
};

// "SP" and the record's sequence number plus one: how console lines and the
// lookup engine's timing lines name a signage point.
std::string signage_point_label(SignagePointRecord* record);

// The ordering keys of one signage point's jobs: older signage points first,
// and within one, quality jobs before plot lookups before proofs. A block
// candidate's proof goes before everything.
job_priority quality_job_priority(uint64_t sequence);
job_priority plot_lookup_priority(uint64_t sequence);
job_priority proof_job_priority(uint64_t sequence);
inline constexpr job_priority block_candidate_priority = INT64_MIN;
