// Signage points past their deadline: their pending plot lookups and
// quality jobs are cancelled (proof jobs run on), the skipped shares are
// estimated, and too much late work is warned about. Signage points with
// nothing pending are retired.

#include "farm/farm_core.h"
#include "farm/mining/mining_lines.h"
#include "lookup/plot_file.h"
#include "pool/signage_point.h"
#include "runtime/message_text.h"

namespace {

// Tail shared by both too-many-timeouts warnings; it follows the counts already in the line.
const char* const too_slow_advice =
    " were not processed in time. If no other application is loading the system, launch the benchmark to see if you "
    "are using too many plots or compression level is too high for this PC";

std::string display_quoted(const PlotFile& plot)
{
    return "\"" + plot_display_path(plot.path) + "\"";
}

// Milliseconds to the nearest integer, halves to the even one.
int64_t rounded_milliseconds(int64_t ns)
{
    // Division truncates toward zero, so a negative ns leaves a negative rest; the step below
    // lowers ms by one and brings rest into 0..999999. For example, -1,500,000 ns gives ms -2 and
    // rest 500,000, and -2 is even, so -2 is returned.
    int64_t ms = ns / 1000000;
    int64_t rest = ns % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --ms;
    }
    if (rest > 500000 || (rest == 500000 && (ms & 1) != 0)) ++ms;
    return ms;
}

}  // namespace

// Called from mining_turn with signage_point_mutex held. Each signage point past its deadline that
// still has pending jobs is marked timed out, its plot lookups and quality jobs are cancelled, and
// its counts and warnings are printed.
void FarmCore::check_signage_point_timeouts(int64_t now)
{
    const int32_t verbosity = settings.verbosity;
    for (const std::unique_ptr<SignagePointRecord>& record : signage_points) {
        SignagePointRecord& r = *record;
        // Setting timed_out makes this run once per signage point; one with nothing pending is
        // left to retire_signage_points.
        if (r.timed_out || now < r.deadline || r.pending_jobs.empty()) continue;
        r.timed_out = 1;
        uint64_t qualities = 0;
        uint64_t searches = 0;

        for (const std::shared_ptr<LookupJob>& job : r.pending_jobs) {
            const int32_t kind = job->kind();
            // Proof jobs are neither counted nor cancelled, so proofs already started keep
            // running.
            if (kind == proof_job_kind) continue;
            const PlotFile& plot = *job->plot();
            try {
                // Runs for every job that is not a proof job; a failure is only logged, and the
                // job is still counted and cancelled.
                r.message->filter_and_sample(plot.header.plot_id);
            } catch (...) {
                log_failure(log, std::current_exception(), "ERROR: 3344FEAC", "ERROR: 99F37A84");
            }
            if (kind == quality_job_kind) {
                if (verbosity >= 2)
                    log_line_or(
                        log,
                        [&] {
                            return "WARNING: Quality from " + display_quoted(plot) +
                                   " was not processed before challenge timeout";
                        },
                        "ERROR: 849FFCCD");
                ++quality_jobs_timed_out;
                ++qualities;
                // Same slot count_quality_job fills. The timeout counts in the recent window only
                // while the slot still holds this sequence, not once a later sequence with the
                // same value modulo 8 has taken it.
                const size_t k = r.sequence % 8;
                if (recent_sp_sequence[k] == r.sequence) ++recent_sp_timed_out[k];
                job->cancel();
            } else if (kind == plot_lookup_job_kind) {
                log_line_or(
                    log,
                    [&] {
                        return "WARNING: Proof search in " + display_quoted(plot) +
                               " did not complete before challenge timeout";
                    },
                    "ERROR: 0AE90A52");
                ++searches;
                ++lookup_jobs_timed_out;
                job->cancel();
            }
        }

        if (verbosity >= 1)
            log_line_or(
                log,
                [&] {
                    std::string line = signage_point_label(&r) + ": timeout";
                    if (qualities > 0) line += ", " + std::to_string(qualities) + " qualities cancelled";
                    if (searches > 0) line += ", " + std::to_string(searches) + " proof searches cancelled";
                    return line;
                },
                "ERROR: BEB92973");

        if (qualities > 0) {
            const uint64_t late = quality_jobs_timed_out;
            const uint64_t started = quality_jobs_started;
            // These are lifetime totals, not this signage point's; started is checked so the
            // percentage never divides by zero.
            if (verbosity >= 1 && started != 0)
                log_line_or(
                    log,
                    [&] {
                        return "WARNING: " + std::to_string(late) + " qualities out of " + std::to_string(started) +
                               " were not processed in time (" + std::to_string(late * 100 / started) + "%)";
                    },
                    "ERROR: 2F92DB2B");
            // Up to 12,624 started, 100 late qualities are too many; beyond that, one in 125, so
            // 25,000 started allows up to 199.
            const bool too_many = started <= 12624 ? late >= 100 : late >= started / 125;
            if (too_many) {
                log_line_or(
                    log,
                    [&] {
                        return "WARNING: Too many timeout qualities! " + std::to_string(late) + " qualities out of " +
                               std::to_string(started) + too_slow_advice;
                    },
                    "ERROR: D364AFE7");
            } else {
                // The recent window is checked only when the lifetime rate passes: all eight
                // sequence slots are summed.
                uint64_t recent_started = 0;
                uint64_t recent_late = 0;
                for (size_t k = 0; k < 8; ++k) {
                    recent_started += recent_sp_quality_jobs[k];
                    recent_late += recent_sp_timed_out[k];
                }
                // Below 88 recent qualities the limit is 10, otherwise one in eight, so 160 recent
                // qualities give a limit of 20.
                const uint64_t limit = recent_started < 88 ? 10 : recent_started / 8;
                if (recent_late >= limit)
                    log_line_or(
                        log,
                        [&] {
                            return "WARNING: Too many timeout qualities in recent signage points! " +
                                   std::to_string(recent_late) + " qualities out of " +
                                   std::to_string(recent_started) + too_slow_advice;
                        },
                        "ERROR: EE44C306");
            }
        }

        // Both lifetime counters must be nonzero, which keeps the percentage from dividing by
        // zero.
        if (searches > 0 && verbosity >= 1 && lookup_jobs_timed_out != 0 && lookup_jobs_started != 0)
            log_line_or(
                log,
                [&] {
                    return "WARNING: " + std::to_string(lookup_jobs_timed_out) + " proof searches out of " +
                           std::to_string(lookup_jobs_started) + " were not processed in time (" +
                           std::to_string(lookup_jobs_timed_out * 100 / lookup_jobs_started) + "%)";
                },
                "ERROR: 3A9899AB");
    }
}

// Removes every record with no pending jobs, timed out or not, printing its duration and duty
// cycle when verbosity is at least 1.
void FarmCore::retire_signage_points(int64_t now)
{
    // Walks backward so the record moved into slot i from the back has already been visited.
    for (size_t i = signage_points.size(); i-- > 0;) {
        SignagePointRecord& r = *signage_points[i];
        if (!r.pending_jobs.empty()) continue;
        if (settings.verbosity >= 1)
            log_line_or(
                log,
                [&] {
                    const int64_t ms = rounded_milliseconds(now - r.start_time);
                    // Duty cycle is the duration as a percentage of 9375 ms: 4,688 ms gives 50%.
                    const int64_t duty = ms * 100 / 9375;
                    // The running average is only updated inside this line's builder, so
                    // retirements at verbosity 0 never enter it.
                    duty_cycle_sum += duty;
                    ++duty_cycle_count;
                    return signage_point_label(&r) + ": completed in " + std::to_string(ms) +
                           "ms, duty cycle: " + std::to_string(duty) + "%, average duty cycle: " +
                           std::to_string(duty_cycle_sum / int64_t(duty_cycle_count)) + "%";
                },
                "ERROR: 45099C84");
        // Order is not kept: the last record fills the gap before the back is popped.
        if (i + 1 != signage_points.size()) signage_points[i] = std::move(signage_points.back());
        signage_points.pop_back();
    }
}
