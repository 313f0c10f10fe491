// The base fields of BLS12-381: Fp (381-bit prime) and its quadratic extension
// Fp2 = Fp[u] / (u^2 + 1). Elements are plain values (six 64-bit limbs each),
// reduced below p at all times; the big-number work is done by GMP's mpn layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bls {

// Parses a hexadecimal constant (no "0x", at most N*16 digits) into
// little-endian 64-bit limbs at compile time.
template <size_t N>
constexpr std::array<uint64_t, N> hex_limbs(const char* hex) {
    std::array<uint64_t, N> out{};
    size_t len = 0;
    while (hex[len] != '\0') ++len;
    for (size_t i = 0; i < len; ++i) {
        char c = hex[len - 1 - i];
        uint64_t d = (c >= '0' && c <= '9') ? uint64_t(c - '0')
                   : (c >= 'a' && c <= 'f') ? uint64_t(c - 'a' + 10)
                                            : uint64_t(c - 'A' + 10);
        out[i / 16] |= d << (4 * (i % 16));
    }
    return out;
}

struct Fp {
    static constexpr size_t kLimbs = 6;
    static constexpr size_t kBytes = 48;
    std::array<uint64_t, kLimbs> l{};

    static constexpr Fp from_hex(const char* hex) { return Fp{hex_limbs<kLimbs>(hex)}; }
    static constexpr Fp from_u64(uint64_t v) { return Fp{{v, 0, 0, 0, 0, 0}}; }
    static constexpr Fp zero() { return Fp{}; }
    static constexpr Fp one() { return from_u64(1); }

    // Big-endian 48 bytes; false when the value is not below p.
    static bool from_bytes(const uint8_t* in, Fp& out);
    // Any number of big-endian bytes, reduced modulo p.
    static Fp from_bytes_reduced(std::span<const uint8_t> in);
    void to_bytes(uint8_t* out) const;

    bool is_zero() const;
    bool is_odd() const { return (l[0] & 1) != 0; }
    // Whether the value is above (p - 1) / 2, the sign used by the point encoding.
    bool is_lexicographically_largest() const;

    Fp operator+(const Fp& b) const;
    Fp operator-(const Fp& b) const;
    Fp operator-() const;
    Fp operator*(const Fp& b) const;
    Fp square() const { return *this * *this; }
    Fp dbl() const { return *this + *this; }
    Fp inverse() const;  // zero maps to zero
    Fp pow(std::span<const uint64_t> exponent) const;
    // Square root when one exists (p = 3 mod 4).
    bool sqrt(Fp& out) const;
    bool is_square() const;

    bool operator==(const Fp& b) const = default;
};

inline constexpr Fp kP = Fp::from_hex(
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");

struct Fp2 {
    Fp c0, c1;  // c0 + c1 * u

    static constexpr Fp2 from_hex(const char* a, const char* b) { return Fp2{Fp::from_hex(a), Fp::from_hex(b)}; }
    static constexpr Fp2 zero() { return Fp2{}; }
    static constexpr Fp2 one() { return Fp2{Fp::one(), Fp::zero()}; }

    bool is_zero() const { return c0.is_zero() && c1.is_zero(); }
    // Sign used by the compressed point encoding: decided by c1 unless it is zero.
    bool is_lexicographically_largest() const;
    // sgn0 of the hash-to-curve standard: decided by c0 unless it is zero.
    bool sgn0() const;

    Fp2 operator+(const Fp2& b) const { return {c0 + b.c0, c1 + b.c1}; }
    Fp2 operator-(const Fp2& b) const { return {c0 - b.c0, c1 - b.c1}; }
    Fp2 operator-() const { return {-c0, -c1}; }
    Fp2 operator*(const Fp2& b) const;
    Fp2 operator*(const Fp& b) const { return {c0 * b, c1 * b}; }
    Fp2 square() const;
    Fp2 dbl() const { return {c0.dbl(), c1.dbl()}; }
    Fp2 conjugate() const { return {c0, -c1}; }  // also the Frobenius map
    Fp2 mul_by_nonresidue() const { return {c0 - c1, c0 + c1}; }  // times (1 + u)
    Fp2 inverse() const;
    Fp2 pow(std::span<const uint64_t> exponent) const;
    bool is_square() const;
    bool sqrt(Fp2& out) const;

    bool operator==(const Fp2& b) const = default;
};

}  // namespace bls
