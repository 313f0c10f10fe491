#pragma once
// The canonical order of a proof of space: every pair of x values sorted, then,
// level by level up the tree, the lower of two sibling subtrees first.
//
// Output words hold one pair each: (larger x << 32) | smaller x. A block of
// words (one subtree) is lower than another of the same length when, compared
// from the last word back, the first unequal word is lower.

#include <cstdint>

namespace pos {

// 64 big-endian 32-bit x values (256 bytes) in proof order -> 32 words.
// `out` may be the input buffer itself.
void canonicalize_proof64(const std::uint8_t* proof, std::uint64_t* out);

// 8 big-endian 32-bit x values (32 bytes) of one subtree -> 4 words.
// `out` may be the input buffer itself.
void canonicalize_proof8(const std::uint8_t* part, std::uint64_t* out);

// Exchanges the two-word blocks a and b (b right after a) when b is lower.
void order_subtree_pair(std::uint64_t* a, std::uint64_t* b);

}  // namespace pos
