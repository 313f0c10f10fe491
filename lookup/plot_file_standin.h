#pragma once

// Stand-in for the mining side's plot objects until the plot-format folder
// provides them: the members the lookup engine and its jobs use, the header
// check on opening and the listing of a new job. Park reads, the decoders and
// the plot-level lookup jobs are not here; creating a lookup job through this
// stand-in fails.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "lookup/lookup_job.h"
#include "plotformat/plot_header.h"

class PlotFile {
public:
    // Opens the file, reads and validates its header and closes it again;
    // throws the plot-format errors.
    PlotFile(LookupEngine* engine, std::filesystem::path path, uint64_t directory_index);
    PlotFile(const PlotFile&) = delete;
    PlotFile& operator=(const PlotFile&) = delete;
    virtual ~PlotFile() = default;

    // Entry count of the last stored table.
    virtual uint64_t last_table_entry_count() const;
    virtual std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge,
                                                             job_priority priority, JobCompletionQueue* queue,
                                                             SignagePointRecord* tag) = 0;

    // Lists a job of this plot in the engine: under the engine mutex takes a
    // strong reference from `self` ("AEF5B81D" when the plot is going away),
    // makes the job with it, copies the challenge in, appends the job to the
    // engine's list; then wakes the engine's workers.
    std::shared_ptr<LookupJob> list_job(
        const std::array<uint8_t, 32>& challenge,
        const std::function<LookupJob*(std::shared_ptr<PlotFile>)>& make);

    const std::filesystem::path path;
    LookupEngine* const engine;
    // Guards `stream` and `open_jobs`.
    std::mutex stream_mutex;
    std::ifstream stream;
    plotformat::PlotHeader header;
    // Guards the header's keys_present and key_block, and keys_changed.
    std::mutex key_mutex;
    const uint64_t directory_index;
    std::atomic<uint64_t> failed_proofs{0};
    uint8_t keys_changed = 0;
    uint64_t open_jobs = 0;
    // Set by the engine's open-plot cache right after the plot is wrapped.
    std::weak_ptr<PlotFile> self;
};

class PlotFileV1 final : public PlotFile {
public:
    using PlotFile::PlotFile;
    std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                     JobCompletionQueue* queue, SignagePointRecord* tag) override;
};

class PlotFileV2 final : public PlotFile {
public:
    using PlotFile::PlotFile;
    std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                     JobCompletionQueue* queue, SignagePointRecord* tag) override;
};
