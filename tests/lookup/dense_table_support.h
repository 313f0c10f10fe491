#pragma once

// Stored tables at the density of a real k=32 table, made by the CPU
// plotter's own step and written through the plotter's park writer, together
// with what the walk over them must find, worked out apart from the plotter
// and from the reader: the step's input records are grouped by their y, the
// pairs between adjacent groups are found with the kBC rule entry by entry,
// and each group's entries that take part in a pair are laid out in key
// order. Each entry of the next table names one such pair, so the reader must
// return exactly that pair's two stored entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "plotformat/park_encoder.h"
#include "plotter/marking.h"
#include "plotter/pair_matching.h"
#include "plotter/park_writer.h"
#include "plotter/subbucket_sort.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"
#include "runtime/memory_allocator.h"
#include "tests/plotformat/park_test_support.h"
#include "tests/plotformat/plot_file_test_support.h"
#include "tests/plotter/cpu_step_support.h"

namespace dense_table_test {

using plotter::groups_per_sub_bucket;

// One stored-table kind: table t at a level. `tuple_bits` is 0 for the
// back-pointer tables (items pair_offset * N + left_position), else the width
// of the tuple code that is the top of the record's key word.
struct StoredKind {
    uint32_t table;
    uint32_t level;
    uint32_t tuple_bits;
    park_test::WidthCase width;
};

inline park_test::WidthCase width_of(uint32_t tuple_bits) {
    for (const park_test::WidthCase& c : park_test::width_cases())
        if (c.width == (tuple_bits == 0 ? 42u : tuple_bits)) return c;
    throw std::invalid_argument("no park width " + std::to_string(tuple_bits));
}

// The input record of the step, with the values the test needs of it.
struct InputRecord {
    std::vector<uint8_t> bytes;
    uint32_t group = 0;  // within the bucket
    pos::YValue y = 0;
    uint64_t key = 0;  // the 64-bit word at byte offset 4
};

// Distinct values below 2^bits, in random order, each a multiple of `step`.
inline std::vector<uint32_t> distinct_keys(size_t n, uint32_t bits, uint32_t step, std::mt19937_64& rng) {
    std::vector<uint32_t> all((uint64_t{1} << bits) / step);
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), rng);
    if (all.size() < n) throw std::invalid_argument("too few distinct keys");
    all.resize(n);
    for (uint32_t& v : all) v *= step;
    return all;
}

// A pair offset as the step below would have written it: 512 + rank or
// 511 - rank, rank within a group of real size.
inline uint32_t realistic_pair_offset(std::mt19937_64& rng) {
    const auto rank = static_cast<uint32_t>(rng() % 280);
    return rng() % 2 ? 512 + rank : 511 - rank;
}

// The records of input bucket `bucket` for stored table k.table: `sizes[i]`
// records in group `groups[i]`, y offsets spread over the group, keys of real
// magnitudes (tuple codes over their whole width, back-pointers below N,
// x keys distinct so that no pair has equal keys), random metadata.
inline std::vector<InputRecord> make_input(const StoredKind& k, uint32_t bucket, const std::vector<uint32_t>& groups,
                                           const std::vector<uint32_t>& sizes, uint64_t lower_entries,
                                           uint64_t seed) {
    std::mt19937_64 rng(seed);
    const uint32_t size = plotter::entry_size(k.table - 1, k.level);
    size_t n = 0;
    for (uint32_t s : sizes) n += s;
    // Bits of the x key each layout keeps, and the step that keeps its
    // lowest bits where a layout drops them.
    uint32_t key_bits = 22, key_step = 1;
    if (k.table == 4) key_bits = 20;
    if (k.table == 5 && k.level >= 11) key_bits = plotter::table4_key_bits(k.level);
    if (k.table == 5 && k.level == 12) key_step = 8;
    const std::vector<uint32_t> x_keys = distinct_keys(n, key_bits, key_step, rng);
    std::vector<InputRecord> out;
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        for (uint32_t i = 0; i < sizes[gi]; ++i) {
            InputRecord r;
            r.group = groups[gi];
            const auto offset = static_cast<uint32_t>(rng() % pos::kbc);
            const uint32_t packed = r.group << pos::PackedY::offset_bits | offset;
            r.y = pos::PackedY{packed}.y(bucket);
            r.bytes.assign(size, 0);
            const uint32_t x_key = x_keys[out.size()];
            const uint64_t code = k.tuple_bits == 0 ? 0 : rng() >> (64 - k.tuple_bits);
            if (k.table == 4) {
                // The stored bits of mx carry the x key; the rest is random.
                const uint32_t mx = k.level == 9 ? x_key << 12 | static_cast<uint32_t>(rng() & 0xFFF)
                                                 : x_key << 6 | static_cast<uint32_t>(rng() & 0x3F);
                plotter::pack_table4(r.bytes.data(), k.level,
                                     {packed,
                                      {code, mx},
                                      {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}});
            } else if (k.tuple_bits != 0) {
                plotter::pack_table5(r.bytes.data(), k.level,
                                     {packed, {code, x_key}, {uint32_t(rng()), uint32_t(rng()), uint32_t(rng())}});
            } else {
                plotter::StoredRefRecord f{};
                f.packed_y = packed;
                f.pair_offset = realistic_pair_offset(rng);
                f.left_position = static_cast<uint32_t>(rng() % lower_entries);
                f.x_key = x_key;
                f.meta = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng())};
                plotter::pack_stored_ref(r.bytes.data(), k.table == 5 ? 3 : 2, f);
            }
            r.key = plotter::load_u64(r.bytes.data() + 4);
            out.push_back(std::move(r));
        }
    }
    // The step reads its bucket in arrival order, not group order.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// The stored item of a record, by the table's item rule.
inline uint64_t item_of(const StoredKind& k, uint64_t key, uint64_t lower_entries) {
    if (k.tuple_bits != 0) return key >> (64 - k.tuple_bits);
    return (key >> 54) * lower_entries + ((key >> 22) & 0xFFFFFFFFu);
}

// The stored table worked out apart from the plotter.
struct ExpectedTable {
    std::vector<uint64_t> items;  // in stored order
    // Stored positions where each kept group starts, and one past the last.
    std::vector<uint64_t> group_starts;
    // Every pair: the stored positions of its left and right entry.
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
};

inline ExpectedTable expected_table(const StoredKind& k, const std::vector<InputRecord>& input,
                                    uint64_t lower_entries) {
    std::map<uint32_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < input.size(); ++i) groups[input[i].group].push_back(i);
    std::vector<std::pair<size_t, size_t>> pairs;  // by input index
    std::vector<bool> kept(input.size(), false);
    for (const auto& [g, left] : groups) {
        const auto next = groups.find(g + 1);
        if (next == groups.end()) continue;
        for (size_t l : left)
            for (size_t r : next->second)
                if (pos::is_kbc_match(input[l].y, input[r].y)) {
                    pairs.emplace_back(l, r);
                    kept[l] = kept[r] = true;
                }
    }
    ExpectedTable e;
    std::vector<uint64_t> position(input.size(), UINT64_MAX);
    for (const auto& [g, members] : groups) {
        std::vector<size_t> k_members;
        for (size_t i : members)
            if (kept[i]) k_members.push_back(i);
        if (k_members.empty()) continue;
        std::stable_sort(k_members.begin(), k_members.end(),
                         [&](size_t a, size_t b) { return input[a].key < input[b].key; });
        e.group_starts.push_back(e.items.size());
        for (size_t i : k_members) {
            position[i] = e.items.size();
            e.items.push_back(item_of(k, input[i].key, lower_entries));
        }
    }
    e.group_starts.push_back(e.items.size());
    for (const auto& [l, r] : pairs) e.pairs.emplace_back(position[l], position[r]);
    std::sort(e.pairs.begin(), e.pairs.end());
    return e;
}

// What the CPU step made: the stored items slice by slice, as the compaction
// handed them to the park writer, and the next table's records.
struct StepMade {
    std::vector<std::vector<uint8_t>> slices;
    std::vector<std::vector<uint8_t>> next;
    uint32_t item_bytes = 0;
};

inline StepMade run_stored_step(plotter_test::StepBuffers& cpu, const std::vector<InputRecord>& input,
                                const StoredKind& k, uint32_t bucket, uint64_t lower_entries) {
    const uint32_t t = k.table;
    const uint32_t in_size = plotter::entry_size(t - 1, k.level);
    std::vector<uint8_t> bytes;
    for (const InputRecord& r : input) bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
    plotter_test::VectorSource source(std::move(bytes), in_size);
    cpu.rebucket(t, in_size, source);
    cpu.sort(in_size, plotter::sorted_by_key(t, k.level));
    cpu.mark(bucket, in_size);
    plotter_test::SliceRing ring(512, 1 << 14, 0);
    plotter_test::SliceCapture slices;
    const plotter::ParkItemKind kind = plotter::park_item_kind(t, k.level, lower_entries);
    StepMade made;
    slices.item_bytes = made.item_bytes = kind.item_bytes();
    const plotter::Compaction compaction{&cpu.arrays, cpu.groups(), cpu.marks(), in_size,
                                         kind,        ring.ring,    slices.submitter()};
    cpu.pool.parallel_for_256([&](uint64_t w, uint64_t b) { plotter::compact_entries_task(compaction, w, b); });
    plotter::compute_kept_offsets(cpu.marks());
    made.slices = slices.items;
    plotter_test::CaptureSink sink(plotter::entry_size(t, k.level), 128);
    for (plotter::StagingWriter* w : cpu.staging_writers) w->bind(sink);
    const plotter::NextTableStep step{&cpu.arrays, cpu.groups(), cpu.staging_writers, cpu.pair_matchers, cpu.marks(),
                                      0,           bucket,       t + 1,               k.level};
    cpu.pool.parallel_for_256([&](uint64_t w, uint64_t item) { plotter::match_task(step, w, item); });
    for (plotter::StagingWriter* w : cpu.staging_writers) w->flush();
    for (uint32_t b = 0; b < 128; ++b)
        for (auto& r : sink.records(b)) made.next.push_back(std::move(r));
    return made;
}

// The stored items of a step, decoded from the compaction's slices.
inline std::vector<uint64_t> slice_items(const StepMade& made) {
    std::vector<uint64_t> out;
    for (const auto& s : made.slices)
        for (size_t at = 0; at < s.size(); at += made.item_bytes) {
            uint64_t v = 0;
            std::memcpy(&v, s.data() + at, made.item_bytes);
            out.push_back(made.item_bytes == 6 ? v & ((uint64_t{1} << 42) - 1) : v);
        }
    return out;
}

// The step's slices written as the plotter writes a stored table: one
// acquire, 256 submitted slices and a commit, then the table's end and its
// park index.
inline plot_file_test::StoredTable write_step_table(const StoredKind& k, const StepMade& made) {
    constexpr uint32_t slice_entries = 1 << 14;
    plotter::ParkWriter writer(runtime::heap_allocator(), slice_entries * 11 + 16, slice_entries,
                               2 * plotter::slices_per_step, plotformat::park_bytes_v2, 4096);
    plot_file_test::StoredTable out;
    out.descriptor = park_test::plot_descriptor(k.width);
    writer.start_park_table(out.descriptor, made.item_bytes, plotformat::ParkEncoder::encoder_for_width(k.width.width),
                            plotformat::ParkEncoder::cutter_for_width(k.width.width), true,
                            [&](const uint8_t* bytes, size_t length) {
                                out.parks.insert(out.parks.end(), bytes, bytes + length);
                            });
    writer.acquire_slices();
    for (uint64_t s = 0; s < plotter::slices_per_step; ++s)
        writer.submit_slice(s, made.slices[s].data(), static_cast<uint32_t>(made.slices[s].size() / made.item_bytes));
    writer.commit_slices();
    writer.finish_table();
    writer.store_table_index(out.descriptor);
    // Slots of the park index that no park's estimate falls in keep the
    // writer's empty marker, which the header check refuses.
    for (auto& c : out.descriptor.park_index_corrections)
        if (c.max < c.min) c = {0, 0};
    out.ranges.assign(writer.park_ranges, writer.park_ranges + writer.park_count());
    return out;
}

// The position and offset that a record of the next table names.
struct Reference {
    uint32_t position;
    uint32_t offset;
};

inline Reference reference_of(const std::vector<uint8_t>& r, uint32_t next_table) {
    if (next_table == 7) {
        const plotter::Table7Record f = plotter::unpack_table7(r.data());
        return {f.left_position, f.pair_offset};
    }
    const plotter::StoredRefRecord f = plotter::unpack_stored_ref(r.data(), next_table == 5 ? 3 : 2);
    return {f.left_position, f.pair_offset};
}

}  // namespace dense_table_test
