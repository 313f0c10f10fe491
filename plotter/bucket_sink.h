#pragma once

// The two interfaces of the plotting data flow: producers append fixed-size
// records to numbered buckets through a BucketSink, consumers of a stored table
// take them back through a RecordSource. MemoryBucketSink spreads one bucket's
// records over 256 caller-owned sub-bucket arrays.

#include <atomic>
#include <cstdint>

namespace plotter {

class BucketSink {
public:
    // Appends `count` records of the sink's record size to bucket `bucket`.
    virtual void write(uint64_t bucket, const void* records, uint64_t count) = 0;

protected:
    BucketSink() = default;
    BucketSink(const BucketSink&) = default;
    BucketSink& operator=(const BucketSink&) = default;
    ~BucketSink() = default;
};

class RecordSource {
public:
    // Copies the next `count` records of the bucket being consumed.
    virtual void read(void* records, uint64_t count) = 0;

protected:
    RecordSource() = default;
    RecordSource(const RecordSource&) = default;
    RecordSource& operator=(const RecordSource&) = default;
    ~RecordSource() = default;
};

// The 256 sub-bucket arrays of one re-bucketing step. Writers reserve ranges
// with a compare-and-swap on the cursor and copy without a lock; a write that
// does not fit the array's capacity throws "1B4378B4" and stores nothing.
// After the step (all writers flushed) the cursors are the sub-bucket sizes.
//
// A sub-bucket of 556 groups averages about 131,300 records; the 134,436 of
// an array are 8.7 standard deviations above that (about 3e-13 a plot over
// every sub-bucket of every table).
class MemoryBucketSink final : public BucketSink {
public:
    static constexpr uint32_t bucket_count = 256;
    // Records one sub-bucket array holds.
    static constexpr uint64_t slice_entries = 134436;

    // `bases` are the 256 arrays, each holding `capacity` records of
    // `record_size` bytes; every cursor starts at 0.
    MemoryBucketSink(uint32_t record_size, uint8_t* const* bases, uint64_t capacity);

    void write(uint64_t bucket, const void* records, uint64_t count) override;

    uint64_t size(uint32_t bucket) const { return cursor_[bucket].load(std::memory_order_acquire); }
    uint32_t record_size() const { return record_size_; }

private:
    uint8_t* base_[bucket_count];
    std::atomic<uint64_t> cursor_[bucket_count];
    uint64_t capacity_[bucket_count];
    uint32_t record_size_;
};

}  // namespace plotter
