#pragma once

// The two current tables of a plot, each as 128 buckets of fixed-size records
// held in 1 MiB nodes. A phase reads the input half bucket by bucket and
// appends the next table to the output half; at the next phase the halves
// swap. When memory cannot hold two tables, each temporary file gets a spill
// writer thread that moves full nodes of the output half to the file and a
// loader thread that brings the nodes of the bucket being read back.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include <sys/uio.h>

#include "plotformat/plot_header.h"
#include "plotter/bucket_sink.h"
#include "runtime/direct_file.h"
#include "runtime/memory_allocator.h"

namespace plotter {

// Where one bucket of one half lives in every temporary file: the offset of
// its first node slot, its node slots per file and the most records it may
// receive in one phase.
using BucketRegion = plotformat::TempBucketRegion;

// Sizes the pipeline is built around. The plotter uses the defaults; tests
// scale them down.
struct BucketPipelineGeometry {
    // Bytes of one node, a multiple of 4096.
    uint64_t node_size = 1048576;
    // The most records one bucket of a table holds (2^25 + 2^16).
    uint64_t bucket_records = 33619968;
};

// Tuning values that follow from the node count.
struct BucketPipelineTuning {
    // Nodes of one input bucket that may wait in memory (loaded or loading).
    uint64_t bucket_load_limit;
    // Nodes of each output bucket that stay in memory rather than going to
    // the temporary files.
    uint64_t ram_nodes_per_bucket;
    // Smallest batch a spill writer or loader moves while nodes are plentiful.
    uint64_t min_spill_batch;
};

// One block of records.
struct BucketNode {
    uint8_t* data;
    // Records in the node; while it is being read, the records not yet read.
    uint64_t fill;
    // Writers or readers copying into or out of the node right now.
    uint64_t users;
    BucketNode* next;
};

class BucketPipeline final : public BucketSink, public RecordSource {
public:
    static constexpr uint32_t bucket_count = 128;
    static constexpr uint32_t max_temp_files = 16;
    static constexpr uint64_t min_node_count = 1024;
    static constexpr uint64_t zero_buffer_bytes = 131072;
    static constexpr uint64_t zero_list_entries = 512;
    static constexpr uint64_t zero_fill_step = 64ull << 20;
    static constexpr uint64_t max_entries_per_call = 64;

    // Called with the fraction of the temporary files extended (0 to 1);
    // returning false stops the allocation.
    using Progress = std::function<bool(double)>;

    // Node counts the plotter passes: from the memory left after its fixed
    // part (each node costs 1 MiB and a 32-byte header), or, without
    // temporary files, enough for two tables of the level's widest records.
    static uint64_t node_count_for_budget(uint64_t memory_budget, uint64_t fixed_memory_bytes);
    static uint64_t in_memory_node_count(uint32_t level_byte);
    static BucketPipelineTuning tuning_for(uint64_t node_count, const BucketPipelineGeometry& geometry);

    // Allocates the nodes and buffers from `allocator`. Fewer than 1024 nodes
    // fail with "CA6B9D39", a missing node buffer with "failed to allocate
    // memory: 155633EE", the zero buffer with "...: 72F8F5E5". While bit t of
    // `*temp_io_pause` is set no I/O is issued on temporary file t.
    BucketPipeline(runtime::MemoryAllocator& allocator, uint64_t node_count,
                   const std::atomic<uint64_t>* temp_io_pause, BucketPipelineGeometry geometry = {});
    BucketPipeline(const BucketPipeline&) = delete;
    BucketPipeline& operator=(const BucketPipeline&) = delete;
    ~BucketPipeline();

    // Appends `count` records of the output table to bucket `bucket` (0 to
    // 127). Records beyond the bucket's record limit (its region's capacity)
    // throw "53274A50". Thread-safe.
    void write(uint64_t bucket, const void* records, uint64_t count) override;
    // As write, but keeps only the records up to the bucket's limit and
    // returns how many it kept: for a caller that folds several buckets into
    // one and accepts losing what does not fit (the sample plot).
    uint64_t write_within_limit(uint64_t bucket, const void* records, uint64_t count);
    // Copies the next `count` records of the bucket being read, in no
    // particular order. Thread-safe. The callers together ask for exactly
    // record_count() of the bucket; asking for more fails with "5E3B9A1C".
    void read(void* records, uint64_t count) override;
    // Records bucket `bucket` of the input half holds.
    uint64_t record_count(uint32_t bucket) const;
    // Moves on to the next input bucket once the current one is read.
    void next_read_bucket();
    uint64_t read_bucket() const { return read_bucket_.load(); }

    // Extends the temporary files to `target_size` (rounded up to 4096) with
    // zeros before the first phase, reporting progress about every 1 ms.
    void allocate_temp_files(runtime::DirectFile* const* files, uint32_t file_count, uint64_t target_size,
                             const Progress& progress);
    // Starts a plot at `phase` with the regions of the phase's output half.
    void begin_plot(uint32_t phase, uint32_t level_byte, runtime::DirectFile* const* files, uint32_t file_count,
                    std::span<const BucketRegion, bucket_count> regions);
    // Swaps the halves once every record of the previous phase is written.
    void begin_phase(uint32_t phase, uint32_t level_byte, std::span<const BucketRegion, bucket_count> regions);
    // Ends a plot whose tables were all read; the pipeline is idle again.
    void finish();
    // Ends a failed plot: stops the workers, drops the stored failure and
    // returns every node. Safe when idle.
    void abort();

    uint64_t node_count() const { return node_count_; }
    uint64_t free_node_count() const { return free_count_.load(); }
    bool idle() const;
    uint64_t ram_nodes_per_bucket() const { return ram_nodes_per_bucket_; }
    uint64_t bucket_load_limit() const { return bucket_load_limit_; }
    uint64_t min_spill_batch() const { return min_spill_batch_; }
    uint64_t free_node_reserve() const { return free_node_reserve_; }
    // Records of bucket `bucket` of half `half` held in temporary file `file`.
    uint64_t stored_records(uint32_t file, uint32_t half, uint32_t bucket);

private:
    // The records written; past the limit throws "53274A50", or, within_limit,
    // keeps what fits.
    uint64_t append(uint64_t bucket, const void* records, uint64_t count, bool within_limit);
    struct BucketState {
        BucketNode* current = nullptr;
        BucketNode* full_list = nullptr;
        uint64_t full_count = 0;
        uint64_t spilling = 0;
        uint64_t loading = 0;
        uint64_t read_reserved = 0;
        bool taking_node = false;
        std::mutex mutex;
    };
    struct WorkerStopped {};

    BucketNode* take_free_node(bool worker);
    void release_node(BucketNode* node);
    void release_chain(BucketNode* chain);
    void plan_spill();
    void start_workers();
    void stop_workers();
    void worker_main(uint32_t file, bool spiller);
    bool spill_once(uint32_t file, uint32_t half);
    bool load_once(uint32_t file, uint32_t half);
    void zero_fill_once(uint32_t file);
    void wait_io_pause(uint32_t file);
    void store_failure(std::exception_ptr failure);
    // Rethrows the stored failure, if any.
    void rethrow_failure();
    void set_output_half(uint32_t phase, uint32_t level_byte, std::span<const BucketRegion, bucket_count> regions);
    bool halves_empty();
    void free_buffers();

    BucketPipelineGeometry geometry_;
    runtime::MemoryAllocator* allocator_;
    uint64_t node_count_;
    runtime::AllocatedArray<BucketNode> nodes_;
    uint64_t io_list_entries_;

    uint32_t input_half_ = 1;
    uint32_t output_half_ = 0;
    uint64_t record_size_[2] = {};
    uint64_t records_per_node_[2] = {};
    uint64_t write_limit_[bucket_count] = {};
    uint64_t spill_quota_[bucket_count] = {};
    std::array<std::array<BucketState, bucket_count>, 2> buckets_;
    uint64_t written_[2][bucket_count] = {};
    BucketRegion regions_[2][bucket_count] = {};
    std::atomic<uint64_t> pending_full_{0};
    std::atomic<uint64_t> read_bucket_{0};
    uint64_t last_spilled_bucket_[max_temp_files] = {};

    uint8_t* zero_block_ = nullptr;
    std::array<runtime::AllocatedArray<iovec>, max_temp_files> zero_lists_;
    std::array<runtime::AllocatedArray<iovec>, max_temp_files> spill_lists_;
    std::array<runtime::AllocatedArray<iovec>, max_temp_files> load_lists_;

    std::atomic<bool> allocating_{false};
    uint64_t allocation_target_ = 0;
    std::array<std::atomic<uint64_t>, max_temp_files> allocated_{};
    std::atomic<bool> force_spill_{false};
    runtime::DirectFile* temp_files_[max_temp_files] = {};
    uint64_t stored_records_[max_temp_files][2][bucket_count] = {};
    std::thread spill_threads_[max_temp_files];
    std::thread load_threads_[max_temp_files];

    // Control: pause flags and counts, stop, idle, file count, stored failure.
    mutable std::mutex control_mutex_;
    bool loaders_paused_ = false;
    uint64_t paused_loader_count_ = 0;
    bool spillers_paused_ = false;
    uint64_t paused_spiller_count_ = 0;
    std::atomic<bool> stop_{false};
    bool idle_ = true;
    uint32_t temp_file_count_ = 0;
    uint32_t worker_count_ = 0;
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;

    std::mutex free_mutex_;
    BucketNode* free_list_ = nullptr;
    std::atomic<uint64_t> free_count_{0};

    uint64_t free_node_reserve_ = 0;
    uint64_t min_spill_batch_ = 0;
    uint64_t bucket_load_limit_ = 0;
    uint64_t load_window_ = 1;
    uint64_t ram_nodes_per_bucket_ = 0;

    const std::atomic<uint64_t>* temp_io_pause_;
};

}  // namespace plotter
