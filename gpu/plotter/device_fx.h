#pragma once

// Device arithmetic of the table kernels: splitting a 38-bit y into bucket,
// group and offset, the slot a new entry is appended to, the bounded append
// itself, and the one-block BLAKE3 compression under the f-functions of
// tables 2 to 7 with the message and output layouts the CPU kernels use.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::plotter {

inline constexpr uint32_t kbc_width = 15113;
inline constexpr uint32_t bucket_groups = 142096;
// floor(2^77 / 15113) + 1: y / 15113 = mulhi(y, m) >> 13 for every y below 2^49.
inline constexpr uint64_t kbc_reciprocal = 0x8AC3C819E20492D4ull;

struct SplitY {
    uint32_t bucket;  // 0..127
    uint32_t group;   // within the bucket
    uint32_t offset;  // y mod 15113
};

__host__ __device__ __forceinline__ uint64_t mul_high64(uint64_t a, uint64_t b)
{
#if defined(__CUDA_ARCH__)
    return __umul64hi(a, b);
#else
    return uint64_t((static_cast<unsigned __int128>(a) * b) >> 64);
#endif
}

__host__ __device__ __forceinline__ SplitY split_y(uint64_t y)
{
    const uint32_t q = uint32_t(mul_high64(y, kbc_reciprocal) >> 13);
    SplitY s;
    s.offset = uint32_t(y - uint64_t(q) * kbc_width);
    s.bucket = q / bucket_groups;
    s.group = q - s.bucket * bucket_groups;
    return s;
}

// The fine-count slot of a new entry of tables 1..6: J slots per bucket, each
// a run of 66-group blocks (tier 6 shares tier 5's slots).
__host__ __device__ __forceinline__ uint32_t entry_slot(uint32_t bucket, uint32_t group, uint32_t slots_per_bucket,
                                                         uint32_t slot_shift)
{
    return bucket * slots_per_bucket + ((group / 66) >> slot_shift);
}

// Takes the next place of a row whose count is *counter; returns the capacity
// when the row is full (the count is then left as it was).
__device__ __forceinline__ uint32_t bounded_append(uint32_t* counter, uint32_t capacity)
{
    const uint32_t at = atomicAdd(counter, 1u);
    if (at >= capacity) {
        atomicSub(counter, 1u);
        return capacity;
    }
    return at;
}

// ---- BLAKE3, one block -----------------------------------------------------

__host__ __device__ __forceinline__ uint32_t rotr32(uint32_t x, uint32_t n) { return (x >> n) | (x << (32 - n)); }

__host__ __device__ __forceinline__ void blake3_g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y)
{
    v[a] = v[a] + v[b] + x;
    v[d] = rotr32(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr32(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr32(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr32(v[b] ^ v[c], 7);
}

// The hash of one block of `length` bytes (message words little-endian, the
// bytes past `length` zero): counter 0, flags chunk start, chunk end and root.
__host__ __device__ inline void blake3_hash_block(const uint32_t message[16], uint32_t length, uint32_t out[8])
{
    constexpr uint32_t iv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
    constexpr uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    uint32_t v[16] = {iv[0], iv[1], iv[2], iv[3], iv[4], iv[5], iv[6], iv[7],
                      iv[0], iv[1], iv[2], iv[3], 0, 0, length, 1u | 2u | 8u};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = message[i];
    for (int round = 0; round < 7; ++round) {
        blake3_g(v, 0, 4, 8, 12, m[0], m[1]);
        blake3_g(v, 1, 5, 9, 13, m[2], m[3]);
        blake3_g(v, 2, 6, 10, 14, m[4], m[5]);
        blake3_g(v, 3, 7, 11, 15, m[6], m[7]);
        blake3_g(v, 0, 5, 10, 15, m[8], m[9]);
        blake3_g(v, 1, 6, 11, 12, m[10], m[11]);
        blake3_g(v, 2, 7, 8, 13, m[12], m[13]);
        blake3_g(v, 3, 4, 9, 14, m[14], m[15]);
        if (round < 6) {
            uint32_t t[16];
            for (int i = 0; i < 16; ++i)
                t[i] = m[permutation[i]];
            for (int i = 0; i < 16; ++i)
                m[i] = t[i];
        }
    }
    for (int i = 0; i < 8; ++i)
        out[i] = v[i] ^ v[i + 8];
}

__host__ __device__ __forceinline__ uint32_t bswap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

// ---- f2 .. f7 ----------------------------------------------------------------

// Which parent (0 left, 1 right) and metadata word each hashed field of f_n
// comes from, in message order; the same order gives the metadata that f2
// and f3 pass on.
struct FxField {
    uint8_t right;
    uint8_t word;
};

template <unsigned n>
struct FxShape;
template <>
struct FxShape<2> {
    static constexpr unsigned fields = 2, in_words = 1, out_words = 2, length = 13;
    __host__ __device__ static constexpr FxField field(unsigned i) { return i == 0 ? FxField{0, 0} : FxField{1, 0}; }
    __host__ __device__ static constexpr unsigned out_from_digest(unsigned) { return 0; }
};
template <>
struct FxShape<3> {
    static constexpr unsigned fields = 4, in_words = 2, out_words = 4, length = 21;
    // left 0, left 1, right 0, right 1
    __host__ __device__ static constexpr FxField field(unsigned i) { return FxField{uint8_t(i >> 1), uint8_t(i & 1)}; }
    __host__ __device__ static constexpr unsigned out_from_digest(unsigned) { return 0; }
};
template <>
struct FxShape<4> {
    static constexpr unsigned fields = 8, in_words = 4, out_words = 4, length = 37;
    // left 0..3, right 0..3; the output words from digest words 1, 0, 3, 2
    __host__ __device__ static constexpr FxField field(unsigned i) { return FxField{uint8_t(i >> 2), uint8_t(i & 3)}; }
    __host__ __device__ static constexpr unsigned out_from_digest(unsigned i) { return i ^ 1; }
};
template <>
struct FxShape<5> {
    static constexpr unsigned fields = 8, in_words = 4, out_words = 3, length = 37;
    // left 1, 0, 3, 2, right 1, 0, 3, 2; the output words from digest words 1, 0, 2
    __host__ __device__ static constexpr FxField field(unsigned i) { return FxField{uint8_t(i >> 2), uint8_t((i & 3) ^ 1)}; }
    __host__ __device__ static constexpr unsigned out_from_digest(unsigned i) { return i < 2 ? i ^ 1 : i; }
};
template <>
struct FxShape<6> {
    static constexpr unsigned fields = 6, in_words = 3, out_words = 2, length = 29;
    // left 1, 0, 2, right 1, 0, 2; the output words from digest words 1, 0
    __host__ __device__ static constexpr FxField field(unsigned i)
    {
        return FxField{uint8_t(i / 3), uint8_t(i % 3 == 2 ? 2 : (i % 3) ^ 1)};
    }
    __host__ __device__ static constexpr unsigned out_from_digest(unsigned i) { return i ^ 1; }
};
template <>
struct FxShape<7> {
    static constexpr unsigned fields = 4, in_words = 2, out_words = 0, length = 21;
    // left 1, 0, right 1, 0
    __host__ __device__ static constexpr FxField field(unsigned i) { return FxField{uint8_t(i >> 1), uint8_t((i & 1) ^ 1)}; }
    __host__ __device__ static constexpr unsigned out_from_digest(unsigned) { return 0; }
};

struct FxResult {
    uint64_t y;         // 38 bits (f2..f6); f7: the 32-bit f7 value
    uint32_t meta[4];   // metadata of the new entry (f2..f6)
};

// f_n of the pair: the left y (38 bits), then the fields of both parents'
// metadata words, as one big-endian bit string.
template <unsigned n>
__host__ __device__ inline FxResult compute_fx(uint64_t y_left, const uint32_t* meta_left, const uint32_t* meta_right)
{
    using S = FxShape<n>;
    uint32_t values[S::fields + 3];
    values[0] = uint32_t(y_left >> 32) & 0x3F;
    values[1] = uint32_t(y_left);
    for (unsigned i = 0; i < S::fields; ++i)
        {
        const FxField f = S::field(i);
        values[i + 2] = (f.right ? meta_right : meta_left)[f.word];
    }
    values[S::fields + 2] = 0;
    uint32_t message[16] = {};
    for (unsigned w = 0; w < S::fields + 2; ++w)
        message[w] = bswap32((values[w] << 26) | (values[w + 1] >> 6));
    uint32_t digest[8];
    blake3_hash_block(message, S::length, digest);

    FxResult r{};
    if constexpr (n == 7) {
        r.y = bswap32(digest[0]);
        return r;
    } else {
        uint32_t d[8];
        for (int i = 0; i < 8; ++i)
            d[i] = bswap32(digest[i]);
        r.y = (uint64_t(d[0]) << 6) | (d[1] >> 26);
        if constexpr (n <= 3) {
            for (unsigned i = 0; i < S::out_words; ++i)
                r.meta[i] = values[i + 2];
        } else {
            for (unsigned i = 0; i < S::out_words; ++i) {
                const unsigned k = S::out_from_digest(i);
                r.meta[i] = (d[k + 1] << 6) | (d[k + 2] >> 26);
            }
        }
        return r;
    }
}

}  // namespace gpu::plotter
