#pragma once

// SHA-256 compression on the device for the candidate checks: the round
// constants are passed in, so each check unit reads its own copy (a kernel
// sees only the device variables of its own unit).

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

// The 64 round constants, for the units to copy into their own device variable.
#define GPU_PROVER_SHA256_ROUND_CONSTANTS                                                                  \
    {                                                                                                      \
        0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,        \
            0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,    \
            0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,    \
            0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,    \
            0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,    \
            0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,    \
            0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,    \
            0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,    \
            0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,    \
            0xc67178f2u                                                                                    \
    }

__host__ __device__ __forceinline__ uint32_t sha256_rotr(uint32_t x, uint32_t n) { return (x >> n) | (x << (32 - n)); }

__host__ __device__ __forceinline__ void sha256_initial_state(uint32_t state[8])
{
    state[0] = 0x6a09e667u;
    state[1] = 0xbb67ae85u;
    state[2] = 0x3c6ef372u;
    state[3] = 0xa54ff53au;
    state[4] = 0x510e527fu;
    state[5] = 0x9b05688cu;
    state[6] = 0x1f83d9abu;
    state[7] = 0x5be0cd19u;
}

// One compression of the 16 big-endian message words into state.
__host__ __device__ inline void sha256_compress(uint32_t state[8], const uint32_t block[16], const uint32_t* k)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = block[i];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = sha256_rotr(w[i - 15], 7) ^ sha256_rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = sha256_rotr(w[i - 2], 17) ^ sha256_rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = sha256_rotr(e, 6) ^ sha256_rotr(e, 11) ^ sha256_rotr(e, 25);
        const uint32_t choice = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choice + k[i] + w[i];
        const uint32_t s0 = sha256_rotr(a, 2) ^ sha256_rotr(a, 13) ^ sha256_rotr(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Big-endian word i of a byte string.
__host__ __device__ __forceinline__ uint32_t load_be32(const uint8_t* bytes, int i)
{
    return (uint32_t(bytes[4 * i]) << 24) | (uint32_t(bytes[4 * i + 1]) << 16) | (uint32_t(bytes[4 * i + 2]) << 8) |
           uint32_t(bytes[4 * i + 3]);
}

// a <= b, both 256-bit numbers as eight big-endian words, most significant first.
__host__ __device__ __forceinline__ bool at_most_256(const uint32_t a[8], const uint32_t b[8])
{
    for (int i = 0; i < 8; ++i)
        if (a[i] != b[i])
            return a[i] < b[i];
    return true;
}

// The check digest of one x pair: SHA-256(SHA-256(challenge || lo || hi) ||
// hash_input), x values big-endian, as eight big-endian words.
__host__ __device__ inline void prover_check_digest(const uint8_t challenge[32], const uint8_t hash_input[32],
                                                    const uint32_t* xs, int x_count, const uint32_t* k,
                                                    uint32_t out[8])
{
    uint32_t block[16] = {};
    for (int i = 0; i < 8; ++i)
        block[i] = load_be32(challenge, i);
    for (int i = 0; i < x_count; ++i)
        block[8 + i] = xs[i];
    block[8 + x_count] = 0x80000000u;
    block[15] = uint32_t(32 + 4 * x_count) * 8;
    uint32_t first[8];
    sha256_initial_state(first);
    sha256_compress(first, block, k);

    for (int i = 0; i < 8; ++i) {
        block[i] = first[i];
        block[8 + i] = load_be32(hash_input, i);
    }
    sha256_initial_state(out);
    sha256_compress(out, block, k);
    for (int i = 0; i < 16; ++i)
        block[i] = 0;
    block[0] = 0x80000000u;
    block[15] = 512;
    sha256_compress(out, block, k);
}

}  // namespace gpu::prover
