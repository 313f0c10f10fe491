#pragma once

// Per-worker staging buffers in front of a BucketSink: one 512-byte slot per
// bucket, handed to the sink only when it is full or when the writer is
// flushed, so a sink is called once per slot rather than once per record.
// A writer belongs to one worker at a time and has no lock.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "plotter/bucket_sink.h"
#include "runtime/memory_allocator.h"

namespace plotter {

inline constexpr uint64_t staging_slot_bytes = 512;

template <uint32_t BucketCount>
struct StagingWriterOf {
    static constexpr uint32_t bucket_count = BucketCount;
    static constexpr uint64_t buffer_bytes = BucketCount * staging_slot_bytes;

    BucketSink* sink = nullptr;
    uint64_t fill[BucketCount] = {};
    runtime::MemoryAllocator* buffer_allocator = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t buffer_size = 0;

    uint8_t* slot(uint32_t bucket) const { return buffer + bucket * staging_slot_bytes; }

    // Stores one record of `record_size` bytes in the bucket's slot and hands
    // the slot to the sink once it is full. Producers call it with a constant
    // size so that it folds into their loop.
    void append(uint32_t bucket, const void* record, uint32_t record_size) {
        const uint64_t capacity = staging_slot_bytes / record_size;
        uint8_t* s = slot(bucket);
        const uint64_t at = fill[bucket];
        std::memcpy(s + at * record_size, record, record_size);
        if (at == capacity - 1) {
            sink->write(bucket, s, capacity);
            fill[bucket] = 0;
        } else {
            fill[bucket] = at + 1;
        }
    }

    // Binds an empty, unbound writer to a sink: "628B520A" when it is already
    // bound, "2CE9ACE7" when a slot still holds records.
    void bind(BucketSink& target) {
        if (sink != nullptr) throw std::runtime_error("628B520A");
        for (uint32_t b = 0; b < BucketCount; ++b)
            if (fill[b] != 0) throw std::runtime_error("2CE9ACE7");
        sink = &target;
    }

    // Hands every non-empty slot to the sink in bucket order and unbinds the
    // writer; "0D86FEB5" when it is not bound.
    void flush() {
        if (sink == nullptr) throw std::runtime_error("0D86FEB5");
        for (uint32_t b = 0; b < BucketCount; ++b) {
            if (fill[b] == 0) continue;
            sink->write(b, slot(b), fill[b]);
            fill[b] = 0;
        }
        sink = nullptr;
    }
};

// 128 buckets, bound to the bucket pipeline for a whole phase.
using StagingWriter = StagingWriterOf<128>;
// 256 buckets, bound to a MemoryBucketSink for one re-bucketing step.
using SubBucketStagingWriter = StagingWriterOf<256>;

// Gives the buffer back to its allocator and the fixed part to the block
// allocator it came from.
template <uint32_t BucketCount>
struct StagingWriterDeleter {
    runtime::MemoryAllocator* block_allocator = nullptr;
    void operator()(StagingWriterOf<BucketCount>* writer) const {
        if (writer == nullptr) return;
        writer->buffer_allocator->free(writer->buffer);
        writer->~StagingWriterOf<BucketCount>();
        block_allocator->free(writer);
    }
};

template <uint32_t BucketCount>
using StagingWriterHandleOf = std::unique_ptr<StagingWriterOf<BucketCount>, StagingWriterDeleter<BucketCount>>;
using StagingWriterHandle = StagingWriterHandleOf<128>;
using SubBucketStagingWriterHandle = StagingWriterHandleOf<256>;

// An empty, unbound writer: its fixed part from `block_allocator` (alignment
// 8), its buffer from `buffer_allocator`. Throws std::bad_alloc when either
// gives nothing.
StagingWriterHandle make_staging_writer(runtime::MemoryAllocator& block_allocator,
                                        runtime::MemoryAllocator& buffer_allocator);
SubBucketStagingWriterHandle make_sub_bucket_staging_writer(runtime::MemoryAllocator& block_allocator,
                                                            runtime::MemoryAllocator& buffer_allocator);

// GPU path: moves bucket `bucket` of one downloaded step into the sink. The
// download buffer holds the records grouped by bucket; offsets and counts
// (128 each, in records) say where each bucket's records lie.
inline void store_downloaded_bucket_task(BucketSink& sink, uint32_t bucket, const uint8_t* download,
                                         const uint32_t* offsets, const uint32_t* counts,
                                         uint32_t record_size) {
    sink.write(bucket, download + uint64_t(offsets[bucket]) * record_size, counts[bucket]);
}

}  // namespace plotter
