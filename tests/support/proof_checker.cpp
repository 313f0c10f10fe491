/*
 * Verifies a proof of space by rebuilding its tables from the 64 x values. f1 turns each x into a
 * 38-bit y from ChaCha8. Then six rounds pair adjacent entries, require each pair to match, and
 * combine them with fx into half as many entries, until one remains whose y must equal the
 * challenge's first 32 bits. Bits keeps values and metadata as explicit bit strings, so odd widths
 * such as 38 bits concatenate exactly. On success, the x values are put in the plot's order and
 * one pair of them is hashed with the challenge into the quality.
 */
#include "tests/support/proof_checker.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/blake3_hasher.h"

namespace test_support {

namespace {

constexpr int k = 32;
constexpr int extra_bits = 6;
constexpr uint64_t group_b = 119;
constexpr uint64_t group_c = 127;
// A y's group is y / 15113, and within a group y splits into b in [0, 119) and c in [0, 127).
constexpr uint64_t group_width = group_b * group_c;  // 15113
// Metadata length of each table's entries, in units of k bits.
constexpr int metadata_units[8] = {0, 1, 2, 4, 4, 3, 2, 0};

// A string of bits, most significant first.
class Bits {
public:
    void append(uint64_t value, int width)
    {
        for (int i = width - 1; i >= 0; --i)
            bits_.push_back(uint8_t(value >> i & 1));
    }
    void append(const Bits& other) { bits_.insert(bits_.end(), other.bits_.begin(), other.bits_.end()); }
    void append_bytes(const uint8_t* bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            append(bytes[i], 8);
    }
    // Reads `width` bits (at most 64) starting at bit `from`; at() throws std::out_of_range past
    // the end.
    uint64_t value(size_t from, int width) const
    {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 1 | bits_.at(from + size_t(i));
        return v;
    }
    Bits slice(size_t from, size_t count) const
    {
        Bits out;
        out.bits_.assign(bits_.begin() + long(from), bits_.begin() + long(from + count));
        return out;
    }
    size_t size() const { return bits_.size(); }
    // Packed into bytes, zero bits filling the last one.
    std::vector<uint8_t> bytes() const
    {
        // Example: 38 + 32 + 32 = 102 bits pack into 13 bytes, the last ending in two zero bits.
        std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits_.size(); ++i)
            out[i / 8] |= uint8_t(bits_[i] << (7 - i % 8));
        return out;
    }

private:
    std::vector<uint8_t> bits_;
};

// Called only with 16, 12, 8 and 7, so neither shift reaches 32.
uint32_t rotate(uint32_t v, int n) { return v << n | v >> (32 - n); }

void quarter_round(uint32_t* s, int a, int b, int c, int d)
{
    s[a] += s[b]; s[d] = rotate(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotate(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotate(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotate(s[b] ^ s[c], 7);
}

// One 64-byte ChaCha block of 8 rounds, 256-bit key, zero nonce.
void chacha8_block(const uint8_t* key, uint64_t counter, uint8_t* out)
{
    // ChaCha's four constant words come first, then the key in words 4 to 11 and the 64-bit block
    // counter in words 12 and 13; words 14 and 15, the nonce, stay zero.
    uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i)
        std::memcpy(&input[4 + i], key + 4 * i, 4);
    input[12] = uint32_t(counter);
    input[13] = uint32_t(counter >> 32);
    uint32_t state[16];
    std::memcpy(state, input, sizeof(state));
    // Each pass runs one column round and one diagonal round, so four passes make the 8 rounds.
    for (int round = 0; round < 8; round += 2) {
        quarter_round(state, 0, 4, 8, 12);
        quarter_round(state, 1, 5, 9, 13);
        quarter_round(state, 2, 6, 10, 14);
        quarter_round(state, 3, 7, 11, 15);
        quarter_round(state, 0, 5, 10, 15);
        quarter_round(state, 1, 6, 11, 12);
        quarter_round(state, 2, 7, 8, 13);
        quarter_round(state, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t word = state[i] + input[i];
        std::memcpy(out + 4 * i, &word, 4);
    }
}

// f1: k bits of the keystream at bit x * k, then the top 6 bits of x.
uint64_t f1(const uint8_t* plot_id, uint32_t x)
{
    uint8_t key[32];
    // The key is a byte 1 followed by the plot id's first 31 bytes.
    key[0] = 1;
    std::memcpy(key + 1, plot_id, 31);
    // Example: x = 100 gives bit 3200, block 6 and offset 128. Since the offset is below 512, two
    // 64-byte blocks always cover the 32-bit window.
    const uint64_t first_bit = uint64_t(x) * k;
    uint8_t stream[128];
    chacha8_block(key, first_bit / 512, stream);
    chacha8_block(key, first_bit / 512 + 1, stream + 64);
    Bits bits;
    bits.append_bytes(stream, sizeof(stream));
    // For example, x = 0x80000000 contributes 0b100000 as its low 6 bits.
    return bits.value(first_bit % 512, k) << extra_bits | x >> (k - extra_bits);
}

bool entries_match(uint64_t left, uint64_t right)
{
    // Only a right entry in the group just after the left's can match.
    if (right / group_width != left / group_width + 1)
        return false;
    const uint64_t parity = left / group_width % 2;
    const uint64_t left_b = left % group_width / group_c, left_c = left % group_width % group_c;
    const uint64_t right_b = right % group_width / group_c, right_c = right % group_width % group_c;
    // A match needs some m < 64 with right_b = left_b + m mod 119 and right_c = (2m + parity)² +
    // left_c mod 127. For instance, m = 0 with an even left group asks for equal b and c.
    for (uint64_t m = 0; m < 64; ++m) {
        if ((left_b + m) % group_b == right_b &&
            ((2 * m + parity) * (2 * m + parity) + left_c) % group_c == right_c)
            return true;
    }
    return false;
}

struct Entry {
    uint64_t y = 0;
    Bits metadata;
};

// The entry of table `t` made from two matching entries of table t - 1.
Entry fx(int t, const Entry& left, const Entry& right)
{
    // The hashed input is the left y at 38 bits, then the left and right metadata.
    Bits input;
    input.append(left.y, k + extra_bits);
    input.append(left.metadata);
    input.append(right.metadata);
    const std::vector<uint8_t> message = input.bytes();
    crypto::Blake3Hasher hasher;
    hasher.update(message.data(), message.size());
    uint8_t digest[32];
    hasher.finalize(digest, sizeof(digest));
    Bits hash;
    hash.append_bytes(digest, sizeof(digest));

    Entry out;
    // Tables 2 to 6 keep 38-bit y values; table 7 keeps 32 bits, the width compared with the
    // challenge.
    out.y = hash.value(0, t < 7 ? k + extra_bits : k);
    // Tables 2 and 3 concatenate the metadata (2 and then 4 units). Tables 4 to 6 take
    // metadata_units[t] * 32 bits of the hash after y, and table 7 takes none.
    if (t < 4) {
        out.metadata = left.metadata;
        out.metadata.append(right.metadata);
    } else if (t < 7) {
        out.metadata = hash.slice(k + extra_bits, size_t(metadata_units[t]) * k);
    }
    return out;
}

// Whether the left half of a proof sorts before the right one in the plot's
// order: their x values compared from the last to the first.
bool left_first(const uint32_t* left, const uint32_t* right, size_t count)
{
    for (size_t i = count; i-- > 0;) {
        if (left[i] != right[i])
            return left[i] < right[i];
    }
    return false;
}

}  // namespace

std::optional<std::array<uint8_t, 32>> check_proof(const uint8_t* plot_id, const uint8_t* challenge,
                                                   const uint32_t* x)
{
    // x must hold 64 values.
    std::vector<Entry> entries(64);
    for (size_t i = 0; i < 64; ++i) {
        entries[i].y = f1(plot_id, x[i]);
        entries[i].metadata.append(x[i], k);
    }
    // Each round pairs (0,1), (2,3) and so on, halving 64 entries down to 1 over tables 2 to 7;
    // any pair that fails to match rejects the proof.
    for (int t = 2; t <= 7; ++t) {
        std::vector<Entry> next;
        for (size_t i = 0; i < entries.size(); i += 2) {
            if (!entries_match(entries[i].y, entries[i + 1].y))
                return std::nullopt;
            next.push_back(fx(t, entries[i], entries[i + 1]));
        }
        entries = std::move(next);
    }
    Bits challenge_bits;
    challenge_bits.append_bytes(challenge, 32);
    if (entries[0].y != challenge_bits.value(0, k))
        return std::nullopt;

    // The quality: the x pair the challenge's last five bits pick, in the
    // plot's order, hashed after the challenge.
    uint32_t ordered[64];
    std::copy(x, x + 64, ordered);
    // Bottom-up by sizes 1, 2, 4 and up to 32: each block of twice the size is rotated when its
    // right half sorts first, so every subtree ends up in the plot's order.
    for (size_t half = 1; half < 64; half *= 2) {
        for (size_t start = 0; start < 64; start += 2 * half) {
            if (!left_first(ordered + start, ordered + start + half, half))
                std::rotate(ordered + start, ordered + start + half, ordered + start + 2 * half);
        }
    }
    // The last byte's low five bits pick one of 32 pairs; for example 0x27 & 31 = 7 selects
    // ordered[14] and ordered[15].
    const size_t pair = size_t(challenge[31] & 31) * 2;
    uint8_t message[40];
    std::memcpy(message, challenge, 32);
    for (int i = 0; i < 2; ++i) {
        const uint32_t v = ordered[pair + size_t(i)];
        const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        std::memcpy(message + 32 + 4 * i, be, 4);
    }
    std::array<uint8_t, 32> quality;
    // SHA-256 of 40 bytes: the challenge, then the two x values big-endian.
    SHA256(message, sizeof(message), quality.data());
    return quality;
}

std::optional<std::array<uint8_t, 32>> check_proof_bytes(const uint8_t* plot_id, const uint8_t* challenge,
                                                         const uint8_t* proof_bytes)
{
    // proof_bytes must hold 256 bytes, each x decoded big-endian.
    uint32_t x[64];
    for (size_t i = 0; i < 64; ++i) {
        const uint8_t* p = proof_bytes + 4 * i;
        x[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    return check_proof(plot_id, challenge, x);
}

}  // namespace test_support
