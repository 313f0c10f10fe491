/*
 * Opens a plot by reading its header and lists new jobs of the plot in the engine. Both version
 * classes refuse to create a lookup job, each throwing a runtime_error.
 */
#include "lookup/plot_file_standin.h"

#include <stdexcept>

#include "lookup/lookup_engine.h"

PlotFile::PlotFile(LookupEngine* engine, std::filesystem::path path, uint64_t directory_index)
    : path(std::move(path)),
      engine(engine),
      header(plotformat::read_plot_header(this->path)),
      directory_index(directory_index)
{
}

uint64_t PlotFile::last_table_entry_count() const { return header.tables[plotformat::plot_descriptor_count - 1].entry_count; }

std::shared_ptr<LookupJob> PlotFile::list_job(const std::array<uint8_t, 32>& challenge,
                                              const std::function<LookupJob*(std::shared_ptr<PlotFile>)>& make)
{
    std::shared_ptr<LookupJob> job;
    {
        std::lock_guard lock(engine->mutex);
        std::shared_ptr<PlotFile> strong = self.lock();
        if (!strong) throw std::runtime_error("AEF5B81D");
        // The shared pointer owns the job from the moment make returns. If make throws, nothing is
        // listed and the guard releases the engine mutex.
        job.reset(make(std::move(strong)));
        job->challenge = challenge;
        engine->jobs.push_back(job);
    }
    // Workers are woken after the lock is released, so they do not wake only to wait on the mutex.
    engine->changed.notify_all();
    return job;
}

std::shared_ptr<PlotLookupJob> PlotFileV1::create_lookup_job(const std::array<uint8_t, 32>&, job_priority,
                                                             JobCompletionQueue*, SignagePointRecord*)
{
    throw std::runtime_error("lookup jobs of version-1 plots are not available in this build");
}

std::shared_ptr<PlotLookupJob> PlotFileV2::create_lookup_job(const std::array<uint8_t, 32>&, job_priority,
                                                             JobCompletionQueue*, SignagePointRecord*)
{
    throw std::runtime_error("lookup jobs of version-2 plots are not available in this build");
}
