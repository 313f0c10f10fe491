/*
 * Ties each lookup job to its engine and plot. Construction reports the plot's directory as active
 * and counts the job on the plot; destruction reports it inactive and closes the plot's stream
 * when the last job goes. run_stage runs a stage's work outside the engine mutex, guarded by an
 * in-progress flag, and turns any failure into a completed job.
 */
#include "lookup/lookup_job.h"

#include <stdexcept>

#include "lookup/lookup_engine.h"
#include "lookup/plot_file.h"

LookupJob::LookupJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, job_priority priority,
                     JobCompletionQueue* queue, SignagePointRecord* tag)
    : WaitableJob(queue), engine_(engine), plot_(std::move(plot)), priority_(priority), tag_(tag)
{
    if (engine_.activity_callback_) engine_.activity_callback_(plot_->directory_index, true);
    std::lock_guard lock(plot_->stream_mutex);
    ++plot_->open_jobs;
}

LookupJob::~LookupJob()
{
    if (engine_.activity_callback_) {
        try {
            engine_.activity_callback_(plot_->directory_index, false);
        } catch (...) {
        }
    }
    std::lock_guard lock(plot_->stream_mutex);
    // With two jobs on one plot, the first destructor drops the count to 1 and keeps the stream
    // open; the second drops it to 0 and closes the stream.
    if (--plot_->open_jobs == 0 && plot_->stream.is_open()) {
        // A failed close leaves the stream marked failed; nothing is thrown.
        plot_->stream.exceptions(std::ios::goodbit);
        plot_->stream.close();
    }
}

// These base stages throw, so a job that lacks its own version of a stage fails when that stage
// runs.
void LookupJob::run_read(uint64_t) { throw std::runtime_error("686A1A37"); }
void LookupJob::run_cpu_decompression() { throw std::runtime_error("1AD853B4"); }
void LookupJob::run_gpu_decompression(uint64_t) { throw std::runtime_error("33C8AA8A"); }
void LookupJob::run_finishing() { throw std::runtime_error("6557C3A5"); }

void LookupJob::cancel()
{
    std::lock_guard lock(engine_.mutex);
    complete_cancelled();
}

void LookupJob::run_stage(uint8_t& in_progress, const std::function<void()>& work,
                          const std::function<void()>& advance)
{
    {
        std::lock_guard lock(engine_.mutex);
        // The work is skipped when the job is already done or this stage is already running.
        if (is_done() || in_progress) return;
        in_progress = 1;
    }
    std::exception_ptr caught;
    try {
        work();
    } catch (...) {
        caught = std::current_exception();
    }
    std::lock_guard lock(engine_.mutex);
    in_progress = 0;
    // A job that finished while the work ran, for example because it was cancelled, keeps that
    // outcome, and the work's result or failure is dropped.
    if (is_done()) return;
    if (caught) {
        store_failure(std::move(caught));
        complete();
        return;
    }
    try {
        // advance runs under the engine mutex, and its exception fails the job just as a failure
        // in the work does.
        advance();
    } catch (...) {
        store_failure(std::current_exception());
        complete();
    }
}
