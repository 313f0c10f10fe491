#pragma once

// ChaCha8 of table 1 on the device, for kernels that evaluate many block
// counters under one key. The block counter only enters the first column
// quarter-round; the other three column quarter-rounds of the first round are
// the same for every block, so the host does them once and the kernel starts
// from their result.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

// "expand 32-byte k"
inline constexpr uint32_t chacha_constants[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Words 1-3, 5-7, 9-11 and 13-15 after the first round's column quarter-rounds
// of columns 1 to 3; words 0, 4 and 8 still the inputs of column 0 (constant
// and key words); word 12 unused (the counter). Then the eight key words, which
// the final addition needs.
struct ChaCha8Prepared {
    uint32_t state[16];
    uint32_t key[8];
};

__host__ __device__ __forceinline__ uint32_t chacha_rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

__host__ __device__ __forceinline__ void chacha_quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    a += b;
    d = chacha_rotl(d ^ a, 16);
    c += d;
    b = chacha_rotl(b ^ c, 12);
    a += b;
    d = chacha_rotl(d ^ a, 8);
    c += d;
    b = chacha_rotl(b ^ c, 7);
}

// key: 0x01 followed by bytes 0..30 of the plot id, read as eight
// little-endian words.
inline ChaCha8Prepared prepare_chacha8(const uint8_t key[32])
{
    ChaCha8Prepared p{};
    for (int i = 0; i < 8; ++i)
        p.key[i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                   uint32_t(key[4 * i + 3]) << 24;
    uint32_t s[16];
    for (int i = 0; i < 4; ++i)
        s[i] = chacha_constants[i];
    for (int i = 0; i < 8; ++i)
        s[4 + i] = p.key[i];
    s[12] = 0;  // the counter: column 0 is left to the kernel
    s[13] = s[14] = s[15] = 0;  // high counter word and nonce
    for (int col = 1; col < 4; ++col)
        chacha_quarter_round(s[col], s[col + 4], s[col + 8], s[col + 12]);
    for (int i = 0; i < 16; ++i)
        p.state[i] = s[i];
    return p;
}

// The 16 little-endian keystream words of block `counter`.
__device__ __forceinline__ void chacha8_block(const ChaCha8Prepared& p, uint32_t counter, uint32_t out[16])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = p.state[i];
    x[12] = counter;
    chacha_quarter_round(x[0], x[4], x[8], x[12]);
    for (int round = 0; round < 4; ++round) {
        if (round > 0) {
            chacha_quarter_round(x[0], x[4], x[8], x[12]);
            chacha_quarter_round(x[1], x[5], x[9], x[13]);
            chacha_quarter_round(x[2], x[6], x[10], x[14]);
            chacha_quarter_round(x[3], x[7], x[11], x[15]);
        }
        chacha_quarter_round(x[0], x[5], x[10], x[15]);
        chacha_quarter_round(x[1], x[6], x[11], x[12]);
        chacha_quarter_round(x[2], x[7], x[8], x[13]);
        chacha_quarter_round(x[3], x[4], x[9], x[14]);
    }
    out[0] = x[0] + 0x61707865u;
    out[1] = x[1] + 0x3320646eu;
    out[2] = x[2] + 0x79622d32u;
    out[3] = x[3] + 0x6b206574u;
    for (int i = 0; i < 8; ++i)
        out[4 + i] = x[4 + i] + p.key[i];
    out[12] = x[12] + counter;
    out[13] = x[13];
    out[14] = x[14];
    out[15] = x[15];
}

}  // namespace gpu::prover
