#pragma once

// Stand-in for the plotter's staging writer until the plotter folder lands:
// the 128-bucket form the lookup engine keeps per pool worker. It holds the
// writer's memory only; writing to a sink belongs to the real one.

#include <cstdint>

#include "runtime/memory_allocator.h"

class BucketSink;

struct StagingWriter {
    static constexpr uint64_t bucket_count = 128;
    static constexpr uint64_t slot_bytes = 512;

    BucketSink* sink = nullptr;  // null while unbound
    uint64_t slot_counts[bucket_count] = {};
    runtime::AllocatedArray<uint8_t> slots;  // bucket_count slots of slot_bytes

    void allocate(runtime::MemoryAllocator& allocator) { slots.allocate_bytes(bucket_count * slot_bytes, allocator); }
};
