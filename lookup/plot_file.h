#pragma once

// The mining side's open plots. A PlotFile is made by the lookup engine's
// open-plot cache (one per plot that is mined), validates its header once,
// creates the plot-level lookup jobs of a challenge, and serves the engine's
// read threads: it finds the parks that can hold a value, reads them into the
// read thread's buffer and walks the decoded parks to back-pointer pairs and
// single entries.
//
// A plot file is outside input. Everything read from it after the header
// check ends, when damaged, in std::runtime_error "invalid plot file: CODE"
// (or a file error naming the path); nothing reads outside the read buffer or
// the decode cells.
//
// Locks: the engine mutex, then stream_mutex (a job's constructor takes it
// under the engine mutex); key_mutex stands alone.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "plotformat/park_decoder.h"
#include "plotformat/plot_header.h"

class LookupEngine;
class LookupJob;
class PlotLookupJob;
class JobCompletionQueue;
struct SignagePointRecord;

using job_priority = int64_t;

// {first, last} park indices; first > last: no park.
struct ParkSpan {
    uint64_t first;
    uint64_t last;
    bool empty() const { return first > last; }
};

// The two entries of a back-pointer pair, each as a 32-bit low part and its
// 16-bit high part.
struct PairEntries42 {
    plotformat::ParkEntry42 entries[2];
};

// The two tuple codes of a pair in the first stored table.
struct PairEntries64 {
    uint64_t entries[2];
};

class PlotFile {
public:
    // Reads and validates the header (the file is closed again); throws the
    // plot-format errors ("Failed to open file: ...", "invalid plot file:
    // CODE", "unsupported plot file").
    PlotFile(LookupEngine* engine, std::filesystem::path path, uint64_t directory_index);
    PlotFile(const PlotFile&) = delete;
    PlotFile& operator=(const PlotFile&) = delete;
    virtual ~PlotFile();

    // Entry count of the last stored table (table 7).
    virtual uint64_t last_table_entry_count() const;

    // A new plot-level lookup job for the challenge, already listed in the
    // engine; "AEF5B81D" when the plot is being destroyed.
    virtual std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge,
                                                             job_priority priority, JobCompletionQueue* queue,
                                                             SignagePointRecord* tag) = 0;

    // The shared body of create_lookup_job: under the engine mutex takes a
    // strong reference from `self` ("AEF5B81D" when there is none), makes the
    // job with it, copies the challenge in and appends the job to the
    // engine's list; then wakes the engine's workers.
    std::shared_ptr<LookupJob> list_job(const std::array<uint8_t, 32>& challenge,
                                        const std::function<LookupJob*(std::shared_ptr<PlotFile>)>& make);

    // Parks of descriptor `table` that can hold `value`, through the park index.
    ParkSpan park_range_for(uint32_t table, uint64_t value) const;

    // Reads parks first..last of the table (park first at the buffer's start)
    // into the read buffer of that read thread. More than 32 parks:
    // "invalid plot file: 0EBFD8B2"; file errors name the path.
    void read_parks(uint32_t table, uint64_t first, uint64_t last, uint64_t read_buffer, uint64_t park_size);

    // The back-pointer entry at `position` of descriptor `table` and its
    // partner at offset d (0 to 1,023), ordered by d (d >= 512: the entry at
    // the position first).
    PairEntries42 read_pair_entries42(uint32_t position, uint16_t d, uint64_t read_buffer, uint32_t table);
    // The same for the tuple codes of the first stored table.
    PairEntries64 read_pair_entries64(uint32_t position, uint16_t d, uint64_t read_buffer, uint32_t table);

    // Version-2 decoders over park `park_index` of the thread's read buffer;
    // the cells live in the thread's decode slot until its next decode.
    plotformat::DecodedPark<plotformat::ParkEntry42> decode_park42(uint32_t park_index, uint64_t* head,
                                                                   bool head_only, uint64_t read_buffer,
                                                                   uint32_t table);
    plotformat::DecodedPark<uint64_t> decode_park64(uint32_t park_index, uint64_t* head, bool head_only,
                                                    uint64_t read_buffer, uint32_t table);
    plotformat::DecodedPark<plotformat::ParkEntry74> decode_table7_park(uint32_t park_index, bool last_entry_only,
                                                                        uint64_t read_buffer);

    const std::filesystem::path path;
    LookupEngine* const engine;
    // Guards `stream` and `open_jobs`.
    std::mutex stream_mutex;
    // The plot's own stream, open while lookup jobs of the plot live.
    std::ifstream stream;
    plotformat::PlotHeader header;
    // Guards keys_present and key_block of `header`, and keys_changed.
    std::mutex key_mutex;
    const uint64_t directory_index;
    // Lookups on this plot that met inconsistent data.
    std::atomic<uint64_t> failure_count{0};
    uint8_t keys_changed = 0;
    uint64_t open_jobs = 0;
    // Set by the engine's open-plot cache right after the plot is wrapped.
    std::weak_ptr<PlotFile> self;

    // The decode slot of a read thread.
    plotformat::ParkDecodeSlot& slot(uint64_t read_buffer) const;

protected:

private:
    // Reads the parks a pair walk may need; returns how many were read.
    uint64_t read_pair_parks(uint32_t position, uint16_t d, uint64_t read_buffer, uint32_t table);
};

// The version-1 park reads, on any plot object (see PlotFileV1).
plotformat::DecodedPark<uint64_t> decode_v1_park(PlotFile& file, plotformat::ParkDecodeSlot& slot, uint32_t table,
                                                 uint32_t park_index, uint64_t* head, bool head_only,
                                                 bool last_entry_only);
uint64_t read_v1_entry(PlotFile& file, plotformat::ParkDecodeSlot& slot, uint32_t table, uint64_t position,
                       uint64_t read_buffer);

// Version-1 plots: 64 KiB parks, lookups decompressed on the CPU. The
// classes' type information and their create_lookup_job live with the lookup
// jobs (lookup/plot_lookup_job.cpp), so the plot-format library needs nothing
// of the lookup library.
class PlotFileV1 final : public PlotFile {
public:
    using PlotFile::PlotFile;
    std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                     JobCompletionQueue* queue, SignagePointRecord* tag) override;

    // The entry at `position` of descriptor `table` (0 to 4).
    uint64_t read_entry_at(uint32_t table, uint64_t position, uint64_t read_buffer) {
        return read_v1_entry(*this, slot(read_buffer), table, position, read_buffer);
    }

    // Park `park_index` of the thread's read buffer as a park of descriptor
    // `table`.
    plotformat::DecodedPark<uint64_t> decode_park(uint32_t table, uint32_t park_index, uint64_t* head,
                                                  bool head_only, bool last_entry_only, uint64_t read_buffer) {
        return decode_v1_park(*this, slot(read_buffer), table, park_index, head, head_only, last_entry_only);
    }
};

// Version-2 plots: 16 KiB parks, lookups decompressed on a GPU.
class PlotFileV2 final : public PlotFile {
public:
    using PlotFile::PlotFile;
    std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                     JobCompletionQueue* queue, SignagePointRecord* tag) override;
};
