#pragma once

// Marking and compaction of a stored table on the CPU. The pairs of every two
// adjacent groups of the step's bucket are found once and saved; every entry
// that takes part in a pair is marked in a bitmap; the marked entries of each
// sub-bucket then become the items of one park slice (a tuple code or a
// back-pointer into the stored table below). The saved pairs, the marks and
// the kept counts are reused by the computation of the next table.

#include <cstdint>
#include <functional>
#include <span>

#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "pos/kbc_match.h"

namespace plotter {

// Pairs saved per group slot. The most pairs of one group pair in a k=32
// table lie near 420-450 (about 236 on average); a group pair with more
// stops the step with "AB933CA7".
inline constexpr uint64_t pairs_per_group_slot = 576;
// Records of a group that can be marked (a k=32 group holds at most about
// 330); a group with more stops the step with "CB536D37".
inline constexpr uint64_t records_per_group_slot = 512;
// One bitmap row: 512 bits in eight 64-bit words.
inline constexpr uint64_t mark_row_words = records_per_group_slot / 64;

// Arrays indexed by group slot (group_slot_count of each), owned by the
// plotter and overwritten by every step of a stored phase.
struct MatchArrays {
    // pairs_per_group_slot MatchPairs per slot: those between slot g and g + 1.
    pos::MatchPair* match_pairs = nullptr;
    // Valid MatchPairs of each block.
    uint64_t* match_counts = nullptr;
    // mark_row_words per slot: bit k of row g set when record k of slot g
    // takes part in a pair.
    uint64_t* mark_bitmap = nullptr;
    // Records of each slot that were kept.
    uint64_t* kept_counts = nullptr;
    // Kept records of the bucket in the slots before each slot.
    uint64_t* kept_offsets = nullptr;

    pos::MatchPair* pairs_of(uint64_t slot) const { return match_pairs + slot * pairs_per_group_slot; }
    uint64_t* row_of(uint64_t slot) const { return mark_bitmap + slot * mark_row_words; }
};

// What the marking of one step works on.
struct PairMarking {
    const SubBucketArrays* arrays = nullptr;
    GroupIndex groups;
    MatchArrays marks;
    // Per worker its pair matcher.
    std::span<pos::PairMatcher* const> pair_matchers;
    uint32_t bucket = 0;
    uint32_t record_size = 0;
};

// Matches the adjacent group slots of sub-bucket `sub_bucket` (556 pairs, 555
// in sub-bucket 255), saves the pairs and marks the records that take part,
// except the right records of the pair that crosses into the next
// sub-bucket: mark_boundary_pairs marks those. Throws "CB536D37" for a group
// of more than records_per_group_slot records and "AB933CA7" for a group pair
// of more than pairs_per_group_slot pairs.
void find_and_mark_pairs_task(const PairMarking& marking, uint64_t worker, uint64_t sub_bucket);

// After every find_and_mark_pairs_task of the step: marks the pairs between
// the last group of each sub-bucket and the first group of the next.
void mark_boundary_pairs(const MatchArrays& marks);

// The item a kept record becomes, from the 64-bit word w at its byte
// offset 4.
struct ParkItemKind {
    // 6-byte back-pointer pair_offset * N + left_position, else an 8-byte
    // tuple code (the top tuple_bits of w).
    bool back_pointer = false;
    uint32_t tuple_bits = 0;
    // N: the entry count of the stored table below (back-pointers).
    uint64_t lower_entry_count = 0;

    uint32_t item_bytes() const { return back_pointer ? 6 : 8; }
};

// The item kind of stored table `table` (4 at level_byte 9 and 10, 5, 6) at
// a level, with N for the back-pointer tables. Throws std::invalid_argument
// for a table that is not stored at the level.
ParkItemKind park_item_kind(uint32_t table, uint32_t level_byte, uint64_t lower_entry_count);

// The park slices of one step: a ring of slot_count slots of slot_stride
// bytes from `base`; the step's slice 0 lies at slot `tail`. Each slice takes
// up to slice_bytes of items.
struct ParkSliceRing {
    uint8_t* base = nullptr;
    uint64_t slot_stride = 1344360;
    uint32_t slot_count = 0;
    uint32_t tail = 0;
    uint64_t slice_bytes = 1344360;
};

// Hands slice `index` of the step (its items and item count) to the park
// writer.
using SubmitSlice = std::function<void(uint64_t index, const void* items, uint32_t count)>;

// What the compaction of one step works on.
struct Compaction {
    const SubBucketArrays* arrays = nullptr;
    GroupIndex groups;
    MatchArrays marks;
    uint32_t record_size = 0;
    ParkItemKind item;
    ParkSliceRing ring;
    SubmitSlice submit;
};

// Writes the item of every marked record of sub-bucket `sub_bucket`, in
// order, into slice `sub_bucket` of the step, records the kept count of each
// of its groups and submits the slice. Throws "775564A8" when the sub-bucket
// is not below the ring's slot count and "BB3389CC" when a group has more
// records than the slice holds items.
void compact_entries_task(const Compaction& compaction, uint64_t worker, uint64_t sub_bucket);

// kept_offsets[g] = kept records of the slots before g (32-bit running sum);
// returns the total.
uint32_t compute_kept_offsets(const MatchArrays& marks);

}  // namespace plotter
