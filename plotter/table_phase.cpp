/*
 * Builds the next table from input table p at the plot's level_byte, one bucket per step.
 * run_table_phase derives the input and output record sizes and whether table p is stored; for a
 * stored table it first fills the descriptor and starts the park writer. On the CPU each step
 * re-buckets and sorts the sub-buckets. For a stored table it then marks the pairs and compacts
 * the marked entries into park slices, and finally matches into the next table's staging writers.
 * The GPU path pipelines upload, device step and download. kept_before carries the entries kept by
 * earlier steps into each later step.
 */
#include "plotter/table_phase.h"

#include <cstring>
#include <span>
#include <stdexcept>

#include "plotformat/fse_tables.h"
#include "plotter/marking.h"
#include "plotter/pair_matching.h"
#include "plotter/phase_resources.h"
#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "plotter/table_records.h"
#include "runtime/startup_tables.h"

namespace plotter {

using plotformat::ParkEncoder;

namespace {

constexpr uint32_t bucket_count = BucketPipeline::bucket_count;

// The descriptor of stored table t.
plotformat::PlotTableDescriptor& descriptor_of(plotformat::PlotHeader& header, uint32_t table) {
    // Descriptors start at table 2 in the header, so table 4's is tables[2] and table 6's is
    // tables[4].
    return header.tables[table - 2];
}

// The entry count of the stored table below table p, 0 when it is not stored.
uint64_t lower_entry_count(const plotformat::PlotHeader& header, uint32_t table) {
    // tables[table - 3] is the descriptor of table - 1; for example, table 5 reads table 4's
    // count. Tables 1 and 2 have none below.
    return table >= 3 ? header.tables[table - 3].entry_count : 0;
}

// Sets the descriptor's k and FSE counts, starts the park writer on it and
// records where its first park lands.
void start_stored_table(PhaseResources& phase, uint32_t table, const StoredTableFormat& format) {
    plotformat::PlotTableDescriptor& d = descriptor_of(phase.header, table);
    d.low_bits = static_cast<uint8_t>(format.low_bits);
    plotformat::normalize_fse_counts(park_symbol_histograms[format.histogram_row], d.normalized_counts);
    phase.start_park_table(d, format.item_bytes, format.encoder, format.cutter, true);
    // The offset is read after start_park_table has run.
    d.first_park_offset = phase.plotter.plot_data().position();
}

struct PhaseShape {
    uint32_t table;  // the input table p
    uint32_t level_byte;
    // Record sizes in bytes of the input table and of the table built from it.
    uint32_t input_size;
    uint32_t output_size;
    // Whether table p is written as parks; the same test selects the key sort.
    bool stored;
};

// One CPU step: re-bucket, sort, (mark and compact,) match.
void cpu_table_step(PhaseResources& phase, const PhaseShape& shape, const ParkItemKind& item, uint32_t s,
                    uint32_t& kept_before) {
    Plotter& plotter = phase.plotter;
    SubBucketArrays& arrays = plotter.sub_bucket_arrays();
    const GroupIndex groups = plotter.group_index();
    const MatchArrays marks = plotter.match_arrays();

    // The pipeline is the record source; the read bucket moves on only after rebucket_step has
    // taken all record_count(s) records.
    const RebucketStep rebucket{shape.table, shape.input_size, phase.pipeline.record_count(s), &phase.pipeline,
                                plotter.worker_rebucket_writers()};
    rebucket_step(phase.pool, rebucket, arrays);
    phase.pipeline.next_read_bucket();

    // The key sort runs exactly when the table is stored, since table_is_stored and sorted_by_key
    // are the same test.
    const SubBucketSort sort{&arrays, groups, plotter.worker_sort_scratch(), shape.input_size,
                             sorted_by_key(shape.table, shape.level_byte)};
    phase.pool.parallel_for_256([&sort](uint64_t worker, uint64_t j) { sort_sub_bucket_task(sort, worker, j); });

    uint32_t kept = 0;
    if (shape.stored) {
        // Pairs are marked per sub-bucket in parallel; mark_boundary_pairs runs alone, only after
        // every marking task has returned.
        const PairMarking marking{&arrays, groups, marks, plotter.worker_pair_matchers(), s, shape.input_size};
        phase.pool.parallel_for_256(
            [&marking](uint64_t worker, uint64_t b) { find_and_mark_pairs_task(marking, worker, b); });
        mark_boundary_pairs(marks);

        // Slices are acquired before the compaction tasks fill and submit the step's slices, and
        // committed after all 256 tasks have finished.
        phase.park_writer.acquire_slices();
        const Compaction compaction{&arrays,
                                    groups,
                                    marks,
                                    shape.input_size,
                                    item,
                                    phase.park_writer.step_slices(phase.park_slices, phase.slice_stride),
                                    phase.park_writer.slice_submitter()};
        phase.pool.parallel_for_256(
            [&compaction](uint64_t worker, uint64_t b) { compact_entries_task(compaction, worker, b); });
        phase.park_writer.commit_slices();
        // The value compute_kept_offsets returns is what this step adds to kept_before.
        kept = compute_kept_offsets(marks);
    }

    // Matching still sees kept_before as it stood before this step; this step's count is added
    // only after the 256 match tasks.
    const NextTableStep next{&arrays, groups,          plotter.worker_staging_writers(), plotter.worker_pair_matchers(),
                             marks,   kept_before,     s,
                             shape.table + 1,          shape.level_byte};
    phase.pool.parallel_for_256([&next](uint64_t worker, uint64_t r) { match_task(next, worker, r); });
    kept_before += kept;
}

void cpu_table_phase(PhaseResources& phase, const PhaseShape& shape, const ParkItemKind& item,
                     uint32_t& kept_before) {
    // Staging writers are bound once for the whole phase and flushed once after its last step.
    phase.plotter.bind_staging_writers();
    while (phase.cursor.step < Plotter::steps_per_phase) {
        cpu_table_step(phase, shape, item, phase.cursor.step, kept_before);
        phase.finish_step();
    }
    phase.flush_staging_writers();
}

// The GPU path: the upload of bucket s, the device step of bucket s - 1 and
// the download and storing of the output of bucket s - 2 overlap.
void gpu_table_phase(PhaseResources& phase, const PhaseShape& shape, GPUPlotterSession* session,
                     uint32_t& kept_before) {
    if (session == nullptr) throw std::invalid_argument("GPU plotting without a plotting session");
    const GPUStepSlots slots(*session);
    const uint32_t p = shape.table;
    ParkWriter& writer = phase.park_writer;
    // N as the device takes it: 32 bits, 0 without a stored table below.
    const auto lower_entries = static_cast<uint32_t>(lower_entry_count(phase.header, p));

    // counts_packed holds the per-output-bucket counts of the step packed in this pass, and
    // counts_download those of the output being downloaded. The copy near the end of each pass
    // moves the former into the latter.
    uint32_t counts_packed[bucket_count] = {};
    uint32_t counts_download[bucket_count] = {};
    uint32_t starts[bucket_count] = {};
    uint32_t items_packed = 0;
    uint32_t items_download = 0;
    uint32_t bucket_in_flight = 0;
    uint32_t bucket_packed = 0;
    uint32_t bucket_download = 0;
    uint64_t n = 0;
    bool upload_due = true;
    bool step_in_flight = false;
    bool output_waits = false;

    while (upload_due || step_in_flight || output_waits) {
        const bool downloading = output_waits;
        uint8_t* first_slice = nullptr;
        if (downloading) {
            // For a stored table the packed items go to park slices as well as the entries to
            // download_buffer, which takes download_bytes / output_size records.
            if (shape.stored) first_slice = phase.acquire_step_slices();
            slots.download_entries(p, phase.download_buffer, phase.download_bytes / shape.output_size,
                                   counts_download);
            if (shape.stored)
                slots.download_items(p, bucket_download, first_slice, uint64_t{slices_per_step} * phase.slice_stride,
                                     items_download);
        }

        const bool uploading = upload_due;
        const uint32_t s = phase.cursor.step;
        if (uploading) n = phase.upload_bucket(slots, p, s, shape.input_size);

        if (downloading) {
            slots.sync_download();
            // The per-bucket counts become start offsets into the download buffer for the 128
            // store tasks.
            bucket_starts(counts_download, starts);
            phase.pool.parallel_for_128([&](uint64_t, uint64_t bucket) {
                store_downloaded_bucket_task(phase.pipeline, static_cast<uint32_t>(bucket), phase.download_buffer,
                                             starts, counts_download, shape.output_size);
            });
            if (shape.stored) {
                phase.pool.parallel_for_256(
                    [&](uint64_t, uint64_t b) { slice_task(writer, first_slice, items_download, b); });
                writer.commit_slices();
            }
        }

        // The upload is waited on only in passes that started one.
        if (uploading) slots.sync_upload();

        const bool packed = step_in_flight;
        // The step of the previous pass is counted and packed. For a stored table its kept items
        // are added before the next step runs, so bucket s's device step receives the items kept
        // by buckets 0 to s - 1, as on the CPU.
        if (packed) {
            if (shape.stored) {
                slots.read_bucket_counts(counts_packed, &items_packed);
            } else {
                slots.read_counts(counts_packed);
            }
            slots.pack_table(p);
            if (shape.stored) kept_before += items_packed;
            bucket_packed = bucket_in_flight;
        }

        // The counts move to the download stage only after this pass's store tasks have read the
        // old ones.
        std::memcpy(counts_download, counts_packed, sizeof(counts_download));
        items_download = items_packed;
        bucket_download = bucket_packed;
        // The cursor advances only while steps remain, so the draining passes upload nothing.
        if (phase.cursor.step < Plotter::steps_per_phase) phase.finish_step();

        if (uploading) {
            slots.unpack_and_verify(p, n);
            if (shape.stored) {
                // Stored tables run the step with N and kept_before; other tables run the fused
                // step, which takes neither.
                slots.run_table_step(p, s, lower_entries, kept_before);
            } else {
                slots.run_fused_table_step(p, s);
            }
            bucket_in_flight = s;
        }

        // Shift the stages: a packed step becomes output to download, and an upload becomes the
        // step in flight.
        output_waits = packed;
        step_in_flight = uploading;
        upload_due = uploading && phase.cursor.step < Plotter::steps_per_phase;
    }
}

}  // namespace

bool table_is_stored(uint32_t table, uint32_t level_byte) { return sorted_by_key(table, level_byte); }

// Formats exist only for level_byte 9 to 14: table 6 at every such level, table 4 at 9 and 10, and
// table 5 with one row for 9 and 10 and one per level from 11.
StoredTableFormat stored_table_format(uint32_t table, uint32_t level_byte) {
    if (level_byte >= 9 && level_byte <= 14) {
        if (table == 6 || (table == 5 && level_byte <= 10))
            return {6, 31, &ParkEncoder::encode_slice_42bit, &ParkEncoder::emit_park_42bit, 1};
        if (table == 4 && level_byte == 9)
            return {8, 41, &ParkEncoder::encode_slice_52bit, &ParkEncoder::emit_park_52bit, 7};
        if (table == 4 && level_byte == 10)
            return {8, 27, &ParkEncoder::encode_slice_38bit, &ParkEncoder::emit_park_38bit, 6};
        if (table == 5) {
            static constexpr StoredTableFormat tuple_tables[4] = {
                {8, 52, &ParkEncoder::encode_slice_63bit, &ParkEncoder::emit_park_63bit, 5},
                {8, 44, &ParkEncoder::encode_slice_55bit, &ParkEncoder::emit_park_55bit, 4},
                {8, 36, &ParkEncoder::encode_slice_47bit, &ParkEncoder::emit_park_47bit, 3},
                {8, 29, &ParkEncoder::encode_slice_39bit, &ParkEncoder::emit_park_39bit, 2},
            };
            // The row is level_byte - 11; for example, level_byte 13 selects the 47-bit encoder.
            return tuple_tables[level_byte - 11];
        }
    }
    // Every other pair throws, including tables 2 and 3 and table 4 above level_byte 10.
    throw std::invalid_argument("table " + std::to_string(table) + " is not stored at level_byte " +
                                std::to_string(level_byte));
}

void run_table_phase(PhaseResources& phase, uint32_t input_table, GPUPlotterSession* session) {
    // Steps must start from bucket 0.
    if (phase.cursor.step != 0) throw std::runtime_error("4880AF42");
    const uint32_t level = phase.level_byte;
    // The input record size is entry_size at input_table - 1 and the output's at input_table; for
    // example, input table 4 takes the sizes at 3 and 4.
    const PhaseShape shape{input_table, level, entry_size(input_table - 1, level), entry_size(input_table, level),
                           table_is_stored(input_table, level)};

    // For a table that is not stored, item keeps its default and is never read, since compaction
    // runs only for stored tables.
    ParkItemKind item;
    if (shape.stored) {
        start_stored_table(phase, input_table, stored_table_format(input_table, level));
        item = park_item_kind(input_table, level, lower_entry_count(phase.header, input_table));
    }

    // Starts at 0 in each phase; both paths add the kept counts step by step.
    uint32_t kept_before = 0;
    if (phase.gpu) {
        gpu_table_phase(phase, shape, session, kept_before);
    } else {
        cpu_table_phase(phase, shape, item, kept_before);
    }

    // Only a stored table has a park table to finish.
    if (shape.stored) phase.finish_park_table(descriptor_of(phase.header, input_table));
    phase.plotter.finish_phase();
}

// One method per table built and level; all run the routine above.
#define PLOTTER_TABLE_PHASE(table, level)                               \
    void Plotter::build_table##table##_c##level(GPUPlotterSession* s) { \
        PhaseResources phase = PhaseResources::of(*this);               \
        run_table_phase(phase, (table) - 1, s);                         \
    }
// Six methods per output table, for levels 10 to 15, each passing output table - 1 as the input
// table.
#define PLOTTER_TABLE_PHASES(table)  \
    PLOTTER_TABLE_PHASE(table, 10)   \
    PLOTTER_TABLE_PHASE(table, 11)   \
    PLOTTER_TABLE_PHASE(table, 12)   \
    PLOTTER_TABLE_PHASE(table, 13)   \
    PLOTTER_TABLE_PHASE(table, 14)   \
    PLOTTER_TABLE_PHASE(table, 15)

// Output tables 2 to 7, which means input tables 1 to 6.
PLOTTER_TABLE_PHASES(2)
PLOTTER_TABLE_PHASES(3)
PLOTTER_TABLE_PHASES(4)
PLOTTER_TABLE_PHASES(5)
PLOTTER_TABLE_PHASES(6)
PLOTTER_TABLE_PHASES(7)

#undef PLOTTER_TABLE_PHASES
#undef PLOTTER_TABLE_PHASE

}  // namespace plotter
