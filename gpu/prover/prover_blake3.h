#pragma once

// BLAKE3 of one block on the device, and f2 of the proof of space on top of it:
// the hash of the 13-byte big-endian bit string y (38 bits) || x_L || x_R,
// whose first 38 digest bits are the new y.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

__host__ __device__ __forceinline__ uint32_t blake3_rotr(uint32_t x, uint32_t n) { return (x >> n) | (x << (32 - n)); }

__host__ __device__ __forceinline__ void blake3_mix(uint32_t* v, int a, int b, int c, int d, uint32_t mx, uint32_t my)
{
    v[a] = v[a] + v[b] + mx;
    v[d] = blake3_rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = blake3_rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + my;
    v[d] = blake3_rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = blake3_rotr(v[b] ^ v[c], 7);
}

// The root hash of a single block of `length` bytes (message as little-endian
// words, bytes past `length` zero): IV chaining value, counter 0, flags
// chunk start, chunk end and root.
__host__ __device__ inline void blake3_single_block(const uint32_t message[16], uint32_t length, uint32_t out[8])
{
    const uint32_t iv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                            0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
    const uint8_t schedule[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    uint32_t v[16];
    for (int i = 0; i < 8; ++i)
        v[i] = iv[i];
    for (int i = 0; i < 4; ++i)
        v[8 + i] = iv[i];
    v[12] = 0;
    v[13] = 0;
    v[14] = length;
    v[15] = 1u | 2u | 8u;
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = message[i];
    for (int round = 0; round < 7; ++round) {
        blake3_mix(v, 0, 4, 8, 12, m[0], m[1]);
        blake3_mix(v, 1, 5, 9, 13, m[2], m[3]);
        blake3_mix(v, 2, 6, 10, 14, m[4], m[5]);
        blake3_mix(v, 3, 7, 11, 15, m[6], m[7]);
        blake3_mix(v, 0, 5, 10, 15, m[8], m[9]);
        blake3_mix(v, 1, 6, 11, 12, m[10], m[11]);
        blake3_mix(v, 2, 7, 8, 13, m[12], m[13]);
        blake3_mix(v, 3, 4, 9, 14, m[14], m[15]);
        uint32_t next[16];
        for (int i = 0; i < 16; ++i)
            next[i] = m[schedule[i]];
        for (int i = 0; i < 16; ++i)
            m[i] = next[i];
    }
    for (int i = 0; i < 8; ++i)
        out[i] = v[i] ^ v[i + 8];
}

__host__ __device__ __forceinline__ uint32_t prover_bswap32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

// f2 of a matched pair: y_left (38 bits) and the x values of both entries.
__host__ __device__ inline uint64_t prover_f2(uint64_t y_left, uint32_t x_left, uint32_t x_right)
{
    const uint32_t y_high = uint32_t(y_left >> 6);
    const uint32_t y_low = uint32_t(y_left & 63);
    uint32_t message[16] = {};
    message[0] = prover_bswap32(y_high);
    message[1] = prover_bswap32((y_low << 26) | (x_left >> 6));
    message[2] = prover_bswap32((x_left << 26) | (x_right >> 6));
    message[3] = prover_bswap32(x_right << 26);
    uint32_t digest[8];
    blake3_single_block(message, 13, digest);
    return (uint64_t(prover_bswap32(digest[0])) << 6) | (prover_bswap32(digest[1]) >> 26);
}

}  // namespace gpu::prover
