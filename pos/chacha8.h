#pragma once
// ChaCha8 keystream of table 1 (f1) and its processor variants.
//
// chacha8_blocks_x16 computes up to 16 keystream blocks of ChaCha with 8
// rounds, a 64-bit block counter whose high word is 0 and a zero nonce. Lane i
// computes the block counters[i]; its 16 words land in the lane-row layout,
// word w at out[16 * w + i]. Callers always pass 16 counters and 256 output
// words: the variants work in groups of lanes and may read every counter and
// write every lane of a group (the 512-bit variant always all 16, even for a
// count of 0). Only the lanes below count are part of the result.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pos/cpu_features.h"
#include "pos/lane_rows.h"
#include "pos/pos_constants.h"

namespace pos {

// The ChaCha key of a plot: 0x01 followed by the first 31 bytes of the plot id.
struct ChaCha8Key {
    std::uint8_t bytes[32];
};

ChaCha8Key make_chacha8_key(const std::uint8_t plot_id[32]);

using ChaCha8BlocksFn = void (*)(const ChaCha8Key& key, const std::uint32_t* counters,
                                 std::uint32_t* out, std::size_t count);

void chacha8_blocks_x16_scalar(const ChaCha8Key& key, const std::uint32_t* counters,
                               std::uint32_t* out, std::size_t count);
void chacha8_blocks_x16_ssse3(const ChaCha8Key& key, const std::uint32_t* counters,
                              std::uint32_t* out, std::size_t count);
void chacha8_blocks_x16_avx2(const ChaCha8Key& key, const std::uint32_t* counters,
                             std::uint32_t* out, std::size_t count);
void chacha8_blocks_x16_avx512(const ChaCha8Key& key, const std::uint32_t* counters,
                               std::uint32_t* out, std::size_t count);

// Group bodies of the narrower variants: lanes first .. first + 3 (or + 7),
// reading counters[first] on and writing out[16 * w + first] on.
void chacha8_blocks_x4_ssse3(const ChaCha8Key& key, const std::uint32_t* counters,
                             std::uint32_t* out, std::size_t first);
void chacha8_blocks_x8_avx2(const ChaCha8Key& key, const std::uint32_t* counters,
                            std::uint32_t* out, std::size_t first);

// The variant for a feature set: AVX-512F, AVX2, SSSE3, else scalar.
ChaCha8BlocksFn chacha8_variant_for(CPUFeatures features);

// The variant of this processor, chosen at first use and kept for the process.
extern std::atomic<ChaCha8BlocksFn> chacha8_blocks_x16_kernel;
ChaCha8BlocksFn chacha8_kernel();

inline void chacha8_blocks_x16(const ChaCha8Key& key, const std::uint32_t* counters,
                               std::uint32_t* out, std::size_t count) {
    chacha8_kernel()(key, counters, out, count);
}

// f1 from the keystream word that belongs to x (word x % 16 of block x / 16):
// the word read big-endian, followed by the top extra_bits bits of x.
constexpr YValue f1_from_keystream_word(std::uint32_t word, std::uint32_t x) {
    const std::uint32_t v = __builtin_bswap32(word);
    return (YValue{v} << extra_bits) | (x >> (k - extra_bits));
}

// f1 of count arbitrary x values (any count; batches of 16 blocks inside).
void compute_f1(const ChaCha8Key& key, const std::uint32_t* xs, std::size_t count, YValue* y_out);

}  // namespace pos
