/*
 * Turns table 7's buckets into table-7 parks. write_table7_parks fills descriptor 5 with the low
 * bits, the FSE counts from histogram row 0 and the first park offset, and starts the park writer
 * with the 74-bit encoder. It then walks the phase's steps, on the CPU or through the GPU session,
 * and finishes the park table and the phase. A CPU step re-buckets one bucket into the 256
 * sub-buckets and sorts each. It then lets 256 tasks each write one sub-bucket's park entries into
 * a slice, bracketed by the writer's acquire_slices and commit_slices. The cursor must stand at
 * step 0 when the phase starts.
 */
#include "plotter/table7_parks_phase.h"

#include <stdexcept>
#include <string>

#include "plotformat/fse_tables.h"
#include "plotter/phase_resources.h"
#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "plotter/table_records.h"
#include "runtime/startup_tables.h"

namespace plotter {

namespace {

constexpr uint32_t table7_record_bytes = 9;
constexpr uint32_t table7_histogram_row = 0;
constexpr uint32_t table7_descriptor = 5;

// The CPU task of slice b of step s: the sorted records of sub-bucket b as
// park entries in the step's slice b, handed to the park writer.
void fill_park_entries(PhaseResources& phase, uint32_t s, uint64_t b, uint64_t table6_entries) {
    ParkWriter& writer = phase.park_writer;
    const uint32_t slot_count = phase.plotter.buffer_geometry().park_slots;
    if (b >= slot_count) throw std::runtime_error("775564A8");
    // Slots form a ring addressed from the writer's tail; because b was checked to be below
    // slot_count, one subtraction wraps it. For example, with 300 slots, tail 200 and b 150, the
    // slot is 350 - 300 = 50.
    uint64_t slot = writer.tail() + b;
    if (slot >= slot_count) slot -= slot_count;
    uint8_t* slice = phase.park_slices + slot * phase.slice_stride;
    const SubBucketArrays& arrays = phase.plotter.sub_bucket_arrays();
    const uint64_t n = arrays.subbucket_fill[b];
    // A slice holds slice_stride / 10 entries; a sub-bucket with more records would run past its
    // slot.
    if (n > phase.slice_stride / table7_park_entry_bytes) throw std::runtime_error("4C1E0201");
    const uint8_t* records = arrays.records(static_cast<uint32_t>(b));
    for (uint64_t i = 0; i < n; ++i)
        make_table7_park_entry(records + i * table7_record_bytes, s, table6_entries,
                               slice + i * table7_park_entry_bytes);
    // The slice is submitted under its sub-bucket number b, not under its ring slot.
    writer.submit_slice(b, slice, static_cast<uint32_t>(n));
}

void cpu_table7_step(PhaseResources& phase, uint32_t s, uint64_t table6_entries) {
    Plotter& plotter = phase.plotter;
    SubBucketArrays& arrays = plotter.sub_bucket_arrays();
    // The bucket pipeline is the record source, and rebucket_step takes exactly record_count(s)
    // records from it. The read bucket is therefore advanced only after it returns.
    const RebucketStep rebucket{7, table7_record_bytes, phase.pipeline.record_count(s), &phase.pipeline,
                                plotter.worker_rebucket_writers()};
    rebucket_step(phase.pool, rebucket, arrays);
    phase.pipeline.next_read_bucket();

    // Table 7's sub-buckets are sorted whole by their 59-bit key with the worker's scratch array;
    // the group index is not filled.
    const SubBucketSort sort{&arrays, plotter.group_index(), plotter.worker_sort_scratch(), table7_record_bytes, false};
    phase.pool.parallel_for_256(
        [&sort](uint64_t worker, uint64_t j) { sort_table7_sub_bucket_task(sort, worker, j); });

    // Slices are taken before the 256 fill tasks run and committed only after all of them have
    // returned.
    phase.park_writer.acquire_slices();
    phase.pool.parallel_for_256([&](uint64_t, uint64_t b) { fill_park_entries(phase, s, b, table6_entries); });
    phase.park_writer.commit_slices();
}

// Three stages overlap in each loop pass: the upload and device step of bucket s, the item count
// of the step started in the previous pass, and the download and slicing of the items counted a
// pass before that. A bucket is thus uploaded in one pass, counted in the next and downloaded in
// the third. The loop then drains until no upload, step or download is left.
void gpu_table7_steps(PhaseResources& phase, GPUPlotterSession* session, uint64_t table6_entries) {
    if (session == nullptr) throw std::invalid_argument("GPU plotting without a plotting session");
    const GPUStepSlots slots(*session);
    ParkWriter& writer = phase.park_writer;
    const auto lower_entries = static_cast<uint32_t>(table6_entries);

    uint32_t items_computed = 0;
    uint32_t bucket_in_flight = 0;
    bool upload_due = true;
    bool step_in_flight = false;
    bool computed_waits = false;
    uint32_t computed_bucket = 0;

    while (upload_due || step_in_flight || computed_waits) {
        const bool downloading = computed_waits;
        uint8_t* first_slice = nullptr;
        // Copied before this pass's read_bucket_counts overwrites items_computed, so the slice
        // tasks use the count of the bucket being downloaded.
        const uint32_t d = items_computed;
        if (downloading) {
            first_slice = phase.acquire_step_slices();
            slots.download_items(7, computed_bucket, first_slice, uint64_t{slices_per_step} * phase.slice_stride, d);
        }

        const bool uploading = upload_due;
        const uint32_t s = phase.cursor.step;
        const uint64_t n = uploading ? phase.upload_bucket(slots, 7, s, table7_record_bytes) : 0;

        if (downloading) {
            slots.sync_download();
            phase.pool.parallel_for_256([&](uint64_t, uint64_t b) { slice_task(writer, first_slice, d, b); });
            writer.commit_slices();
        }

        slots.sync_upload();
        const bool computed = step_in_flight;
        if (computed) {
            slots.read_bucket_counts(nullptr, &items_computed);
            computed_bucket = bucket_in_flight;
        }

        // The cursor advances only while steps remain, so in the draining passes it stays at
        // steps_per_phase and no further upload is due.
        if (phase.cursor.step < Plotter::steps_per_phase) phase.finish_step();

        if (uploading) {
            slots.unpack_and_verify(7, n);
            slots.run_table_step(7, s, lower_entries, 0);
            bucket_in_flight = s;
        }

        // Shift the stages: a counted step becomes a pending download, an upload becomes the step
        // in flight, and another upload is due only while steps remain.
        computed_waits = computed;
        step_in_flight = uploading;
        upload_due = uploading && phase.cursor.step < Plotter::steps_per_phase;
    }
}

}  // namespace

void make_table7_park_entry(const uint8_t* record, uint32_t bucket, uint64_t table6_entries, uint8_t* entry) {
    const uint64_t w = load_u64(record);
    const uint32_t h = record[8];
    // F puts the bucket from bit 25 up, the record's ninth byte (its sub-bucket) at bits 17 to 24,
    // and the word's bits from 42 up below them.
    const uint64_t f7 = uint64_t{bucket} << 25 | uint64_t{h} << 17 | w >> 42;
    // The word's bits 0 to 31 hold the left position and bits 32 to 41 the pair offset.
    const uint64_t left_position = w & 0xFFFFFFFF;
    const uint64_t pair_offset = (w >> 32) & 0x3FF;
    // Example: pair offset 2, left position 5 and N6 = 1000 give C = 2005. With bucket 1, byte 0
    // and zero upper bits, F = 2^25, so E = 2005 + 2^67, stored as the 64-bit word 2005 followed
    // by the 16-bit word 8.
    const uint64_t c = pair_offset * table6_entries + left_position;
    // E = C + 2^42 F as 80 bits: the low 64 bits, then bits 64 to 79.
    const unsigned __int128 e = static_cast<unsigned __int128>(c) + (static_cast<unsigned __int128>(f7) << 42);
    store_u64(entry, static_cast<uint64_t>(e));
    store_u16(entry + 8, static_cast<uint32_t>(e >> 64));
}

void Plotter::write_table7_parks(GPUPlotterSession* session) {
    PhaseResources phase = PhaseResources::of(*this);
    // Parks are written in step order from bucket 0, so the phase must start with the cursor at
    // step 0.
    if (phase.cursor.step != 0) throw std::runtime_error("0FC6401B");
    plotformat::PlotTableDescriptor& d = phase.header.tables[table7_descriptor];
    // N6 is the entry count of the descriptor just below table 7's, that of table 6.
    const uint64_t table6_entries = phase.header.tables[table7_descriptor - 1].entry_count;

    d.low_bits = table7_low_bits;
    plotformat::normalize_fse_counts(park_symbol_histograms[table7_histogram_row], d.normalized_counts);
    // The offset is read from the plot data before the park writer is started.
    d.first_park_offset = plot_data().position();
    phase.start_park_table(d, table7_park_entry_bytes, &plotformat::ParkEncoder::encode_slice_74bit,
                           &plotformat::ParkEncoder::emit_park_74bit, false);

    if (phase.gpu) {
        gpu_table7_steps(phase, session, table6_entries);
    } else {
        // Each CPU step handles the bucket the cursor names, and finish_step moves the cursor on.
        while (phase.cursor.step < steps_per_phase) {
            cpu_table7_step(phase, phase.cursor.step, table6_entries);
            phase.finish_step();
        }
    }

    // The park table is finished only after every step's slices have been committed.
    phase.finish_park_table(d);
    finish_phase();
}

}  // namespace plotter
