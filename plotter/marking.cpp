/*
 * Marks which records of a table take part in a matched pair and packs the marked ones into park
 * slices. find_and_mark_pairs_task matches each group slot with the next one, saves the pairs and
 * sets mark bits on both sides within its own sub-bucket; mark_boundary_pairs must run after all
 * those tasks, since it marks right records lying in the next sub-bucket. compact_entries_task
 * then writes each marked record as a 48-bit back pointer or as its top tuple bits into a ring
 * slot, noting kept counts per group, and compute_kept_offsets turns those counts into running
 * offsets.
 */
#include "plotter/marking.h"

#include <cstring>
#include <stdexcept>

#include "plotter/table_records.h"

namespace plotter {

namespace {

// Indices at or past records_per_group_slot are ignored, so a mark never lands outside the row.
inline void set_mark(uint64_t* row, uint32_t index) {
    if (index < records_per_group_slot) row[index / 64] |= uint64_t{1} << (index % 64);
}

inline bool is_marked(const uint64_t* row, uint64_t index) {
    return index < records_per_group_slot && (row[index / 64] >> (index % 64) & 1) != 0;
}

// Marks the left and right records of the saved pairs of slot g.
void mark_pairs_of(const MatchArrays& marks, uint64_t g) {
    // A saved pair's left index refers to group g and its right index to group g + 1.
    uint64_t* left_row = marks.row_of(g);
    uint64_t* right_row = marks.row_of(g + 1);
    const pos::MatchPair* pairs = marks.pairs_of(g);
    const uint64_t count = marks.match_counts[g];
    for (uint64_t p = 0; p < count; ++p) {
        set_mark(left_row, pairs[p].left);
        set_mark(right_row, pairs[p].right);
    }
}

template <bool BackPointer>
void compact_groups(const Compaction& c, uint32_t b, uint8_t* slice, uint64_t capacity) {
    const uint32_t r = c.record_size;
    // Entry bytes: a back pointer takes 6 bytes, a tuple value 8.
    const uint32_t e = BackPointer ? 6 : 8;
    // Shifting right by 64 - tuple_bits keeps the top tuple_bits of the word; e.g. 55 bits gives a
    // shift of 9.
    const uint32_t shift = 64 - c.item.tuple_bits;
    const uint8_t* records = c.arrays->records(b);
    uint64_t written = 0;
    for (uint32_t j = 0; j < groups_per_sub_bucket; ++j) {
        const uint64_t g = uint64_t{groups_per_sub_bucket} * b + j;
        const uint64_t count = c.groups.group_counts[g];
        if (count > capacity) throw std::runtime_error("BB3389CC");
        const uint64_t* row = c.marks.row_of(g);
        const uint8_t* group = records + c.groups.group_starts[g] * r;
        uint64_t kept = 0;
        // Only the first records_per_group_slot records of a group can carry a mark.
        const uint64_t markable = count < records_per_group_slot ? count : records_per_group_slot;
        for (uint64_t k = 0; k < markable; ++k) {
            if (!is_marked(row, k)) continue;
            if (written == capacity) throw std::runtime_error("BB3389CC");
            const uint64_t w = load_u64(group + k * r + 4);
            uint8_t* out = slice + written * e;
            if constexpr (BackPointer) {
                // The top 10 bits scale by lower_entry_count and bits 22 to 53 are added; e.g. 3
                // and 5 with 1000 entries give 3005, stored as a low 32-bit and a high 16-bit
                // part.
                const uint64_t value = (w >> 54) * c.item.lower_entry_count + ((w >> 22) & 0xFFFFFFFF);
                store_u32(out, uint32_t(value));
                store_u16(out + 4, uint32_t(value >> 32));
            } else {
                store_u64(out, w >> shift);
            }
            ++written;
            ++kept;
        }
        // Per-group kept counts feed compute_kept_offsets, which needs every compaction finished
        // first.
        c.marks.kept_counts[g] = kept;
    }
    c.submit(b, slice, static_cast<uint32_t>(written));
}

}  // namespace

void find_and_mark_pairs_task(const PairMarking& marking, uint64_t worker, uint64_t sub_bucket) {
    const uint32_t b = static_cast<uint32_t>(sub_bucket);
    const uint32_t r = marking.record_size;
    const MatchArrays& marks = marking.marks;
    pos::PairMatcher& matcher = *marking.pair_matchers[worker];
    // The last sub-bucket's last group has no following group, so it has one fewer pair slot.
    const uint32_t pair_slots = b + 1 < sub_bucket_count ? groups_per_sub_bucket : groups_per_sub_bucket - 1;
    const uint64_t first = uint64_t{groups_per_sub_bucket} * b;

    for (uint64_t g = first; g < first + groups_per_sub_bucket; ++g)
        if (marking.groups.group_counts[g] > records_per_group_slot) throw std::runtime_error("CB536D37");

    for (uint64_t g = first; g < first + pair_slots; ++g) {
        const uint64_t left_count = marking.groups.group_counts[g];
        const uint64_t right_count = marking.groups.group_counts[g + 1];
        // A slot with an empty side gets a count of 0, so mark_pairs_of reads no stale pairs.
        if (left_count == 0 || right_count == 0) {
            marks.match_counts[g] = 0;
            continue;
        }
        const uint8_t* left = marking.arrays->records(b) + marking.groups.group_starts[g] * r;
        // For the last slot, group g + 1 starts the next sub-bucket, so its records are looked up
        // there.
        const uint8_t* right = marking.arrays->records(static_cast<uint32_t>((g + 1) / groups_per_sub_bucket)) +
                               marking.groups.group_starts[g + 1] * r;
        // Parity comes from the group's index across the whole table: bucket times
        // groups_per_bucket plus g.
        const auto parity = static_cast<uint8_t>((uint64_t{marking.bucket} * pos::groups_per_bucket + g) & 1);
        const uint64_t n =
            matcher.match(left, left_count, right, right_count, r, marks.pairs_of(g), pairs_per_group_slot, parity);
        // A full result may mean pairs were cut off, so the probe match throws if any exist beyond
        // the slot.
        if (n == pairs_per_group_slot) {
            // A full slot: match once more with room for one pair beyond it.
            pos::MatchPair probe[pairs_per_group_slot + 1];
            if (matcher.match(left, left_count, right, right_count, r, probe, pairs_per_group_slot + 1, parity) > n)
                throw std::runtime_error("AB933CA7");
        }
        marks.match_counts[g] = n;
    }

    // Rows are cleared only after matching, which does not read them.
    std::memset(marks.row_of(first), 0, groups_per_sub_bucket * mark_row_words * sizeof(uint64_t));
    // The last slot's right records lie in the next sub-bucket, whose rows
    // its own task clears: mark_boundary_pairs marks them afterwards.
    for (uint64_t g = first; g < first + groups_per_sub_bucket - 1; ++g) mark_pairs_of(marks, g);
}

// Must run after every find_and_mark_pairs_task, once all rows are cleared, so these marks are not
// wiped.
void mark_boundary_pairs(const MatchArrays& marks) {
    for (uint32_t b = 0; b + 1 < sub_bucket_count; ++b)
        mark_pairs_of(marks, uint64_t{groups_per_sub_bucket} * b + groups_per_sub_bucket - 1);
}

// Levels 9 to 14 only: table 6, and table 5 up to level 10, store back pointers; table 5 at levels
// 11 to 14 stores 63, 55, 47 or 39 tuple bits; table 4 at levels 9 and 10 stores 52 or 38.
ParkItemKind park_item_kind(uint32_t table, uint32_t level_byte, uint64_t lower_entry_count) {
    if (level_byte >= 9 && level_byte <= 14) {
        if (table == 6 || (table == 5 && level_byte <= 10)) return {true, 0, lower_entry_count};
        if (table == 5) {
            static constexpr uint32_t bits[4] = {63, 55, 47, 39};
            return {false, bits[level_byte - 11], 0};
        }
        if (table == 4 && level_byte <= 10) return {false, level_byte == 9 ? 52u : 38u, 0};
    }
    throw std::invalid_argument("the table is not stored at this level");
}

void compact_entries_task(const Compaction& compaction, uint64_t, uint64_t sub_bucket) {
    const ParkSliceRing& ring = compaction.ring;
    const uint32_t n = ring.slot_count;
    if (sub_bucket >= n) throw std::runtime_error("775564A8");
    // The slot index wraps around the ring; e.g. 8 slots, tail 6, sub-bucket 3 gives slot 1.
    uint64_t slot = sub_bucket + ring.tail;
    if (slot >= n) slot -= n;
    uint8_t* slice = ring.base + slot * ring.slot_stride;
    const uint64_t capacity = ring.slice_bytes / compaction.item.item_bytes();
    const auto b = static_cast<uint32_t>(sub_bucket);
    if (compaction.item.back_pointer)
        compact_groups<true>(compaction, b, slice, capacity);
    else
        compact_groups<false>(compaction, b, slice, capacity);
}

// Exclusive running sum; e.g. kept counts 3, 0, 2 give offsets 0, 3, 3 and a total of 5.
uint32_t compute_kept_offsets(const MatchArrays& marks) {
    uint32_t total = 0;
    for (uint64_t g = 0; g < group_slot_count; ++g) {
        marks.kept_offsets[g] = total;
        total += static_cast<uint32_t>(marks.kept_counts[g]);
    }
    return total;
}

}  // namespace plotter
