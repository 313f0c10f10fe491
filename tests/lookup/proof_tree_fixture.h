#pragma once

// The trees of the real proofs of the test data: every entry of tables 1 to
// 7 (y and metadata) recomputed with the CPU kernels, the GPU records a
// proving run would return for them, the reference quality strings, and an
// engine with a scripted GPU whose jobs read a fake plot holding such trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "gpu/backend_table.h"
#include "gpu/client_handles.h"
#include "gpu/scripted_backend_table.h"
#include "lookup/lookup_engine.h"
#include "lookup/quality_job.h"
#include "lookup/quality_job_reads.h"
#include "plotformat/tuple_code.h"
#include "pos/canonical_proof.h"
#include "pos/chacha8.h"
#include "pos/fx.h"
#include "pos/lane_rows.h"
#include "tests/lookup/lookup_fixture.h"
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

// The quality string of a quality for its challenge: SHA-256(challenge || the
// quality's 8 bytes).
inline std::array<uint8_t, 32> quality_string(const RealProof& p, uint64_t quality) {
    std::array<uint8_t, 32> out{};
    crypto::sha256_32_8(out.data(), p.challenge, reinterpret_cast<const uint8_t*>(&quality));
    return out;
}

// The proof-order index of the table-4 (levels 9, 10) or table-5 entry
// (levels 11-14) that holds the challenge's quality pair.
inline size_t quality_entry(const RealProof& p, bool table4) {
    uint64_t canonical[32];
    uint32_t big_endian[64];
    for (int i = 0; i < 64; ++i) big_endian[i] = __builtin_bswap32(p.x[i]);
    pos::canonicalize_proof64(reinterpret_cast<const uint8_t*>(big_endian), canonical);
    const uint32_t pair = p.challenge[31] & 31;
    const uint32_t wanted = static_cast<uint32_t>(canonical[pair]);  // the pair's smaller x
    const size_t span = table4 ? 8 : 16;
    for (size_t i = 0; i < 64; ++i)
        if (p.x[i] == wanted) return i / span;
    ADD_FAILURE() << "quality x not in the proof";
    return 0;
}

// A plot's reads served from maps, keyed by (descriptor, position, offset)
// or (descriptor, position), and leaf rebuilds keyed by the four ranges.
class FakePlotReads : public JobPlotReads {
public:
    using Key = std::array<uint64_t, 3>;
    std::map<Key, std::array<uint64_t, 2>> pairs42, pairs64;
    std::map<Key, uint64_t> entries;
    std::map<std::array<uint32_t, 4>, std::vector<std::pair<LeafCandidate, uint64_t>>> leaves;
    std::atomic<int> reads{0};
    bool real_rebuild = false;  // leaves go through the engine's CPU rebuild

    std::array<uint64_t, 2> pair_entries42(PlotFile&, uint32_t position, uint16_t offset, uint64_t,
                                           uint32_t table) override {
        ++reads;
        return at(pairs42, {table, position, offset});
    }
    std::array<uint64_t, 2> pair_entries64(PlotFile&, uint32_t position, uint16_t offset, uint64_t,
                                           uint32_t table) override {
        ++reads;
        return at(pairs64, {table, position, offset});
    }
    uint64_t entry_at(PlotFile&, uint32_t table, uint64_t position, uint64_t) override {
        ++reads;
        return at(entries, {table, position, 0});
    }
    uint64_t rebuild_leaf(LookupEngine& engine, PlotFile& plot, const uint32_t ranges[4], LeafCandidate candidates[8],
                          uint64_t ys[8]) override {
        if (real_rebuild) return JobPlotReads::rebuild_leaf(engine, plot, ranges, candidates, ys);
        const auto it = leaves.find({ranges[0], ranges[1], ranges[2], ranges[3]});
        if (it == leaves.end()) return 0;
        for (size_t i = 0; i < it->second.size(); ++i) {
            candidates[i] = it->second[i].first;
            ys[i] = it->second[i].second;
        }
        return it->second.size();
    }

private:
    template <class Map>
    static typename Map::mapped_type at(const Map& m, const Key& k) {
        const auto it = m.find(k);
        if (it == m.end()) throw std::runtime_error("not in the fake plot");
        return it->second;
    }
};


// x values of a subtree in canonical order, as pair words.
inline std::vector<uint64_t> canonical_words(const uint32_t* x, size_t len) {
    if (len == 2) return {x[0] < x[1] ? uint64_t{x[1]} << 32 | x[0] : uint64_t{x[0]} << 32 | x[1]};
    auto l = canonical_words(x, len / 2), r = canonical_words(x + len / 2, len / 2);
    bool r_lower = false;
    for (size_t i = l.size(); i-- > 0;)
        if (l[i] != r[i]) {
            r_lower = r[i] < l[i];
            break;
        }
    if (r_lower) std::swap(l, r);
    l.insert(l.end(), r.begin(), r.end());
    return l;
}

// An engine with one directory and one scripted GPU, a fake plot source and
// a directory for plot files.
class JobEngineTest : public ::testing::Test {
protected:
    JobEngineTest() {
        script.devices = {gpu::ScriptedBackend::Device{}};
        GPUProverContext* context = nullptr;
        EXPECT_EQ(script.table()->open_prover_context(0, 0, 0, &context), nullptr);
        handle = std::make_unique<GPUProverContextHandle>(context, script.table());
        GPUProverContextHandle* contexts[] = {handle.get()};
        LookupEngineConfig config = lookup_test::engine_config(1);
        engine = std::make_unique<LookupEngine>(config, &backend, contexts, 1, runtime::heap_allocator(), nullptr,
                                                log.callback(), nullptr);
    }
    ~JobEngineTest() override { engine.reset(); }

    std::shared_ptr<PlotFile> plot(uint8_t version, uint8_t level, const std::string& tag = "") {
        const std::string name = "p" + std::to_string(version) + "_" + std::to_string(level) + tag + ".fpt";
        return engine->open_plot(plots.write_plot(name, version, level), 0, version);
    }

    static std::array<uint8_t, 32> challenge_of(const RealProof& p) {
        std::array<uint8_t, 32> c{};
        std::copy(p.challenge, p.challenge + 32, c.begin());
        return c;
    }

    gpu::ScriptedBackend script;
    GPUBackend backend{script.table()};
    std::unique_ptr<GPUProverContextHandle> handle;
    FakePlotReads reads;
    ScopedJobPlotReads scoped{reads};
    lookup_test::PlotDirectory plots;
    lookup_test::LogLines log;
    JobCompletionQueue queue;
    std::unique_ptr<LookupEngine> engine;
};

// The version-2 tree under one table-7 entry in the fake source (entry
// counts of the fixture's plots: table t has 1000 + t - 2 entries). Tuple
// codes 100 + i, i in node order: the table-4 entries at levels 9 and 10,
// the table-5 entries at levels 11 to 14.
inline plotformat::ParkEntry74 gpu_tree(FakePlotReads& reads, uint8_t level) {
    reads.pairs42[{4, 17, 5}] = {3 * 1003 + 11, 2 * 1003 + 40};
    if (level >= 11) {
        reads.pairs64[{3, 11, 3}] = {100, 101};
        reads.pairs64[{3, 40, 2}] = {102, 103};
    } else {
        reads.pairs42[{3, 11, 3}] = {1 * 1002 + 7, 4 * 1002 + 9};
        reads.pairs42[{3, 40, 2}] = {0 * 1002 + 21, 6 * 1002 + 30};
        reads.pairs64[{2, 7, 1}] = {100, 101};
        reads.pairs64[{2, 9, 4}] = {102, 103};
        reads.pairs64[{2, 21, 0}] = {104, 105};
        reads.pairs64[{2, 30, 6}] = {106, 107};
    }
    return {5 * 1004 + 17, 0};
}

// The version-1 tree of a real proof in the fake source: positions and line
// points for every inner node, a leaf code for every leaf and its rebuilt
// candidates (the real one, plus with `junk` one from another proof in a
// random place). Each inner node randomly either has its canonically first
// child as child 2n - 31 with positions exactly the table's order threshold
// apart, or any child order with positions close together. Returns the
// root's position.
// The stored code of a version-1 leaf: the multiset of its x values' ranges
// of 2^16 (level byte 0).
inline uint64_t leaf_range_code(const uint32_t* x) {
    uint64_t r[4] = {x[0] >> 16, x[1] >> 16, x[2] >> 16, x[3] >> 16};
    std::sort(r, r + 4, std::greater<>());
    auto choose = [](uint64_t n, int k) {
        unsigned __int128 v = 1;
        for (int i = 0; i < k; ++i) v = v * (n - i) / (i + 1);
        return static_cast<uint64_t>(v);
    };
    return choose(r[0] + 3, 4) + choose(r[1] + 2, 3) + choose(r[2] + 1, 2) + r[3];
}

inline uint64_t cpu_tree(FakePlotReads& reads, const RealProof& p, const ProofTree& tree, std::mt19937& rng,
                         const RealProof* junk = nullptr) {
    static constexpr uint64_t thresholds[8] = {0, 0, 0, 0, 15000000, 30000000, 60000000, 120000000};
    uint64_t next_slot[5] = {};
    uint32_t leaf_code = 5000;
    // Node at table t covering proof x [start, start + 2^(t-1)), at `position` of `descriptor`.
    std::function<void(int, size_t, uint64_t)> place = [&](int t, size_t start, uint64_t position) {
        const uint32_t descriptor = static_cast<uint32_t>(t - 3);
        if (t == 3) {
            const uint64_t code = reads.real_rebuild ? leaf_range_code(p.x + start) : leaf_code++;
            reads.entries[{0, position, 0}] = code;
            uint32_t ranges[4];
            plotformat::decode_multiset4(code, ranges);
            auto& list = reads.leaves[{ranges[0], ranges[1], ranges[2], ranges[3]}];
            const LeafCandidate real{{p.x[start], p.x[start + 1], p.x[start + 2], p.x[start + 3]}};
            list.push_back({real, tree.tables[2][start / 2].y});
            if (junk) {
                const LeafCandidate other{{junk->x[start], junk->x[start + 1], junk->x[start + 2], junk->x[start + 3]}};
                list.insert(list.begin() + (rng() % 2), {other, tree.tables[2][start / 2].y ^ 0x5555});
            }
            return;
        }
        const size_t half = size_t{1} << (t - 2);
        const auto l = canonical_words(p.x + start, half), r = canonical_words(p.x + start + half, half);
        bool right_first = false;
        for (size_t i = l.size(); i-- > 0;)
            if (l[i] != r[i]) {
                right_first = r[i] < l[i];
                break;
            }
        const uint64_t y = 200000000ull * ++next_slot[descriptor - 1];
        uint64_t gap;
        size_t larger_start;  // the half that gets the larger position (child 2n - 32)
        if (rng() % 2) {
            gap = thresholds[t];
            larger_start = right_first ? start : start + half;  // the canonically second half
        } else {
            gap = 1 + rng() % 1000;
            larger_start = rng() % 2 ? start : start + half;
        }
        const uint64_t x = y + gap;
        reads.entries[{descriptor, position, 0}] = x * (x - 1) / 2 + y;
        place(t - 1, larger_start, x);
        place(t - 1, larger_start == start ? start + half : start, y);
    };
    place(7, 0, 777);
    return 777;
}

}  // namespace proof_tree_test
