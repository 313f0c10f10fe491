/*
 * Buffers fixed-size records in per-bucket chains of nodes drawn from one shared free list, and
 * moves them between memory and temporary files with one spill writer thread and one loader thread
 * per file. There are two halves of buckets: a phase appends its output table to the output half
 * through write or write_within_limit, while read drains the input half one bucket at a time as
 * next_read_bucket advances. Spill writers move full output nodes into each bucket's region of
 * their file, and loaders bring stored nodes of the bucket being read back into memory ahead of
 * the reader. begin_plot starts a run, begin_phase swaps the halves between phases, and finish or
 * abort returns to idle; allocate_temp_files zero-fills the files while idle.
 */
#include "plotter/bucket_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "plotter/table_records.h"
#include "runtime/message_text.h"
#include "runtime/plot_error_texts.h"

namespace plotter {

namespace {

// Alignment of every node buffer and of the zero buffer, and the unit to which spilled node
// lengths and temp file sizes are rounded up.
constexpr uint64_t io_block = 4096;
// Records of the widest table (29 bytes) that one 1 MiB node holds.
constexpr uint64_t widest_record = 29;

// The 1 ms wait used by every loop that polls for a node, a queued node, a paused worker or
// allocation progress.
void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// For positive b: div_ceil(10, 4) = 3 and round_up(10, 4) = 12.
uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up(uint64_t a, uint64_t b) { return div_ceil(a, b) * b; }

// Record size of the table that `phase` writes (table phase + 1); phase 7
// writes none.
uint64_t output_record_size(uint32_t phase, uint32_t level_byte) {
    return phase >= 7 ? 0 : entry_size(phase, level_byte);
}

// The i-th bucket the spill writer looks at when it starts from `start`:
// start, start + 1, start - 1, start + 2, start - 2, ... and only one side
// once the other runs out of buckets.
uint64_t spill_candidate(uint64_t start, uint64_t i) {
    if (i == 0) return start;
    const uint64_t up_room = 127 - start;  // buckets above start
    const uint64_t down_room = start;      // buckets below start
    // pairs is how far the order can alternate before one side runs out; e.g. start 125 gives
    // up_room 2, down_room 125 and pairs 2, so i = 1..4 yield 126, 124, 127, 123, and i = 5 yields
    // 122.
    const uint64_t pairs = std::min(up_room, down_room);
    if (i <= 2 * pairs) {
        const uint64_t step = (i + 1) / 2;
        return i % 2 == 1 ? start + step : start - step;
    }
    // Past the alternating part only the side with more room remains; beyond counts the further
    // steps taken on that side.
    const uint64_t beyond = i - 2 * pairs;
    if (up_room > down_room) {
        if (pairs + beyond > up_room) throw std::runtime_error("1BE4B4C3");
        return start + pairs + beyond;
    }
    if (pairs + beyond > down_room) throw std::runtime_error("1EE765A5");
    return start - pairs - beyond;
}

}  // namespace

// Each node is charged 1048608 bytes, 32 more than 1 MiB; e.g. a 2 GiB budget with no fixed memory
// gives 2147483648 / 1048608 = 2047 nodes, and a budget at or below the fixed memory gives none.
uint64_t BucketPipeline::node_count_for_budget(uint64_t memory_budget, uint64_t fixed_memory_bytes) {
    if (memory_budget <= fixed_memory_bytes) return 0;
    return (memory_budget - fixed_memory_bytes) / 1048608;
}

// Nodes needed to keep a whole plot in memory: per bucket, enough nodes for bucket_records of the
// level's widest entry plus one for a partly filled node. A level outside 9 to 14 gets one node
// per bucket.
uint64_t BucketPipeline::in_memory_node_count(uint32_t level_byte) {
    if (level_byte < 9 || level_byte > 14) return bucket_count;
    const uint64_t widest = largest_entry_size(level_byte);
    const BucketPipelineGeometry g;
    return bucket_count * (div_ceil(widest * g.bucket_records, g.node_size) + 1);
}

// Splits node_count into the nodes a loader may queue per bucket, the full nodes per bucket that
// stay in memory instead of spilling, and the smallest spill batch. Below min_node_count all three
// are zero. Without 832 nodes beyond one whole bucket, loading may use all but 832 nodes and the
// other two are 4; otherwise loading gets one whole bucket and what is left after 320 more nodes
// is shared among the buckets, with batches capped at 64.
BucketPipelineTuning BucketPipeline::tuning_for(uint64_t node_count, const BucketPipelineGeometry& geometry) {
    // 832 and 320 leave room for the partly filled node of every bucket of
    // both halves, with some to spare.
    const uint64_t whole_bucket = div_ceil(geometry.bucket_records, geometry.node_size / widest_record);
    if (node_count < min_node_count) return {0, 0, 0};
    if (whole_bucket + 832 > node_count) return {node_count - 832, 4, 4};
    const uint64_t ram_nodes = (node_count - 320 - whole_bucket) / bucket_count;
    return {whole_bucket, ram_nodes, std::min<uint64_t>(ram_nodes, 64)};
}

BucketPipeline::BucketPipeline(runtime::MemoryAllocator& allocator, uint64_t node_count,
                               const std::atomic<uint64_t>* temp_io_pause, BucketPipelineGeometry geometry)
    : geometry_(geometry), allocator_(&allocator), node_count_(node_count), temp_io_pause_(temp_io_pause) {
    // Too few nodes are rejected before anything is allocated.
    if (node_count < min_node_count) throw std::runtime_error("CA6B9D39");
    // A whole bucket of the widest records, in nodes: the most one transfer
    // list ever carries.
    io_list_entries_ = div_ceil(geometry_.bucket_records, geometry_.node_size / widest_record);

    nodes_.allocate_zeroed(node_count, allocator);
    // If any allocation below throws, free_buffers releases what was already taken before the
    // exception goes on.
    try {
        for (uint64_t i = 0; i < node_count; ++i) {
            // Each node buffer is aligned to io_block, like the zero buffer and every length that
            // spill_once writes.
            nodes_[i].data = static_cast<uint8_t*>(allocator.allocate(geometry_.node_size, io_block));
            if (nodes_[i].data == nullptr) runtime::throw_coded_error(runtime::allocation_failed_text, "155633EE");
        }
        void* zero = allocator.allocate(zero_buffer_bytes, io_block);
        if (zero == nullptr) runtime::throw_coded_error(runtime::allocation_failed_text, "72F8F5E5");
        std::memset(zero, 0, zero_buffer_bytes);
        zero_block_ = static_cast<uint8_t*>(zero);
        // Each temporary file has its own three iovec lists: spill and zero lists used only by its
        // spill writer thread, the load list only by its loader; spill and load lists hold a whole
        // bucket.
        for (uint32_t t = 0; t < max_temp_files; ++t) {
            spill_lists_[t].allocate(io_list_entries_, allocator);
            load_lists_[t].allocate(io_list_entries_, allocator);
            zero_lists_[t].allocate(zero_list_entries, allocator);
        }
    } catch (...) {
        free_buffers();
        throw;
    }

    // Every node on the free list, the last one at its head.
    for (uint64_t i = 0; i < node_count; ++i) {
        nodes_[i].next = free_list_;
        free_list_ = &nodes_[i];
    }
    free_count_.store(node_count);

    const BucketPipelineTuning tuning = tuning_for(node_count, geometry_);
    bucket_load_limit_ = tuning.bucket_load_limit;
    ram_nodes_per_bucket_ = tuning.ram_nodes_per_bucket;
    min_spill_batch_ = tuning.min_spill_batch;
    // With a window of 1, load_once looks only at the bucket being read.
    load_window_ = 1;
}

BucketPipeline::~BucketPipeline() {
    // Workers are joined first so none is still copying into or out of a node when its buffer is
    // freed.
    stop_workers();
    free_buffers();
}

void BucketPipeline::free_buffers() {
    for (uint64_t i = 0; i < nodes_.size(); ++i) {
        allocator_->free(nodes_[i].data);
        nodes_[i].data = nullptr;
    }
    nodes_.reset();
    allocator_->free(zero_block_);
    zero_block_ = nullptr;
    for (uint32_t t = 0; t < max_temp_files; ++t) {
        spill_lists_[t].reset();
        load_lists_[t].reset();
        zero_lists_[t].reset();
    }
}

bool BucketPipeline::idle() const {
    std::lock_guard<std::mutex> lock(control_mutex_);
    return idle_;
}

// Spill writers and loaders change these counts under the same bucket mutex.
uint64_t BucketPipeline::stored_records(uint32_t file, uint32_t half, uint32_t bucket) {
    std::lock_guard<std::mutex> lock(buckets_[half][bucket].mutex);
    return stored_records_[file][half][bucket];
}

// --- failures ---------------------------------------------------------------

void BucketPipeline::store_failure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (failed_.load()) return;  // the first failure is the one reported
    failure_ = std::move(failure);
    failed_.store(true);
}

void BucketPipeline::rethrow_failure() {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        // Copied under the lock because store_failure and abort write failure_; with no stored
        // failure the call returns normally.
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}

// --- free list ----------------------------------------------------------------

BucketNode* BucketPipeline::take_free_node(bool worker) {
    // Pops the head of the shared free list, waiting in 1 ms steps while it is empty, so writers
    // block until readers or spill writers release nodes. fill, users and next are reset so the
    // node starts empty and unlinked. While waiting, a stored failure is rethrown and a worker
    // caller gets WorkerStopped once a stop is requested.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(free_mutex_);
            if (BucketNode* node = free_list_) {
                free_list_ = node->next;
                node->fill = 0;
                node->users = 0;
                node->next = nullptr;
                free_count_.fetch_sub(1);
                return node;
            }
        }
        if (failed_.load()) rethrow_failure();
        // A worker that waits for nodes must not hold up a stop.
        if (worker && stop_.load()) throw WorkerStopped{};
        pause_briefly();
    }
}

// free_count_ tracks the nodes on the list; spill_once compares it with free_node_reserve_ and
// abort checks it against node_count_.
void BucketPipeline::release_node(BucketNode* node) {
    std::lock_guard<std::mutex> lock(free_mutex_);
    node->next = free_list_;
    free_list_ = node;
    free_count_.fetch_add(1);
}

void BucketPipeline::release_chain(BucketNode* chain) {
    while (chain != nullptr) {
        BucketNode* next = chain->next;
        release_node(chain);
        chain = next;
    }
}

// --- writers and readers ----------------------------------------------------------

void BucketPipeline::write(uint64_t bucket, const void* records, uint64_t count) {
    // Throws when the bucket's remaining capacity cannot take every record.
    append(bucket, records, count, false);
}

uint64_t BucketPipeline::write_within_limit(uint64_t bucket, const void* records, uint64_t count) {
    // Keeps as many records as the bucket's remaining capacity allows and returns that count.
    return append(bucket, records, count, true);
}

uint64_t BucketPipeline::append(uint64_t bucket, const void* records, uint64_t count, bool within_limit) {
    // Only the output half is written; write_limit_ has one entry per bucket because it applies to
    // that half alone.
    const uint32_t h = output_half_;
    const uint64_t size = record_size_[h];
    const uint64_t per_node = records_per_node_[h];
    BucketState& state = buckets_[h][bucket];
    const uint8_t* source = static_cast<const uint8_t*>(records);
    if (per_node == 0) return 0;  // the output half takes no table in this phase

    uint64_t kept = 0;
    while (count > 0) {
        if (failed_.load()) rethrow_failure();
        std::unique_lock<std::mutex> lock(state.mutex);
        // Past the bucket's region nothing is stored: the table is incomplete.
        if (count > write_limit_[bucket]) {
            if (!within_limit) throw std::runtime_error("53274A50");
            // E.g. 25 records against a limit of 10 keep 10; once the limit is 0 the call returns
            // what it kept so far.
            count = write_limit_[bucket];
            if (count == 0) return kept;
        }
        if (state.current == nullptr) {
            // Another writer is fetching this bucket's next node; waiting keeps the bucket from
            // taking two nodes at once.
            if (state.taking_node) {
                lock.unlock();
                pause_briefly();
                continue;
            }
            // The flag lets the possibly long wait for a free node happen without the bucket
            // mutex; it is cleared on a throw so later writers do not wait for ever.
            state.taking_node = true;
            lock.unlock();
            BucketNode* node = nullptr;
            try {
                node = take_free_node(false);
            } catch (...) {
                lock.lock();
                state.taking_node = false;
                throw;
            }
            lock.lock();
            state.current = node;
            state.taking_node = false;
            continue;
        }
        BucketNode* node = state.current;
        // Slots are reserved under the lock and filled after it, so several writers copy into
        // disjoint parts of one node at once; e.g. per_node 100, fill 90 and count 25 reserve
        // slots 90..99, the node leaves current, and the next pass takes a new node for the other
        // 15.
        const uint64_t at = node->fill;
        const uint64_t space = per_node - at;
        const uint64_t reserved = space > count ? count : space;
        node->fill = at + reserved;
        if (node->fill == per_node) state.current = nullptr;
        write_limit_[bucket] -= reserved;
        written_[h][bucket] += reserved;
        // users counts copies in progress; a full node is queued only when it drops to zero, so no
        // spill writer sees a partly copied node.
        ++node->users;
        lock.unlock();

        std::memcpy(node->data + at * size, source, reserved * size);

        lock.lock();
        // The last writer out of a full node queues it, whichever part it filled.
        if (--node->users == 0 && node->fill == per_node) {
            node->next = state.full_list;
            state.full_list = node;
            ++state.full_count;
            // pending_full_ counts full output nodes no spill writer has taken yet; spill_once
            // uses it to favour buckets above the average.
            pending_full_.fetch_add(1);
        }
        lock.unlock();
        source += reserved * size;
        count -= reserved;
        kept += reserved;
    }
    return kept;
}

void BucketPipeline::read(void* records, uint64_t count) {
    // read_bucket_ is bucket_count after begin_plot, so reading before the first begin_phase
    // throws.
    const uint32_t h = input_half_;
    const uint64_t b = read_bucket_.load();
    if (b >= bucket_count) throw std::runtime_error("5E3B9A1C");
    const uint64_t size = record_size_[h];
    BucketState& state = buckets_[h][b];
    uint8_t* target = static_cast<uint8_t*>(records);
    {
        // Records are handed out only up to the bucket's count, so a caller
        // that asks for too many fails instead of waiting for ever.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (count > written_[h][b] - state.read_reserved) throw std::runtime_error("5E3B9A1C");
        state.read_reserved += count;
    }

    while (count > 0) {
        if (failed_.load()) rethrow_failure();
        std::unique_lock<std::mutex> lock(state.mutex);
        // A partly filled node left as current by the previous phase's writers is drained first,
        // then queued full nodes, including those loaders brought back; with none queued the
        // reader waits for a loader. Records come back in no fixed order, since full lists are
        // last in first out and nodes drain from their end.
        BucketNode* node = state.current;
        if (node == nullptr) {
            node = state.full_list;
            if (node == nullptr) {
                lock.unlock();
                pause_briefly();
                continue;
            }
            state.full_list = node->next;
            node->next = nullptr;
            --state.full_count;
            state.current = node;
        }
        // Records leave from the end of the node.
        const uint64_t taken = std::min(count, node->fill);
        node->fill -= taken;
        const uint64_t from = node->fill;
        if (node->fill == 0) state.current = nullptr;
        ++node->users;
        lock.unlock();

        std::memcpy(target, node->data + from * size, taken * size);

        lock.lock();
        // The last copier out of an emptied node returns it to the free list, taking free_mutex_
        // while the bucket mutex is held.
        if (--node->users == 0 && node->fill == 0) release_node(node);
        lock.unlock();
        target += taken * size;
        count -= taken;
    }
}

// Records written to this bucket of the input half, which is what read may hand out for it.
uint64_t BucketPipeline::record_count(uint32_t bucket) const { return written_[input_half_][bucket]; }

// Loaders follow read_bucket_, so advancing it also moves where they load ahead.
void BucketPipeline::next_read_bucket() { read_bucket_.fetch_add(1); }

// --- phases ----------------------------------------------------------------------------

void BucketPipeline::set_output_half(uint32_t phase, uint32_t level_byte,
                                     std::span<const BucketRegion, bucket_count> regions) {
    // regions give each bucket its capacity in records and, per temp file, its offset and size_mib
    // in nodes.
    const uint32_t h = output_half_;
    const uint64_t size = output_record_size(phase, level_byte);
    record_size_[h] = size;
    // A phase that writes no table gets 0 per node, which makes append return 0 and spill_once
    // find no work in this half.
    records_per_node_[h] = size == 0 ? 0 : geometry_.node_size / size;
    for (uint32_t b = 0; b < bucket_count; ++b) {
        regions_[h][b] = regions[b];
        written_[h][b] = 0;
        write_limit_[b] = regions[b].capacity;
        const uint64_t file_nodes = uint64_t{temp_file_count_} * regions[b].size_mib;
        // Nodes this bucket may still spill in the phase: its node slots over all files less the
        // nodes it keeps in memory; e.g. 2 files of 40 nodes with 16 kept in memory allow 64.
        spill_quota_[b] = file_nodes > ram_nodes_per_bucket_ ? file_nodes - ram_nodes_per_bucket_ : 0;
    }
}

void BucketPipeline::plan_spill() {
    auto average_nodes = [this](uint32_t h) -> uint64_t {
        if (records_per_node_[h] == 0) return 0;
        uint64_t total = 0;
        for (uint32_t b = 0; b < bucket_count; ++b) total += regions_[h][b].capacity;
        return total / bucket_count / records_per_node_[h];
    };
    const uint64_t a = average_nodes(input_half_);
    const uint64_t b = average_nodes(output_half_);
    // The reserve is how far the output half's average bucket outgrows the input half's; 30
    // against 45 nodes keeps 15, and while free nodes exceed it spill_once may hold back small
    // batches.
    free_node_reserve_ = b > a ? b - a : 0;
}

void BucketPipeline::begin_plot(uint32_t phase, uint32_t level_byte, runtime::DirectFile* const* files,
                                uint32_t file_count, std::span<const BucketRegion, bucket_count> regions) {
    // Starts a run from idle: both halves' counts are cleared, the input half takes no table, and
    // phase & 1 picks the output half.
    if (!idle()) throw std::runtime_error("B495CDC4");
    if (file_count > max_temp_files) throw std::runtime_error("2A474139");
    std::memset(written_, 0, sizeof(written_));
    std::memset(stored_records_, 0, sizeof(stored_records_));
    for (uint32_t t = 0; t < max_temp_files; ++t) temp_files_[t] = t < file_count ? files[t] : nullptr;
    temp_file_count_ = file_count;

    output_half_ = phase & 1;
    input_half_ = output_half_ ^ 1;
    record_size_[input_half_] = 0;
    records_per_node_[input_half_] = 0;
    for (uint32_t b = 0; b < bucket_count; ++b) {
        regions_[input_half_][b] = BucketRegion{0, 0, 0};
        for (uint32_t h = 0; h < 2; ++h) buckets_[h][b].read_reserved = 0;
    }
    set_output_half(phase, level_byte, regions);
    // Each spill writer starts its search at bucket 0.
    std::memset(last_spilled_bucket_, 0, sizeof(last_spilled_bucket_));

    read_bucket_.store(bucket_count);  // nothing to read in the first phase
    pending_full_.store(0);
    plan_spill();
    // With no temp files no workers run and every node stays in memory.
    if (file_count > 0) start_workers();
    std::lock_guard<std::mutex> lock(control_mutex_);
    idle_ = false;
}

void BucketPipeline::begin_phase(uint32_t phase, uint32_t level_byte,
                                 std::span<const BucketRegion, bucket_count> regions) {
    // With temp files the spill writers first flush each output bucket down to its in-memory
    // share.
    const uint32_t n = temp_file_count_;
    if (n > 0) {
        force_spill_.store(true);
        for (uint32_t b = 0; b < bucket_count; ++b) {
            BucketState& state = buckets_[output_half_][b];
            // Waits until no spill of the bucket is in flight and at most ram_nodes_per_bucket_
            // full nodes remain; force_spill_ lets spill_once take batches below the minimum.
            for (;;) {
                if (failed_.load()) {
                    force_spill_.store(false);
                    rethrow_failure();
                }
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    if (state.spilling == 0 && state.full_count <= ram_nodes_per_bucket_) break;
                }
                pause_briefly();
            }
        }
        // Raises a pause flag and waits until all n workers of that kind have counted themselves
        // paused, so none is inside spill_once or load_once when the halves swap.
        auto pause_all = [this, n](bool& flag, uint64_t& paused) {
            {
                std::lock_guard<std::mutex> lock(control_mutex_);
                flag = true;
            }
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(control_mutex_);
                    if (paused == n) return;
                }
                pause_briefly();
            }
        };
        pause_all(loaders_paused_, paused_loader_count_);
        pause_all(spillers_paused_, paused_spiller_count_);
        force_spill_.store(false);
    }

    // The half about to take new output must have been read to the end.
    for (uint32_t b = 0; b < bucket_count; ++b) {
        BucketState& state = buckets_[input_half_][b];
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.current != nullptr || state.full_list != nullptr) throw std::runtime_error("6A13C0D4");
    }

    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        // Under control_mutex_ because workers read the halves there at the start of each turn.
        std::swap(input_half_, output_half_);
    }
    for (uint32_t b = 0; b < bucket_count; ++b)
        for (uint32_t h = 0; h < 2; ++h) buckets_[h][b].read_reserved = 0;
    set_output_half(phase, level_byte, regions);
    // Reading restarts at bucket 0, and pending_full_ at 0 since it counts the new output half
    // only.
    read_bucket_.store(0);
    pending_full_.store(0);
    plan_spill();

    if (n > 0) {
        std::lock_guard<std::mutex> lock(control_mutex_);
        loaders_paused_ = false;
        spillers_paused_ = false;
    }
}

bool BucketPipeline::halves_empty() {
    for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t b = 0; b < bucket_count; ++b) {
            BucketState& state = buckets_[h][b];
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.current != nullptr || state.full_list != nullptr) return false;
        }
    return true;
}

void BucketPipeline::finish() {
    // Workers stop before the check that both halves were read to the end, so no loader adds nodes
    // meanwhile.
    if (idle()) throw std::runtime_error("979352A6");
    stop_workers();
    if (!halves_empty()) throw std::runtime_error("984CBA9D");
    std::lock_guard<std::mutex> lock(control_mutex_);
    for (auto& file : temp_files_) file = nullptr;
    temp_file_count_ = 0;
    idle_ = true;
}

void BucketPipeline::abort() {
    // Returns to idle from any state: workers stop, the stored failure is cleared, and every node
    // a bucket still holds goes back to the free list.
    if (!idle()) {
        stop_workers();
        std::lock_guard<std::mutex> lock(control_mutex_);
        idle_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        failure_ = nullptr;
        failed_.store(false);
        allocating_.store(false);
        for (auto& file : temp_files_) file = nullptr;
        temp_file_count_ = 0;
    }
    for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t b = 0; b < bucket_count; ++b) {
            BucketState& state = buckets_[h][b];
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.current != nullptr) {
                state.current->next = nullptr;
                release_node(state.current);
            }
            release_chain(state.full_list);
            state.current = nullptr;
            state.full_list = nullptr;
            state.full_count = 0;
            state.spilling = 0;
            state.loading = 0;
            state.read_reserved = 0;
            state.taking_node = false;
        }
    free_node_reserve_ = 0;
    pending_full_.store(0);
    read_bucket_.store(0);
    // All node_count_ nodes must be back on the free list, or abort throws.
    if (free_count_.load() != node_count_) throw std::runtime_error("997ED9D5");
}

// --- temporary files -------------------------------------------------------------

void BucketPipeline::allocate_temp_files(runtime::DirectFile* const* files, uint32_t file_count,
                                         uint64_t target_size, const Progress& progress) {
    if (!idle()) throw std::runtime_error("B495CDC4");
    // Grows each file to target_size rounded up to io_block by writing zeros with the spill writer
    // threads while loaders idle; e.g. 10000 bytes becomes 12288.
    if (file_count == 0) throw std::runtime_error("1616D487");
    if (file_count > max_temp_files) throw std::runtime_error("2A474139");
    const uint64_t target = round_up(target_size, io_block);
    try {
        for (uint32_t t = 0; t < max_temp_files; ++t) temp_files_[t] = t < file_count ? files[t] : nullptr;
        temp_file_count_ = file_count;
        allocation_target_ = target;
        for (uint32_t t = 0; t < file_count; ++t) {
            // A negative size counts as 0; larger files are cut to the target, smaller ones resume
            // from their size rounded down to a block, e.g. 5000 bytes resumes at 4096.
            const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(files[t]->size(), 0));
            if (size > target) {
                files[t]->trim(target);
                allocated_[t].store(target);
            } else {
                allocated_[t].store(size / io_block * io_block);
            }
        }
        allocating_.store(true);
        start_workers();
    } catch (...) {
        allocating_.store(false);
        temp_file_count_ = 0;
        throw;
    }

    // progress gets the fraction reached by the slowest file, or 1.0 for a zero target; returning
    // false ends the fill early without an error.
    for (;;) {
        uint64_t least = target;
        for (uint32_t t = 0; t < file_count; ++t) least = std::min(least, allocated_[t].load());
        const bool go_on = !progress || progress(target == 0 ? 1.0 : double(least) / double(target));
        if (!go_on || least >= target || failed_.load()) break;
        pause_briefly();
    }
    // Workers stop and the files are dropped whether the fill completed, was cancelled or failed.
    stop_workers();
    allocating_.store(false);
    temp_file_count_ = 0;
    if (failed_.load()) rethrow_failure();
}

// Pause state is reset first so the new threads start unpaused and uncounted; each file gets one
// loader and one spill writer, passed its index.
void BucketPipeline::start_workers() {
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        stop_.store(false);
        loaders_paused_ = false;
        spillers_paused_ = false;
        paused_loader_count_ = 0;
        paused_spiller_count_ = 0;
    }
    const uint32_t n = temp_file_count_;
    worker_count_ = n;
    for (uint32_t t = 0; t < n; ++t) load_threads_[t] = std::thread(&BucketPipeline::worker_main, this, t, false);
    for (uint32_t t = 0; t < n; ++t) spill_threads_[t] = std::thread(&BucketPipeline::worker_main, this, t, true);
}

// Threads see stop_ at the start of their next turn, or while waiting for a node or an I/O pause,
// and return.
void BucketPipeline::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        stop_.store(true);
    }
    for (auto& thread : load_threads_)
        if (thread.joinable()) thread.join();
    for (auto& thread : spill_threads_)
        if (thread.joinable()) thread.join();
    worker_count_ = 0;
}

// Bit `file` of the shared mask holds back I/O on that temp file.
void BucketPipeline::wait_io_pause(uint32_t file) {
    if (temp_io_pause_ == nullptr) return;
    while ((temp_io_pause_->load() >> file) & 1) {
        if (stop_.load()) throw WorkerStopped{};
        pause_briefly();
    }
}

void BucketPipeline::zero_fill_once(uint32_t file) {
    // Writes one step of up to zero_fill_step bytes from where the file stands, as repeats of the
    // zero buffer with a shorter last entry. allocated_ moves only after the write, so the
    // progress loop never counts unwritten bytes.
    const uint64_t start = allocated_[file].load();
    const uint64_t end = std::min(start + zero_fill_step, allocation_target_);
    if (start >= end) return;
    iovec* list = zero_lists_[file].data();
    uint64_t entries = 0;
    for (uint64_t at = start; at < end; at += zero_buffer_bytes) {
        if (entries == zero_list_entries) throw std::runtime_error("E894A2BE");
        list[entries++] = iovec{zero_block_, std::min(zero_buffer_bytes, end - at)};
    }
    wait_io_pause(file);
    temp_files_[file]->write_vector(start, list, entries);
    allocated_[file].store(end);
}

// One spill writer (spiller) or loader of temporary file `file`. Each turn
// starts under the control mutex: a stop ends the thread; while its kind is
// paused the worker counts itself once and does nothing; after a stored
// failure it only idles. A turn without work ends in a 1 ms sleep.
void BucketPipeline::worker_main(uint32_t file, bool spiller) {
    bool counted = false;
    for (;;) {
        uint32_t half;
        bool paused;
        {
            std::lock_guard<std::mutex> lock(control_mutex_);
            if (stop_.load()) return;
            paused = spiller ? spillers_paused_ : loaders_paused_;
            uint64_t& paused_count = spiller ? paused_spiller_count_ : paused_loader_count_;
            // counted records whether this worker is in the paused count, so a pause is counted
            // once and an unpause uncounts it once.
            if (paused != counted) {
                if (paused)
                    ++paused_count;
                else
                    --paused_count;
                counted = paused;
            }
            // Spill writers serve the output half, loaders the input half.
            half = spiller ? output_half_ : input_half_;
        }
        bool worked = false;
        if (!paused && !failed_.load()) {
            try {
                // During allocation spill writers zero-fill and loaders do nothing.
                if (spiller && allocating_.load())
                    zero_fill_once(file);
                else if (spiller)
                    worked = spill_once(file, half);
                else if (!allocating_.load())
                    worked = load_once(file, half);
            } catch (const WorkerStopped&) {
                // Any other exception is stored, and failed_ then keeps the worker idle until
                // abort clears it.
                return;
            } catch (...) {
                store_failure(std::current_exception());
            }
        }
        if (!worked) pause_briefly();
    }
}

bool BucketPipeline::spill_once(uint32_t file, uint32_t h) {
    // Searches outward from the last bucket this file's writer spilled and writes the first batch
    // that passes the rules below.
    const uint64_t start = last_spilled_bucket_[file];
    if (start >= bucket_count) throw std::runtime_error("8711C6F9");
    const uint64_t per_node = records_per_node_[h];
    if (per_node == 0) return false;

    for (uint64_t i = 0; i < bucket_count; ++i) {
        const uint64_t b = spill_candidate(start, i);
        if (b >= bucket_count) throw std::runtime_error("0618918F");
        BucketState& state = buckets_[h][b];
        std::unique_lock<std::mutex> lock(state.mutex);
        const uint64_t full = state.full_count;
        const uint64_t quota = spill_quota_[b];
        const BucketRegion& region = regions_[h][b];
        // used is the node slots of this file's region already holding the bucket's records; room
        // is the slots left.
        const uint64_t used = div_ceil(stored_records_[file][h][b], per_node);
        const uint64_t room = region.size_mib > used ? region.size_mib - used : 0;
        const uint64_t n = std::min({full, quota, room});
        // A bucket is passed over when it has fewer full nodes than the average pending per
        // bucket, or when its batch is below min_spill_batch_, the quota does not limit it, more
        // could fit than is ready, and free nodes remain above the reserve; forcing overrides
        // both.
        bool skip = full < pending_full_.load() / bucket_count ||
                    (n < min_spill_batch_ && n != quota && std::min(full, quota) < room &&
                     free_count_.load() > free_node_reserve_);
        if (force_spill_.load() && n > 0) skip = false;
        if (skip || n == 0) continue;
        if (n > io_list_entries_) throw std::runtime_error("82F301E1");

        // Detach the first n nodes of the full list as this writer's chain.
        BucketNode* chain = state.full_list;
        BucketNode* last = chain;
        for (uint64_t j = 1; j < n; ++j) last = last->next;
        state.full_list = last->next;
        last->next = nullptr;
        state.full_count -= n;
        spill_quota_[b] = quota - n;
        // Counted while still under the lock; every queued node is full, so this adds n * per_node
        // records.
        stored_records_[file][h][b] += n * per_node;
        state.spilling += n;
        pending_full_.fetch_sub(n);
        lock.unlock();
        last_spilled_bucket_[file] = b;

        try {
            const uint64_t size = record_size_[h];
            iovec* list = spill_lists_[file].data();
            uint64_t entries = 0;
            for (BucketNode* node = chain; node != nullptr; node = node->next) {
                // Each length is padded with zeros to whole io_blocks; e.g. a 1 MiB node of
                // 29-byte records holds 36157, 1048553 bytes, padded by 23 to 1048576.
                const uint64_t used_bytes = node->fill * size;
                const uint64_t length = round_up(used_bytes, io_block);
                std::memset(node->data + used_bytes, 0, length - used_bytes);
                list[entries++] = iovec{node->data, length};
            }
            // The batch goes right after the slots already used for this bucket, written
            // max_entries_per_call entries at a time.
            uint64_t offset = region.offset + used * geometry_.node_size;
            for (uint64_t first = 0; first < entries; first += max_entries_per_call) {
                const uint64_t group = std::min(max_entries_per_call, entries - first);
                wait_io_pause(file);
                temp_files_[file]->write_vector(offset, list + first, group);
                for (uint64_t j = first; j < first + group; ++j) offset += list[j].iov_len;
            }
        } catch (...) {
            // The nodes go back to the free list whether or not the write succeeds.
            release_chain(chain);
            throw;
        }
        release_chain(chain);
        lock.lock();
        // spilling drops only after the write; begin_phase waits for it to reach zero.
        state.spilling -= n;
        return true;
    }
    return false;
}

bool BucketPipeline::load_once(uint32_t file, uint32_t h) {
    // Loaders serve only the buckets from read_bucket_ through load_window_ of them.
    const uint64_t per_node = records_per_node_[h];
    if (per_node == 0) return false;
    const uint64_t first_bucket = read_bucket_.load();
    for (uint64_t b = first_bucket; b < first_bucket + load_window_ && b < bucket_count; ++b) {
        BucketState& state = buckets_[h][b];
        std::unique_lock<std::mutex> lock(state.mutex);
        const uint64_t queued = state.full_count + state.loading;
        const uint64_t stored = stored_records_[file][h][b] / per_node;
        // queued counts nodes in memory or on their way; a bucket at bucket_load_limit_ or with
        // nothing stored in this file is passed over.
        if (queued >= bucket_load_limit_ || stored == 0) continue;
        const uint64_t room = bucket_load_limit_ - queued;
        uint64_t n;
        // E.g. with a limit of 8, 3 queued and 10 stored, room is 5; with min_spill_batch_ 4 all 5
        // are loaded from slots 5..9 of the region, leaving 5 stored.
        if (stored < room) {
            n = stored;
        } else if (room >= min_spill_batch_ || room == stored) {
            n = room;
        } else {
            return false;  // wait for the readers to make room for a batch
        }
        if (n > io_list_entries_) throw std::runtime_error("26C79581");
        // Taken off the stored count under the lock, so no other pass loads the same nodes.
        stored_records_[file][h][b] -= n * per_node;
        state.loading += n;
        lock.unlock();

        // The region works as a stack: the last stored nodes come back first.
        BucketNode* chain = nullptr;
        try {
            iovec* list = load_lists_[file].data();
            for (uint64_t j = 0; j < n; ++j) {
                // A stop can interrupt this wait for nodes. The chain is built by prepending while
                // the iovec list fills from its end, so list[0] is the chain's head and the chain
                // runs from lowest file offset to highest.
                BucketNode* node = take_free_node(true);
                // Spilled nodes were all full, so each comes back with per_node records.
                node->fill = per_node;
                node->next = chain;
                chain = node;
                list[n - 1 - j] = iovec{node->data, geometry_.node_size};
            }
            uint64_t offset = regions_[h][b].offset + (stored - n) * geometry_.node_size;
            for (uint64_t first = 0; first < n; first += max_entries_per_call) {
                const uint64_t group = std::min(max_entries_per_call, n - first);
                wait_io_pause(file);
                const uint64_t bytes = group * geometry_.node_size;
                if (temp_files_[file]->read_vector(offset, list + first, group) != bytes)
                    throw std::runtime_error("Failed to read file " + quoted_path(temp_files_[file]->path()) +
                                             ": read less than expected");
                offset += bytes;
            }
        } catch (...) {
            release_chain(chain);
            throw;
        }

        lock.lock();
        // The loaded chain goes in front of the bucket's full list, where read takes it next.
        BucketNode* last = chain;
        while (last->next != nullptr) last = last->next;
        last->next = state.full_list;
        state.full_list = chain;
        state.full_count += n;
        state.loading -= n;
        return true;
    }
    return false;
}

}  // namespace plotter
