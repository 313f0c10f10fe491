#pragma once

// What the plotting kernels share: the device item types, their size per
// table, where item i of a sort-block row lives, the persistent launch shape
// and the work counters in the arena's front region.

#include <cstdint>

#include "gpu/arena_layout_plotter.h"
#include "gpu/backend_contexts.h"
#include "gpu/cuda_platform.h"
#include "gpu/eee.h"

namespace gpu::plotter {

// A device item of W little-endian words; the first word (the second in the
// last table) carries the sort key.
template <unsigned W>
struct PlotterItem {
    uint32_t w[W];
};
using Item8 = PlotterItem<2>;
using Item16 = PlotterItem<4>;
using Item32 = PlotterItem<8>;
static_assert(sizeof(Item8) == 8 && sizeof(Item16) == 16 && sizeof(Item32) == 32);

// Bytes of one device item of table t (1..7) at a level (9..14).
inline uint32_t device_item_bytes(unsigned t, uint32_t level)
{
    const bool level_ok = plotter_level_supported(level);
    switch (t) {
    case 1: return 8;
    case 2:
        if (!level_ok)
            throw EEE("ECB95E15");
        return 16;
    case 3:
        if (!level_ok)
            throw EEE("254947C0");
        return 32;
    case 4:
        if (!level_ok)
            throw EEE("8095E266");
        return 32;
    case 5:
        if (!level_ok)
            throw EEE("8F65A3C1");
        return 32;
    case 6: return 32;
    case 7: return 16;
    default: throw EEE("60BA67FB");
    }
}

// Offset bits of a packed y; the group (within its bucket or row) lies above.
inline constexpr uint32_t packed_offset_bits = 14;
inline constexpr uint32_t packed_offset_mask = (1u << packed_offset_bits) - 1;

// Rows of the sort blocks are filled in 3,840-byte chunks, chunk-major: item i
// of row r lies at (i / chunk) * pitch + chunk * r + (i % chunk), in items,
// where chunk is the items per 3,840 bytes and pitch = chunk * rows.
template <class Item>
struct RowAddressing {
    static constexpr uint32_t chunk = uint32_t(plotter_sort_chunk_bytes / sizeof(Item));
    Item* base;
    uint64_t pitch;  // items between consecutive chunks of one row

    __device__ __forceinline__ Item& at(uint32_t row, uint32_t i) const
    {
        return base[uint64_t(i / chunk) * pitch + uint64_t(chunk) * row + i % chunk];
    }
};

// Items per sort-block row and the pitch of the chunk-major layout.
inline uint64_t sort_row_items(GPULayoutKey key, uint32_t item_bytes)
{
    return bucket_block_shape(key).chunks * (plotter_sort_chunk_bytes / item_bytes);
}
inline uint64_t sort_row_pitch(GPULayoutKey key, uint32_t item_bytes)
{
    return (plotter_sort_chunk_bytes / item_bytes) * bucket_capacity(key);
}

// Every plotting kernel runs as persistent blocks: as many as the device keeps
// resident at 32 threads each.
inline unsigned persistent_blocks(const GPUPlotterContext* ctx)
{
    const int n = ctx->properties.maxThreadsPerMultiProcessor / 32 * ctx->properties.multiProcessorCount;
    return n > 0 ? unsigned(n) : 1u;
}

// The uint32 work counters at the front of the arena (cleared at the start of
// every step), one per launch of a step.
namespace work_counter {
inline constexpr uint32_t sort_stage_1 = 0;   // + pass (0..15)
inline constexpr uint32_t sort_stage_2 = 16;  // + pass (0..15)
inline constexpr uint32_t find_pairs = 32;
inline constexpr uint32_t item_count = 33;
inline constexpr uint32_t combined_count = 34;  // + final flag
inline constexpr uint32_t item_position = 36;   // + final flag
inline constexpr uint32_t first_table = 38;
inline constexpr uint32_t unpack = 39;
inline constexpr uint32_t pack = 40;
inline constexpr uint32_t write_items = 41;
inline constexpr uint32_t next_table = 42;  // + pass (0..7)
inline constexpr uint32_t end = 50;
}  // namespace work_counter
static_assert(work_counter::end * 4 <= plotter_front_bytes);

inline uint32_t* work_counter_at(void* arena, uint32_t index) { return static_cast<uint32_t*>(arena) + index; }

template <class T>
inline T* arena_at(void* arena, uint64_t offset)
{
    return reinterpret_cast<T*>(static_cast<uint8_t*>(arena) + offset);
}

__host__ __device__ __forceinline__ uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

constexpr uint32_t log2_exact(uint64_t x)
{
    uint32_t l = 0;
    while ((uint64_t(1) << l) < x)
        ++l;
    return l;
}

}  // namespace gpu::plotter
