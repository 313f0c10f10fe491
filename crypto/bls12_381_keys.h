// Secret keys (scalars modulo the group order r), public keys (G1 points) and
// signatures (G2 points) in their serialised forms: 32-byte big-endian scalars,
// 48-byte and 96-byte compressed points. Parsing failures throw
// std::invalid_argument.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/bls12_381_curve.h"

namespace bls {

class G1Element {
public:
    static constexpr size_t SIZE = 48;

    G1Element() = default;  // the point at infinity
    explicit G1Element(const G1Point& p) : point_(p) {}

    // Checks flags, range, curve equation and subgroup membership.
    static G1Element FromBytes(std::span<const uint8_t> bytes);
    static G1Element Generator() { return G1Element(g1_generator()); }

    std::vector<uint8_t> Serialize() const;
    G1Element operator+(const G1Element& other) const { return G1Element(point_ + other.point_); }
    bool operator==(const G1Element& other) const { return point_ == other.point_; }
    bool IsInfinity() const { return point_.is_infinity(); }
    const G1Point& point() const { return point_; }

private:
    G1Point point_;
};

class G2Element {
public:
    static constexpr size_t SIZE = 96;

    G2Element() = default;  // the point at infinity
    explicit G2Element(const G2Point& p) : point_(p) {}

    static G2Element FromBytes(std::span<const uint8_t> bytes);
    static G2Element Generator() { return G2Element(g2_generator()); }

    std::vector<uint8_t> Serialize() const;
    G2Element operator+(const G2Element& other) const { return G2Element(point_ + other.point_); }
    bool operator==(const G2Element& other) const { return point_ == other.point_; }
    const G2Point& point() const { return point_; }

private:
    G2Point point_;
};

class PrivateKey {
public:
    static constexpr size_t PRIVATE_KEY_SIZE = 32;

    PrivateKey() = default;  // zero
    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey();

    // 32 big-endian bytes; a value not below r is rejected, never reduced.
    static PrivateKey FromBytes(std::span<const uint8_t> bytes);
    // Any number of big-endian bytes, reduced modulo r (key generation).
    static PrivateKey FromBytesReduced(std::span<const uint8_t> bytes);
    // The sum of the keys modulo r.
    static PrivateKey Aggregate(std::span<const PrivateKey> keys);

    std::vector<uint8_t> Serialize() const;
    G1Element GetG1Element() const;
    bool operator==(const PrivateKey& other) const { return limbs_ == other.limbs_; }

    // Little-endian limbs of the scalar, for point multiplication.
    std::span<const uint64_t> limbs() const { return limbs_; }

private:
    std::array<uint64_t, 4> limbs_{};
};

}  // namespace bls
