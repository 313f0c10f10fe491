#pragma once

// The one object that builds plots. Everything a plot needs is allocated at
// construction and reused for every later plot: the CPU buffers or the
// page-locked GPU host buffers, the bucket pipeline with all its nodes, the
// files and their writers, the park writer, the thread pool and the
// per-worker objects. A plot runs on the plotter's own thread; its outcome is
// read under the plotter's mutex. There is no way to stop a running plot but
// to destroy the plotter, which waits for the plot to end.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plotformat/plot_header.h"
#include "plotter/bucket_pipeline.h"
#include "plotter/bucket_staging_writer.h"
#include "plotter/owner_arrays.h"
#include "plotter/park_writer.h"
#include "plotter/plotter_config.h"
#include "plotter/plotting_thread.h"
#include "plotter/marking.h"
#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "runtime/async_file_writer.h"
#include "runtime/buffer_pool.h"
#include "runtime/direct_file.h"
#include "runtime/memory_allocator.h"
#include "runtime/thread_pool.h"

class GPUBackend;
class GPUPlotterContextHandle;
class GPUPlotterSession;

namespace plotter {

class Plotter {
public:
    using LogCallback = std::function<void(const std::string&)>;
    using FinishedCallback = std::function<void()>;

    static constexpr uint64_t plot_data_offset = 12288;
    static constexpr uint32_t steps_per_phase = 128;

    // `temp_io_pause`: while bit t is set no I/O is issued on temporary file
    // t; `plot_io_pause`: while non-zero the plot file's writer waits. Both may
    // be null. The GPU backend and context are needed only with the GPU flag.
    // `geometry` sizes the buffers (tests shrink it); `phases`, when given,
    // runs the phases in place of the plotter's own phase methods.
    Plotter(const PlotterConfig& config, runtime::MemoryAllocator& allocator, LogCallback log,
            const std::atomic<uint64_t>* temp_io_pause, const std::atomic<uint16_t>* plot_io_pause,
            const GPUBackend* gpu_backend, const GPUPlotterContextHandle* gpu_context,
            FinishedCallback on_plot_finished, const PlotterGeometry& geometry = {},
            PlotPhaseRunner* phases = nullptr);
    Plotter(const Plotter&) = delete;
    Plotter& operator=(const Plotter&) = delete;
    // Waits for the plot in progress to end, then releases everything.
    ~Plotter();

    // Takes the files of a new plot, already opened for reading and writing
    // by the caller (the temporary files as they are, the plot file to be
    // emptied), writes its fresh header and state records and starts the
    // plotting thread. `plot_id` is 32 bytes, `key_block` 512 bytes or null.
    // Throws with the plotter idle again and the files closed.
    void start_plot(std::vector<runtime::FileHandle> temp_handles, runtime::FileHandle output,
                    const uint8_t* plot_id, const uint8_t* key_block);

    // The run state, progress, done flag and failure, read under the mutex.
    PlotterStatus status() const;

    // --- services of the phases -------------------------------------------------
    // Fills the temporary-file regions of both halves for the phase in the
    // first state record: "2A474139" above 16 files, "DBDA8EA8" past phase 7.
    void plan_temp_layout();
    // Recomputes the progress from the first state record; the caller holds the mutex.
    void update_progress();
    // The progress of a plot of this plotter's level at that phase and step.
    double progress_at(uint32_t phase, uint32_t step, uint32_t level_byte) const;
    // Relative time a step of a phase spends on the records of table type t.
    double table_time_weight(uint32_t table_type, uint32_t level_byte) const;
    // The half of the pipeline and of the temporary files the current phase writes.
    uint32_t table_parity() const;
    // Binds every worker's 128-bucket staging writer to the pipeline, or to
    // the sink set by redirect_output.
    void bind_staging_writers();
    // Sends the records the CPU phases file for the next table through
    // `sink` rather than straight into the pipeline; null undoes it. A sample
    // run uses it to gather a table's buckets into the few it samples.
    void redirect_output(BucketSink* sink) { output_sink = sink; }
    // The progress callable of the temporary-file allocation.
    bool report_allocation_progress(double fraction);
    // Detaches the writers and closes the plot file and the plot's temporary files.
    void close_files();
    // After a step: advances the step byte and, below 128, the progress.
    void finish_step();
    // After the last step of a phase: the next phase at step 0.
    void finish_phase();
    // Runs the plotter's own method of phase `phase`; a phase runner that
    // replaces only some phases hands the others back through it.
    void run_own_phase(uint32_t phase, GPUPlotterSession* session) { run_phase_method(phase, session); }

    // --- what a phase reads -----------------------------------------------------
    const plotformat::TempStateRecord& cursor() const { return temp_records[0]; }
    const plotformat::PlotHeader& plot_header() const { return header; }
    PlotDataStream& plot_data() { return *plot_stream; }
    BucketPipeline& bucket_pipeline() { return *pipeline; }
    runtime::ThreadPool& workers() { return thread_pool; }
    const PlotterConfig& configuration() const { return config; }
    const PlotterGeometry& buffer_geometry() const { return geometry; }
    uint32_t record_capacity_size() const { return largest_size; }
    uint64_t temp_count() const { return active_temp_count; }
    uint64_t planned_temp_size() const { return temp_file_size; }
    std::span<const BucketRegion, BucketPipeline::bucket_count> regions_of_half(uint32_t half) const {
        return temp_regions[half];
    }
    // The CPU path's buffers as the step tasks take them (empty on the GPU path).
    SubBucketArrays& sub_bucket_arrays() { return subbucket_arrays; }
    GroupIndex group_index() const { return {group_starts.data(), group_counts.data()}; }
    MatchArrays match_arrays() const {
        return {match_pairs.data(), match_counts.data(), mark_bitmap.data(),
                kept_counts.data(), kept_offsets.data()};
    }
    std::span<pos::PairMatcher* const> worker_pair_matchers() const { return {matcher_views.data(), matcher_views.size()}; }
    std::span<uint8_t* const> worker_sort_scratch() const { return {scratch_views.data(), scratch_views.size()}; }
    std::span<StagingWriter* const> worker_staging_writers() const {
        return {staging_views.data(), staging_views.size()};
    }
    std::span<SubBucketStagingWriter* const> worker_rebucket_writers() const {
        return {rebucket_views.data(), rebucket_views.size()};
    }

private:
    // The phase code's view of the members a phase works on.
    friend struct PhaseResources;

    void build();
    void teardown() noexcept;
    void run();
    void run_phase_method(uint32_t phase, GPUPlotterSession* session);
    void finish_plot();
    void write_start_records(uint64_t n);
    void reopen_file_slot(std::optional<runtime::DirectFile>& file);

    // The phase methods: phase 0 builds table 1, phases 1 to 6 build tables 2
    // to 7 (one method per level), phase 7 writes the parks of table 7.
    void build_table1(GPUPlotterSession* session);
    void build_table2_c10(GPUPlotterSession*);
    void build_table2_c11(GPUPlotterSession*);
    void build_table2_c12(GPUPlotterSession*);
    void build_table2_c13(GPUPlotterSession*);
    void build_table2_c14(GPUPlotterSession*);
    void build_table2_c15(GPUPlotterSession*);
    void build_table3_c10(GPUPlotterSession*);
    void build_table3_c11(GPUPlotterSession*);
    void build_table3_c12(GPUPlotterSession*);
    void build_table3_c13(GPUPlotterSession*);
    void build_table3_c14(GPUPlotterSession*);
    void build_table3_c15(GPUPlotterSession*);
    void build_table4_c10(GPUPlotterSession*);
    void build_table4_c11(GPUPlotterSession*);
    void build_table4_c12(GPUPlotterSession*);
    void build_table4_c13(GPUPlotterSession*);
    void build_table4_c14(GPUPlotterSession*);
    void build_table4_c15(GPUPlotterSession*);
    void build_table5_c10(GPUPlotterSession*);
    void build_table5_c11(GPUPlotterSession*);
    void build_table5_c12(GPUPlotterSession*);
    void build_table5_c13(GPUPlotterSession*);
    void build_table5_c14(GPUPlotterSession*);
    void build_table5_c15(GPUPlotterSession*);
    void build_table6_c10(GPUPlotterSession*);
    void build_table6_c11(GPUPlotterSession*);
    void build_table6_c12(GPUPlotterSession*);
    void build_table6_c13(GPUPlotterSession*);
    void build_table6_c14(GPUPlotterSession*);
    void build_table6_c15(GPUPlotterSession*);
    void build_table7_c10(GPUPlotterSession*);
    void build_table7_c11(GPUPlotterSession*);
    void build_table7_c12(GPUPlotterSession*);
    void build_table7_c13(GPUPlotterSession*);
    void build_table7_c14(GPUPlotterSession*);
    void build_table7_c15(GPUPlotterSession*);
    void write_table7_parks(GPUPlotterSession* session);

    using PhaseMethod = void (Plotter::*)(GPUPlotterSession*);
    static const PhaseMethod table_methods[6][6];

    runtime::MemoryAllocator* allocator;
    PlotterConfig config;
    uint32_t run_state = 0;
    double progress = 0;
    StagingWriterArray staging_writers;
    RebucketWriterArray rebucket_writers;
    std::optional<BucketPipeline> pipeline;
    runtime::BufferPool buffer_pool;
    uint64_t active_temp_count = 0;
    DirectFileArray temp_files;
    AsyncFileWriterArray temp_writers;
    std::optional<runtime::DirectFile> plot_file;
    runtime::AsyncFileWriter plot_writer;
    std::optional<ParkWriter> park_writer;
    std::optional<PlotDataStream> plot_stream;
    runtime::AllocatedArray<plotformat::TempStateRecord> temp_records;
    std::mt19937_64 rng;
    plotformat::PlotHeader header{};
    uint8_t chacha_key[32] = {};
    runtime::ThreadPool thread_pool;
    std::array<runtime::AllocatedArray<uint8_t>, sub_bucket_count> subbuckets;
    // The sub-bucket spans and fill counts.
    SubBucketArrays subbucket_arrays;
    BufferArray sort_scratch;
    runtime::AllocatedArray<uint64_t> group_starts;
    runtime::AllocatedArray<uint64_t> group_counts;
    runtime::AllocatedArray<uint64_t> kept_counts;
    runtime::AllocatedArray<uint64_t> kept_offsets;
    std::thread plot_thread;
    mutable std::mutex mutex;
    LogCallback log;
    uint8_t done = 0;
    std::exception_ptr failure;
    std::array<std::array<BucketRegion, BucketPipeline::bucket_count>, 2> temp_regions{};
    uint64_t temp_file_size = 0;
    const GPUBackend* gpu_backend;
    const GPUPlotterContextHandle* gpu_context;
    runtime::AllocatedArray<pos::MatchPair> match_pairs;
    runtime::AllocatedArray<uint64_t> match_counts;
    runtime::AllocatedArray<uint64_t> mark_bitmap;
    PairMatcherArray pair_matchers;
    runtime::AllocatedArray<uint8_t> upload_buffer;
    runtime::AllocatedArray<uint8_t> download_buffer;
    runtime::AllocatedArray<uint8_t> park_slices;
    FinishedCallback on_plot_finished;

    // Beside the plan: the buffer sizes, the phase seam, the pause flags and
    // which host ranges are page-locked.
    PlotterGeometry geometry;
    PlotPhaseRunner* phases;
    const std::atomic<uint64_t>* temp_io_pause;
    const std::atomic<uint16_t>* plot_io_pause;
    uint32_t largest_size = 0;
    // Per worker, the objects above as plain pointers for the step tasks.
    runtime::AllocatedArray<pos::PairMatcher*> matcher_views;
    runtime::AllocatedArray<uint8_t*> scratch_views;
    runtime::AllocatedArray<StagingWriter*> staging_views;
    BucketSink* output_sink = nullptr;
    runtime::AllocatedArray<SubBucketStagingWriter*> rebucket_views;
    bool upload_registered = false;
    bool download_registered = false;
    bool park_slices_registered = false;
};

}  // namespace plotter
