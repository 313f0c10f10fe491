#pragma once

// The CPU's side of the prover first-table tests: which items the generation
// kernel must store for a parameter record (from the CPU's f1), an emulated
// prover arena, reading the buckets back, and the code a layout function throws.

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_first_table.h"
#include "pos/chacha8.h"

namespace gpu::prover::test {

// The code of the EEE that f throws, null when it throws none.
inline const char* thrown_code(auto&& f)
{
    try {
        f();
    } catch (const EEE& e) {
        return e.code();
    }
    return nullptr;
}

struct Item {
    uint32_t word0;  // (group within bucket << 16) | y mod 15113
    uint32_t x;
    bool operator<(const Item& o) const { return word0 != o.word0 ? word0 < o.word0 : x < o.x; }
    bool operator==(const Item& o) const { return word0 == o.word0 && x == o.x; }
};
using Buckets = std::map<uint32_t, std::vector<Item>>;

// The generator's key of a plot: a 1 byte, then the plot id's first 31 bytes.
inline std::array<uint8_t, 32> generator_key(const uint8_t plot_id[32])
{
    std::array<uint8_t, 32> key{};
    key[0] = 1;
    std::copy(plot_id, plot_id + 31, key.begin() + 1);
    return key;
}

inline uint64_t f1(const pos::ChaCha8Key& key, uint32_t x)
{
    pos::YValue y = 0;
    pos::compute_f1(key, &x, 1, &y);
    return y;
}

// The block counters a record's work items cover.
inline std::vector<uint32_t> covered_counters(const ProverFirstTableParams& p)
{
    std::vector<uint32_t> out;
    for (uint32_t w = 0; w < p.work_items; ++w)
        for (uint32_t t = 0; t < 32; ++t)
            for (uint32_t j = 0; j < 64; ++j)
                out.push_back(p.x_base[(w >> p.work_shift) & 3] | t | ((w & p.work_mask) << 5) | (j << 22));
    return out;
}

// Every x of the covered blocks whose f1 group lies in a range, in the bucket
// of each such range, from the CPU's ChaCha8.
inline Buckets expected_buckets(const ProverFirstTableParams& p, uint32_t ranges, const uint8_t plot_id[32])
{
    const pos::ChaCha8Key key = pos::make_chacha8_key(plot_id);
    std::vector<uint32_t> xs;
    for (uint32_t c : covered_counters(p))
        for (uint32_t i = 0; i < 16; ++i)
            xs.push_back(c * 16 + i);
    std::vector<pos::YValue> ys(xs.size());
    pos::compute_f1(key, xs.data(), xs.size(), ys.data());
    Buckets b;
    for (size_t n = 0; n < xs.size(); ++n) {
        const uint32_t group = uint32_t(ys[n] / 15113), offset = uint32_t(ys[n] % 15113);
        for (uint32_t i = 0; i < ranges; ++i) {
            const uint32_t relative = group - p.first_group[i];
            if (relative > p.group_limit)
                continue;
            const uint32_t index = p.range_offset[i] + relative;
            b[index >> p.bucket_shift].push_back({((index & p.bucket_mask) << 16) | offset, xs[n]});
        }
    }
    for (auto& [bucket, items] : b)
        std::sort(items.begin(), items.end());
    return b;
}

// An emulated prover arena of one layout key (committed only where touched).
class Arena {
public:
    // Fresh device memory holds junk: the work area, the record counters, the
    // result records and the overflow word start cleared, as a proving run
    // clears them.
    explicit Arena(GPULayoutKey key) : key_(key), layout_(gpu::prover_arena_layout(key))
    {
        EXPECT_EQ(cudaMalloc(&base_, layout_.total), cudaSuccess);
        EXPECT_EQ(cudaMemsetAsync(base_, 0, gpu::prover_overflow_word_offset(key) + 4, nullptr), cudaSuccess);
    }
    ~Arena() { cudaFree(base_); }
    void* base() const { return base_; }
    const gpu::ProverArenaLayout& layout() const { return layout_; }
    uint32_t* words(uint64_t offset) const { return reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + offset); }
    uint2* items() const { return reinterpret_cast<uint2*>(static_cast<char*>(base_) + layout_.bucket_storage); }
    uint32_t row_stride() const { return uint32_t(480 * layout_.column_count); }

private:
    GPULayoutKey key_;
    gpu::ProverArenaLayout layout_;
    void* base_ = nullptr;
};

// What the kernel left in the buckets: each bucket's count and its items
// (from the top of the column when the record counts down).
inline Buckets device_buckets(const Arena& arena, const ProverFirstTableParams& p)
{
    Buckets b;
    const uint32_t* counts = arena.words(arena.layout().bucket_counts);
    for (uint32_t bucket = 0; bucket < arena.layout().m; ++bucket) {
        for (uint32_t k = 0; k < counts[bucket]; ++k) {
            const uint32_t position = p.count_down ? p.top_index - k : k;
            const uint2 v = arena.items()[gpu::prover::strip_item_index(position, bucket, arena.row_stride())];
            b[bucket].push_back({v.x, v.y});
        }
    }
    for (auto& [bucket, items] : b)
        std::sort(items.begin(), items.end());
    return b;
}

inline size_t item_total(const Buckets& b)
{
    size_t n = 0;
    for (const auto& [bucket, items] : b)
        n += items.size();
    return n;
}

// Work items whose blocks hold the given x values (at most four): one work
// item per distinct x base, all 32 threads and 64 steps of it; other blocks
// make up the four.
inline void cover_x_values(ProverFirstTableParams& p, const std::vector<uint32_t>& xs)
{
    std::set<uint32_t> bases;
    for (uint32_t x : xs)
        bases.insert((x >> 4) & 0x003FFFE0u);
    for (uint32_t extra = 0x20; bases.size() < 4; extra += 0x20)
        bases.insert((*bases.begin() + extra) & 0x003FFFE0u);
    std::copy(bases.begin(), bases.end(), p.x_base);
    p.work_items = 4;
    p.work_shift = 0;
    p.work_mask = 0;
}

}  // namespace gpu::prover::test
