/*
 * Checks the pair-matching step that builds each next table from a sorted bucket. A real proof is
 * carried from table 1 to table 7. Its tree is recomputed straight from the f-functions, and each
 * bucket is padded with random records. Stored input tables are marked and compacted first.
 * match_task must then produce exactly one output record per proof pair, with the right y,
 * metadata, x values or back-references. Other tests pin the pair and group capacity errors, how
 * match ranges split the slots among 256 tasks, and the rejection of unsupported levels and
 * tables.
 */
#include "plotter/pair_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "pos/chacha8.h"
#include "pos/fx.h"
#include "tests/plotter/bucket_test_support.h"
#include "tests/plotter/cpu_step_support.h"
#include "tests/pos/real_proofs.h"

namespace plotter {
namespace {

using plotter_test::CaptureSink;
using plotter_test::error_of;
using plotter_test::SliceCapture;
using plotter_test::SliceRing;
using plotter_test::StepBuffers;
using plotter_test::VectorSource;
using pos::YValue;
using Record = std::vector<uint8_t>;

constexpr uint64_t lower_entry_count = 12345;  // N of the back-pointer items
// Positions handed out before this step; back-references are offset by this value, so a
// left_position indexes the kept records as left_position - 1000.
constexpr uint32_t kept_before = 1000;

// The proof tree computed straight from the f-functions: y and metadata rows
// of every entry of tables 1 to 7 (table 7: the 32-bit f7 in y).
struct ProofTree {
    // Index 0 is unused; table t holds 64 >> (t - 1) entries, from 64 at table 1 down to 1 at
    // table 7.
    std::vector<YValue> y[8];
    // One vector of metadata rows per entry; table 1's single row is x.
    std::vector<std::vector<uint32_t>> meta[8];
};

ProofTree proof_tree(const pos::test::RealProof& proof) {
    ProofTree t;
    t.y[1].resize(64);
    // f1 of all 64 proof x values under the ChaCha8 key made from the plot id.
    pos::compute_f1(pos::make_chacha8_key(proof.plot_id), proof.x, 64, t.y[1].data());
    for (uint32_t x : proof.x) t.meta[1].push_back({x});
    using Fn = void (*)(const uint32_t*, const uint32_t*, const YValue*, uint32_t*, YValue*, uint64_t);
    // Indexed by table; slots 0 and 1 are unused because table 1 comes from f1.
    const Fn fns[8] = {nullptr, nullptr, pos::compute_f2, pos::compute_f3, pos::compute_f4,
                       pos::compute_f5, pos::compute_f6, pos::compute_f7};
    for (int table = 2; table <= 7; ++table) {
        // Entries 2i and 2i+1 of the lower table are the two halves of pair i.
        const size_t pairs = t.y[table - 1].size() / 2;
        for (size_t i = 0; i < pairs; ++i) {
            // The functions take rows with a stride of 16, where row r starts at index 16 * r;
            // only index 0 of each row is filled, and a count of 1 is passed.
            uint32_t ml[64] = {}, mr[64] = {}, mo[64] = {};
            YValue yl[16] = {}, yo[16] = {};
            yl[0] = t.y[table - 1][2 * i];
            for (int r = 0; r < pos::fx_meta_rows[table - 1]; ++r) {
                ml[16 * r] = t.meta[table - 1][2 * i][r];
                mr[16 * r] = t.meta[table - 1][2 * i + 1][r];
            }
            fns[table](ml, mr, yl, mo, yo, 1);
            // Table 7's y is byte-swapped in its low 32 bits, so it compares directly with the
            // first four challenge bytes read big-endian.
            t.y[table].push_back(table == 7 ? __builtin_bswap32(static_cast<uint32_t>(yo[0])) : yo[0]);
            std::vector<uint32_t> rows;
            for (int r = 0; r < pos::fx_meta_rows[table]; ++r) rows.push_back(mo[16 * r]);
            t.meta[table].push_back(rows);
        }
    }
    return t;
}

// Byte offset of the first metadata row in a record of the given table, used to compare the
// produced metadata with the tree's.
uint32_t meta_offset(uint32_t table, uint32_t level_byte) {
    if (table <= 3) return 4;
    if (table == 4) return level_byte <= 10 ? 12 : 8;
    return 12;
}

// A random record in the given group at a random position, used to pad buckets around the proof's
// records.
Record random_record(std::mt19937_64& rng, uint32_t size, uint32_t group) {
    Record r(size);
    for (uint8_t& b : r) b = static_cast<uint8_t>(rng());
    store_u32(r.data(), group << 14 | uint32_t(rng() % pos::kbc));
    return r;
}

// The kept records of a step in stored order, with the group slot of each.
struct KeptEntry {
    uint64_t slot;
    Record record;
};

// Only the first 512 records of a slot are scanned, the range a mark row covers; the result is in
// slot order, then record order, and the back-reference check indexes it by that order.
std::vector<KeptEntry> kept_entries(const StepBuffers& buffers, uint32_t size) {
    std::vector<KeptEntry> out;
    for (uint64_t g = 0; g < group_slot_count; ++g)
        for (uint64_t k = 0; k < std::min<uint64_t>(buffers.group_counts[g], 512); ++k)
            if ((buffers.mark_bitmap[g * 8 + k / 64] >> (k % 64)) & 1) {
                const uint8_t* p = buffers.group(g, size) + k * size;
                out.push_back({g, Record(p, p + size)});
            }
    return out;
}

// The bytes after the first word, which re-bucketing leaves alone.
Record payload(const Record& r) { return Record(r.begin() + 4, r.end()); }

// Runs the CPU steps of tables 1 to 7 over the proof's entries, each bucket
// filled up with random records, and checks that the proof's pairs are found,
// its y values and metadata reproduced, its back-references resolve to its
// own entries, and that table 7 ends in the challenge.
void run_proof_through_steps(const pos::test::RealProof& proof, uint32_t level_byte) {
    const ProofTree tree = proof_tree(proof);
    std::mt19937_64 rng(level_byte);
    StepBuffers buffers(3, 2048, 29);

    std::vector<Record> level(64);
    for (int i = 0; i < 64; ++i) {
        level[i].resize(8);
        // Table 1 records are 8 bytes each, holding the packed y and x.
        pack_table1(level[i].data(), {pos::PackedY::from_y(tree.y[1][i]).value, proof.x[i]});
    }

    for (uint32_t table = 1; table <= 6; ++table) {
        const uint32_t target = table + 1;
        const uint32_t in_size = entry_size(table - 1, level_byte);
        const uint32_t out_size = entry_size(target - 1, level_byte);
        // When true, the input table is marked and compacted before matching, and the output's
        // back-references are checked against the kept records.
        const bool stored = computed_from_matches(target, level_byte);
        std::map<uint32_t, std::vector<size_t>> pairs_by_bucket;
        for (size_t i = 0; i < level.size() / 2; ++i) {
            // Pairs are grouped by the bucket of their y; both halves must share it, or a single
            // bucket step could not find the pair.
            const uint32_t s = static_cast<uint32_t>(tree.y[table][2 * i] / pos::bucket_y_span);
            ASSERT_EQ(tree.y[table][2 * i + 1] / pos::bucket_y_span, s) << "a pair across buckets";
            ASSERT_TRUE(pos::is_kbc_match(tree.y[table][2 * i], tree.y[table][2 * i + 1]));
            pairs_by_bucket[s].push_back(i);
        }
        // next[i] receives the output record of proof pair i, which becomes an input for the
        // following table.
        std::vector<Record> next(level.size() / 2);

        for (const auto& [s, pair_indices] : pairs_by_bucket) {
            // The bucket: the proof's records of the pairs, random records in
            // and around their groups, and some anywhere.
            std::vector<Record> input;
            for (size_t i : pair_indices) {
                for (size_t side = 0; side < 2; ++side) {
                    input.push_back(level[2 * i + side]);
                    // The proof record's group, taken from above bit 14 of its first word.
                    const uint32_t g = load_u32(level[2 * i + side].data()) >> 14;
                    // Sixty padding records per proof record go into groups g - 1, g and g + 1 (0,
                    // 1 and 2 when g is 0), capped at 142095; for example, g = 10 gives groups 9,
                    // 10 and 11.
                    for (uint32_t n = 0; n < 60; ++n)
                        input.push_back(random_record(rng, in_size, std::min<uint32_t>(g + n % 3, 142095) - (g > 0)));
                }
            }
            // 400 records go into any group of the bucket, and the shuffle means only sorting can
            // bring the proof's records into order.
            for (int n = 0; n < 400; ++n) input.push_back(random_record(rng, in_size, rng() % pos::groups_per_bucket));
            std::shuffle(input.begin(), input.end(), rng);
            std::vector<uint8_t> bytes;
            for (const Record& r : input) bytes.insert(bytes.end(), r.begin(), r.end());

            VectorSource source(bytes, in_size);
            buffers.rebucket(table, in_size, source);
            // Whether the sort uses the key depends on the table and the level.
            buffers.sort(in_size, sorted_by_key(table, level_byte));
            if (stored) {
                buffers.mark(s, in_size);
                SliceRing ring(512, 4096, 0);
                SliceCapture capture;
                const ParkItemKind kind = park_item_kind(table, level_byte, lower_entry_count);
                capture.item_bytes = kind.item_bytes();
                Compaction compaction{&buffers.arrays, buffers.groups(), buffers.marks(), in_size,
                                      kind,            ring.ring,        capture.submitter()};
                buffers.pool.parallel_for_256(
                    [&](uint64_t w, uint64_t b) { compact_entries_task(compaction, w, b); });
                // Kept offsets are filled after compaction and before matching, so the step sees
                // them through buffers.marks().
                compute_kept_offsets(buffers.marks());
            }
            // Records are captured per output bucket, with buckets 0 to 127 read back below.
            CaptureSink sink(out_size, 128);
            for (StagingWriter* w : buffers.staging_writers) w->bind(sink);
            NextTableStep step{&buffers.arrays, buffers.groups(), buffers.staging_writers, buffers.pair_matchers,
                               buffers.marks(),  kept_before,       s,                       target,
                               level_byte};
            buffers.pool.parallel_for_256([&](uint64_t w, uint64_t item) { match_task(step, w, item); });
            // Writers are flushed so that staged records reach the sink before it is read.
            for (StagingWriter* w : buffers.staging_writers) w->flush();
            // Read after matching, in the order kept_entries defines.
            const std::vector<KeptEntry> kept = stored ? kept_entries(buffers, in_size) : std::vector<KeptEntry>{};

            for (size_t i : pair_indices) {
                const YValue y = tree.y[target][i];
                // Table 7 records go to the bucket that table7_bucket picks from the 32-bit f7;
                // other tables bucket by y.
                const uint32_t out_bucket =
                    target == 7 ? table7_bucket(static_cast<uint32_t>(y)) : static_cast<uint32_t>(y / pos::bucket_y_span);
                std::vector<Record> found;
                for (const Record& r : sink.records(out_bucket)) {
                    if (target == 7) {
                        // Table 7 records keep only the low 25 bits of f7, so the match is on y &
                        // 0x1FFFFFF.
                        if (unpack_table7(r.data()).f7 == (y & 0x1FFFFFF)) found.push_back(r);
                        continue;
                    }
                    // For other tables, the first word must be the packed y and every metadata row
                    // must match the tree.
                    if (load_u32(r.data()) != pos::PackedY::from_y(y).value) continue;
                    bool same_meta = true;
                    for (size_t row = 0; row < tree.meta[target][i].size(); ++row)
                        same_meta &= load_u32(r.data() + meta_offset(target, level_byte) + 4 * row) ==
                                     tree.meta[target][i][row];
                    if (same_meta) found.push_back(r);
                }
                // Exactly one record per proof pair: none means the pair was missed, and two means
                // another record carries the same y and metadata.
                ASSERT_EQ(found.size(), 1u) << "table " << target << " pair " << i;
                const Record& r = found[0];
                if (target == 2) {
                    const Table2Record t2 = unpack_table2(r.data(), level_byte);
                    EXPECT_EQ(t2.x_left, proof.x[2 * i]);
                    EXPECT_EQ(t2.x_right, proof.x[2 * i + 1]);
                    // The hint is the left y's group in the whole table (y / kbc) divided by
                    // y_hint_divisor.
                    EXPECT_EQ(t2.y_hint, tree.y[1][2 * i] / pos::kbc / y_hint_divisor(level_byte));
                }
                if (stored) {
                    // The back-references lead to the proof's own two records.
                    uint32_t left_position = 0, pair_offset = 0;
                    if (target == 7) {
                        const Table7Record t7 = unpack_table7(r.data());
                        left_position = t7.left_position;
                        pair_offset = t7.pair_offset;
                    } else {
                        const StoredRefRecord ref = unpack_stored_ref(r.data(), target == 5 ? 3 : 2);
                        left_position = ref.left_position;
                        pair_offset = ref.pair_offset;
                    }
                    // left_position counts from kept_before, and its offset indexes the kept
                    // records of this step.
                    ASSERT_GE(left_position, kept_before);
                    ASSERT_LT(left_position - kept_before, kept.size());
                    const KeptEntry& left = kept[left_position - kept_before];
                    EXPECT_EQ(payload(left.record), payload(level[2 * i]));
                    // pair_offset encodes the right record's rank in the next slot and whether its
                    // x key exceeds the left one: 515 means rank 3 and greater, while 508 means
                    // rank 511 - 508 = 3 and not greater.
                    const uint32_t rank = pair_offset >= 512 ? pair_offset - 512 : 511 - pair_offset;
                    // The rank counts from the first kept record of slot left.slot + 1.
                    const auto first_right = std::find_if(kept.begin(), kept.end(),
                                                          [&](const KeptEntry& e) { return e.slot == left.slot + 1; });
                    ASSERT_LT(rank, static_cast<uint32_t>(kept.end() - first_right));
                    const KeptEntry& right = *(first_right + rank);
                    EXPECT_EQ(right.slot, left.slot + 1);
                    EXPECT_EQ(payload(right.record), payload(level[2 * i + 1]));
                    const bool right_greater = pair_offset >= 512;
                    // The flag from pair_offset must agree with the order of the two records'
                    // aligned x keys.
                    EXPECT_EQ(right_greater, aligned_x_key(right.record.data(), table, level_byte) >
                                                 aligned_x_key(left.record.data(), table, level_byte));
                }
                // The found record becomes pair i's entry at the next level, so the tree's pairing
                // carries upward.
                next[i] = r;
            }
        }
        level = std::move(next);
    }
    // Table 7: its f7 is the top of the challenge.
    ASSERT_EQ(level.size(), 1u);
    // The first four challenge bytes, read big-endian.
    const uint32_t challenge_top = uint32_t{proof.challenge[0]} << 24 | uint32_t{proof.challenge[1]} << 16 |
                                   uint32_t{proof.challenge[2]} << 8 | proof.challenge[3];
    // The tree's f7 equals the challenge top, and the carried record holds its low 25 bits.
    EXPECT_EQ(static_cast<uint32_t>(tree.y[7][0]), challenge_top);
    EXPECT_EQ(unpack_table7(level[0].data()).f7, challenge_top & 0x1FFFFFF);
}

// C10 computes tables 2 to 4 by matching and tables 5 to 7 from saved pairs
// (tables 4 to 6 stored); C13 matches up to table 5 and stores tables 5 and 6.
TEST(PairMatching, RealProofsClimbTheirTreeAtC10) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    run_proof_through_steps(proofs[0], 9);
}

TEST(PairMatching, RealProofsClimbTheirTreeAtC13) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    run_proof_through_steps(pos::test::proof_at(proofs, 1), 12);
}

// A group pair whose matches fill the buffer exactly (32 left entries on one
// position times 32 right entries on a position they all match, 1,024 pairs)
// makes a record of every pair; one pair more (a further left entry and its
// one partner) stops the step. A group of 512 entries is read whole, one of
// 513 stops the step.
TEST(PairMatching, PairAndGroupCapacities) {
    // Group 10 of bucket 5 holds the left entries, and its neighbour, group 11, holds their
    // partners.
    constexpr uint32_t level_byte = 13, bucket = 5, group = 10;
    const YValue base = (YValue{bucket} * pos::groups_per_bucket + group) * pos::kbc;
    const auto [p, q, p2, q2] = plotter_test::lone_pairs(base);

    struct Case {
        uint32_t extra_pairs, lone_group;
        const char* error;
    };
    // Expected error_of results: none when the buffer is exactly full, 605B1B12 with 1,025 pairs,
    // and DE30F5AA with a 513-record group.
    for (const Case c : {Case{0, 512, ""}, Case{1, 0, "605B1B12"}, Case{0, 513, "DE30F5AA"}}) {
        SCOPED_TRACE(std::to_string(c.extra_pairs) + " " + std::to_string(c.lone_group));
        std::mt19937_64 rng(c.lone_group + c.extra_pairs);
        std::vector<uint8_t> bytes;
        // x counts up as records are added, so left entries get x 0 to 31 (0 to 32 with the extra
        // pair), and the right entries follow.
        uint32_t x = 0;
        auto add = [&](uint32_t g, uint32_t position) {
            uint8_t r[8];
            pack_table1(r, {g << 14 | position, x++});
            bytes.insert(bytes.end(), r, r + 8);
        };
        for (uint32_t i = 0; i < 32 + c.extra_pairs; ++i) add(group, i < 32 ? p : p2);
        for (uint32_t i = 0; i < 32 + c.extra_pairs; ++i) add(group + 1, i < 32 ? q : q2);
        for (uint32_t i = 0; i < c.lone_group; ++i) add(300, uint32_t(rng() % pos::kbc));  // no neighbours

        // The input is table 1: 8-byte records, sorted without the key.
        StepBuffers buffers(2, 2048, 8);
        VectorSource source(bytes, 8);
        buffers.rebucket(1, 8, source);
        buffers.sort(8, false);
        CaptureSink sink(entry_size(1, level_byte), 128);
        for (StagingWriter* w : buffers.staging_writers) w->bind(sink);
        // kept_before is 0, and the step builds table 2 from bucket 5 of table 1.
        NextTableStep step{&buffers.arrays, buffers.groups(), buffers.staging_writers, buffers.pair_matchers,
                           buffers.marks(),  0,                 bucket,                  2,
                           level_byte};
        // Matching runs inside error_of, so the reported code can be compared with the case's.
        EXPECT_EQ(error_of([&] {
                      buffers.pool.parallel_for_256([&](uint64_t w, uint64_t item) { match_task(step, w, item); });
                  }),
                  c.error);
        if (*c.error != 0) continue;
        for (StagingWriter* w : buffers.staging_writers) w->flush();
        std::set<std::pair<uint32_t, uint32_t>> pairs;
        uint64_t records = 0;
        for (uint32_t b = 0; b < 128; ++b)
            for (const Record& r : sink.records(b)) {
                ++records;
                const Table2Record t2 = unpack_table2(r.data(), level_byte);
                pairs.insert({t2.x_left, t2.x_right});
                // Every pair's left entry is in group 10, so the hint is that group's index in the
                // whole table divided by y_hint_divisor.
                EXPECT_EQ(t2.y_hint, (uint64_t{bucket} * pos::groups_per_bucket + group) / y_hint_divisor(level_byte));
            }
        // Every left entry (x 0 to 31) with every right one (x 32 to 63).
        EXPECT_EQ(records, 1024u);
        ASSERT_EQ(pairs.size(), 1024u);
        // The set's order confirms the extremes: the first left entry with the first right one,
        // and the last left entry with the last right one.
        EXPECT_EQ(*pairs.begin(), std::make_pair(0u, 32u));
        EXPECT_EQ(*pairs.rbegin(), std::make_pair(31u, 63u));
    }
}

TEST(PairMatching, TaskRangesCoverEveryPairOnce) {
    // Task 0 starts at slot 0 and is one slot short: task 1 starts at 555, and after that each
    // range is 556 slots.
    EXPECT_EQ(match_range_start(0, 256), 0u);
    EXPECT_EQ(match_range_start(1, 256), 555u);
    EXPECT_EQ(match_range_start(2, 256), 1111u);
    // The end of the last range is group_slot_count - 1, the last slot that has a successor; with
    // the steps above, group_slot_count is 555 + 255 * 556 + 1 = 142336.
    EXPECT_EQ(match_range_start(256, 256), group_slot_count - 1);
    for (uint64_t i = 1; i < 256; ++i)
        EXPECT_EQ(match_range_start(i + 1, 256) - match_range_start(i, 256), 556u) << i;
}

TEST(PairMatching, NoInstanceOutsideTheLevels) {
    StepBuffers buffers(1, 16, 8);
    NextTableStep step{&buffers.arrays, buffers.groups(), buffers.staging_writers, buffers.pair_matchers,
                       buffers.marks(),  0,                 0,                       2,
                       8};
    // Level byte 8 is outside the supported levels.
    EXPECT_THROW(match_task(step, 0, 0), std::invalid_argument);
    // With a valid level 9, target table 8, which lies past table 7, must also be rejected.
    step.level_byte = 9;
    step.target_table = 8;
    EXPECT_THROW(match_task(step, 0, 0), std::invalid_argument);
}

}  // namespace
}  // namespace plotter
