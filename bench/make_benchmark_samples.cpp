// Generator of the start-up benchmark's sample codes (not a timed benchmark).
//
// Builds table 1, table 2 and the table-3 matches of the benchmark plot id
// over 2^26 consecutive x values starting at 2^31, with the same kernels the
// miner uses (f1 through ChaCha8, compute_f2, the kBC rule), and prints the
// multiset codes of the four x >> 16 values of `wanted` table-3 entries spread
// over all found, one per line. Table-1 groups are matched only inside one
// bucket, as the CPU table rebuild does, so that every printed code is one the
// rebuild finds again at every version-1 level.
//
// Usage: make_benchmark_samples [wanted (default 157)]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "plotformat/tuple_code.h"
#include "pos/chacha8.h"
#include "pos/fx.h"
#include "pos/kbc_match.h"
#include "pos/pos_constants.h"

namespace {

constexpr uint32_t first_x = 0x80000000u;
constexpr uint32_t x_count = 1u << 26;
constexpr uint32_t x_offset_bits = 26;

struct Table2Entry {
    pos::YValue y;
    uint32_t x_left;
    uint32_t x_right;
};

// Calls `on_match(left_index, right_index)` for every kBC match between
// adjacent groups of `ys` (sorted ascending); with `same_bucket`, group pairs
// that straddle a bucket border are skipped.
template <typename YOf, typename OnMatch>
void match_adjacent_groups(uint64_t count, YOf y_of, bool same_bucket, OnMatch on_match) {
    uint64_t prev_begin = 0, prev_end = 0, begin = 0;
    uint64_t prev_group = ~uint64_t{0};
    while (begin < count) {
        const uint64_t group = y_of(begin) / pos::kbc;
        uint64_t end = begin + 1;
        while (end < count && y_of(end) / pos::kbc == group) ++end;
        const bool adjacent = prev_group != ~uint64_t{0} && group == prev_group + 1 &&
                              (!same_bucket || group / pos::groups_per_bucket == prev_group / pos::groups_per_bucket);
        if (adjacent)
            for (uint64_t l = prev_begin; l < prev_end; ++l)
                for (uint64_t r = begin; r < end; ++r)
                    if (pos::is_kbc_match(y_of(l), y_of(r))) on_match(l, r);
        prev_begin = begin;
        prev_end = end;
        prev_group = group;
        begin = end;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned wanted = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 157;
    uint8_t plot_id[32];
    // The benchmark plot id: 01 23 45 67 89 AB CD EF, four times.
    static constexpr uint8_t pattern[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (int i = 0; i < 32; ++i) plot_id[i] = pattern[i % 8];
    const pos::ChaCha8Key key = pos::make_chacha8_key(plot_id);

    // Table 1: y << 26 | (x - first_x), sorted by y.
    std::vector<uint64_t> table1(x_count);
    {
        constexpr uint32_t batch = 4096;
        std::vector<uint32_t> xs(batch);
        std::vector<pos::YValue> ys(batch);
        for (uint32_t base = 0; base < x_count; base += batch) {
            for (uint32_t j = 0; j < batch; ++j) xs[j] = first_x + base + j;
            pos::compute_f1(key, xs.data(), batch, ys.data());
            for (uint32_t j = 0; j < batch; ++j) table1[base + j] = ys[j] << x_offset_bits | (base + j);
        }
    }
    std::sort(table1.begin(), table1.end());
    const auto y1_of = [&](uint64_t i) { return table1[i] >> x_offset_bits; };
    const auto x1_of = [&](uint64_t i) {
        return first_x + static_cast<uint32_t>(table1[i] & ((uint64_t{1} << x_offset_bits) - 1));
    };

    // Table 2: f2 of every match, in batches of 16.
    std::vector<Table2Entry> table2;
    alignas(64) uint32_t meta_left[16], meta_right[16], meta_out[32];
    alignas(64) pos::YValue y_left[16], y_out[16];
    uint32_t pending = 0;
    const auto flush = [&] {
        pos::compute_f2(meta_left, meta_right, y_left, meta_out, y_out, pending);
        for (uint32_t j = 0; j < pending; ++j) table2.push_back({y_out[j], meta_left[j], meta_right[j]});
        pending = 0;
    };
    match_adjacent_groups(table1.size(), y1_of, true, [&](uint64_t l, uint64_t r) {
        meta_left[pending] = x1_of(l);
        meta_right[pending] = x1_of(r);
        y_left[pending] = y1_of(l);
        if (++pending == 16) flush();
    });
    if (pending) flush();
    table1 = {};
    std::sort(table2.begin(), table2.end(), [](const Table2Entry& a, const Table2Entry& b) { return a.y < b.y; });

    // Table 3: the multiset codes of the x >> 16 values of each match.
    std::vector<uint64_t> codes;
    std::set<uint64_t> seen;
    match_adjacent_groups(table2.size(), [&](uint64_t i) { return table2[i].y; }, false, [&](uint64_t l, uint64_t r) {
        uint32_t v[4] = {table2[l].x_left >> 16, table2[l].x_right >> 16, table2[r].x_left >> 16,
                         table2[r].x_right >> 16};
        std::sort(v, v + 4, [](uint32_t a, uint32_t b) { return a > b; });
        const uint64_t code = plotformat::subset4_code(v[0] + 3, v[1] + 2, v[2] + 1, v[3]);
        uint32_t back[4];
        plotformat::decode_multiset4(code, back);
        if (!std::equal(v, v + 4, back)) {
            std::fprintf(stderr, "code %llu does not decode back\n", static_cast<unsigned long long>(code));
            std::exit(1);
        }
        if (seen.insert(code).second) codes.push_back(code);
    });
    std::fprintf(stderr, "%zu table-2 entries, %zu distinct table-3 codes\n", table2.size(), codes.size());
    if (codes.size() < wanted) {
        std::fprintf(stderr, "fewer table-3 entries than the %u wanted\n", wanted);
        return 1;
    }
    for (unsigned i = 0; i < wanted; ++i)
        std::printf("%lluull,\n", static_cast<unsigned long long>(codes[uint64_t{i} * codes.size() / wanted]));
    return 0;
}
