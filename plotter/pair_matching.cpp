/*
 * Runs the next-table tasks of one step. kernel_for picks a builder type from the target table and
 * level, and the chosen kernel walks its share of left group slots. It feeds each accepted pair
 * into a PairBatch, which loads both records' metadata into lane rows and runs the builder's
 * f-function on up to lane_rows_width pairs at once. The builder then packs each result into a
 * record that is appended to the worker's staging writer. The matching form gets its pairs from
 * the worker's matcher; the stored form reads the pairs, marks and kept offsets that the marking
 * left in MatchArrays and turns the marks into positions and ranks.
 */
#include "plotter/pair_matching.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "plotter/table_records.h"
#include "pos/fx.h"
#include "pos/lane_rows.h"

namespace plotter {

namespace {

using pos::YValue;

using FxFunction = void (*)(const uint32_t*, const uint32_t*, const YValue*, uint32_t*, YValue*, uint64_t);

// One accepted pair as the record builders see it.
struct PairInputs {
    const uint8_t* left;
    const uint8_t* right;
    // Stored form only.
    uint32_t left_position;
    uint32_t right_rank;
};

// A built record: its bytes and the output bucket.
struct BuiltRecord {
    // Room for the largest output record; the largest out size used by kernel_for is 29 bytes.
    uint8_t bytes[32];
    // Output bucket of the 128-bucket staging writer: y / bucket_y_span for most tables,
    // table7_bucket of f7 for table 7.
    uint32_t bucket;
};

// Reads row `row` of lane `lane` in the lane-row layout that the f-functions read and write.
inline uint32_t metadata(const uint32_t* rows, uint32_t row, uint32_t lane) {
    return rows[pos::lane_row_index(row, lane)];
}

// Only the bucket comes from y here; each builder packs y itself.
inline void place_y(BuiltRecord& out, YValue y) {
    out.bucket = static_cast<uint32_t>(y / pos::bucket_y_span);
}

// ---------------------------------------------------------------------------
// Record builders, one per target table. Each names its input and output
// sizes, where its input metadata lies, its f-function and how it makes a
// record; build returns false for a pair that makes no record.

template <uint32_t In, uint32_t Out>
struct Table2Builder {
    // One 32-bit metadata word at byte 4 of each input record. `slot` is the group slot of the
    // pair's left record and goes into the y hint.
    static constexpr uint32_t in = In, out = Out, meta_offset = 4, meta_rows = 1;
    static constexpr FxFunction fx = pos::compute_f2;
    static bool build(BuiltRecord& r, YValue y, const uint32_t* mo, uint32_t lane, const PairInputs&,
                      const NextTableStep& step, uint64_t slot) {
        place_y(r, y);
        pack_table2(r.bytes, step.level_byte,
                    {pos::PackedY::from_y(y).value, metadata(mo, 0, lane), metadata(mo, 1, lane),
                     y_hint(step.bucket, static_cast<uint32_t>(slot), step.level_byte)});
        return true;
    }
};

template <uint32_t In, uint32_t Out>
struct Table3Builder {
    // Two input words on each side and four output words; the y hints come from the unpacked
    // table-2 records on both sides.
    static constexpr uint32_t in = In, out = Out, meta_offset = 4, meta_rows = 2;
    static constexpr FxFunction fx = pos::compute_f3;
    static bool build(BuiltRecord& r, YValue y, const uint32_t* mo, uint32_t lane, const PairInputs& p,
                      const NextTableStep& step, uint64_t) {
        const uint32_t level = step.level_byte;
        place_y(r, y);
        pack_table3(r.bytes, level,
                    {pos::PackedY::from_y(y).value,
                     {metadata(mo, 0, lane), metadata(mo, 1, lane), metadata(mo, 2, lane), metadata(mo, 3, lane)},
                     unpack_table2(p.left, level).y_hint,
                     unpack_table2(p.right, level).y_hint});
        return true;
    }
};

template <uint32_t In, uint32_t Out>
struct Table4Builder {
    // Four input words on each side; the key is made from both input records.
    static constexpr uint32_t in = In, out = Out, meta_offset = 4, meta_rows = 4;
    static constexpr FxFunction fx = pos::compute_f4;
    static bool build(BuiltRecord& r, YValue y, const uint32_t* mo, uint32_t lane, const PairInputs& p,
                      const NextTableStep& step, uint64_t) {
        const uint32_t level = step.level_byte;
        place_y(r, y);
        pack_table4(r.bytes, level,
                    {pos::PackedY::from_y(y).value, make_table4_key(p.left, p.right, level),
                     {metadata(mo, 0, lane), metadata(mo, 1, lane), metadata(mo, 2, lane), metadata(mo, 3, lane)}});
        return true;
    }
};

// Table 5 from table-4 records that are not stored (level_byte 11 to 14).
template <uint32_t In, uint32_t Out>
struct Table5Builder {
    // Metadata starts at byte 8. When make_table5_key gives no key, the pair still went through fx
    // but makes no record.
    static constexpr uint32_t in = In, out = Out, meta_offset = 8, meta_rows = 4;
    static constexpr FxFunction fx = pos::compute_f5;
    static bool build(BuiltRecord& r, YValue y, const uint32_t* mo, uint32_t lane, const PairInputs& p,
                      const NextTableStep& step, uint64_t) {
        const uint32_t level = step.level_byte;
        const std::optional<Table5Key> key = make_table5_key(p.left, p.right, level);
        if (!key) return false;
        place_y(r, y);
        pack_table5(r.bytes, level,
                    {pos::PackedY::from_y(y).value, *key,
                     {metadata(mo, 0, lane), metadata(mo, 1, lane), metadata(mo, 2, lane)}});
        return true;
    }
};

// Records that refer to the stored input table: table 5 at level_byte 9 and
// 10 (from table 4), table 6 (from table 5) and table 7 (from table 6).
template <uint32_t Target, uint32_t In, uint32_t Out>
struct StoredRefBuilder {
    // Metadata starts at byte 12; the rows read shrink with the target: 4 for table 5, 3 for table
    // 6, 2 for table 7.
    static constexpr uint32_t in = In, out = Out, meta_offset = 12;
    static constexpr uint32_t meta_rows = Target == 5 ? 4 : Target == 6 ? 3 : 2;
    static constexpr FxFunction fx = Target == 5 ? pos::compute_f5 : Target == 6 ? pos::compute_f6 : pos::compute_f7;
    static bool build(BuiltRecord& r, YValue y, const uint32_t* mo, uint32_t lane, const PairInputs& p,
                      const NextTableStep& step, uint64_t) {
        const uint32_t level = step.level_byte;
        // Links the pair through the aligned x keys of both stored records and the right record's
        // rank; a pair without a link makes no record.
        const std::optional<PairLink> link = link_pair(aligned_x_key(p.left, Target - 1, level),
                                                       aligned_x_key(p.right, Target - 1, level), p.right_rank);
        if (!link) return false;
        if constexpr (Target == 7) {
            // Table 7 keeps the low 32 bits of y in byte-swapped order as f7, and its bucket comes
            // from f7 instead of place_y.
            const uint32_t f7 = __builtin_bswap32(static_cast<uint32_t>(y));
            r.bucket = table7_bucket(f7);
            pack_table7(r.bytes, {p.left_position, link->pair_offset, f7});
        } else {
            place_y(r, y);
            // The third meta word stays 0 unless the target is table 5, the only target packed
            // with three words.
            StoredRefRecord record{pos::PackedY::from_y(y).value, link->pair_offset, p.left_position, link->x_key,
                                   {metadata(mo, 0, lane), metadata(mo, 1, lane), 0}};
            if constexpr (Target == 5) record.meta[2] = metadata(mo, 2, lane);
            pack_stored_ref(r.bytes, Target == 5 ? 3 : 2, record);
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// The batch of up to 16 pairs under one f-function call.

template <class B>
struct PairBatch {
    // Lane-row buffers of up to four rows, each with lane_rows_width lanes; meta_left and
    // meta_right hold the inputs, meta_out the f-function's output.
    uint32_t meta_left[pos::lane_rows_width * 4];
    uint32_t meta_right[pos::lane_rows_width * 4];
    uint32_t meta_out[pos::lane_rows_width * 4];
    YValue y_left[pos::lane_rows_width];
    YValue y_out[pos::lane_rows_width];
    PairInputs pairs[pos::lane_rows_width];
    // A lane that is not usable still goes through the f-function with the others, but build is
    // never called for it.
    bool usable[pos::lane_rows_width];
    uint32_t size = 0;

    // Precondition: size is below lane_rows_width, since callers finish the batch as soon as it
    // fills.
    void add(const PairInputs& p, YValue y, bool is_usable) {
        const uint32_t lane = size++;
        y_left[lane] = y;
        for (uint32_t row = 0; row < B::meta_rows; ++row) {
            // Input row r is the 32-bit word at meta_offset + 4r of the record.
            meta_left[pos::lane_row_index(row, lane)] = load_u32(p.left + B::meta_offset + 4 * row);
            meta_right[pos::lane_row_index(row, lane)] = load_u32(p.right + B::meta_offset + 4 * row);
        }
        pairs[lane] = p;
        usable[lane] = is_usable;
    }

    // Computes the batch and appends its records to the writer.
    void finish(StagingWriter& writer, const NextTableStep& step, uint64_t slot) {
        if (size == 0) return;
        // fx fills y_out and meta_out for the first `size` lanes only.
        B::fx(meta_left, meta_right, y_left, meta_out, y_out, size);
        for (uint32_t lane = 0; lane < size; ++lane) {
            if (!usable[lane]) continue;
            BuiltRecord record;
            if (B::build(record, y_out[lane], meta_out, lane, pairs[lane], step, slot))
                writer.append(record.bucket, record.bytes, B::out);
        }
        // The buffers are overwritten by the next adds, not cleared.
        size = 0;
    }
};

// group_starts counts records from the start of the slot's sub-bucket, and that sub-bucket is slot
// / groups_per_sub_bucket.
inline const uint8_t* group_records(const NextTableStep& step, uint64_t slot, uint32_t record_size) {
    return step.arrays->records(static_cast<uint32_t>(slot / groups_per_sub_bucket)) +
           step.groups.group_starts[slot] * record_size;
}

// y of a left record: its global group times kbc plus the position bits of its first 32-bit word.
// For example, global group 3 and position 17 give 3 * kbc + 17.
inline YValue left_y(uint64_t global_group, const uint8_t* record) {
    return global_group * pos::kbc + (load_u32(record) & SubBucketPackedY::position_mask);
}

template <class B>
void match_and_compute_next_table(const NextTableStep& step, uint64_t worker, uint64_t item) {
    // One pair of room past the buffer tells a full group pair from one with
    // more pairs than it keeps.
    pos::MatchPair found[match_buffer_pairs + 1] = {};
    // Task `item` of sub_bucket_count takes left slots [start, end). The last task ends at
    // group_slot_count - 1, so g + 1 never passes the last slot.
    const uint64_t start = match_range_start(item, sub_bucket_count);
    const uint64_t end = match_range_start(item + 1, sub_bucket_count);
    if (start >= end) return;
    pos::PairMatcher& matcher = *step.pair_matchers[worker];
    StagingWriter& writer = *step.staging_writers[worker];
    PairBatch<B> batch{};
    for (uint64_t g = start; g < end; ++g) {
        const uint64_t left_count = step.groups.group_counts[g];
        const uint64_t right_count = step.groups.group_counts[g + 1];
        // Both groups are checked before the empty-group skip, so an oversize group fails even
        // next to an empty one.
        if (left_count > pos::match_group_limit || right_count > pos::match_group_limit)
            throw std::runtime_error("DE30F5AA");
        if (left_count == 0 || right_count == 0) continue;
        const uint8_t* left = group_records(step, g, B::in);
        const uint8_t* right = group_records(step, g + 1, B::in);
        // Group number across buckets; its low bit is the parity the matcher is given.
        const uint64_t global_group = uint64_t{step.bucket} * pos::groups_per_bucket + g;
        const auto parity = static_cast<uint8_t>(global_group & 1);
        // The matcher may return one pair more than is kept, so n above match_buffer_pairs reveals
        // a group pair that overflowed.
        const uint64_t n =
            matcher.match(left, left_count, right, right_count, B::in, found, match_buffer_pairs + 1, parity);
        if (n > match_buffer_pairs) throw std::runtime_error("605B1B12");
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* l = left + uint64_t{found[i].left} * B::in;
            batch.add({l, right + uint64_t{found[i].right} * B::in, 0, 0}, left_y(global_group, l), true);
            // The batch is also finished after every group pair, so each record is built with the
            // slot g of its own pairs.
            if (batch.size == pos::lane_rows_width) batch.finish(writer, step, g);
        }
        batch.finish(writer, step, g);
    }
}

// rank[j] = marked records before record j of the slot's row.
inline void build_ranks(const MatchArrays& marks, uint64_t slot, uint64_t count, uint16_t* rank) {
    // Counts the set bits before each record j below min(count, 512). Row bits 1,0,1,1 give ranks
    // 0,1,1,2.
    const uint64_t* row = marks.row_of(slot);
    const uint64_t n = std::min<uint64_t>(count, records_per_group_slot);
    uint16_t kept = 0;
    for (uint64_t j = 0; j < n; ++j) {
        rank[j] = kept;
        kept = static_cast<uint16_t>(kept + ((row[j / 64] >> (j % 64)) & 1));
    }
}

template <class B>
void compute_next_table_from_matches(const NextTableStep& step, uint64_t worker, uint64_t item) {
    // The two rank arrays alternate: the right group's ranks of one slot become the left group's
    // ranks of the next, so each row is scanned once.
    uint16_t ranks_a[records_per_group_slot];
    uint16_t ranks_b[records_per_group_slot];
    uint16_t* left_rank = ranks_a;
    uint16_t* right_rank = ranks_b;
    const uint64_t start = match_range_start(item, sub_bucket_count);
    const uint64_t end = match_range_start(item + 1, sub_bucket_count);
    if (start >= end) return;
    const MatchArrays& marks = step.marks;
    StagingWriter& writer = *step.staging_writers[worker];
    PairBatch<B> batch{};
    // Ranks of the first left slot; inside the loop only the right slot's ranks are built.
    build_ranks(marks, start, step.groups.group_counts[start], left_rank);
    for (uint64_t g = start; g < end; ++g) {
        build_ranks(marks, g + 1, step.groups.group_counts[g + 1], right_rank);
        // Pairs saved by the marking between slot g and slot g + 1.
        const uint64_t m = marks.match_counts[g];
        if (m > 0) {
            // Stored-table position of the group's first kept record: the entries kept by earlier
            // steps plus the kept records of this step's earlier slots. For example, kept_before
            // 1000 and kept_offsets[g] 40 with left rank 3 give left_position 1043.
            const uint32_t base = step.kept_before + static_cast<uint32_t>(marks.kept_offsets[g]);
            const uint8_t* left = group_records(step, g, B::in);
            const uint8_t* right = group_records(step, g + 1, B::in);
            const uint64_t global_group = uint64_t{step.bucket} * pos::groups_per_bucket + g;
            const pos::MatchPair* pairs = marks.pairs_of(g);
            for (uint64_t i = 0; i < m; ++i) {
                const uint32_t l = pairs[i].left;
                const uint32_t r = pairs[i].right;
                const uint8_t* lr = left + uint64_t{l} * B::in;
                // Only the first 512 records of a group have marks and ranks.
                const bool usable = l < records_per_group_slot && r < records_per_group_slot;
                batch.add({lr, right + uint64_t{r} * B::in, usable ? base + left_rank[l] : 0,
                           usable ? right_rank[r] : 0u},
                          left_y(global_group, lr), usable);
                if (batch.size == pos::lane_rows_width) batch.finish(writer, step, g);
            }
            batch.finish(writer, step, g);
        }
        // The right ranks just built serve as the left ranks of slot g + 1.
        std::swap(left_rank, right_rank);
    }
}

using MatchKernel = void (*)(const NextTableStep&, uint64_t, uint64_t);

template <class B>
constexpr MatchKernel matching() {
    return match_and_compute_next_table<B>;
}
template <class B>
constexpr MatchKernel from_matches() {
    return compute_next_table_from_matches<B>;
}

// A level outside 9 to 14, or a target outside 2 to 7, falls through to the throw. Levels 10 and
// 11 use the wider table-2 and table-3 records. The stored form is chosen exactly where
// computed_from_matches is true: table 5 at levels 9 and 10, and tables 6 and 7 at every level.
MatchKernel kernel_for(uint32_t target, uint32_t level) {
    if (level >= 9 && level <= 14) {
        const bool wide = level == 10 || level == 11;
        switch (target) {
            case 2: return wide ? matching<Table2Builder<8, 14>>() : matching<Table2Builder<8, 13>>();
            case 3: return wide ? matching<Table3Builder<14, 23>>() : matching<Table3Builder<13, 22>>();
            case 4:
                switch (level) {
                    case 9: return matching<Table4Builder<22, 29>>();
                    case 10: return matching<Table4Builder<23, 28>>();
                    case 11: return matching<Table4Builder<23, 26>>();
                    case 12: return matching<Table4Builder<22, 26>>();
                    default: return matching<Table4Builder<22, 25>>();
                }
            case 5:
                switch (level) {
                    case 9: return from_matches<StoredRefBuilder<5, 29, 24>>();
                    case 10: return from_matches<StoredRefBuilder<5, 28, 24>>();
                    case 11: return matching<Table5Builder<26, 26>>();
                    case 12: return matching<Table5Builder<26, 25>>();
                    default: return matching<Table5Builder<25, 24>>();
                }
            case 6:
                switch (level) {
                    case 11: return from_matches<StoredRefBuilder<6, 26, 20>>();
                    case 12: return from_matches<StoredRefBuilder<6, 25, 20>>();
                    default: return from_matches<StoredRefBuilder<6, 24, 20>>();
                }
            case 7: return from_matches<StoredRefBuilder<7, 20, 9>>();
            default: break;
        }
    }
    throw std::invalid_argument("no next-table kernel for this table and level");
}

}  // namespace

// The kernel is looked up on every call; all tasks of a step share `step` and so run the same
// kernel.
void match_task(const NextTableStep& step, uint64_t worker, uint64_t item) {
    kernel_for(step.target_table, step.level_byte)(step, worker, item);
}

}  // namespace plotter
