#pragma once

// What the plotting-kernel tests share: a plotting context on the emulated
// device (its arena is mapped lazily, so only the pages a test touches cost
// memory), copies to and from arena offsets, and the sort-block addressing on
// the host side.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/arena_layout_plotter.h"
#include "gpu/backend_contexts.h"
#include "gpu/backend_slots.h"
#include "gpu/context_open.h"
#include "gpu/emu/emu_device.h"

namespace gpu::test {

class PlotterArena {
public:
    PlotterArena(uint32_t level, uint32_t tier)
    {
        gpu::emu::reset();
        const char* e = gpu::open_plotter_context(0, uint8_t(level), ~0ull, tier, &ctx);
        if (e != nullptr || ctx == nullptr)
            ADD_FAILURE() << "no plotting context: " << (e ? e : "null");
    }
    ~PlotterArena()
    {
        if (ctx != nullptr)
            gpu::close_plotter_context(ctx);
        gpu::emu::reset();
    }
    PlotterArena(const PlotterArena&) = delete;
    PlotterArena& operator=(const PlotterArena&) = delete;

    GPULayoutKey key() const { return ctx->layout_key(); }
    void* arena() const { return ctx->arena; }
    PlotterArenaLayout layout() const { return plotter_arena_layout(key()); }

    template <class T>
    void write(uint64_t offset, const std::vector<T>& v) const
    {
        ASSERT_EQ(cudaMemcpy(static_cast<uint8_t*>(ctx->arena) + offset, v.data(), v.size() * sizeof(T),
                             cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    template <class T>
    std::vector<T> read(uint64_t offset, size_t n) const
    {
        std::vector<T> v(n);
        if (n == 0)
            return v;
        EXPECT_EQ(cudaMemcpy(v.data(), static_cast<uint8_t*>(ctx->arena) + offset, n * sizeof(T),
                             cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return v;
    }
    // Zeroes the work counters, row counts, fine counts and the verify and
    // capacity flags, as a step's arena clear does.
    void clear_counters() const
    {
        ASSERT_EQ(cudaMemsetAsync(ctx->arena, 0, layout().capacity_flag() + 4, nullptr), cudaSuccess);
    }
    // Zeroes the work counters only, for a kernel run on rows already laid out.
    void clear_work_counters() const
    {
        ASSERT_EQ(cudaMemsetAsync(ctx->arena, 0, plotter_front_bytes, nullptr), cudaSuccess);
    }
    void sync() const { ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess); }

    // Host address of item i of sort-block row r, for items of `bytes`.
    uint8_t* row_item(uint64_t row, uint64_t i, uint32_t bytes) const
    {
        const uint64_t chunk = plotter_sort_chunk_bytes / bytes;
        const uint64_t pitch = chunk * bucket_capacity(key());
        return static_cast<uint8_t*>(ctx->arena) + layout().sort_blocks +
               ((i / chunk) * pitch + chunk * row + i % chunk) * bytes;
    }

    GPUPlotterContext* ctx = nullptr;
};

}  // namespace gpu::test
