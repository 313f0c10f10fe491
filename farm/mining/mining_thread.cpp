// The mining thread: every finished lookup job comes back through the
// completion queue and is turned into what follows it. A plot lookup starts
// one quality job per match; a quality that makes a share or may win a
// block starts a proof job; a proof is sent as a share.

#include <cstring>
#include <stdexcept>

#include "farm/farm_core.h"
#include "farm/mining/mining_lines.h"
#include "runtime/message_text.h"
#include "farm/mining/mining_rules.h"
#include "lookup/plot_file.h"
#include "pool/signage_point.h"

namespace {

constexpr int64_t block_candidate_extension_ns = 60000000000;

// A job taken from the queue and the record that still lists it.
struct PendingJob {
    std::shared_ptr<LookupJob> job;
    SignagePointRecord* record = nullptr;
};

// The taken job is looked up by its address among the pending jobs, without
// touching it: a job of an abandoned intake belongs to no record any more
// and may already be gone. A listed job that is not done is a newer job at
// the address of a gone one, and is not the one taken.
PendingJob find_pending(FarmCore& core, const WaitableJob* taken)
{
    std::lock_guard lock(core.signage_point_mutex);
    for (const std::unique_ptr<SignagePointRecord>& record : core.signage_points) {
        for (const std::shared_ptr<LookupJob>& job : record->pending_jobs) {
            if (static_cast<const WaitableJob*>(job.get()) != taken) continue;
            if (!job->is_done()) return {};
            return {job, record.get()};
        }
    }
    return {};
}

// The miner's lines after a failed lookup: nothing for a cancelled job; for
// a plot whose file is gone the removal line that drop_inaccessible_plot
// prints; otherwise the given failure line.
void report_failed_lookup(FarmCore& core, PlotFile& plot, const std::exception_ptr& failure, const char* what,
                          const char* fallback, const char* bare_fallback)
{
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCancelled&) {
        return;
    } catch (...) {
    }
    if (!core.drop_inaccessible_plot(plot)) return;
    const std::string prefix = std::string("ERROR: ") + what + quoted_path(plot.path);
    log_failure(core.log, failure, FailureLine{prefix, fallback, prefix, bare_fallback});
}

// Turns finished jobs into the next ones.
class Miner {
public:
    Miner(FarmCore& core, SignagePointRecord& record) : core(core), record(record) {}

    void plot_lookup_finished(PlotLookupJob& job);
    void quality_finished(QualityJob& job);

private:
    void start_proof_job(QualityJob& quality, uint8_t reason);
    bool check_result_makes_share(QualityJob& quality, uint8_t level_byte);
    void count_quality_job(const std::shared_ptr<QualityJob>& job);

    FarmCore& core;
    SignagePointRecord& record;
};

void Miner::plot_lookup_finished(PlotLookupJob& job)
{
    PlotFile& plot = *job.plot();
    uint64_t count = 0;
    try {
        count = job.result_count();
    } catch (...) {
        report_failed_lookup(core, plot, std::current_exception(), "Failed to find proofs in ", "ERROR: 1C7D81A5",
                             "ERROR: 9A00E7BE");
        return;
    }
    if (record.timed_out) return;

    const uint8_t level_byte = plot.header.level_byte;
    const uint8_t* block = record.has_block_threshold ? record.block_threshold.data() : nullptr;
    const uint8_t* share = nullptr;
    if (record.has_share_thresholds && level_byte >= 9 && level_byte <= 14)
        share = record.share_thresholds[level_byte - 9].data();
    const uint8_t* sp_hash = block != nullptr || share != nullptr ? record.sp_hash.data() : nullptr;
    const job_priority priority = quality_job_priority(record.sequence);

    for (uint64_t i = 0; i < count; ++i) {
        try {
            std::shared_ptr<QualityJob> quality = job.start_quality_job(i, job.challenge, priority, &core.completion_queue,
                                                                        &record, 1, sp_hash, share, block);
            count_quality_job(quality);
        } catch (...) {
            log_failure(core.log, std::current_exception(),
                        FailureLine{"ERROR: CCA02DF8", "ERROR: DD60BA0B", "ERROR: 5D79888D", "ERROR: DD60BA0B"});
        }
    }
}

void Miner::count_quality_job(const std::shared_ptr<QualityJob>& job)
{
    try {
        std::lock_guard lock(core.signage_point_mutex);
        record.pending_jobs.push_back(job);
        ++core.quality_jobs_started;
        const uint64_t s = record.sequence;
        const size_t k = s % 8;
        if (core.recent_sp_sequence[k] == s) {
            ++core.recent_sp_quality_jobs[k];
        } else {
            core.recent_sp_timed_out[k] = 0;
            core.recent_sp_sequence[k] = s;
            core.recent_sp_quality_jobs[k] = 1;
        }
    } catch (...) {
        // Not listed, so nobody would take it back: stop it.
        job->cancel();
        throw;
    }
}

bool Miner::check_result_makes_share(QualityJob& quality, uint8_t level_byte)
{
    try {
        uint8_t result[32];
        quality.check_result(result);
        const std::array<uint8_t, 8> pair = check_result_pair(result, level_byte, quality.challenge[31]);
        if (record.message->check_quality(quality.challenge.data(), pair.data(), true, false, level_byte) == 1)
            return true;
        log_line_or(core.log, [] { return std::string("ERROR: FFBB6EA1"); }, "ERROR: FFBB6EA1");
    } catch (...) {
        log_failure(core.log, std::current_exception(), "ERROR: E67ECAAB", "ERROR: DA78B7A2");
    }
    return false;
}

void Miner::quality_finished(QualityJob& job)
{
    PlotFile& plot = *job.plot();
    bool unresolved = false;
    try {
        unresolved = job.unresolved();
    } catch (...) {
        report_failed_lookup(core, plot, std::current_exception(), "Failed to read quality string from ",
                             "ERROR: 2F1953E1", "ERROR: 55929475");
        return;
    }
    if (unresolved) {
        start_proof_job(job, 0);
        return;
    }

    const uint8_t level_byte = plot.header.level_byte;
    const bool has_check_result = job.has_check_result();
    uint8_t reason = 0;
    if (has_check_result && check_result_makes_share(job, level_byte)) reason = 1;

    if (!job.check_ruled_out()) {
        for (uint64_t i = 0; i < job.quality_count(); ++i) {
            int verdict = 0;
            try {
                const uint64_t quality = job.quality(i);
                uint8_t pair[8];
                std::memcpy(pair, &quality, sizeof pair);
                verdict = record.message->check_quality(job.challenge.data(), pair, level_byte <= 8, true, level_byte);
            } catch (...) {
                log_failure(core.log, std::current_exception(), "ERROR: 9433FE9F", "ERROR: 3BDEE0D6");
            }
            if (verdict == 2) {
                {
                    std::lock_guard lock(core.signage_point_mutex);
                    record.deadline += block_candidate_extension_ns;
                }
                start_proof_job(job, 2);
                return;
            }
            if ((verdict == 1 || has_check_result) && reason == 0) reason = 1;
        }
    }
    if (reason != 0) start_proof_job(job, reason);
}

void Miner::start_proof_job(QualityJob& quality, uint8_t reason)
{
    const bool block_candidate = reason == 2;
    const job_priority priority = block_candidate ? block_candidate_priority : proof_job_priority(record.sequence);
    const uint8_t plotter_idle = !block_candidate && core.plotter_state.load() == 0;
    std::shared_ptr<ProofJob> proof;
    try {
        proof = quality.start_proof_job(quality.challenge, priority, &core.completion_queue, &record, plotter_idle, 1,
                                        reason);
        std::lock_guard lock(core.signage_point_mutex);
        try {
            record.proof_reasons.emplace_back(proof.get(), reason);
            record.pending_jobs.push_back(proof);
        } catch (...) {
            record.take_back(proof.get());
            throw;
        }
    } catch (...) {
        if (proof) proof->cancel();
        log_failure(core.log, std::current_exception(), "ERROR: B67EDEE2", "ERROR: 83CA3EBE");
    }
}

// One finished job of `record`; every failure ends here as one line.
void handle_finished_job(FarmCore& core, SignagePointRecord& record, LookupJob& job)
{
    try {
        Miner miner(core, record);
        switch (job.kind()) {
        case plot_lookup_job_kind: miner.plot_lookup_finished(static_cast<PlotLookupJob&>(job)); break;
        case quality_job_kind: miner.quality_finished(static_cast<QualityJob&>(job)); break;
        case proof_job_kind: core.handle_proof_result(record, static_cast<ProofJob&>(job)); break;
        default: log_line_or(core.log, [] { return std::string("ERROR: 379C42B4"); }, "ERROR: 379C42B4");
        }
    } catch (...) {
        log_failure(core.log, std::current_exception(),
                    FailureLine{"ERROR", "ERROR: 0CF69043", "ERROR: 79701249", "ERROR: 0CF69043"});
    }
}

}  // namespace

void FarmCore::mining_thread()
{
    for (;;) {
        {
            std::lock_guard lock(state_mutex);
            if (stop_flag) return;
        }
        mining_turn();
    }
}

bool FarmCore::mining_turn(std::chrono::milliseconds patience)
{
    bool took = false;
    try {
        if (WaitableJob* taken = completion_queue.take(patience)) {
            took = true;
            const PendingJob pending = find_pending(*this, taken);
            if (pending.job) {
                handle_finished_job(*this, *pending.record, *pending.job);
                bool found = false;
                {
                    std::lock_guard lock(signage_point_mutex);
                    found = pending.record->take_back(pending.job.get());
                }
                if (!found) log_line_or(log, [] { return std::string("ERROR: F4E56C40"); }, "ERROR: F4E56C40");
            }
        }
        std::lock_guard lock(signage_point_mutex);
        check_signage_point_timeouts(monotonic_now_ns());
        retire_signage_points(monotonic_now_ns());
    } catch (...) {
        log_failure(log, std::current_exception(),
                    FailureLine{"ERROR: 4685180A", "ERROR: 312FED9D", "ERROR: 4685180A", "ERROR: 312FED9D", ":"});
    }
    return took;
}
