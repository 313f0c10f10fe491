/*
 * Implements the lock-free write of MemoryBucketSink: each writer claims a record range by
 * compare-and-swap on its bucket's cursor, then copies without a lock.
 */
#include "plotter/bucket_sink.h"

#include <cstring>
#include <stdexcept>

namespace plotter {

MemoryBucketSink::MemoryBucketSink(uint32_t record_size, uint8_t* const* bases, uint64_t capacity)
    : record_size_(record_size) {
    for (uint32_t b = 0; b < bucket_count; ++b) {
        base_[b] = bases[b];
        cursor_[b].store(0, std::memory_order_relaxed);
        capacity_[b] = capacity;
    }
}

void MemoryBucketSink::write(uint64_t bucket, const void* records, uint64_t count) {
    std::atomic<uint64_t>& cursor = cursor_[bucket];
    uint64_t at = cursor.load(std::memory_order_relaxed);
    do {
        // Tested as count > capacity - at so the sum cannot overflow; a failed exchange reloads at
        // and rechecks, so a throw reserves nothing.
        if (count > capacity_[bucket] - at) throw std::runtime_error("1B4378B4");
    } while (!cursor.compare_exchange_weak(at, at + count, std::memory_order_acq_rel, std::memory_order_relaxed));
    std::memcpy(base_[bucket] + at * record_size_, records, count * record_size_);
}

}  // namespace plotter
