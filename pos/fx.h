#pragma once
// The f-functions of tables 2 to 7 for batches of up to 16 matched pairs.
//
// compute_fN (N = 2..7) packs one BLAKE3 message per pair (y of the left entry,
// then the metadata of both entries), hashes all of them with
// blake3_one_block_x16 and takes the new y and metadata out of the digests.
//
// Buffers are in the lane-row layout (word of row r, lane i at 16 * r + i),
// pair i in lane i, and always 16 lanes wide: the SIMD variants read and write
// whole groups of 4, 8 or 16 lanes (the AVX-512BW variant all 16, also for a
// count of 0), and output lanes at or beyond count are undefined.
//
// meta_left / meta_right: metadata rows of table N-1 (1, 2, 4, 4, 3, 2 rows for
// f2..f7). meta_out: metadata rows of table N (2, 4, 4, 3, 2 rows for f2..f6;
// unused by f7, may be null). y_left: 16 YValue slots (bits above 37 ignored).
// y_out: 16 slots; f2..f6 write 38-bit y values, f7 writes the first four digest
// bytes as a little-endian word in the low half (byte-swap it for the 32-bit
// f7 value) and 0 in the high half. Outputs may share storage with inputs,
// except that meta_out of f2 and f3 must not overlap meta_left or meta_right.

#include <atomic>
#include <cstdint>

#include "pos/blake3_block.h"
#include "pos/cpu_features.h"
#include "pos/pos_constants.h"

namespace pos {

using FxPackFn = void (*)(FxMessageBlock* message, const std::uint32_t* meta_left,
                          const std::uint32_t* meta_right, const YValue* y_left, std::uint64_t count);
using FxUnpackFn = void (*)(const FxDigestBlock* digest, const std::uint32_t* meta_left,
                            const std::uint32_t* meta_right, std::uint32_t* meta_out, YValue* y_out,
                            std::uint64_t count);

void compute_f2(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count);
void compute_f3(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count);
void compute_f4(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count);
void compute_f5(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count);
void compute_f6(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count);
void compute_f7(const std::uint32_t* meta_left, const std::uint32_t* meta_right, const YValue* y_left,
                std::uint32_t* meta_out, YValue* y_out, std::uint64_t count);

// Metadata rows of the entries of each table (index = table 1..7).
inline constexpr int fx_meta_rows[8] = {0, 1, 2, 4, 4, 3, 2, 0};
// Bytes hashed per pair by f2..f7 (index = table): 38 + 2 * metadata bits.
inline constexpr std::uint32_t fx_message_length[8] = {0, 0, 13, 21, 37, 37, 29, 21};

// The pack and unpack kernels of every table and instruction set.
#define POS_FX_DECLARE_KERNELS(N, isa)                                                                  \
    void pack_f##N##_input_##isa(FxMessageBlock* message, const std::uint32_t* meta_left,             \
                                 const std::uint32_t* meta_right, const YValue* y_left,               \
                                 std::uint64_t count);                                                \
    void unpack_f##N##_output_##isa(const FxDigestBlock* digest, const std::uint32_t* meta_left,       \
                                    const std::uint32_t* meta_right, std::uint32_t* meta_out,         \
                                    YValue* y_out, std::uint64_t count);
#define POS_FX_DECLARE_TIER(isa)                                                                         \
    POS_FX_DECLARE_KERNELS(2, isa)                                                                      \
    POS_FX_DECLARE_KERNELS(3, isa)                                                                      \
    POS_FX_DECLARE_KERNELS(4, isa)                                                                      \
    POS_FX_DECLARE_KERNELS(5, isa)                                                                      \
    POS_FX_DECLARE_KERNELS(6, isa)                                                                      \
    POS_FX_DECLARE_KERNELS(7, isa)
POS_FX_DECLARE_TIER(scalar)
POS_FX_DECLARE_TIER(ssse3)
POS_FX_DECLARE_TIER(avx2)
POS_FX_DECLARE_TIER(avx512)
#undef POS_FX_DECLARE_TIER
#undef POS_FX_DECLARE_KERNELS

// The variants for a feature set (table 2..7): AVX-512BW, AVX2, SSSE3, else scalar.
FxPackFn fx_pack_variant_for(int table, CPUFeatures features);
FxUnpackFn fx_unpack_variant_for(int table, CPUFeatures features);

// The kernel slots, each filled at its first use and kept for the process.
extern std::atomic<FxPackFn> pack_f2_input_kernel, pack_f3_input_kernel, pack_f4_input_kernel,
    pack_f5_input_kernel, pack_f6_input_kernel, pack_f7_input_kernel;
extern std::atomic<FxUnpackFn> unpack_f2_output_kernel, unpack_f3_output_kernel, unpack_f4_output_kernel,
    unpack_f5_output_kernel, unpack_f6_output_kernel, unpack_f7_output_kernel;

// The chosen kernels of a table (2..7), filling their slots when empty.
FxPackFn fx_pack_kernel(int table);
FxUnpackFn fx_unpack_kernel(int table);

}  // namespace pos
