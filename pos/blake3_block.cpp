/*
 * Provides the scalar one-block BLAKE3 and picks a variant for the processor's features. The
 * choice is made on first use and cached in an atomic, and later calls reuse it.
 */
#include "pos/blake3_block.h"

#include "pos/kernel_rounds.h"
#include "pos/vector_ops_scalar.h"

namespace pos {

void blake3_one_block_x16_scalar(const FxMessageBlock* message, FxDigestBlock* digest,
                                 std::uint32_t block_len, std::uint64_t count) {
    // Shifting both bases by the lane lets ScalarOps hash a single column; only lanes below count
    // are touched.
    for (std::uint64_t lane = 0; lane < count; ++lane)
        blake3_lanes<ScalarOps>(message->words + lane, digest->words + lane, block_len);
}

Blake3OneBlockFn blake3_variant_for(CPUFeatures features) {
    if (features & cpu_avx512f) return blake3_one_block_x16_avx512;
    if (features & cpu_avx2) return blake3_one_block_x16_avx2;
    if (features & cpu_ssse3) return blake3_one_block_x16_ssse3;
    return blake3_one_block_x16_scalar;
}

std::atomic<Blake3OneBlockFn> blake3_one_block_x16_kernel{nullptr};

Blake3OneBlockFn blake3_kernel() {
    Blake3OneBlockFn fn = blake3_one_block_x16_kernel.load(std::memory_order_relaxed);
    // Threads that race on first use each detect the features and store the same pointer.
    if (fn == nullptr) {
        fn = blake3_variant_for(detect_cpu_features());
        blake3_one_block_x16_kernel.store(fn, std::memory_order_seq_cst);
    }
    return fn;
}

}  // namespace pos
