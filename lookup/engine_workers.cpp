// The engine's worker threads: each picks the most urgent job ready for its
// stage, runs the stage without the engine mutex, wakes everybody and reports
// the stage's time.

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "lookup/benchmark_pass.h"
#include "lookup/lookup_engine.h"
#include "lookup/plot_file.h"
#include "lookup/stage_report.h"
#include "runtime/message_text.h"

namespace {

// Runs the engine's worker threads: each pass takes the engine mutex, picks the most urgent listed
// job that is ready for the worker's stage, drops the mutex to run that stage, wakes every waiter
// on `changed` and reports the stage's wall-clock time. A GPU worker first creates a prover
// session from its context and marks itself in gpu_ready, which ends the constructor's wait. It
// then runs benchmark passes until its budget is spent, and only after that takes jobs. A failure
// that escapes a pass is logged under the worker kind's codes and followed by a pause of up to one
// second. Each loop returns once it sees `stopping` under the mutex.
struct WorkerCodes {
    const char* stage_threw;
    const char* escaped;          // followed directly by the exception's text
    const char* escaped_unknown;
    const char* report_failed;
};

// This reads the wall clock, which can be set back, so callers clamp each difference at zero.
int64_t system_time_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The prefix is empty unless a label callback is set and the job carries a tag. Otherwise it is
// the callback's text plus ": ", so a label "sp 3" becomes "sp 3: ".
std::string LookupEngine::stage_prefix(const LookupJob& job) const
{
    if (!label_callback || job.tag() == nullptr) return "";
    return label_callback(job.tag()) + ": ";
}

// Non-GPU workers have no device, so they pass device index 0; that index is read only for GPU
// timing lines.
void LookupEngine::worker_main(WorkerKind kind, uint64_t index) { run_worker_loop(kind, index, 0); }

void LookupEngine::gpu_worker_main(uint64_t gpu)
{
    GPUProverContextHandle* context = gpu_contexts[gpu];
    std::unique_ptr<GPUProverSession> session;
    // If the device-index query itself throws, the slot number stays in place, so the error text
    // can still name a GPU.
    uint64_t device_index = gpu;
    std::exception_ptr failure;
    try {
        device_index = context->device_index();
        session = GPUProverSession::create(context->table(), context->context());
    } catch (...) {
        failure = std::current_exception();
    }
    // On a start-up failure the worker still sets gpu_ready. start_gpu_workers waits for every
    // entry and then rethrows gpu_failure, so leaving the flag unset would hang the constructor.
    if (failure) {
        std::string label;
        try {
            GPUDeviceInfo info{};
            backend->get_device_info(static_cast<int>(device_index), &info);
            label = gpu_label(device_index, info);
        } catch (...) {
            // If the device-info query also fails, the label is the 1-based device number: index 0
            // gives "#1".
            label = "#" + std::to_string(device_index + 1);
        }
        std::string text = "ERROR: Failed to initialize GPU " + label;
        // Only a std::exception adds its text. Any other exception leaves the message with just
        // the GPU label.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text += ": " + failure_text(e);
        } catch (...) {
        }
        {
            std::lock_guard lock(mutex);
            // When several GPUs fail, each one overwrites gpu_failure, so only the last stored
            // failure is rethrown.
            gpu_failure = std::make_exception_ptr(std::runtime_error(text));
            gpu_ready[gpu] = 1;
        }
        changed.notify_all();
        return;
    }
    {
        std::lock_guard lock(mutex);
        // The session is published under the mutex before ready is set; benchmark_pass reaches it
        // through gpu_sessions.
        gpu_sessions[gpu] = session.get();
        gpu_ready[gpu] = 1;
    }
    changed.notify_all();
    run_worker_loop(WorkerKind::gpu, gpu, device_index);
    {
        std::lock_guard lock(mutex);
        // The entry is cleared under the mutex before the session is destroyed, so a reader
        // holding the mutex never gets a pointer to a freed session.
        gpu_sessions[gpu] = nullptr;
    }
    session.reset();
}

void LookupEngine::benchmark_pass(uint64_t gpu, uint8_t level_byte)
{
    // The pass runs without the mutex. Afterwards, under the mutex, its clamped time is added to
    // this GPU's spent total.
    const int64_t started = system_time_ns();
    std::exception_ptr failure;
    try {
        run_benchmark_pass(*gpu_sessions[gpu], level_byte);
    } catch (...) {
        failure = std::current_exception();
    }
    const int64_t spent = std::max<int64_t>(system_time_ns() - started, 0);
    {
        std::lock_guard lock(mutex);
        benchmark_spent_ns[gpu] += spent;
        if (failure) {
            gpu_failure = failure;
            // A failed pass raises the spent time to at least the budget. With a budget of
            // 1000000000 and 300000000 spent, spent becomes 1000000000, so the loop's budget test
            // starts no further passes.
            benchmark_spent_ns[gpu] = std::max(benchmark_spent_ns[gpu], benchmark_budget_ns[gpu]);
        } else {
            ++benchmark_runs[gpu];
        }
    }
    changed.notify_all();
    // The rethrow lands in run_worker_loop's handler, which logs it as an escaped failure and
    // pauses.
    if (failure) std::rethrow_exception(failure);
}

void LookupEngine::run_worker_loop(WorkerKind kind, uint64_t index, uint64_t device_index)
{
    // Each worker kind has its own set of codes, so a log line shows which kind of worker failed.
    static constexpr WorkerCodes read_codes{"ERROR: 7C86BE4E", "ERROR: DBB58520:", "ERROR: DBB58520",
                                            "ERROR: CDB6A855"};
    static constexpr WorkerCodes cpu_codes{"ERROR: 666F5165", "ERROR: 5E2021BA: ", "ERROR: 5E2021BA",
                                           "ERROR: 33E1C5D9"};
    static constexpr WorkerCodes gpu_codes{"ERROR: C1532640", "ERROR: A53D5CA4: ", "ERROR: A53D5CA4",
                                           "ERROR: F596FE45"};
    static constexpr WorkerCodes finishing_codes{"ERROR: A4522165", "ERROR: 83E04519:", "ERROR: 83E04519",
                                                 "ERROR: 609B5E8A"};
    const WorkerCodes& codes = kind == WorkerKind::read                ? read_codes
                               : kind == WorkerKind::cpu_decompression ? cpu_codes
                               : kind == WorkerKind::gpu               ? gpu_codes
                                                                       : finishing_codes;
    // Logging must not end the thread. If the callback throws, the kind's report_failed code is
    // tried once, and a second throw is swallowed.
    auto report = [&](const std::string& line) {
        try {
            log_callback(line);
        } catch (...) {
            try {
                log_callback(codes.report_failed);
            } catch (...) {
            }
        }
    };

    // This flag lives across passes and is handed to report_stage_time with every stage time.
    bool previous_slow = false;
    for (;;) {
        bool escaped = false;
        try {
            std::shared_ptr<LookupJob> job;
            std::string prefix;
            {
                std::unique_lock lock(mutex);
                if (stopping) return;
                // A GPU worker runs benchmark passes before any job while its spent time is below
                // its budget. The level is read under the mutex, and the lock is dropped before
                // the pass runs.
                if (kind == WorkerKind::gpu && benchmark_spent_ns[index] < benchmark_budget_ns[index]) {
                    const uint8_t level = benchmark_level;
                    lock.unlock();
                    benchmark_pass(index, level);
                    continue;
                }
                // Done jobs leave the list under the mutex before each pick.
                drop_finished_jobs();
                switch (kind) {
                case WorkerKind::read:
                    // With read_threads set, any read worker serves every directory. With 0 there
                    // is one worker per directory, and worker i takes only jobs whose plot has
                    // directory index i.
                    if (config_.read_threads != 0)
                        job = pick(~uint64_t{0}, &LookupJob::ready_for_read, nullptr);
                    else
                        job = pick(~uint64_t{0}, &LookupJob::ready_for_read, &index);
                    break;
                case WorkerKind::cpu_decompression:
                    job = pick_job(~uint64_t{0}, &LookupJob::ready_for_cpu_decompression);
                    break;
                case WorkerKind::gpu: {
                    GPUProverContextHandle* context = gpu_contexts[index];
                    uint64_t mask = 0;
                    // A failing mask query throws out of this pass and is handled as an escaped
                    // failure.
                    gpu::check_slot(context->table()->get_prover_level_mask(context->context(), &mask));
                    job = pick_job(mask, &LookupJob::ready_for_gpu_decompression);
                    break;
                }
                case WorkerKind::cpu_finishing:
                    job = pick_job(~uint64_t{0}, &LookupJob::ready_for_finishing);
                    break;
                }
                // With no job ready, the worker sleeps until any notification, then re-checks
                // stopping and the benchmark budget from the top.
                if (!job) {
                    changed.wait(lock);
                    continue;
                }
                // The label is taken while the job is listed and not done:
                // once the stage has run, the job may be cancelled and its
                // signage point retired and freed.
                if (kind != WorkerKind::cpu_finishing && config_.verbosity > 1) prefix = stage_prefix(*job);
            }

            const int64_t started = system_time_ns();
            try {
                switch (kind) {
                case WorkerKind::read: job->run_read(index); break;
                case WorkerKind::cpu_decompression: job->run_cpu_decompression(); break;
                case WorkerKind::gpu: job->run_gpu_decompression(index); break;
                case WorkerKind::cpu_finishing: job->run_finishing(); break;
                }
            } catch (...) {
                // A stage's exception is only logged; the job is not completed here, and the
                // stage's time is still reported.
                report(codes.stage_threw);
            }
            // All waiters are woken because the stage may have made a job ready for another worker
            // kind, or finished it.
            changed.notify_all();
            const int64_t d = std::max<int64_t>(system_time_ns() - started, 0);

            // This atomic sum is updated without the mutex.
            if (kind == WorkerKind::gpu) gpu_busy_ns[index]->fetch_add(static_cast<uint64_t>(d));
            if (kind != WorkerKind::cpu_finishing) {
                const TimedStage stage = kind == WorkerKind::read                ? TimedStage::read
                                         : kind == WorkerKind::cpu_decompression ? TimedStage::cpu_decompression
                                                                                 : TimedStage::gpu_decompression;
                // Timing lines number GPUs by device index and other workers by worker index.
                const uint64_t number = kind == WorkerKind::gpu ? device_index : index;
                report_stage_time(stage, number, d, previous_slow, prefix,
                                  plot_display_path(job->plot()->path), config_.verbosity, log_callback);
            }
        } catch (const std::exception& e) {
            report(codes.escaped + failure_text(e));
            escaped = true;
        } catch (...) {
            report(codes.escaped_unknown);
            escaped = true;
        }
        if (escaped) {
            // A failure outside a stage (a level-mask query, a label) would
            // repeat at once; give the cause a moment before the next pass.
            std::unique_lock lock(mutex);
            if (stopping) return;
            changed.wait_for(lock, std::chrono::seconds(1));
        }
    }
}
