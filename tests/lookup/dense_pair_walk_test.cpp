// The reader's pair walks over stored tables that the CPU plotter's own step
// made at the density of a real k=32 table (about 236 entries a kBC group,
// from 150 to 330), written through the plotter's park writer. Every record
// of the next table names a pair; the reader must return that pair's two
// stored entries, which the test knows from the step's input alone (see
// tests/lookup/dense_table_support.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lookup/plot_file.h"
#include "tests/lookup/dense_table_support.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/support/long_tests.h"

namespace {

using namespace dense_table_test;
using lookup_test::error_of;

// A real table 4 or 5 holds about 3.4 billion entries: back-pointers span
// the whole 42 bits.
constexpr uint64_t lower_entries = 3'440'000'000;
constexpr uint32_t bucket = 37;

// Windows of 16 groups at real density across the first sub-bucket
// boundaries, so that pairs cross sub-buckets too; the other groups of the
// bucket stay empty.
struct Window {
    std::vector<uint32_t> groups, sizes;
};

Window real_density_window(uint32_t windows, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::poisson_distribution<uint32_t> size(236);
    Window w;
    for (uint32_t j = 1; j <= windows; ++j)
        for (uint32_t g = j * groups_per_sub_bucket - 8; g < j * groups_per_sub_bucket + 8; ++g) {
            w.groups.push_back(g);
            w.sizes.push_back(size(rng));
        }
    // The fullest and one of the thinnest groups a real table has.
    w.sizes[5] = 330;
    w.sizes[20] = 150;
    return w;
}

std::string kind_name(const StoredKind& k) {
    return "T" + std::to_string(k.table) + "C" + std::to_string(k.level + 1) +
           (k.tuple_bits ? "Tuple" + std::to_string(k.tuple_bits) : std::string("BackPointers"));
}

class DensePairWalk : public ::testing::TestWithParam<StoredKind> {};

TEST_P(DensePairWalk, EveryReferenceFindsItsPair) {
    const StoredKind k = GetParam();
    const Window window = real_density_window(8, k.table * 100 + k.level);
    const std::vector<InputRecord> input =
        make_input(k, bucket, window.groups, window.sizes, lower_entries, k.table * 1000 + k.level);
    const ExpectedTable want = expected_table(k, input, lower_entries);
    ASSERT_GT(want.pairs.size(), 20000u);

    plotter_test::StepBuffers cpu(2, 4096, 29);
    const StepMade made = run_stored_step(cpu, input, k, bucket, lower_entries);

    // The step stores exactly the entries that take part in a pair, by group
    // and then by key.
    const std::vector<uint64_t> stored = slice_items(made);
    ASSERT_EQ(stored.size(), want.items.size());
    size_t misplaced = 0;
    for (size_t i = 0; i < stored.size(); ++i) misplaced += stored[i] != want.items[i];
    ASSERT_EQ(misplaced, 0u) << "stored entries out of place";
    ASSERT_EQ(made.next.size(), want.pairs.size());

    const plot_file_test::StoredTable table = write_step_table(k, made);
    ASSERT_GE(table.ranges.size(), 5u);
    plot_file_test::PlotImage image(2, static_cast<uint8_t>(k.level));
    const uint32_t descriptor = k.table - 2;
    image.put(descriptor, table);
    lookup_test::PlotDirectory plots;
    lookup_test::LogLines log;
    auto engine = lookup_test::make_engine(lookup_test::engine_config(1), log);
    plot_file_test::write_file(plots.path / "dense.fpt", image.bytes());
    auto plot = engine->open_plot(plots.path / "dense.fpt", 0, 2);

    // The pair the reader gives for (position, offset): the entry at the
    // position and its partner, or the error text.
    auto read_pair = [&](uint32_t position, uint32_t d, uint64_t& entry, uint64_t& partner) {
        return error_of([&] {
            uint64_t a = 0, b = 0;
            if (k.tuple_bits == 0) {
                const PairEntries42 p = plot->read_pair_entries42(position, static_cast<uint16_t>(d), 0, descriptor);
                a = uint64_t{p.entries[0].high} << 32 | p.entries[0].low;
                b = uint64_t{p.entries[1].high} << 32 | p.entries[1].low;
            } else {
                const PairEntries64 p = plot->read_pair_entries64(position, static_cast<uint16_t>(d), 0, descriptor);
                a = p.entries[0];
                b = p.entries[1];
            }
            entry = d >= 512 ? a : b;
            partner = d >= 512 ? b : a;
        });
    };

    // Each pair once: the right entries of each left position not yet named.
    std::vector<std::vector<uint64_t>> open_pairs(want.items.size());
    for (const auto& [l, r] : want.pairs) open_pairs[l].push_back(r);
    auto park_of = [&](uint64_t p) {
        size_t i = 0;
        while (i + 1 < table.ranges.size() && table.ranges[i + 1].first <= p) ++i;
        return i;
    };
    // Every reference is read on request; otherwise each 32nd, and each
    // fourth of those whose walk (the rest of the group and the next group)
    // crosses into another park.
    const bool all = test_support::long_tests_requested();
    auto chosen = [&](uint64_t c) {
        if (all || c % 32 == 0 || c >= want.items.size()) return true;
        if (c % 4 != 0) return false;
        const auto next = std::upper_bound(want.group_starts.begin(), want.group_starts.end(), c);
        const uint64_t walk_end = next + 1 < want.group_starts.end() ? *(next + 1) - 1 : want.items.size() - 1;
        return park_of(c) != park_of(walk_end);
    };
    size_t wrong = 0, failed = 0, crossing = 0, read = 0;
    std::string first_error;
    const auto start = std::chrono::steady_clock::now();
    for (const std::vector<uint8_t>& record : made.next) {
        const Reference ref = reference_of(record, k.table + 1);
        if (!chosen(ref.position)) continue;
        ++read;
        uint64_t entry = 0, partner = 0;
        const std::string error = read_pair(ref.position, ref.offset, entry, partner);
        if (!error.empty()) {
            if (failed++ == 0) first_error = error;
            continue;
        }
        std::vector<uint64_t>& rights = ref.position < open_pairs.size() ? open_pairs[ref.position] : open_pairs[0];
        const auto it =
            std::find_if(rights.begin(), rights.end(), [&](uint64_t r) { return want.items[r] == partner; });
        if (ref.position >= want.items.size() || entry != want.items[ref.position] || it == rights.end()) {
            ++wrong;
            continue;
        }
        // Walks whose entry and partner lie in different parks.
        crossing += park_of(ref.position) != park_of(*it);
        rights.erase(it);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu entries in %zu parks, %zu of %zu references read in %.2f s, %zu across parks\n",
                kind_name(k).c_str(), want.items.size(), table.ranges.size(), read, made.next.size(), seconds,
                crossing);
    EXPECT_EQ(failed, 0u) << first_error;
    EXPECT_EQ(wrong, 0u) << "of " << read << " references read";
    EXPECT_GT(crossing, 0u);

    // Walks that run off the table: from the last group there is no next
    // run; from the group before it, no partner past the last group's size.
    const uint64_t last_group = want.group_starts[want.group_starts.size() - 2];
    const uint64_t last_size = want.items.size() - last_group;
    const char* run_code = k.tuple_bits ? "invalid plot file: E951D7E3" : "invalid plot file: 03774BAA";
    const char* partner_code = k.tuple_bits ? "invalid plot file: 823EA4C8" : "invalid plot file: 39715376";
    uint64_t e = 0, p = 0;
    EXPECT_EQ(read_pair(static_cast<uint32_t>(want.items.size() - 1), 512, e, p), run_code);
    EXPECT_EQ(read_pair(static_cast<uint32_t>(last_group), 0, e, p), run_code);
    const auto before_last = static_cast<uint32_t>(last_group - 1);
    EXPECT_EQ(read_pair(before_last, static_cast<uint32_t>(512 + last_size), e, p), partner_code);
    EXPECT_EQ(read_pair(before_last, static_cast<uint32_t>(511 - last_size), e, p), partner_code);
    // The last entry of the table is a partner still.
    ASSERT_EQ(read_pair(before_last, static_cast<uint32_t>(512 + last_size - 1), e, p), "");
    EXPECT_EQ(p, want.items.back());
}

// Table 4 holds tuple codes at C10 and C11, table 5 back-pointers at C10 and
// C11 and tuple codes above, table 6 back-pointers at every level.
INSTANTIATE_TEST_SUITE_P(StoredTables, DensePairWalk,
                         ::testing::Values(StoredKind{4, 9, 52, width_of(52)}, StoredKind{4, 10, 38, width_of(38)},
                                           StoredKind{5, 9, 0, width_of(0)}, StoredKind{5, 10, 0, width_of(0)},
                                           StoredKind{5, 11, 63, width_of(63)}, StoredKind{5, 12, 55, width_of(55)},
                                           StoredKind{5, 13, 47, width_of(47)}, StoredKind{5, 14, 39, width_of(39)},
                                           StoredKind{6, 9, 0, width_of(0)}, StoredKind{6, 14, 0, width_of(0)}),
                         [](const ::testing::TestParamInfo<StoredKind>& info) { return kind_name(info.param); });

}  // namespace
