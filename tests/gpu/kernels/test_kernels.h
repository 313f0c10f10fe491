#pragma once

// Small kernels that use what the backend's kernels use, each behind a host
// function that allocates, copies, launches, waits and copies back. They
// return null on success or the runtime's error text.

#include <cstddef>
#include <cstdint>

namespace gpu::test {

// Sum of each block's slice of in (blockDim.x values per block) by a tree in
// static shared memory with barriers between the levels; threads is a power of 2.
const char* run_block_sums(const uint32_t* in, unsigned blocks, unsigned threads, uint32_t* sums);

// Histogram of the low 6 bits of in: shared-memory atomicAdd per block, then
// global atomicAdd; every element also takes a ticket from a global atomicInc
// counter that wraps at `wrap` (tickets 0..wrap) and ors its bit into a mask.
const char* run_histogram(const uint32_t* in, size_t n, unsigned blocks, unsigned threads, unsigned wrap,
                          uint32_t histogram[64], uint32_t* final_ticket, uint32_t* ticket_counts,
                          uint32_t* or_mask);

// Persistent blocks: each block's thread 0 takes the next work item from a
// global counter into shared memory, the block squares that item's 32
// values (by a block-wide loop), until the items run out. Queued on a stream.
const char* run_persistent_squares(const uint32_t* in, unsigned items, unsigned blocks, unsigned threads,
                                   uint64_t* out, uint32_t* items_per_block);

// A single-thread block computing the inclusive prefix sum of in.
const char* run_serial_prefix_sum(const uint32_t* in, unsigned n, uint32_t* out);

// out[t] = in[(t + 1) % threads] through shared memory, with or without the
// barrier between writing and reading it. One block.
const char* run_rotate(const uint32_t* in, unsigned threads, bool with_barrier, uint32_t* out);

// __popc, __umulhi and the byte swap, one value per thread.
const char* run_intrinsics(const uint32_t* a, const uint32_t* b, unsigned n, uint32_t* popc, uint32_t* mulhi,
                           uint32_t* swapped);

// Each thread takes two tickets from one counter; order[ticket] is the thread
// that took it (2 * threads entries).
const char* run_ticket_order(unsigned threads, uint32_t* order);

// What each of `blocks` blocks finds in its shared memory before writing it
// (64 words a block), and in fresh device memory (words of device memory).
const char* run_unwritten_memory(unsigned blocks, uint32_t* shared_words, size_t words, uint32_t* device_words);

// A barrier that thread 0 skips.
const char* run_skipped_barrier(unsigned threads);

// Launches a kernel of 40 KiB static shared memory with this much dynamic
// shared memory, and a trivial kernel with this grid and block.
const char* run_shared_launch(size_t dynamic_bytes);
const char* run_shaped_launch(unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz);

}  // namespace gpu::test
