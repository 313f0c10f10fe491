#include "plotter/bucket_sink.h"

#include <algorithm>
#include <cstring>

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
    uint64_t taken;
    do {
        taken = std::min(count, capacity_[bucket] - at);
    } while (!cursor.compare_exchange_weak(at, at + taken, std::memory_order_acq_rel, std::memory_order_relaxed));
    std::memcpy(base_[bucket] + at * record_size_, records, taken * record_size_);
}

}  // namespace plotter
