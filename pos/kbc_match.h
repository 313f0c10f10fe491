#pragma once
// kBC matching: the rule that pairs an entry of one group of y values with an
// entry of the next group, and the per-worker matchers that find all such pairs
// between two adjacent groups.

#include <cstdint>
#include <memory>

#include "pos/cpu_features.h"
#include "pos/pos_constants.h"
#include "runtime/memory_allocator.h"

namespace pos {

// A y value in the 32-bit form used inside its bucket: bits 0..13 hold the
// offset y mod kbc, bits 14..31 the group within the bucket. The bucket is
// where the entry lives and is not stored.
struct PackedY {
    std::uint32_t value = 0;

    static constexpr std::uint32_t offset_bits = 14;
    static constexpr std::uint32_t offset_mask = (1u << offset_bits) - 1;

    static constexpr PackedY from_y(YValue y) {
        const YValue group = y / kbc;
        const auto offset = static_cast<std::uint32_t>(y - group * kbc);
        const auto local_group = static_cast<std::uint32_t>(group % groups_per_bucket);
        return PackedY{(local_group << offset_bits) | offset};
    }
    static constexpr std::uint32_t bucket_of(YValue y) { return static_cast<std::uint32_t>(y / bucket_y_span); }

    constexpr std::uint32_t offset() const { return value & offset_mask; }
    constexpr std::uint32_t group() const { return value >> offset_bits; }
    constexpr YValue y(std::uint32_t bucket) const {
        return bucket * bucket_y_span + YValue{group()} * kbc + offset();
    }
};

// True when y_right matches y_left under the kBC rule: y_right lies in the
// group right after y_left's and, with p the left group's parity and
// m = (b_R - b_L) mod kb below 64, (c_R - c_L) mod kc = (2m + p)^2 mod kc.
bool is_kbc_match(YValue y_left, YValue y_right);

// One match: positions of the two entries within the groups as passed.
struct MatchPair {
    std::uint16_t left;
    std::uint16_t right;

    friend bool operator==(const MatchPair&, const MatchPair&) = default;
};

// Entries of a group past this many are neither read nor matched, by every
// variant alike.
inline constexpr std::uint64_t match_group_limit = 512;

// A node of the scalar matcher's lists of right entries that share an offset.
struct MatchChainNode {
    std::int16_t right_index;
    std::int16_t next;  // -1 ends the list
};

class PairMatcher;

// Entry point of a matcher variant: (matcher, left entries, left count, right
// entries, right count, stride, out, capacity, parity) -> pairs written.
using MatchEntry = std::uint64_t (*)(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                     std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);

// Finds the matching pairs between a group (left) and the group right after it.
// One per worker thread: the scalar variant writes its slot table and chain
// pool during a call.
//
// Every variant returns the same pairs in the same order: those of left entry
// 0 first, then of left entry 1, and so on; the pairs of one left entry in
// ascending distance m, and for one m in ascending right index. Only the first
// `match_group_limit` entries of each group take part. When there are more
// pairs than `capacity`, the first `capacity` of that order are written and the
// count returned is `capacity`.
//
// Records are `stride` bytes apart and begin with their PackedY (little-endian);
// only the low 14 bits of the first 16-bit word are read. An offset of kbc or
// more, or a parity other than 0 and 1, means the caller's data is corrupt and
// raises "invalid temp file or faulty RAM" with a code of the matcher.
class PairMatcher {
public:
    MatchEntry even_entry = nullptr;
    MatchEntry odd_entry = nullptr;
    // Scalar variant only: one slot per offset of the right group, all zero
    // between calls. 0: no entry; v > 0: one entry, index v - 1; v < 0: a list
    // starting at node ~v of the chain pool.
    runtime::AllocatedArray<std::int16_t> slot_table;
    runtime::AllocatedArray<MatchChainNode> chain_pool;

    static constexpr std::uint64_t slot_count = kbc;
    static constexpr std::uint64_t chain_pool_size = 1888;

    std::uint64_t match(const std::uint8_t* left, std::uint64_t left_count, const std::uint8_t* right,
                        std::uint64_t right_count, std::uint64_t stride, MatchPair* out, std::uint64_t capacity,
                        std::uint8_t parity);

    // The name of the variant the matcher was bound to: "scalar", "sse41",
    // "avx2" or "avx512".
    const char* variant_name() const;

    static std::uint64_t match_scalar(PairMatcher& matcher, const std::uint8_t* left, std::uint64_t left_count,
                                      const std::uint8_t* right, std::uint64_t right_count, std::uint64_t stride,
                                      MatchPair* out, std::uint64_t capacity, std::uint8_t parity);
    static std::uint64_t match_even_sse41(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                          std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);
    static std::uint64_t match_odd_sse41(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                         std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);
    static std::uint64_t match_even_avx2(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                         std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);
    static std::uint64_t match_odd_avx2(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                        std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);
    static std::uint64_t match_even_avx512(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                           std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);
    static std::uint64_t match_odd_avx512(PairMatcher&, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                          std::uint64_t, std::uint64_t, MatchPair*, std::uint64_t, std::uint8_t);
};

// Gives a matcher's arrays back to their allocators and then the object to the
// allocator it came from.
struct PairMatcherDeleter {
    runtime::MemoryAllocator* allocator = nullptr;
    void operator()(PairMatcher* matcher) const;
};
using PairMatcherPtr = std::unique_ptr<PairMatcher, PairMatcherDeleter>;

// A matcher bound to the best variant this processor runs.
PairMatcherPtr make_pair_matcher(runtime::MemoryAllocator& allocator);
// A matcher bound to the best variant that `features` allow (first of
// AVX-512BW, AVX2, SSE4.1, else scalar).
PairMatcherPtr make_pair_matcher(runtime::MemoryAllocator& allocator, CPUFeatures features);

// The vector kernels: (left entries, left count, right entries, right count,
// stride, out, capacity) -> pairs written, with the parity of the left group
// fixed by the name. Each needs the instruction set it is named after.
using MatchKernel = std::uint64_t (*)(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                      std::uint64_t, MatchPair*, std::uint64_t);
std::uint64_t match_pairs_even_sse41(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                     std::uint64_t, MatchPair*, std::uint64_t);
std::uint64_t match_pairs_odd_sse41(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                    std::uint64_t, MatchPair*, std::uint64_t);
std::uint64_t match_pairs_even_avx2(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                    std::uint64_t, MatchPair*, std::uint64_t);
std::uint64_t match_pairs_odd_avx2(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                   std::uint64_t, MatchPair*, std::uint64_t);
std::uint64_t match_pairs_even_avx512(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                      std::uint64_t, MatchPair*, std::uint64_t);
std::uint64_t match_pairs_odd_avx512(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                                     std::uint64_t, MatchPair*, std::uint64_t);

// Raises "invalid temp file or faulty RAM: <code>" for corrupt matcher input.
[[noreturn]] void throw_corrupt_match_input(const char* code);

}  // namespace pos
