/*
 * Turns a message and a domain tag into a point of G2. expand_message_xmd stretches them with
 * SHA-256 into 256 uniform bytes, and hash_to_field_fp2 cuts these into four 64-byte integers
 * reduced modulo p to make two Fp2 elements. map_to_curve_g2 sends each element through the
 * simplified SWU map and then the 3-isogeny, and hash_to_g2 adds the two points before a single
 * cofactor clearing. The constant tables are read only by map_to_curve_g2 through horner, and no
 * state is kept between calls.
 */
#include "crypto/bls12_381_hash_to_curve.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace bls {

namespace {

constexpr size_t kHashBytes = 32;   // SHA-256 output
constexpr size_t kBlockBytes = 64;  // SHA-256 input block
// Taking 128 bits beyond the size of p makes the reduction of each 64-byte slice modulo p close to
// uniform.
constexpr size_t kFieldBytes = 64;  // L = ceil((381 + 128) / 8)

// The curve E'' : y^2 = x^3 + A x + B that the SWU map targets, and Z.
constexpr Fp2 kSwuA{Fp::zero(), Fp::from_u64(240)};
constexpr Fp2 kSwuB{Fp::from_u64(1012), Fp::from_u64(1012)};
constexpr Fp2 kSwuZ = Fp2::from_hex(  // -(2 + u)
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaa9",
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa");

// Coefficients of the 3-isogeny from E'' to E' (lowest degree first).
constexpr Fp2 kXNum[4] = {
    Fp2::from_hex("5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6",
                  "5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6"),
    Fp2::from_hex("0",
                  "11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71a"),
    Fp2::from_hex("11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71e",
                  "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38d"),
    Fp2::from_hex("171d6541fa38ccfaed6dea691f5fb614cb14b4e7f4e810aa22d6108f142b85757098e38d0f671c7188e2aaaaaaaa5ed1",
                  "0"),
};
constexpr Fp2 kXDen[3] = {
    Fp2::from_hex("0",
                  "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa63"),
    Fp2::from_hex("c",
                  "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa9f"),
    Fp2::one(),
};
constexpr Fp2 kYNum[4] = {
    Fp2::from_hex("1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706",
                  "1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706"),
    Fp2::from_hex("0",
                  "5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97be"),
    Fp2::from_hex("11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71c",
                  "8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38f"),
    Fp2::from_hex("124c9ad43b6cf79bfbf7043de3811ad0761b0f37a1e26286b0e977c69aa274524e79097a56dc4bd9e1b371c71c718b10",
                  "0"),
};
constexpr Fp2 kYDen[4] = {
    Fp2::from_hex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb",
                  "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb"),
    Fp2::from_hex("0",
                  "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa9d3"),
    Fp2::from_hex("12",
                  "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa99"),
    Fp2::one(),
};

// Evaluates the polynomial with coefficients k, lowest degree first, at x. For N = 3 it computes
// (k[2] x + k[1]) x + k[0], and the test i-- > 0 starts at N - 2 and stops after 0 without
// unsigned wrap.
template <size_t N>
Fp2 horner(const Fp2 (&k)[N], const Fp2& x) {
    Fp2 acc = k[N - 1];
    for (size_t i = N - 1; i-- > 0;) acc = acc * x + k[i];
    return acc;
}

// Hashes the concatenation of parts. The && chain stops at the first failing step, and the context
// is freed before the error is thrown.
void sha256(std::span<const std::span<const uint8_t>> parts, uint8_t out[kHashBytes]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-256 failed in OpenSSL");
}

}  // namespace

std::vector<uint8_t> expand_message_xmd(std::span<const uint8_t> msg, std::span<const uint8_t> dst, size_t length) {
    // Counts 32-byte blocks, rounded up: 256 bytes give 8 blocks and 33 bytes give 2.
    size_t blocks = (length + kHashBytes - 1) / kHashBytes;
    // The tag length and the block index are each written into one byte and the output length into
    // two, so larger values are refused rather than truncated.
    if (dst.size() > 255 || blocks > 255 || length > 65535)
        throw std::invalid_argument("expand_message_xmd: domain tag or output too long");
    const uint8_t dst_len = static_cast<uint8_t>(dst.size());
    const uint8_t zero_pad[kBlockBytes] = {};
    // Holds the output length as two big-endian bytes followed by the zero counter of b0, so 256
    // becomes {0x01, 0x00, 0}.
    const uint8_t len_and_zero[3] = {uint8_t(length >> 8), uint8_t(length), 0};

    uint8_t b0[kHashBytes];
    std::span<const uint8_t> first[] = {zero_pad, msg, len_and_zero, dst, {&dst_len, 1}};
    sha256(first, b0);

    std::vector<uint8_t> out;
    out.reserve(blocks * kHashBytes);
    // Starting from zeros makes the first mix equal to b0 itself, so b1 = H(b0 || 1 || tag), and
    // each later b_i hashes b0 xor b_{i-1}.
    uint8_t prev[kHashBytes] = {};
    for (size_t i = 1; i <= blocks; ++i) {
        uint8_t mixed[kHashBytes];
        for (size_t j = 0; j < kHashBytes; ++j) mixed[j] = b0[j] ^ prev[j];
        const uint8_t index = static_cast<uint8_t>(i);
        std::span<const uint8_t> parts[] = {mixed, {&index, 1}, dst, {&dst_len, 1}};
        sha256(parts, prev);
        out.insert(out.end(), prev, prev + kHashBytes);
    }
    out.resize(length);
    return out;
}

std::pair<Fp2, Fp2> hash_to_field_fp2(std::span<const uint8_t> msg, std::span<const uint8_t> dst) {
    // Slices 0 and 1 of the 256 bytes become c0 and c1 of the first element, and slices 2 and 3
    // those of the second.
    std::vector<uint8_t> bytes = expand_message_xmd(msg, dst, 4 * kFieldBytes);
    auto element = [&](size_t i) {
        return Fp::from_bytes_reduced(std::span<const uint8_t>(bytes).subspan(i * kFieldBytes, kFieldBytes));
    };
    return {Fp2{element(0), element(1)}, Fp2{element(2), element(3)}};
}

G2Point map_to_curve_g2(const Fp2& u) {
    // Simplified SWU onto E''.
    Fp2 zu2 = kSwuZ * u.square();
    Fp2 tv1 = (zu2.square() + zu2).inverse();
    // A zero tv1 is the exceptional case, where x1 = B / (Z A); otherwise x1 = (-B / A)(1 + tv1).
    Fp2 x1 = tv1.is_zero() ? kSwuB * (kSwuZ * kSwuA).inverse()
                           : (-kSwuB) * kSwuA.inverse() * (Fp2::one() + tv1);
    auto g = [](const Fp2& x) { return (x.square() + kSwuA) * x + kSwuB; };
    Fp2 x = x1;
    Fp2 y;
    // When g(x1) has no square root, x2 = Z u^2 x1 is tried instead, and x keeps whichever
    // candidate succeeded.
    if (!g(x1).sqrt(y)) {
        x = zu2 * x1;
        if (!g(x).sqrt(y)) throw std::logic_error("simplified SWU found no square");
    }
    // Gives y the same sgn0 as u, which picks one of the two square roots.
    if (u.sgn0() != y.sgn0()) y = -y;

    // The 3-isogeny onto E'.
    Fp2 x_den = horner(kXDen, x);
    Fp2 y_den = horner(kYDen, x);
    // Where a denominator of the isogeny vanishes, the image is the point at infinity.
    if (x_den.is_zero() || y_den.is_zero()) return G2Point::infinity();
    Fp2 xe = horner(kXNum, x) * x_den.inverse();
    Fp2 ye = y * horner(kYNum, x) * y_den.inverse();
    return G2Point::from_affine(Affine<Fp2>{xe, ye, false});
}

// h_eff * P computed as [x^2 - x - 1] P + [x - 1] psi(P) + psi^2(2 P)
// (Budroni and Pintore), with two multiplications by the 64-bit x.
G2Point clear_cofactor_g2(const G2Point& p) {
    // Writing [x] for g2_mul_by_x: t1 = [x]P and t3 = psi^2(2P) - psi(P), then t2 = [x]([x]P +
    // psi(P)), so the return sums psi^2(2P) + [x - 1]psi(P) + [x^2 - x - 1]P.
    G2Point t1 = g2_mul_by_x(p);
    G2Point t2 = g2_psi(p);
    G2Point t3 = g2_psi(g2_psi(p.dbl())) - t2;
    t2 = g2_mul_by_x(t1 + t2);
    return t3 + t2 - t1 - p;
}

G2Point hash_to_g2(std::span<const uint8_t> msg, std::span<const uint8_t> dst) {
    auto [u0, u1] = hash_to_field_fp2(msg, dst);
    // The two mapped points are summed before clearing, so the cofactor multiplication runs once.
    return clear_cofactor_g2(map_to_curve_g2(u0) + map_to_curve_g2(u1));
}

}  // namespace bls
