/*
 * Builds, tears down and reports on the one plotter object, and lays out the temporary files for a
 * phase. The constructor seeds the generator, zeroes the header and calls build, which allocates
 * everything a plot reuses: page-locked upload, download and park buffers on the GPU path, or
 * per-worker sort, match and staging objects on the CPU path, then the write-buffer pool, files,
 * writers, park writer and bucket pipeline. teardown undoes that and can run on a partly built
 * plotter. plan_temp_layout fills the input and output regions of both halves from the first state
 * record.
 */
#include "plotter/plotter.h"

#include <cstring>
#include <stdexcept>

#include "gpu/arena_layout_plotter.h"
#include "gpu/client_handles.h"
#include "plotter/table_records.h"

namespace plotter {

namespace {

constexpr uint64_t io_alignment = 4096;
// The plot writer and every temporary-file writer are started on this one pool, so these two
// buffers are shared among them all.
constexpr uint64_t write_buffer_count = 2;

// One 64-bit seed from the system's random device.
uint64_t random_seed64() {
    std::random_device device;
    // Two 32-bit draws: the one converted to 64 bits fills the high half and the other the low
    // half; which draw comes first does not matter.
    return uint64_t{device()} << 32 | device();
}

}  // namespace

Plotter::Plotter(const PlotterConfig& config_in, runtime::MemoryAllocator& allocator_in, LogCallback log_in,
                 const std::atomic<uint64_t>* temp_io_pause_in, const std::atomic<uint16_t>* plot_io_pause_in,
                 const GPUBackend* gpu_backend_in, const GPUPlotterContextHandle* gpu_context_in,
                 FinishedCallback on_plot_finished_in, const PlotterGeometry& geometry_in, PlotPhaseRunner* phases_in)
    : allocator(&allocator_in),
      config(config_in),
      log(std::move(log_in)),
      gpu_backend(gpu_backend_in),
      gpu_context(gpu_context_in),
      on_plot_finished(std::move(on_plot_finished_in)),
      geometry(geometry_in),
      phases(phases_in),
      temp_io_pause(temp_io_pause_in),
      plot_io_pause(plot_io_pause_in) {
    rng.seed(random_seed64());
    // Clears every byte of the header, padding included, which value-initialization does not have
    // to do.
    std::memset(static_cast<void*>(&header), 0, sizeof(header));
    try {
        build();
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever build made before the
        // failure is released here.
        teardown();
        throw;
    }
}

void Plotter::build() {
    runtime::MemoryAllocator& a = *allocator;
    const bool gpu = config.gpu != 0;
    // Every record buffer is sized as this largest record size times an entry count, so the
    // records of any table at this level fit.
    const uint64_t v = largest_record_size(config.level_byte);
    largest_size = static_cast<uint32_t>(v);

    if (gpu) {
        if (gpu_backend == nullptr || gpu_context == nullptr)
            throw std::invalid_argument("GPU plotting needs the GPU backend and a plotting context");
        upload_buffer.allocate_bytes(v * geometry.pipeline.bucket_records, a);
        // A step's output may pass a bucket: as many entries as the device's packed output.
        download_buffer.allocate_bytes(v * gpu::plotter_output_entries_for(geometry.pipeline.bucket_records), a);
        // An empty buffer (a level without records) has nothing to lock.
        if (!upload_buffer.empty()) {
            gpu_backend->register_host_memory(upload_buffer.data(), upload_buffer.size());
            upload_registered = true;
        }
        if (!download_buffer.empty()) {
            gpu_backend->register_host_memory(download_buffer.data(), download_buffer.size());
            download_registered = true;
        }
    }
    park_slices.allocate_bytes(uint64_t{geometry.park_slots} * geometry.slice_entries * park_entry_bytes, a);
    if (gpu) {
        gpu_backend->register_host_memory(park_slices.data(), park_slices.size());
        park_slices_registered = true;
    }

    // Only the node count of the plan is used here, for the pipeline.
    const PlotterMemoryPlan plan = plan_plotter_memory(config, geometry);

    temp_files.allocate(config.temp_file_limit, a);
    temp_writers.allocate(config.temp_file_limit, a);
    // At least one element even with no temporary files, because temp_records[0] is the cursor
    // that cursor and plan_temp_layout read.
    temp_records.allocate_zeroed(std::max<uint64_t>(config.temp_file_limit, 1), a);

    thread_pool.start(config.workers, a, config.priority);

    if (!gpu) {
        const uint64_t array_bytes = v * geometry.slice_entries;
        subbucket_arrays.capacity = geometry.slice_entries;
        for (uint32_t i = 0; i < sub_bucket_count; ++i) {
            subbuckets[i].allocate_bytes(array_bytes, a);
            subbucket_arrays.subbucket_spans[i] = {subbuckets[i].data(), subbuckets[i].size()};
        }
        pair_matchers.allocate(config.workers, a);
        // The pointer arrays start zeroed and are filled as each object is made, giving the step
        // tasks plain pointers.
        matcher_views.allocate_zeroed(config.workers, a);
        for (uint64_t w = 0; w < config.workers; ++w) {
            pair_matchers[w] = pos::make_pair_matcher(a);
            matcher_views[w] = pair_matchers[w].get();
        }
        sort_scratch.allocate(config.workers, a);
        scratch_views.allocate_zeroed(config.workers, a);
        for (uint64_t w = 0; w < config.workers; ++w) {
            sort_scratch[w].allocate_bytes(array_bytes, a);
            scratch_views[w] = sort_scratch[w].data();
        }
        group_starts.allocate_words(geometry.match_groups, a);
        group_counts.allocate_words(geometry.match_groups, a);
        kept_counts.allocate_words(geometry.match_groups, a);
        kept_offsets.allocate_words(geometry.match_groups, a);
        match_pairs.allocate_zeroed(geometry.match_groups * pairs_per_group_slot, a);
        match_counts.allocate_words(geometry.match_groups, a);
        mark_bitmap.allocate_words(geometry.match_groups * mark_row_words, a);
    }

    buffer_pool.create(geometry.write_buffer_bytes, io_alignment, write_buffer_count, a);

    plot_file.emplace(log);
    for (std::optional<runtime::DirectFile>& file : temp_files) file.emplace(log);

    // Only the plot writer waits on plot_io_pause; the temporary-file pause goes to the pipeline
    // instead.
    plot_writer.start(buffer_pool, a, 1, plot_io_pause);
    for (std::optional<runtime::AsyncFileWriter>& writer : temp_writers) {
        writer.emplace();
        writer->start(buffer_pool, a, 1, nullptr);
    }

    if (!gpu) {
        staging_writers.allocate(config.workers, a);
        staging_views.allocate_zeroed(config.workers, a);
        for (uint64_t w = 0; w < config.workers; ++w) {
            staging_writers[w] = make_staging_writer(a, a);
            staging_views[w] = staging_writers[w].get();
        }
        rebucket_writers.allocate(config.workers, a);
        rebucket_views.allocate_zeroed(config.workers, a);
        for (uint64_t w = 0; w < config.workers; ++w) {
            rebucket_writers[w] = make_sub_bucket_staging_writer(a, a);
            rebucket_views[w] = rebucket_writers[w].get();
        }
    }

    park_writer.emplace(a, geometry.slice_entries * park_entry_bytes, static_cast<uint32_t>(geometry.slice_entries),
                        geometry.park_slots, plotformat::park_bytes_v2, geometry.park_range_capacity,
                        config.priority);

    pipeline.emplace(a, plan.node_count, temp_io_pause, geometry.pipeline);
}

Plotter::~Plotter() {
    // Joining first keeps a running plot off the buffers that teardown releases.
    if (plot_thread.joinable()) plot_thread.join();
    teardown();
}

void Plotter::teardown() noexcept {
    // No plot runs here, so no request holds a buffer of the pool.
    plot_stream.reset();
    buffer_pool.release();

    auto unregister = [this](bool& registered, void* pointer) {
        if (!registered) return;
        // The flag is cleared before the call, so a failed unregister is not tried again; the
        // error is logged rather than thrown because teardown is noexcept.
        registered = false;
        try {
            gpu_backend->unregister_host_memory(pointer);
        } catch (const std::exception& e) {
            if (log) log(std::string("ERROR: unregistering host memory: ") + e.what());
        }
    };
    // Ranges are unregistered while their memory is still allocated, before the resets below free
    // it.
    unregister(park_slices_registered, park_slices.data());
    unregister(upload_registered, upload_buffer.data());
    unregister(download_registered, download_buffer.data());

    park_slices.reset();
    download_buffer.reset();
    upload_buffer.reset();
    matcher_views.reset();
    pair_matchers.reset();
    mark_bitmap.reset();
    match_counts.reset();
    match_pairs.reset();
    kept_offsets.reset();
    kept_counts.reset();
    group_counts.reset();
    group_starts.reset();
    scratch_views.reset();
    sort_scratch.reset();
    for (uint32_t i = sub_bucket_count; i-- > 0;) {
        subbuckets[i].reset();
        // The span is cleared too, so no view points into freed memory.
        subbucket_arrays.subbucket_spans[i] = {};
    }

    thread_pool.stop();
    temp_records.reset();
    park_writer.reset();
    // Each writer is stopped or dropped before the file it writes to.
    plot_writer.stop();
    plot_file.reset();
    temp_writers.reset();
    temp_files.reset();
    pipeline.reset();
    rebucket_views.reset();
    rebucket_writers.reset();
    staging_views.reset();
    staging_writers.reset();
}

PlotterStatus Plotter::status() const {
    // The plot thread updates these fields, so all four are copied under the same lock to stay
    // consistent.
    std::lock_guard<std::mutex> lock(mutex);
    return {run_state, progress, done, failure};
}

void Plotter::plan_temp_layout() {
    // The current phase writes half `parity` and reads the other half.
    const uint32_t parity = table_parity();
    const plotformat::TempStateRecord& record = temp_records[0];
    const uint32_t p = record.phase;
    const uint32_t level = record.level_byte;
    if (active_temp_count > BucketPipeline::max_temp_files) throw std::runtime_error("2A474139");
    const auto n = static_cast<uint32_t>(active_temp_count);

    auto& input = temp_regions[parity ^ 1];
    auto& output = temp_regions[parity];
    // Phase 0 reads no temporary input and phase 7 writes no buckets, so those halves get empty
    // regions. For example, at phase 3 with parity 1, half 0 is planned with phase 2's entry size
    // and half 1 with phase 3's.
    if (p == 0) {
        input.fill(BucketRegion{0, 0, 0});
    } else {
        plan_temp_half(n, entry_size(p - 1, level), parity ^ 1, geometry, input);
    }
    if (p == 7) {
        output.fill(BucketRegion{0, 0, 0});
    } else {
        plan_temp_half(n, entry_size(p, level), parity, geometry, output);
    }
    // The file size depends only on the file count and the geometry, not on the phase or level.
    temp_file_size = planned_temp_file_size(n, geometry);
}

}  // namespace plotter
