#pragma once

// Re-bucketing: the first pass of every CPU plotting step. The records of one
// input bucket are read once, on all workers, and spread over 256 in-memory
// sub-buckets of 556 matching groups each, so that the sort, the marking and
// the matching of the step can take one sub-bucket per task item.
//
// Records of tables 1 to 6 have their PackedY checked and rewritten into a
// SubBucketPackedY (group within the sub-bucket << 14 | position); the 9-byte
// records of table 7 are filed unchanged under the sub-bucket named by their
// last byte.

#include <array>
#include <cstdint>
#include <span>

#include "plotter/bucket_sink.h"
#include "plotter/bucket_staging_writer.h"
#include "pos/pos_constants.h"
#include "runtime/thread_pool.h"

namespace plotter {

// A bucket's matching groups as 256 sub-buckets of 556 groups; sub-bucket
// 255 holds only groups 141780 to 142095 (its slots 316 to 555 stay empty).
inline constexpr uint32_t sub_bucket_count = 256;
inline constexpr uint32_t groups_per_sub_bucket = 556;
// Group slots of a bucket: slot 556 * b + j is group j of sub-bucket b.
inline constexpr uint64_t group_slot_count = uint64_t{sub_bucket_count} * groups_per_sub_bucket;  // 142336
// Records one sub-bucket array (and one park slice) holds.
inline constexpr uint64_t slice_entries = MemoryBucketSink::slice_entries;  // 134436
// Records a worker reads from the bucket at a time.
inline constexpr uint64_t rebucket_batch_records = 1024;

static_assert(group_slot_count == 142336);
static_assert(group_slot_count >= pos::groups_per_bucket);

// The 32-bit word that replaces a record's PackedY while its bucket is split:
// the position in the group (bits 0 to 13) and the group within the
// sub-bucket (bits 14 to 23).
struct SubBucketPackedY {
    uint32_t value = 0;

    static constexpr uint32_t position_bits = 14;
    static constexpr uint32_t position_mask = (1u << position_bits) - 1;
    // The largest valid value: group 555, any position bits.
    static constexpr uint32_t max_value = (groups_per_sub_bucket << position_bits) - 1;  // 0x8AFFFF

    // The sub-bucket form of a valid PackedY (group below 142096) and its
    // sub-bucket.
    static constexpr SubBucketPackedY from_packed_y(uint32_t packed_y) {
        const uint32_t group = packed_y >> position_bits;
        return SubBucketPackedY{(group % groups_per_sub_bucket) << position_bits | (packed_y & position_mask)};
    }
    static constexpr uint32_t sub_bucket_of(uint32_t packed_y) {
        return (packed_y >> position_bits) / groups_per_sub_bucket;
    }

    constexpr uint32_t group() const { return value >> position_bits; }
    constexpr uint32_t position() const { return value & position_mask; }
};

static_assert(SubBucketPackedY::max_value == 0x8AFFFF);

// One sub-bucket array: its records, packed from the start, and its size in
// bytes.
struct SubBucketSpan {
    uint8_t* data = nullptr;
    uint64_t bytes = 0;
};

// The 256 sub-bucket arrays of the CPU steps, their fill counts and their
// capacity in records (slice_entries in a plot; tests use less). The arrays
// are owned by the plotter; this is its view of them.
struct SubBucketArrays {
    std::array<SubBucketSpan, sub_bucket_count> subbucket_spans{};
    std::array<uint64_t, sub_bucket_count> subbucket_fill{};
    uint64_t capacity = slice_entries;

    uint8_t* records(uint32_t sub_bucket) const { return subbucket_spans[sub_bucket].data; }
};

// Takes `count` records of `record_size` bytes from the source, rewrites
// their PackedY and stages each in the writer slot of its sub-bucket. Throws
// "invalid temp file or faulty RAM: 1534F744" for a group of 142096 or more
// and "...: BB9A0DF4" for a position of 15113 or more.
void rebucket_entries(uint32_t record_size, uint64_t count, SubBucketStagingWriter& writer, RecordSource& source);

// The same for the 9-byte records of table 7, filed by their ninth byte
// without checks.
void scatter_nine_byte_records(uint64_t count, SubBucketStagingWriter& writer, RecordSource& source);

// What one re-bucketing step works on.
struct RebucketStep {
    // The input table (1 to 7) and its record size.
    uint32_t table = 1;
    uint32_t record_size = 8;
    // Records of the bucket being read; the items together take exactly this
    // many from the source.
    uint64_t record_count = 0;
    RecordSource* source = nullptr;
    // One 256-bucket writer per worker of the pool (at least one).
    std::span<SubBucketStagingWriter* const> writers;
};

// The share of item `item` of `ranges` items in `record_count` records:
// floor((item + 1) * c / ranges) - floor(item * c / ranges).
constexpr uint64_t rebucket_share(uint64_t record_count, uint64_t ranges, uint64_t item) {
    return (item + 1) * record_count / ranges - item * record_count / ranges;
}

// The task of one of the 256 items: reads the item's share of the bucket
// with the writer of the worker that runs it.
void rebucket_range_task(const RebucketStep& step, uint64_t worker, uint64_t item);

// Re-buckets one whole input bucket into `arrays` on the pool's workers and
// returns when every sub-bucket and fill count is complete. Throws
// "628B520A" when a writer is already bound, "2CE9ACE7" when a writer still
// holds records (both before any record is read), "0D86FEB5" when a writer
// lost its binding, and the failures of the kernels and the source. After a
// failure the writers may still be bound and hold records; the caller
// resets them before the next plot (reset_rebucket_writers).
void rebucket_step(runtime::ThreadPool& pool, const RebucketStep& step, SubBucketArrays& arrays);

// Empties and unbinds writers left behind by a failed step.
void reset_rebucket_writers(std::span<SubBucketStagingWriter* const> writers);

}  // namespace plotter
