#pragma once
// The arithmetic of the ChaCha8 keystream, the one-block BLAKE3 compression
// and the f-function message packing, written once over a vector type of 1, 4,
// 8 or 16 lanes. Each kernel variant instantiates it in its own source file with
// the vector operations of its instruction set (pos/vector_ops_*.h).
//
// Everything here has internal linkage on purpose: a variant file is compiled
// with wider instruction-set flags, and an inline function with external
// linkage could be merged by the linker with a baseline copy, letting wide
// instructions run on processors that lack them.
//
// An Ops type provides: V (the vector), width (lanes), load/store of one row of
// `width` 32-bit words, set1, zero, add, xor_, or_, sll<N>, srl<N>, rotr<N>,
// bswap (byte order of each 32-bit word), and load_y/store_y, which split
// `width` 64-bit YValue slots into vectors of low and high halves and back.

#include <cstddef>
#include <cstdint>

#include "pos/pos_constants.h"

namespace pos {
namespace {

// ---------------------------------------------------------------- ChaCha8

constexpr std::uint32_t chacha_sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

template <class Ops>
inline void chacha_quarter(typename Ops::V& a, typename Ops::V& b, typename Ops::V& c,
                           typename Ops::V& d) {
    // Left rotations by 16, 12, 8 and 7 are right rotations by 16, 20, 24 and 25.
    a = Ops::add(a, b); d = Ops::template rotr<16>(Ops::xor_(d, a));
    c = Ops::add(c, d); b = Ops::template rotr<20>(Ops::xor_(b, c));
    a = Ops::add(a, b); d = Ops::template rotr<24>(Ops::xor_(d, a));
    c = Ops::add(c, d); b = Ops::template rotr<25>(Ops::xor_(b, c));
}

// Ops::width keystream blocks of ChaCha8 with the given key words and the block
// counters counters[0 .. width-1]; word w of lane j goes to out[16 * w + j].
template <class Ops>
inline void chacha8_lanes(const std::uint32_t key_words[8], const std::uint32_t* counters,
                          std::uint32_t* out) {
    using V = typename Ops::V;
    V x[16];
    for (int i = 0; i < 4; ++i) x[i] = Ops::set1(chacha_sigma[i]);
    for (int i = 0; i < 8; ++i) x[4 + i] = Ops::set1(key_words[i]);
    const V counter = Ops::load(counters);
    x[12] = counter;
    x[13] = x[14] = x[15] = Ops::zero();
#pragma GCC unroll 4
    for (int double_round = 0; double_round < 4; ++double_round) {
        chacha_quarter<Ops>(x[0], x[4], x[8], x[12]);
        chacha_quarter<Ops>(x[1], x[5], x[9], x[13]);
        chacha_quarter<Ops>(x[2], x[6], x[10], x[14]);
        chacha_quarter<Ops>(x[3], x[7], x[11], x[15]);
        chacha_quarter<Ops>(x[0], x[5], x[10], x[15]);
        chacha_quarter<Ops>(x[1], x[6], x[11], x[12]);
        chacha_quarter<Ops>(x[2], x[7], x[8], x[13]);
        chacha_quarter<Ops>(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 4; ++i) Ops::store(out + 16 * i, Ops::add(x[i], Ops::set1(chacha_sigma[i])));
    for (int i = 0; i < 8; ++i) Ops::store(out + 16 * (4 + i), Ops::add(x[4 + i], Ops::set1(key_words[i])));
    Ops::store(out + 16 * 12, Ops::add(x[12], counter));
    for (int i = 13; i < 16; ++i) Ops::store(out + 16 * i, x[i]);
}

inline void chacha_key_words(const std::uint8_t bytes[32], std::uint32_t words[8]) {
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t* p = bytes + 4 * i;
        words[i] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                   (std::uint32_t{p[3]} << 24);
    }
}

// ---------------------------------------------------------------- BLAKE3

constexpr std::uint32_t blake3_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// CHUNK_START | CHUNK_END | ROOT: a one-block input hashed in the default mode.
constexpr std::uint32_t blake3_root_block_flags = 0x0B;
constexpr int blake3_rounds = 7;

struct Blake3Schedule {
    std::uint8_t index[blake3_rounds][16];
};

// Message word order of each round: the identity, then the BLAKE3 message
// permutation applied once more before every following round.
constexpr Blake3Schedule make_blake3_schedule() {
    constexpr std::uint8_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Blake3Schedule s{};
    for (int i = 0; i < 16; ++i) s.index[0][i] = static_cast<std::uint8_t>(i);
    for (int r = 1; r < blake3_rounds; ++r)
        for (int i = 0; i < 16; ++i) s.index[r][i] = s.index[r - 1][permutation[i]];
    return s;
}
constexpr Blake3Schedule blake3_schedule = make_blake3_schedule();

template <class Ops>
inline void blake3_g(typename Ops::V* s, int a, int b, int c, int d, typename Ops::V mx,
                     typename Ops::V my) {
    s[a] = Ops::add(Ops::add(s[a], s[b]), mx);
    s[d] = Ops::template rotr<16>(Ops::xor_(s[d], s[a]));
    s[c] = Ops::add(s[c], s[d]);
    s[b] = Ops::template rotr<12>(Ops::xor_(s[b], s[c]));
    s[a] = Ops::add(Ops::add(s[a], s[b]), my);
    s[d] = Ops::template rotr<8>(Ops::xor_(s[d], s[a]));
    s[c] = Ops::add(s[c], s[d]);
    s[b] = Ops::template rotr<7>(Ops::xor_(s[b], s[c]));
}

// Ops::width lanes of the BLAKE3 compression of one root block: message row w
// at message[16 * w + j], digest word w of lane j to digest[16 * w + j].
template <class Ops>
inline void blake3_lanes(const std::uint32_t* message, std::uint32_t* digest, std::uint32_t block_len) {
    using V = typename Ops::V;
    V m[16];
    for (int i = 0; i < 16; ++i) m[i] = Ops::load(message + 16 * i);
    V s[16];
    for (int i = 0; i < 8; ++i) s[i] = Ops::set1(blake3_iv[i]);
    for (int i = 0; i < 4; ++i) s[8 + i] = Ops::set1(blake3_iv[i]);
    s[12] = s[13] = Ops::zero();
    s[14] = Ops::set1(block_len);
    s[15] = Ops::set1(blake3_root_block_flags);
#pragma GCC unroll 7
    for (int r = 0; r < blake3_rounds; ++r) {
        const std::uint8_t* k = blake3_schedule.index[r];
        blake3_g<Ops>(s, 0, 4, 8, 12, m[k[0]], m[k[1]]);
        blake3_g<Ops>(s, 1, 5, 9, 13, m[k[2]], m[k[3]]);
        blake3_g<Ops>(s, 2, 6, 10, 14, m[k[4]], m[k[5]]);
        blake3_g<Ops>(s, 3, 7, 11, 15, m[k[6]], m[k[7]]);
        blake3_g<Ops>(s, 0, 5, 10, 15, m[k[8]], m[k[9]]);
        blake3_g<Ops>(s, 1, 6, 11, 12, m[k[10]], m[k[11]]);
        blake3_g<Ops>(s, 2, 7, 8, 13, m[k[12]], m[k[13]]);
        blake3_g<Ops>(s, 3, 4, 9, 14, m[k[14]], m[k[15]]);
    }
    for (int w = 0; w < 8; ++w) Ops::store(digest + 16 * w, Ops::xor_(s[w], s[w + 8]));
}

// ---------------------------------------------------------------- f2 .. f7

// One 32-bit field of the message after y_L: row `row` of the left (right = 0)
// or right (right = 1) entry's metadata.
struct FxField {
    std::uint8_t right;
    std::uint8_t row;
};

// Message fields of each table, most significant first, and where the unpack
// step puts the metadata words D[38 + 32k .. 69 + 32k] of the digest (f4 to
// f6: out_from_digest[r] = k for output row r). f2 and f3 copy their message
// fields to the output rows in order instead.
template <int N>
struct FxLayout;
template <>
struct FxLayout<2> {
    static constexpr int field_count = 2;
    static constexpr FxField fields[2] = {{0, 0}, {1, 0}};
    static constexpr int out_rows = 2;
    static constexpr int out_from_digest[1] = {0};
};
template <>
struct FxLayout<3> {
    static constexpr int field_count = 4;
    static constexpr FxField fields[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    static constexpr int out_rows = 4;
    static constexpr int out_from_digest[1] = {0};
};
template <>
struct FxLayout<4> {
    static constexpr int field_count = 8;
    static constexpr FxField fields[8] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}};
    static constexpr int out_rows = 4;
    static constexpr int out_from_digest[4] = {1, 0, 3, 2};
};
template <>
struct FxLayout<5> {
    static constexpr int field_count = 8;
    static constexpr FxField fields[8] = {{0, 1}, {0, 0}, {0, 3}, {0, 2}, {1, 1}, {1, 0}, {1, 3}, {1, 2}};
    static constexpr int out_rows = 3;
    static constexpr int out_from_digest[3] = {1, 0, 2};
};
template <>
struct FxLayout<6> {
    static constexpr int field_count = 6;
    static constexpr FxField fields[6] = {{0, 1}, {0, 0}, {0, 2}, {1, 1}, {1, 0}, {1, 2}};
    static constexpr int out_rows = 2;
    static constexpr int out_from_digest[2] = {1, 0};
};
template <>
struct FxLayout<7> {
    static constexpr int field_count = 4;
    static constexpr FxField fields[4] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};
    static constexpr int out_rows = 0;
    static constexpr int out_from_digest[1] = {0};
};

// Writes the message words of lanes first .. first + width - 1. The message is
// y_L (38 bits) followed by the 32-bit fields; since every field starts 6 bits
// into a word, word j joins the low 6 bits of one value with the high 26 bits
// of the next, in the sequence (y >> 32, y & 0xffffffff, fields..., 0).
template <class Ops, int N>
inline void fx_pack_lanes(std::uint32_t* message, const std::uint32_t* meta_left,
                          const std::uint32_t* meta_right, const YValue* y_left, std::size_t first) {
    using V = typename Ops::V;
    using L = FxLayout<N>;
    V v[L::field_count + 3];
    Ops::load_y(y_left + first, v[1], v[0]);
    for (int i = 0; i < L::field_count; ++i) {
        const std::uint32_t* rows = L::fields[i].right ? meta_right : meta_left;
        v[i + 2] = Ops::load(rows + 16 * L::fields[i].row + first);
    }
    v[L::field_count + 2] = Ops::zero();
    std::uint32_t* out = message + first;
    for (int w = 0; w < L::field_count + 2; ++w)
        Ops::store(out + 16 * w, Ops::bswap(Ops::or_(Ops::template sll<26>(v[w]), Ops::template srl<6>(v[w + 1]))));
    for (int w = L::field_count + 2; w < 16; ++w) Ops::store(out + 16 * w, Ops::zero());
}

// Takes the new y (and the metadata of f2 to f6) of lanes first .. first +
// width - 1 out of the digests.
template <class Ops, int N>
inline void fx_unpack_lanes(const std::uint32_t* digest, const std::uint32_t* meta_left,
                            const std::uint32_t* meta_right, std::uint32_t* meta_out, YValue* y_out,
                            std::size_t first) {
    using V = typename Ops::V;
    using L = FxLayout<N>;
    const std::uint32_t* in = digest + first;
    if constexpr (N == 7) {
        Ops::store_y(y_out + first, Ops::load(in), Ops::zero());
        return;
    } else {
        // Big-endian digest words D0, D1, ... as far as the outputs reach.
        constexpr int words = N >= 4 ? L::out_rows + 2 : 2;
        V d[words];
        for (int w = 0; w < words; ++w) d[w] = Ops::bswap(Ops::load(in + 16 * w));
        // Copies of the inputs are loaded before any output is stored.
        if constexpr (N <= 3) {
            V copy[L::out_rows];
            for (int r = 0; r < L::out_rows; ++r) {
                const std::uint32_t* rows = L::fields[r].right ? meta_right : meta_left;
                copy[r] = Ops::load(rows + 16 * L::fields[r].row + first);
            }
            for (int r = 0; r < L::out_rows; ++r) Ops::store(meta_out + 16 * r + first, copy[r]);
        } else {
            for (int r = 0; r < L::out_rows; ++r) {
                const int k = L::out_from_digest[r];
                Ops::store(meta_out + 16 * r + first,
                           Ops::or_(Ops::template sll<6>(d[k + 1]), Ops::template srl<26>(d[k + 2])));
            }
        }
        const V lo = Ops::or_(Ops::template sll<6>(d[0]), Ops::template srl<26>(d[1]));
        const V hi = Ops::template srl<26>(d[0]);
        Ops::store_y(y_out + first, lo, hi);
    }
}

}  // namespace
}  // namespace pos
