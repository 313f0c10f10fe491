// First-table generation of a proving pass. Each block is one warp of
// persistent threads that takes work items from the arena's first counter;
// a work item is 32 threads x 64 ChaCha8 blocks. Keystream words pass two
// filters in shared memory (a 256-entry table of the y ranges' top bytes,
// then the exact y ranges) and the survivors, gathered into full-warp batches,
// are appended to their buckets.

#include "gpu/prover/prover_first_table.h"

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_overflow.h"

namespace gpu::prover {

namespace {

constexpr uint32_t first_cache_size = 162;
constexpr uint32_t second_cache_size = 64;
constexpr uint32_t batch = 32;

// Step 4: a raw keystream word whose y lies in a range moves to the second cache.
template <uint32_t Ranges>
__device__ __forceinline__ void filter_exact(const ProverFirstTableParams& p, uint2 entry, uint2* second_cache,
                                             uint32_t* second_count)
{
    const uint32_t y32 = byte_swap32(entry.x);
    for (uint32_t i = 0; i < Ranges; ++i) {
        if (y32 >= p.y_start[i] && y32 <= p.y_end[i]) {
            // Fewer than 32 wait here when a batch of 32 comes in: never full.
            const uint32_t at = atomicInc(second_count, second_cache_size - 1);
            second_cache[at] = make_uint2(y32, entry.y);
            return;
        }
    }
}

// Step 5: the entry {y >> 6, x} goes into the bucket of every range holding
// its group.
template <uint32_t Ranges>
__device__ __forceinline__ void store_item(const ProverFirstTableParams& p, uint2 entry)
{
    const uint64_t y = (uint64_t(entry.x) << 6) | (entry.y >> 26);
    const uint32_t group = uint32_t(y / 15113u);
    const uint32_t offset = uint32_t(y - uint64_t(group) * 15113u);
    for (uint32_t i = 0; i < Ranges; ++i) {
        const uint32_t relative = group - p.first_group[i];
        if (relative > p.group_limit)
            continue;
        const uint32_t index = p.range_offset[i] + relative;
        const uint32_t bucket = index >> p.bucket_shift;
        uint32_t position;
        if (!take_slot(&p.bucket_counts[bucket], p.last_slot + 1, p.overflow, overflow_first_bucket, position))
            continue;
        if (p.count_down)
            position = p.top_index - position;
        p.items[strip_item_index(position, bucket, p.row_stride)] =
            make_uint2(((index & p.bucket_mask) << 16) | offset, entry.y);
    }
}

// Moves full batches of 32 out of the first cache and on through the second.
// Every count is read by all threads and then a barrier passes before anyone
// changes it, so all threads take the same branches.
template <uint32_t Ranges, uint32_t Threads>
__device__ __forceinline__ void drain_full_batches(const ProverFirstTableParams& p, uint2* first_cache,
                                                   uint32_t* first_count, uint2* second_cache,
                                                   uint32_t* second_count)
{
    const uint32_t t = threadIdx.x;
    for (;;) {
        const uint32_t n = within(*first_count, first_cache_size);
        __syncthreads();
        if (n < batch)
            break;
        const uint2 entry = first_cache[n - batch + t];
        if (t == 0)
            *first_count = n - batch;
        filter_exact<Ranges>(p, entry, second_cache, second_count);
        __syncthreads();
        for (;;) {
            const uint32_t n2 = *second_count;
            __syncthreads();
            if (n2 < batch)
                break;
            const uint2 survivor = second_cache[n2 - batch + t];
            if (t == 0)
                *second_count = n2 - batch;
            store_item<Ranges>(p, survivor);
            __syncthreads();
        }
    }
}

}  // namespace

template <uint32_t Ranges, uint32_t Threads>
__global__ void __launch_bounds__(Threads) cuda_prover_generate_first_table(const ProverFirstTableParams p)
{
    static_assert(Threads == batch, "one warp per block: a batch is one entry per thread");
    __shared__ uint8_t table[256];
    __shared__ uint2 first_cache_items[first_cache_size];
    __shared__ uint32_t first_cache_item_count;
    __shared__ uint2 second_cache_items[second_cache_size];
    __shared__ uint32_t second_cache_item_count;
    __shared__ uint32_t work_item;

    const uint32_t t = threadIdx.x;
    if (t == 0) {
        first_cache_item_count = 0;
        second_cache_item_count = 0;
    }
    for (uint32_t v = t * (256 / Threads); v < (t + 1) * (256 / Threads); ++v) {
        uint8_t hit = 0;
        for (uint32_t i = 0; i < Ranges; ++i)
            if (v >= (p.y_start[i] >> 24) && v <= (p.y_end[i] >> 24))
                hit = 1;
        table[v] = hit;
    }
    __syncthreads();

    for (;;) {
        if (t == 0)
            work_item = atomicAdd(p.work_counter, 1u);
        __syncthreads();
        const uint32_t w = work_item;
        __syncthreads();
        if (w >= p.work_items)
            break;
        const uint32_t base = p.x_base[(w >> p.work_shift) & 3] | t | ((w & p.work_mask) << 5);
        for (uint32_t j = 0; j < 64; ++j) {
            const uint32_t counter = base | (j << 22);
            uint32_t words[16];
            chacha8_block(p.chacha, counter, words);
            for (uint32_t i = 0; i < 16; ++i) {
                if (table[words[i] & 0xFF]) {
                    uint32_t at;
                    if (take_slot(&first_cache_item_count, first_cache_size, p.overflow, overflow_first_cache, at))
                        first_cache_items[at] = make_uint2(words[i], counter * 16 + i);
                }
            }
            __syncthreads();
            drain_full_batches<Ranges, Threads>(p, first_cache_items, &first_cache_item_count, second_cache_items,
                                                &second_cache_item_count);
        }
    }

    // What is left: fewer than 32 in each cache.
    const uint32_t left = first_cache_item_count;
    __syncthreads();
    if (t < left)
        filter_exact<Ranges>(p, first_cache_items[t], second_cache_items, &second_cache_item_count);
    __syncthreads();
    const uint32_t left2 = second_cache_item_count;
    for (uint32_t i = t; i < left2; i += Threads)
        store_item<Ranges>(p, second_cache_items[i]);
}

ProverFirstTableParams prover_first_table_params(const uint8_t chacha_key[32], const uint8_t* byte_half,
                                                 uint32_t byte_half_size, void* arena, const uint16_t* word_half,
                                                 uint32_t word_half_size, GPULayoutKey key)
{
    const uint32_t level = key.level();
    if (byte_half_size != (level == 9 ? 4u : 0u) || word_half_size != (level == 9 || level == 10 ? 2u : 4u))
        throw EEE("A4675985");
    if (!prover_level_supported(level))
        throw EEE("1640353E");

    const ProverArenaLayout a = prover_arena_layout(key);
    const ProverLevelConstants k = prover_level_constants(level);
    const uint32_t h = groups_per_value(level);
    const uint32_t ranges = word_half_size;
    char* base = static_cast<char*>(arena);

    ProverFirstTableParams p{};
    p.work_counter = reinterpret_cast<uint32_t*>(base) + a.counter_first_generator;
    p.bucket_counts = reinterpret_cast<uint32_t*>(base + a.bucket_counts);
    p.items = reinterpret_cast<uint2*>(base + a.bucket_storage);
    p.chacha = prepare_chacha8(chacha_key);

    for (uint32_t i = 0; i < ranges; ++i) {
        const uint64_t g = word_half[i];
        const uint64_t first = g * h;
        const uint64_t start = first * 15113 >> 6;
        const uint64_t end = ((g + 1) * h * 15113 + 15112) >> 6;
        // A word beyond the level's values names no group (a y group is below 2^25).
        p.first_group[i] = first < 0x80000000u ? uint32_t(first) : 0x80000000u;
        p.range_offset[i] = i * (k.cap / ranges);
        p.y_start[i] = start < 0xFFFFFFFFu ? uint32_t(start) : 0xFFFFFFFFu;
        p.y_end[i] = end < 0xFFFFFFFFu ? uint32_t(end) : 0xFFFFFFFFu;
    }
    p.group_limit = h;

    // Buckets of C/m groups (a power of two); one group each when m = C.
    const uint64_t groups_per_bucket = k.cap / a.m;
    p.bucket_shift = exact_log2(uint32_t(groups_per_bucket));
    p.bucket_mask = uint32_t(groups_per_bucket - 1);
    p.count_down = a.E >= k.cap ? 1 : 0;
    p.last_slot = bucket_group_capacity(k.first_size / a.m) - 1;
    p.overflow = reinterpret_cast<uint32_t*>(base + prover_overflow_word_offset(key));
    p.top_index = uint32_t(a.column_bytes / 8 - 1);
    p.row_stride = uint32_t(first_table_row_items * a.column_count);

    if (level == 9) {
        // Only the four x regions (bits 22-25 of x) that the tuple bytes name.
        for (uint32_t i = 0; i < 4; ++i)
            p.x_base[i] = uint32_t(byte_half[i] & 15) << 18;
        p.work_items = 32768;
        p.work_shift = 13;
        p.work_mask = 8191;
    } else {
        p.work_items = 131072;
        p.work_shift = 17;
        p.work_mask = 131071;
    }
    return p;
}

cudaError_t launch_prover_first_table_kernel(cudaStream_t stream, const ProverFirstTableParams& params,
                                             uint32_t ranges, uint32_t blocks)
{
    if (ranges == 2)
        return launch_kernel(cuda_prover_generate_first_table<2u, 32u>, dim3(blocks), dim3(32), 0, stream, params);
    return launch_kernel(cuda_prover_generate_first_table<4u, 32u>, dim3(blocks), dim3(32), 0, stream, params);
}

void launch_cuda_prover_generate_first_table(cudaStream_t stream, const GPUProverContext* context,
                                             const uint8_t chacha_key[32], const uint8_t* byte_half,
                                             uint32_t byte_half_size, void* arena, const uint16_t* word_half,
                                             uint32_t word_half_size, GPULayoutKey key)
{
    const ProverFirstTableParams params =
        prover_first_table_params(chacha_key, byte_half, byte_half_size, arena, word_half, word_half_size, key);
    const int warps = context->properties.maxThreadsPerMultiProcessor / 32;
    const int blocks = warps * context->properties.multiProcessorCount;
    if (blocks <= 0)
        return;
    launch_prover_first_table_kernel(stream, params, word_half_size, uint32_t(blocks));
}

}  // namespace gpu::prover
