#pragma once

// What the phase methods of a plot work on, gathered from the plotter once
// per phase: the cursor, the header, the pipeline, the pool, the park writer
// and its slices, the GPU host buffers, and the per-step views of the CPU
// buffers. Also the few services every phase shares: flushing the staging
// writers, starting a stored table's parks, and the GPU slots called with a
// table number of the phase's own.

#include <cstdint>
#include <span>

#include "gpu/client_handles.h"
#include "plotformat/park_encoder.h"
#include "plotformat/plot_header.h"
#include "plotter/plotter.h"

namespace plotter {

class GPUStepSlots;

struct PhaseResources {
    Plotter& plotter;
    plotformat::TempStateRecord& cursor;
    plotformat::PlotHeader& header;
    BucketPipeline& pipeline;
    runtime::ThreadPool& pool;
    ParkWriter& park_writer;
    const uint8_t* chacha_key;
    // The park writer's slices, one slot every slice_stride bytes.
    uint8_t* park_slices;
    uint64_t slice_stride;
    // GPU only: the page-locked host buffers.
    uint8_t* upload_buffer;
    uint64_t upload_bytes;
    uint8_t* download_buffer;
    uint64_t download_bytes;
    bool gpu;
    uint32_t level_byte;

    static PhaseResources of(Plotter& plotter);

    // After every step of a phase: one more step and, below 128, the progress.
    void finish_step() { plotter.finish_step(); }
    // Hands every worker's partial 128-bucket slots to the pipeline and
    // unbinds the writers ("0D86FEB5" for a writer that is not bound).
    void flush_staging_writers();
    // Prepares the park writer for one stored table whose parks go to the
    // plot file's data stream.
    void start_park_table(const plotformat::PlotTableDescriptor& descriptor, uint32_t entry_bytes,
                          plotformat::ParkEncoder::EncodeFunction encoder, plotformat::ParkEncoder::EmitFunction cutter,
                          bool with_head);
    // After the table's last step: waits for its parks and copies the entry
    // count, park count and park index into the descriptor.
    void finish_park_table(plotformat::PlotTableDescriptor& descriptor);

    // GPU path: reads input bucket `bucket` whole into the upload buffer,
    // moves the pipeline on and starts the upload; returns its record count.
    uint64_t upload_bucket(const GPUStepSlots& slots, uint32_t table, uint32_t bucket, uint32_t record_size);
    // GPU path: acquires the park writer's next step and returns its first
    // slice, which must start the ring or its second half so that the step's
    // 256 slices lie one after another: "775564A8" for an empty ring,
    // "CAC1EA9A" for a step anywhere else.
    uint8_t* acquire_step_slices();
};

// The GPU slots of a plotting step, called with the phase's table number.
// Each throws the slot's text.
class GPUStepSlots {
public:
    explicit GPUStepSlots(GPUPlotterSession& session) : table_(session.table()), streams_(session.streams()) {}

    void generate_first_table(const uint8_t* key, uint32_t step) const;
    void upload_data(uint32_t table, const void* source, uint64_t bytes) const;
    void sync_upload() const;
    void unpack_and_verify(uint32_t table, uint64_t records) const;
    void run_fused_table_step(uint32_t table, uint32_t bucket) const;
    void run_table_step(uint32_t table, uint32_t bucket, uint32_t lower_entries, uint32_t items_before) const;
    void read_counts(uint32_t* counts) const;
    void read_bucket_counts(uint32_t* counts, uint32_t* items) const;
    void pack_table(uint32_t table) const;
    // capacity: entries of the downloaded table the destination holds.
    void download_entries(uint32_t table, void* destination, uint64_t capacity, const uint32_t* counts) const;
    void download_items(uint32_t table, uint32_t bucket, void* destination, uint64_t capacity, uint32_t items) const;
    void sync_download() const;

private:
    const GPUBackendTable* table_;
    GPUPlotterStreams* streams_;
};

// The 128 bucket offsets of one downloaded step: exclusive prefix sums of
// its counts (32-bit).
void bucket_starts(const uint32_t* counts, uint32_t* starts);

}  // namespace plotter
