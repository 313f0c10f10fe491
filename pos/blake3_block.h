#pragma once
// BLAKE3 of up to 16 independent one-block inputs at once.
//
// Lane i of the message block is one input: its 64-byte block (the input bytes
// followed by zeros) as 16 little-endian words in rows 0..15. Lane i of the
// digest block receives the 32-byte BLAKE3 hash as 8 little-endian words in
// rows 0..7. Each lane is one compression with the IV as chaining value,
// counter 0, the given block length and the flags CHUNK_START | CHUNK_END |
// ROOT; bytes past block_len are not cleared, so they must be zero for the
// result to be the hash of the shorter input.
//
// Lanes beyond count are not part of the result: the SIMD variants hash whole
// groups of 4, 8 or 16 lanes (the 512-bit variant always all 16, even for a
// count of 0), so both blocks always have room for 16 lanes.

#include <atomic>
#include <cstdint>

#include "pos/cpu_features.h"

namespace pos {

struct FxMessageBlock {
    std::uint32_t words[256];  // 16 rows of 16 lanes
};

struct FxDigestBlock {
    std::uint32_t words[128];  // 8 rows of 16 lanes
};

using Blake3OneBlockFn = void (*)(const FxMessageBlock* message, FxDigestBlock* digest,
                                  std::uint32_t block_len, std::uint64_t count);

void blake3_one_block_x16_scalar(const FxMessageBlock* message, FxDigestBlock* digest,
                                 std::uint32_t block_len, std::uint64_t count);
void blake3_one_block_x16_ssse3(const FxMessageBlock* message, FxDigestBlock* digest,
                                std::uint32_t block_len, std::uint64_t count);
void blake3_one_block_x16_avx2(const FxMessageBlock* message, FxDigestBlock* digest,
                               std::uint32_t block_len, std::uint64_t count);
void blake3_one_block_x16_avx512(const FxMessageBlock* message, FxDigestBlock* digest,
                                 std::uint32_t block_len, std::uint64_t count);

// Group passes of the narrower variants over lanes first_lane .. + 3 (or + 7).
void blake3_one_block_x4_ssse3(const FxMessageBlock* message, FxDigestBlock* digest,
                               std::uint64_t first_lane, std::uint32_t block_len);
void blake3_one_block_x8_avx2(const FxMessageBlock* message, FxDigestBlock* digest,
                              std::uint64_t first_lane, std::uint32_t block_len);

// The variant for a feature set: AVX-512F, AVX2, SSSE3, else scalar.
Blake3OneBlockFn blake3_variant_for(CPUFeatures features);

// The variant of this processor, chosen at first use and kept for the process.
extern std::atomic<Blake3OneBlockFn> blake3_one_block_x16_kernel;
Blake3OneBlockFn blake3_kernel();

inline void blake3_one_block_x16(const FxMessageBlock* message, FxDigestBlock* digest,
                                 std::uint32_t block_len, std::uint64_t count) {
    blake3_kernel()(message, digest, block_len, count);
}

}  // namespace pos
