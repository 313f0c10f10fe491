/*
 * Builds table 1 of a plot, on the CPU through per-worker staging writers or on the GPU through
 * downloaded step buffers, both feeding the pipeline's output half. The CPU task derives each
 * keystream block counter from its step and item, computes y and files the packed record under y's
 * bucket. The CPU path binds the writers once before the first step and flushes them only after
 * the last, so partly filled slots carry across steps. The GPU path stores each step's output one
 * iteration late, after the next step's generation has been issued.
 */
#include "plotter/first_table_phase.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "plotter/phase_resources.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"

namespace plotter {

namespace {

constexpr uint32_t table1_record_bytes = 8;
// Block groups (16 keystream blocks, 256 x) of one task item.
constexpr uint64_t item_block_groups = first_table_item_x / 256;

}  // namespace

void plotter_f1_task(const pos::ChaCha8Key& key, uint32_t step, uint64_t item, StagingWriter& writer) {
    const pos::ChaCha8BlocksFn kernel = pos::chacha8_kernel();
    // Each step has 131,072 block groups and each item 512; e.g. step 1, item 2 starts at group
    // 131072 + 1024 = 132096, whose first x is 256 * 132096 = 2^25 + 262144.
    const uint64_t first_group = uint64_t{step} * (first_table_step_x / 256) + item * item_block_groups;
    uint32_t counters[16];
    alignas(64) uint32_t words[256];
    for (uint64_t i = first_group; i < first_group + item_block_groups; ++i) {
        // Group i covers 16 keystream blocks of 16 words each, so its blocks have counters 16i to
        // 16i + 15.
        for (uint32_t j = 0; j < 16; ++j) counters[j] = static_cast<uint32_t>(16 * i + j);
        kernel(key, counters, words, 16);
        for (uint32_t j = 0; j < 16; ++j) {
            for (uint32_t w = 0; w < 16; ++w) {
                const auto x = static_cast<uint32_t>(256 * i + 16 * j + w);
                const pos::YValue y = pos::f1_from_keystream_word(words[16 * w + j], x);
                uint8_t record[table1_record_bytes];
                pack_table1(record, {pos::PackedY::from_y(y).value, x});
                writer.append(pos::PackedY::bucket_of(y), record, table1_record_bytes);
            }
        }
    }
}

void Plotter::build_table1(GPUPlotterSession* session) {
    PhaseResources phase = PhaseResources::of(*this);
    // Table 1 cannot be resumed part way: the phase must begin at step 0.
    if (phase.cursor.step != 0) throw std::runtime_error("5E503DFB");
    pos::ChaCha8Key key;
    std::memcpy(key.bytes, phase.chacha_key, sizeof(key.bytes));

    if (!phase.gpu) {
        bind_staging_writers();
        const std::span<StagingWriter* const> writers = worker_staging_writers();
        while (phase.cursor.step < steps_per_phase) {
            const uint32_t s = phase.cursor.step;
            phase.pool.parallel_for_256(
                [&](uint64_t worker, uint64_t item) { plotter_f1_task(key, s, item, *writers[worker]); });
            phase.finish_step();
        }
        phase.flush_staging_writers();
        finish_phase();
        return;
    }

    if (session == nullptr) throw std::invalid_argument("GPU plotting without a plotting session");
    const GPUStepSlots slots(*session);
    uint32_t counts_packed[BucketPipeline::bucket_count] = {};
    uint32_t counts_download[BucketPipeline::bucket_count] = {};
    uint32_t starts[BucketPipeline::bucket_count] = {};
    // Set once a step's packed output is on the device and not yet stored in the pipeline.
    bool output_waits = false;
    auto store_waiting_output = [&] {
        // At most download_bytes / 8 records are downloaded, the buffer's capacity in 8-byte table
        // 1 records.
        slots.download_entries(0, phase.download_buffer, phase.download_bytes / table1_record_bytes, counts_download);
        slots.sync_download();
        bucket_starts(counts_download, starts);
        phase.pool.parallel_for_128([&](uint64_t, uint64_t bucket) {
            store_downloaded_bucket_task(phase.pipeline, static_cast<uint32_t>(bucket), phase.download_buffer, starts,
                                         counts_download, table1_record_bytes);
        });
    };
    while (phase.cursor.step < steps_per_phase) {
        slots.generate_first_table(phase.chacha_key, phase.cursor.step);
        if (output_waits) store_waiting_output();
        slots.read_counts(counts_packed);
        slots.pack_table(0);
        // Keeps this step's bucket counts for its deferred store in the next iteration.
        std::memcpy(counts_download, counts_packed, sizeof(counts_download));
        output_waits = true;
        phase.finish_step();
    }
    // The last step has no following iteration, so its output is stored here before the phase
    // ends.
    store_waiting_output();
    finish_phase();
}

}  // namespace plotter
