#pragma once

// The trees of the real proofs of the test data: every entry of tables 1 to
// 7 (y and metadata) recomputed with the CPU kernels, the GPU records a
// proving run would return for them, and the reference quality strings.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gpu/backend_table.h"
#include "pos/chacha8.h"
#include "pos/fx.h"
#include "pos/lane_rows.h"
#include "tests/pos/real_proofs.h"

namespace proof_tree_test {

using pos::test::RealProof;

struct Entry {
    pos::YValue y = 0;
    std::array<uint32_t, 4> meta{};
};

// tables[t] holds the 64 >> (t - 1) entries of table t in proof order.
struct ProofTree {
    std::vector<Entry> tables[8];
    uint32_t f7 = 0;
};

inline ProofTree build_tree(const RealProof& p) {
    using FxFn = void (*)(const uint32_t*, const uint32_t*, const pos::YValue*, uint32_t*, pos::YValue*, uint64_t);
    static constexpr FxFn fx[8] = {nullptr,         nullptr,         pos::compute_f2, pos::compute_f3,
                                   pos::compute_f4, pos::compute_f5, pos::compute_f6, pos::compute_f7};
    ProofTree tree;
    pos::YValue y1[64];
    pos::compute_f1(pos::make_chacha8_key(p.plot_id), p.x, 64, y1);
    for (int i = 0; i < 64; ++i) tree.tables[1].push_back({y1[i], {p.x[i], 0, 0, 0}});
    for (int t = 2; t <= 7; ++t) {
        const auto& below = tree.tables[t - 1];
        const size_t n = below.size() / 2;
        for (size_t first = 0; first < n; first += 16) {
            const size_t count = std::min<size_t>(16, n - first);
            uint32_t ml[64] = {}, mr[64] = {}, mo[64] = {};
            pos::YValue yl[16] = {}, yo[16] = {};
            for (size_t lane = 0; lane < count; ++lane) {
                const Entry& l = below[2 * (first + lane)];
                const Entry& r = below[2 * (first + lane) + 1];
                yl[lane] = l.y;
                for (int row = 0; row < pos::fx_meta_rows[t - 1]; ++row) {
                    ml[pos::lane_row_index(row, lane)] = l.meta[row];
                    mr[pos::lane_row_index(row, lane)] = r.meta[row];
                }
            }
            fx[t](ml, mr, yl, mo, yo, count);
            for (size_t lane = 0; lane < count; ++lane) {
                Entry e{yo[lane], {}};
                for (int row = 0; row < pos::fx_meta_rows[t]; ++row) e.meta[row] = mo[pos::lane_row_index(row, lane)];
                tree.tables[t].push_back(e);
            }
        }
    }
    tree.f7 = __builtin_bswap32(static_cast<uint32_t>(tree.tables[7][0].y));
    return tree;
}

inline uint32_t challenge_top(const RealProof& p) {
    return uint32_t{p.challenge[0]} << 24 | uint32_t{p.challenge[1]} << 16 | uint32_t{p.challenge[2]} << 8 |
           p.challenge[3];
}

// The record a proving run returns for the table-4 entry `index` (levels 9
// and 10: a pair of table-3 entries, x values plain) or the table-5 entry
// `index` (levels 11 to 14: a pair of table-4 entries, 16 big-endian x).
inline GPUProverOutput gpu_record(const RealProof& p, const ProofTree& tree, bool table4, size_t index) {
    GPUProverOutput r{};
    const auto& below = tree.tables[table4 ? 3 : 4];
    const Entry& l = below[2 * index];
    const Entry& rt = below[2 * index + 1];
    r.words[0] = static_cast<uint32_t>(l.y / pos::kbc);
    r.words[1] = static_cast<uint32_t>(l.y % pos::kbc);
    for (int i = 0; i < 4; ++i) r.words[2 + i] = l.meta[i], r.words[6 + i] = rt.meta[i];
    if (!table4)
        for (int i = 0; i < 16; ++i) r.words[10 + i] = __builtin_bswap32(p.x[16 * index + i]);
    return r;
}

// challenge hex -> reference quality string (32 bytes).
inline std::map<std::string, std::array<uint8_t, 32>> load_reference_qualities() {
    std::ifstream in(CLIENT_TEST_DATA "/pos_qualities.txt");
    EXPECT_TRUE(in) << "cannot open pos_qualities.txt";
    std::map<std::string, std::array<uint8_t, 32>> out;
    std::string challenge, quality;
    while (in >> challenge >> quality) {
        std::array<uint8_t, 32> q{};
        for (size_t i = 0; i < 32; ++i) q[i] = static_cast<uint8_t>(std::stoul(quality.substr(2 * i, 2), nullptr, 16));
        out[challenge] = q;
    }
    return out;
}

}  // namespace proof_tree_test
