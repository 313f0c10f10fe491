// The intake of a signage point: its record, the plot filter over the
// mineable plots and one plot lookup job per passing plot.

#include <cstring>
#include <limits>
#include <stdexcept>

#include "farm/farm_core.h"
#include "farm/mining/mining_lines.h"
#include "lookup/plot_file.h"
#include "pool/signage_point.h"

namespace {

// start + milliseconds, saturating instead of overflowing.
int64_t deadline_after(int64_t start, uint64_t milliseconds)
{
    // Room is the number of whole milliseconds left before INT64_MAX. For example, start
    // 1,000,000,000 plus 5,000 ms gives 6,000,000,000. Any request past that room gives INT64_MAX.
    const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - start) / 1000000;
    if (milliseconds > room) return std::numeric_limits<int64_t>::max();
    return start + static_cast<int64_t>(milliseconds * 1000000);
}

}  // namespace

void FarmCore::on_signage_point(std::shared_ptr<pool::SignagePointMessage> message, const uint8_t* sp_hash,
                                const uint8_t* const* share_thresholds, const uint8_t* block_threshold,
                                uint64_t deadline_ms)
{
    // Thrown before the try block, so this one failure reaches the caller; every later failure is
    // only logged.
    if (settings.no_mining) throw std::runtime_error("6ED5B81C");

    std::unique_ptr<SignagePointRecord> record;
    try {
        record = std::make_unique<SignagePointRecord>();
        SignagePointRecord& r = *record;
        // Held for the whole intake, so the record is filled, its jobs made and the record
        // published in one step.
        std::lock_guard lock(signage_point_mutex);

        // The counter moves on only after the thresholds are copied. A failure before that point
        // leaves the number free for the next signage point.
        r.sequence = next_sp_sequence;
        r.message = message;
        r.start_time = monotonic_now_ns();
        r.timed_out = 0;
        r.deadline = deadline_after(r.start_time, deadline_ms);
        if (settings.verbosity >= 1) log_line_or(log, [&] { return signage_point_label(&r) + ": started"; }, "ERROR: 6426A6FC");

        // An sp hash is required only when a threshold is given; without one it stays zero.
        if (share_thresholds != nullptr || block_threshold != nullptr) {
            if (sp_hash == nullptr) throw std::runtime_error("A6856DE8");
            std::memcpy(r.sp_hash.data(), sp_hash, r.sp_hash.size());
        }
        r.has_share_thresholds = share_thresholds != nullptr;
        if (share_thresholds != nullptr) {
            // Each of the six pointers must point to 32 readable bytes, one per level byte from 9
            // to 14.
            for (size_t i = 0; i < r.share_thresholds.size(); ++i)
                std::memcpy(r.share_thresholds[i].data(), share_thresholds[i], r.share_thresholds[i].size());
        }
        r.has_block_threshold = block_threshold != nullptr;
        if (block_threshold != nullptr) std::memcpy(r.block_threshold.data(), block_threshold, r.block_threshold.size());
        ++next_sp_sequence;

        const job_priority priority = plot_lookup_priority(r.sequence);
        for (const std::shared_ptr<PlotFile>& plot : mineable_plots) {
            std::array<uint8_t, 32> challenge;
            bool passes = false;
            try {
                // A plot whose challenge computation throws is logged and skipped, and the other
                // plots still get their lookups.
                passes = message->pos_challenge(plot->header.plot_id, challenge.data());
            } catch (...) {
                log_failure(log, std::current_exception(), "ERROR: 479CA6F9", "ERROR: 3BC80672");
            }
            if (!passes) continue;
            // The job reports to the completion queue and carries the record as its owner.
            std::shared_ptr<PlotLookupJob> job = plot->create_lookup_job(challenge, priority, &completion_queue, &r);
            try {
                r.pending_jobs.push_back(job);
            } catch (...) {
                // The record does not hold this job, so its destructor cannot cancel it; it is
                // cancelled here before rethrowing.
                job->cancel();
                throw;
            }
            ++lookup_jobs_started;
        }
        // From here the core's list owns the record. Before this, the unique_ptr owns it.
        signage_points.push_back(std::move(record));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Abandoned: the jobs already made are cancelled with the record (the
        // signage-point mutex is free again here). They still reach the
        // completion queue, where the miner finds no record holding them.
        record.reset();
        // Intake failures are logged, not thrown back to the pool connection.
        log_failure(log, failure, "ERROR: BCF941D5", "ERROR: 218EEEE6");
    }
}
