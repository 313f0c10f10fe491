/*
 * Creates and runs the first job for a challenge on a plot. The job finds every table-7 entry
 * whose f7 equals the challenge's first 32 bits, and later hands one of them to a quality or proof
 * job. PlotFile::list_job lists a new job on the engine under its mutex and wakes the workers;
 * each version's create_lookup_job only supplies the constructor. A worker's run_read reads the
 * parks that may hold the value, scans them with scan_table7, stores the matches in results and
 * then calls complete(). result_count, start_quality_job and start_proof_job wait for that
 * completion, so they only see results and results_found once the read has finished.
 */
#include "lookup/plot_lookup_job.h"

#include "lookup/proof_job.h"
#include "lookup/quality_job.h"

#include <stdexcept>

#include "lookup/lookup_engine.h"
#include "lookup/plot_file.h"
#include "runtime/plot_error_texts.h"

namespace {

// Descriptor index of table 7, the last descriptor the plot has.
constexpr uint32_t last_table = plotformat::plot_descriptor_count - 1;
// A decoded f7 is compared with a 32-bit challenge value, so anything wider marks the plot file
// invalid.
constexpr uint64_t f7_limit = 0xFFFFFFFFull;

// Throws the coded invalid-plot error and never returns, so callers need no code after it.
[[noreturn]] void invalid_plot(const char* code) { runtime::throw_coded_error(runtime::invalid_plot_file_text, code); }

// The walk over the parks of table 7 that may hold f7 value t. `last_f7`
// gives a park's largest f7 without decoding the park; `for_each_entry`
// decodes it and calls `take` with each entry's f7 and its index until
// `take` returns false.
template <class LastF7, class ForEach>
void scan_table7(const ParkSpan& span, uint32_t t, LastF7 last_f7, ForEach for_each_entry) {
    // An empty span means no park can hold t, which leaves zero results.
    if (span.empty()) return;
    // park counts from span.first, so the last pass is span.last itself.
    for (uint64_t park = 0; park <= span.last - span.first; ++park) {
        const uint64_t largest = last_f7(static_cast<uint32_t>(park));
        if (t > largest) continue;  // every entry of this park is below t
        for_each_entry(static_cast<uint32_t>(park));
        // When t equals the park's largest f7, matches may carry into the next park, so the walk
        // goes on. Example: largest f7 values 5, 9, 9 and 12 with t = 9 skip park 0, decode parks
        // 1, 2 and 3, and stop after park 3.
        if (t < largest) return;  // later parks start above t
    }
}

}  // namespace

// Example: challenge bytes 01 02 03 04 give 0x01020304.
uint32_t challenge_f7(const std::array<uint8_t, 32>& challenge) {
    return (uint32_t{challenge[0]} << 24) | (uint32_t{challenge[1]} << 16) | (uint32_t{challenge[2]} << 8) |
           challenge[3];
}

// ---- Creation --------------------------------------------------------------

std::shared_ptr<LookupJob> PlotFile::list_job(const std::array<uint8_t, 32>& challenge,
                                              const std::function<LookupJob*(std::shared_ptr<PlotFile>)>& make) {
    std::shared_ptr<LookupJob> job;
    {
        // Listing happens under the engine mutex, and the challenge is set before push_back, so no
        // worker sees the job without its challenge.
        std::lock_guard lock(engine->mutex);
        std::shared_ptr<PlotFile> strong = self.lock();
        // self is weak: a plot whose last owner is gone cannot start jobs, so this throws before
        // make runs.
        if (!strong) throw std::runtime_error("AEF5B81D");
        // The shared_ptr takes ownership of the raw job that make returns. make receives the
        // strong plot reference.
        job.reset(make(std::move(strong)));
        job->challenge = challenge;
        engine->jobs.push_back(job);
    }
    // The notify comes after the lock is released, so woken workers can take the mutex at once and
    // find the new job.
    engine->changed.notify_all();
    return job;
}

std::shared_ptr<PlotLookupJob> PlotFileV2::create_lookup_job(const std::array<uint8_t, 32>& challenge,
                                                             job_priority priority, JobCompletionQueue* queue,
                                                             SignagePointRecord* tag) {
    // The lambda runs inside list_job before it returns, so the captured references are still live
    // when it runs.
    return std::static_pointer_cast<PlotLookupJob>(list_job(challenge, [&](std::shared_ptr<PlotFile> plot) {
        return new PlotLookupJobV2(*engine, std::move(plot), priority, queue, tag);
    }));
}

std::shared_ptr<PlotLookupJob> PlotFileV1::create_lookup_job(const std::array<uint8_t, 32>& challenge,
                                                             job_priority priority, JobCompletionQueue* queue,
                                                             SignagePointRecord* tag) {
    return std::static_pointer_cast<PlotLookupJob>(list_job(challenge, [&](std::shared_ptr<PlotFile> plot) {
        return new PlotLookupJobV1(*engine, std::move(plot), priority, queue, tag);
    }));
}

// ---- Version 2 -------------------------------------------------------------

void PlotLookupJobV2::run_read(uint64_t read_worker) {
    // run_stage gets read_in_progress, the flag that ready_for_read tests, and complete() as the
    // step after the work.
    run_stage(
        read_in_progress,
        [&] {
            PlotFile& file = *plot();
            const uint32_t t = challenge_f7(challenge);
            // These are the parks of table 7 whose f7 range can include t.
            const ParkSpan span = file.park_range_for(last_table, t);
            file.read_parks(last_table, span.first, span.last, read_worker, plotformat::park_bytes_v2);
            // The 74-bit entry splits f7 across both words: high supplies the upper bits and the
            // top 22 bits of low supply the rest, with the 42-bit link below them. Example: high 1
            // and low 3 << 42 give f7 (1 << 22) | 3 = 4194307.
            auto f7_of = [](const plotformat::ParkEntry74& e) { return (uint64_t{e.high} << 22) | (e.low >> 42); };
            uint64_t found = 0;
            // The probe decodes with the flag set and takes its first entry as the park's largest
            // f7. The full decode runs only for parks that can hold t.
            scan_table7(
                span, t,
                [&](uint32_t park) { return f7_of(*file.decode_table7_park(park, true, read_worker).first); },
                [&](uint32_t park) {
                    const auto decoded = file.decode_table7_park(park, false, read_worker);
                    for (uint32_t i = 0; i < decoded.count; ++i) {
                        const uint64_t f7 = f7_of(decoded.first[i]);
                        if (f7 > f7_limit) invalid_plot("59625001");
                        // Entries within a park are in f7 order, so the first entry above t ends
                        // this park.
                        if (f7 > t) break;
                        if (f7 < t) continue;
                        // More matches than results can hold mark the plot invalid; extra matches
                        // are not dropped.
                        if (found == plot_lookup_result_capacity) invalid_plot("BAFC259B");
                        results[found++] = decoded.first[i];
                    }
                });
            results_found = found;
        },
        [this] { complete(); });
}

uint64_t PlotLookupJobV2::result_count() {
    wait();
    return results_found;
}

std::shared_ptr<QualityJob> PlotLookupJobV2::start_quality_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                               job_priority priority, JobCompletionQueue* queue,
                                                               SignagePointRecord* tag, uint8_t want_qualities,
                                                               const uint8_t* check_hash_input,
                                                               const uint8_t* share_threshold,
                                                               const uint8_t* block_threshold) {
    // Waiting first makes results and results_found final before they are handed to the GPU
    // quality job.
    wait();
    return start_gpu_quality_job(engine(), plot(), results.data(), results_found, index, challenge, priority, queue,
                                 tag, want_qualities, check_hash_input, share_threshold, block_threshold);
}

std::shared_ptr<ProofJob> PlotLookupJobV2::start_proof_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                           job_priority priority, JobCompletionQueue* queue,
                                                           SignagePointRecord* tag, uint8_t flag,
                                                           uint8_t want_full_proof, uint64_t quality_index) {
    wait();
    if (index >= results_found) throw std::runtime_error("D4F58266");
    // Only the one chosen table-7 entry goes on to the proof job, which starts from its link.
    return start_gpu_proof_job(engine(), plot(), results[index], challenge, priority, queue, tag, flag,
                               want_full_proof, quality_index);
}

// ---- Version 1 -------------------------------------------------------------

void PlotLookupJobV1::run_read(uint64_t read_worker) {
    run_stage(
        read_in_progress,
        [&] {
            // The cast holds because V1 jobs are made by PlotFileV1::create_lookup_job, which
            // passes its own plot.
            PlotFileV1& file = static_cast<PlotFileV1&>(*plot());
            // Table 7 stores f7 * N + p with N the entry count of table 6; a
            // table 6 without entries leaves no value that could be valid.
            const uint64_t n = file.header.tables[last_table - 1].entry_count;
            if (n == 0) invalid_plot("36AFF8D3");
            const uint32_t t = challenge_f7(challenge);
            const ParkSpan span = file.park_range_for(last_table, t);
            file.read_parks(last_table, span.first, span.last, read_worker, plotformat::park_bytes_v1);
            // head is one decoding state shared by every decode_park call of this scan, probes and
            // full decodes alike.
            uint64_t head = 0;
            uint64_t found = 0;
            scan_table7(
                span, t,
                [&](uint32_t park) {
                    // Since p < N, stored values sort in f7 order, and dividing the park's largest
                    // value by n gives its f7. Example: n = 1000 and value 5000123 give f7 5000.
                    return *file.decode_park(last_table, park, &head, false, true, read_worker).first / n;
                },
                [&](uint32_t park) {
                    const auto decoded = file.decode_park(last_table, park, &head, false, false, read_worker);
                    for (uint32_t i = 0; i < decoded.count; ++i) {
                        const uint64_t f7 = decoded.first[i] / n;
                        // A quotient wider than 32 bits cannot be a valid f7, so it gets the same
                        // code as an empty table 6.
                        if (f7 > f7_limit) invalid_plot("36AFF8D3");
                        if (f7 > t) break;
                        if (f7 < t) continue;
                        if (found == plot_lookup_result_capacity) invalid_plot("52ADDDEC");
                        // The remainder is the table-6 position p that the CPU jobs start from.
                        // With n = 1000 and value 5000123, p is 123.
                        results[found++] = decoded.first[i] % n;
                    }
                });
            results_found = found;
        },
        [this] { complete(); });
}

uint64_t PlotLookupJobV1::result_count() {
    wait();
    return results_found;
}

std::shared_ptr<QualityJob> PlotLookupJobV1::start_quality_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                               job_priority priority, JobCompletionQueue* queue,
                                                               SignagePointRecord* tag, uint8_t want_qualities,
                                                               const uint8_t*, const uint8_t*, const uint8_t*) {
    wait();
    // The three threshold inputs are ignored here; the CPU quality job takes none of them.
    return start_cpu_quality_job(engine(), plot(), results.data(), results_found, index, challenge, priority, queue,
                                 tag, want_qualities);
}

std::shared_ptr<ProofJob> PlotLookupJobV1::start_proof_job(uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                           job_priority priority, JobCompletionQueue* queue,
                                                           SignagePointRecord* tag, uint8_t flag,
                                                           uint8_t want_full_proof, uint64_t quality_index) {
    // This check comes before the wait: V1 plots only yield full proofs, so a compact request
    // fails without waiting for the read.
    if (want_full_proof == 0) throw std::runtime_error("1724C463");
    wait();
    if (index >= results_found) throw std::runtime_error("CAD5DE2D");
    return start_cpu_proof_job(engine(), plot(), results[index], challenge, priority, queue, tag, flag,
                               quality_index);
}
