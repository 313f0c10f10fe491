/*
 * Gathers, once per phase, references into the plotter's parts as a PhaseResources value, and
 * offers the services the phases share. It starts and finishes a stored table's parks with the
 * plot file's data stream as sink, moves one input bucket into the GPU upload buffer, and picks
 * the caller's slice buffers for the park writer's acquired step. GPUStepSlots forwards each GPU
 * call to the session's backend table with its streams and turns a failed status into an exception
 * through gpu::check_slot; bucket_starts turns a step's counts into offsets.
 */
#include "plotter/phase_resources.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace plotter {

namespace {

// Clamps rather than truncates: 2^32 + 5 becomes 4294967295, not 5, so an oversized count reaches
// the backend as the largest 32-bit value.
unsigned as_u32(uint64_t value) {
    return static_cast<unsigned>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

PhaseResources PhaseResources::of(Plotter& p) {
    // The CPU step tasks address every group slot of a bucket; smaller arrays
    // (a plotter shrunk for a test of its own) would be overrun.
    if (p.config.gpu == 0 && p.geometry.match_groups < group_slot_count)
        throw std::invalid_argument("the plotting phases need group arrays of " + std::to_string(group_slot_count) +
                                    " slots");
    // The slice stride is one slot of slice_entries cells of park_entry_bytes each, so slot i
    // starts i * stride bytes into park_slices.
    return PhaseResources{p,
                          p.temp_records[0],
                          p.header,
                          *p.pipeline,
                          p.thread_pool,
                          *p.park_writer,
                          p.chacha_key,
                          p.park_slices.data(),
                          p.geometry.slice_entries * park_entry_bytes,
                          p.upload_buffer.data(),
                          p.upload_buffer.size(),
                          p.download_buffer.data(),
                          p.download_buffer.size(),
                          p.config.gpu != 0,
                          p.temp_records[0].level_byte};
}

void PhaseResources::flush_staging_writers() {
    for (StagingWriter* writer : plotter.worker_staging_writers()) writer->flush();
}

void PhaseResources::start_park_table(const plotformat::PlotTableDescriptor& descriptor, uint32_t entry_bytes,
                                      plotformat::ParkEncoder::EncodeFunction encoder,
                                      plotformat::ParkEncoder::EmitFunction cutter, bool with_head) {
    PlotDataStream& stream = plotter.plot_data();
    // The sink holds the plot data stream by reference; the stream lives in the plotter and the
    // park writer drops the sink at finish_table.
    park_writer.start_park_table(descriptor, entry_bytes, encoder, cutter, with_head,
                                 [&stream](const uint8_t* bytes, size_t length) { stream.append(bytes, length); });
}

void PhaseResources::finish_park_table(plotformat::PlotTableDescriptor& descriptor) {
    // The park index is built inside finish_table, so storing it must come after the wait for the
    // last park.
    park_writer.finish_table();
    park_writer.store_table_index(descriptor);
}

uint64_t PhaseResources::upload_bucket(const GPUStepSlots& slots, uint32_t table, uint32_t bucket,
                                      uint32_t record_size) {
    const uint64_t n = pipeline.record_count(bucket);
    // The size check comes before any read, so a bucket too big for the buffer leaves the
    // pipeline's read position where it was.
    if (n * record_size > upload_bytes)
        throw std::runtime_error("a bucket of " + std::to_string(n) + " records does not fit the upload buffer");
    pipeline.read(upload_buffer, n);
    pipeline.next_read_bucket();
    slots.upload_data(table, upload_buffer, n * record_size);
    return n;
}

uint8_t* PhaseResources::acquire_step_slices() {
    // tail() is read only after acquiring, so it names the slot of the acquired step's slice 0.
    park_writer.acquire_slices();
    const uint32_t slot_count = plotter.buffer_geometry().park_slots;
    if (slot_count == 0) throw std::runtime_error("775564A8");
    uint32_t h = park_writer.tail();
    // Folds a tail of exactly slot_count back to 0. With 512 slots, a tail of 256 gives the buffer
    // at 256 * stride, while a tail of 128 throws, since the 256 slices would then wrap past the
    // ring's end.
    if (h >= slot_count) h -= slot_count;
    if (h != 0 && h != slices_per_step) throw std::runtime_error("CAC1EA9A");
    return park_slices + uint64_t{h} * slice_stride;
}

void GPUStepSlots::generate_first_table(const uint8_t* key, uint32_t step) const {
    gpu::check_slot(table_->generate_first_table(streams_, key, step));
}

void GPUStepSlots::upload_data(uint32_t table, const void* source, uint64_t bytes) const {
    gpu::check_slot(table_->upload_data(streams_, table, source, as_u32(bytes)));
}

void GPUStepSlots::sync_upload() const { gpu::check_slot(table_->sync_upload_stream(streams_)); }

void GPUStepSlots::unpack_and_verify(uint32_t table, uint64_t records) const {
    gpu::check_slot(table_->unpack_and_verify(streams_, table, as_u32(records)));
}

void GPUStepSlots::run_fused_table_step(uint32_t table, uint32_t bucket) const {
    gpu::check_slot(table_->run_fused_table_step(streams_, table, bucket));
}

void GPUStepSlots::run_table_step(uint32_t table, uint32_t bucket, uint32_t lower_entries,
                                  uint32_t items_before) const {
    gpu::check_slot(
        table_->run_table_step(streams_, table, bucket, lower_entries, static_cast<int>(items_before)));
}

void GPUStepSlots::read_counts(uint32_t* counts) const {
    gpu::check_slot(table_->read_bucket_counts(streams_, counts, nullptr));
}

void GPUStepSlots::read_bucket_counts(uint32_t* counts, uint32_t* items) const {
    gpu::check_slot(table_->read_bucket_counts(streams_, counts, items));
}

void GPUStepSlots::pack_table(uint32_t table) const {
    gpu::check_slot(table_->pack_table(streams_, static_cast<int>(table)));
}

void GPUStepSlots::download_entries(uint32_t table, void* destination, uint64_t capacity,
                                    const uint32_t* counts) const {
    gpu::check_slot(table_->download_entries(streams_, static_cast<int>(table), destination, as_u32(capacity), counts));
}

void GPUStepSlots::download_items(uint32_t table, uint32_t bucket, void* destination, uint64_t capacity,
                                  uint32_t items) const {
    gpu::check_slot(table_->download_items(streams_, static_cast<int>(table), bucket, destination, capacity, items));
}

void GPUStepSlots::sync_download() const { gpu::check_slot(table_->sync_download_stream(streams_)); }

// Exclusive prefix sums over BucketPipeline::bucket_count counts. Counts 3, 5, 2 give starts 0, 3,
// 8; the 32-bit total wraps if the counts add past 2^32.
void bucket_starts(const uint32_t* counts, uint32_t* starts) {
    uint32_t total = 0;
    for (uint32_t b = 0; b < BucketPipeline::bucket_count; ++b) {
        starts[b] = total;
        total += counts[b];
    }
}

}  // namespace plotter
