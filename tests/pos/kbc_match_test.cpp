/*
 * Checks is_kbc_match against hand-picked y pairs, checks the match target table and PackedY
 * against that rule, and runs every PairMatcher variant this processor supports against a
 * brute-force reference built from is_kbc_match. Matcher tests build byte records whose first four
 * bytes hold a packed group and offset, followed by random filler. They call match into an output
 * buffer with guard pairs past the capacity and compare the result with brute_force, including its
 * order and truncation. The fixture checks after each test that every allocation was freed and,
 * for scalar, that the slot table is back to zero. The real-proof test walks each proof up its
 * tree through compute_f2 to compute_f7 and compares the top value with the challenge.
 */
#include "pos/kbc_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pos/chacha8.h"
#include "pos/fx.h"
#include "pos/match_targets.h"
#include "tests/pos/real_proofs.h"

namespace pos {

// Lets gtest print a MatchPair as {left,right} when an EXPECT_EQ on pairs or vectors of pairs
// fails.
void PrintTo(const MatchPair& p, std::ostream* os) { *os << "{" << p.left << "," << p.right << "}"; }

namespace {

// --- the rule and its table ---------------------------------------------------

TEST(KbcMatch, RuleCases) {
    // One case per row: left y, right y and whether the rule must accept that ordered pair.
    struct Case {
        YValue left, right;
        bool match;
    };
    // Writing right values as g plus an offset puts them in the group after left values below g.
    const YValue g = kbc;
    const Case cases[] = {
        {0, 15113, true},             // m = 0, equal c
        {0, 15114, false},            //
        {0, 15244, true},             // offset 131: b = 1, c = 4 = (2*1)^2
        {15113, 30227, true},         // odd left group: c_R - c_L = 1 = 1^2
        {15113, 30226, false},        //
        {14986, g + 4, true},         // b wraps: 118 -> 0 at m = 1, c = 4
        {0, g + 8129, false},         // m = 64 never matches
        {0, 0, false},                // same group
        {0, 2 * g, false},            // two groups apart
        {15113, 0, false},            // right group before the left one
        {g + 5, 5, false},            //
        {(YValue{1} << 38) - 2 * g, (YValue{1} << 38) - g, true},  // top of the range
    };
    // Both y values are streamed so a failing row can be found.
    for (const Case& c : cases) {
        EXPECT_EQ(is_kbc_match(c.left, c.right), c.match) << c.left << " " << c.right;
    }
}

TEST(KbcMatch, TargetTableCases) {
    // Indexed as targets[parity][left offset][m], where m runs over the 64 bin distances.
    const MatchTargetTable& t = match_target_table();
    EXPECT_EQ(t.targets[0][0][0], 0);
    EXPECT_EQ(t.targets[1][0][0], 1);
    EXPECT_EQ(t.targets[0][126][0], 126);
    EXPECT_EQ(t.targets[0][127][0], 127);
    EXPECT_EQ(t.targets[0][15112][63], 7874);
    // The exact byte size pins the element type and all three dimensions.
    EXPECT_EQ(sizeof(MatchTargetTable), 3868928u);
    // Every target must be a valid offset inside one group, below kbc.
    for (unsigned p = 0; p < 2; ++p)
        for (unsigned o = 0; o < kbc; ++o)
            for (unsigned m = 0; m < 64; ++m) ASSERT_LT(t.targets[p][o][m], kbc);
}

// The table row of a left offset holds exactly the right offsets that the rule
// accepts, in ascending distance m.
TEST(KbcMatch, TargetRowsAreTheRule) {
    const MatchTargetTable& t = match_target_table();
    std::mt19937 rng(7);
    // Edge offsets at the first and last bins and their neighbours, plus 40 random ones from a
    // fixed seed so runs repeat.
    std::vector<unsigned> offsets = {0, 126, 127, 14985, 14986, kbc - 1};
    for (int i = 0; i < 40; ++i) offsets.push_back(rng() % kbc);
    for (unsigned p = 0; p < 2; ++p) {
        for (unsigned o : offsets) {
            // The left group is 4 + p, so its low bit is p, and the right group is the next one.
            const YValue left = YValue{4 + p} * kbc + o;  // group of parity p
            std::vector<unsigned> accepted;
            // Tries every right offset of the following group, so accepted ends up in ascending
            // offset order.
            for (unsigned r = 0; r < kbc; ++r)
                if (is_kbc_match(left, (YValue{5 + p}) * kbc + r)) accepted.push_back(r);
            std::vector<unsigned> row(t.row(p, o), t.row(p, o) + 64);
            // Entry m must sit exactly m bins after the left bin, modulo kb. For example, a left
            // offset in bin kb - 1 with m = 1 needs a target in bin 0.
            for (unsigned m = 0; m < 64; ++m) {
                const unsigned b_l = o / kc, b_r = row[m] / kc;
                EXPECT_EQ((b_r + kb - b_l) % kb, m);
            }
            // The row is in m order and accepted is in offset order, so the row is sorted first;
            // equality then shows the row holds exactly the accepted offsets with none missing or
            // repeated.
            std::sort(row.begin(), row.end());
            EXPECT_EQ(row, accepted) << "parity " << p << " offset " << o;
        }
    }
}

TEST(KbcMatch, PackedYRoundTrip) {
    // Values at group edges, at the bucket edge and at the top of the 38-bit range.
    for (YValue y : {YValue{0}, YValue{15112}, YValue{15113}, bucket_y_span - 1, bucket_y_span,
                     bucket_y_span * 77 + 123456789, (YValue{1} << 38) - 1}) {
        // PackedY keeps only the offset and the group within the bucket, so the bucket has to be
        // passed back in to rebuild y.
        const PackedY p = PackedY::from_y(y);
        EXPECT_EQ(p.offset(), y % kbc);
        EXPECT_EQ(p.group(), (y / kbc) % groups_per_bucket);
        EXPECT_EQ(p.y(PackedY::bucket_of(y)), y);
    }
    // The largest 38-bit y falls in bucket 127.
    EXPECT_EQ(PackedY::bucket_of((YValue{1} << 38) - 1), 127u);
}

// --- matchers -----------------------------------------------------------------

// Counts what is taken and given back.
class CountingAllocator final : public runtime::MemoryAllocator {
public:
    // A refused allocation is not counted, so live counts only blocks actually handed out.
    void* allocate(uint64_t size, uint64_t alignment) override {
        if (fail) return nullptr;
        ++live;
        return runtime::heap_allocator().allocate(size, alignment);
    }
    // Freeing null leaves the count alone but is still passed on to the heap allocator.
    void free(void* pointer) override {
        if (pointer != nullptr) --live;
        runtime::heap_allocator().free(pointer);
    }
    int live = 0;
    bool fail = false;
};

struct Variant {
    const char* name;
    CPUFeatures features;
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// Scalar is always listed, with cpu_sse2 as its feature byte; each other variant is listed only
// when detect_cpu_features reports its feature.
std::vector<Variant> runnable_variants() {
    const CPUFeatures have = detect_cpu_features();
    std::vector<Variant> v = {{"scalar", cpu_sse2}};
    if (have & cpu_sse41) v.push_back({"sse41", cpu_sse41});
    if (have & cpu_avx2) v.push_back({"avx2", cpu_avx2});
    if (have & cpu_avx512bw) v.push_back({"avx512", cpu_avx512bw});
    return v;
}

// Records of one group: the PackedY first, then filler bytes.
struct Group {
    std::uint32_t group;  // group within the bucket
    std::vector<std::uint16_t> offsets;

    // Fills all bytes at random, then overwrites the first four bytes of each record with (group
    // << 14) | offset in host byte order. For example, group 3 and offset 100 give 49252. Filler
    // after that word differs on every call.
    std::vector<std::uint8_t> records(std::size_t stride, std::mt19937& rng) const {
        std::vector<std::uint8_t> bytes(offsets.size() * stride + 1);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::uint32_t packed = (group << 14) | offsets[i];
            std::memcpy(bytes.data() + i * stride, &packed, 4);
        }
        return bytes;
    }
};

// Every pair by the rule, in the order all matchers promise: by left index,
// then distance m, then right index; limited to the first 512 of each group.
std::vector<MatchPair> brute_force(const Group& l, const Group& r) {
    // Tuples (i, m, j) sort lexicographically into the promised order: left index, then bin
    // distance, then right index.
    std::vector<std::tuple<unsigned, unsigned, unsigned>> found;
    // Only the first 512 entries of each side can take part, matching the limit of the matchers.
    const std::size_t hl = std::min<std::size_t>(l.offsets.size(), 512);
    const std::size_t hr = std::min<std::size_t>(r.offsets.size(), 512);
    for (unsigned i = 0; i < hl; ++i) {
        for (unsigned j = 0; j < hr; ++j) {
            if (!is_kbc_match(YValue{l.group} * kbc + l.offsets[i], YValue{r.group} * kbc + r.offsets[j])) continue;
            // m is the bin distance from the left offset to the right one modulo kb, the same
            // formula TargetRowsAreTheRule checks.
            const unsigned m = (r.offsets[j] / kc + kb - l.offsets[i] / kc) % kb;
            found.emplace_back(i, m, j);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<MatchPair> pairs;
    // The m key is dropped once sorted; indices below 512 fit in uint16.
    for (auto& [i, m, j] : found) pairs.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j)});
    return pairs;
}

std::vector<MatchPair> run(PairMatcher& matcher, const Group& l, const Group& r, std::size_t capacity,
                           std::size_t stride, std::mt19937& rng) {
    const auto lb = l.records(stride, rng);
    const auto rb = r.records(stride, rng);
    // Guard pairs after the capacity catch writes past it.
    std::vector<MatchPair> out(capacity + 64, MatchPair{0xdead, 0xbeef});
    // The parity argument is the low bit of the left group, the same index the target table uses.
    const std::uint64_t n = matcher.match(lb.data(), l.offsets.size(), rb.data(), r.offsets.size(), stride,
                                          out.data(), capacity, static_cast<std::uint8_t>(l.group & 1));
    EXPECT_LE(n, capacity);
    for (std::size_t k = capacity; k < out.size(); ++k) EXPECT_EQ(out[k], (MatchPair{0xdead, 0xbeef}));
    // Taking the minimum keeps the resize within bounds even when the EXPECT_LE above has failed.
    out.resize(std::min<std::uint64_t>(n, capacity));
    return out;
}

// The scalar matcher must leave every slot at zero after each call, whether it returns or throws.
bool slots_clear(const PairMatcher& matcher) {
    const auto& s = matcher.slot_table;
    return std::all_of(s.begin(), s.end(), [](std::int16_t v) { return v == 0; });
}

// Offsets are uniform over one group, so duplicate offsets can occur.
Group random_group(std::uint32_t group, std::size_t count, std::mt19937& rng) {
    Group g{group, {}};
    for (std::size_t i = 0; i < count; ++i) g.offsets.push_back(static_cast<std::uint16_t>(rng() % kbc));
    return g;
}

// A group drawn from a few offsets only, so that many entries share one: the
// left ones all aim at the right ones, giving far more pairs than a capacity.
std::pair<Group, Group> crowded_groups(std::uint32_t group, std::size_t left_count, std::size_t right_count,
                                       unsigned distinct, std::mt19937& rng) {
    // Each right offset is taken from the target row of a left offset, so it matches at least that
    // one. Repeating few offsets multiplies pairs: with one distinct offset, 40 left by 30 right
    // entries give 40 × 30 = 1200 pairs.
    const unsigned parity = group & 1;
    Group l{group, {}}, r{group + 1, {}};
    std::vector<std::uint16_t> left_offsets;
    for (unsigned k = 0; k < distinct; ++k) left_offsets.push_back(static_cast<std::uint16_t>(rng() % kbc));
    std::vector<std::uint16_t> right_offsets;
    for (unsigned k = 0; k < distinct; ++k)
        right_offsets.push_back(match_target_table().row(parity, left_offsets[k])[rng() % 64]);
    for (std::size_t i = 0; i < left_count; ++i) l.offsets.push_back(left_offsets[rng() % distinct]);
    for (std::size_t j = 0; j < right_count; ++j) r.offsets.push_back(right_offsets[rng() % distinct]);
    return {l, r};
}

class PairMatcherTest : public ::testing::TestWithParam<Variant> {
protected:
    // Each test gets a fresh matcher whose memory comes from the counting allocator.
    void SetUp() override { matcher = make_pair_matcher(allocator, GetParam().features); }
    // Destroying the matcher must return every allocation, so live has to drop to zero.
    void TearDown() override {
        if (std::string(GetParam().name) == "scalar") {
            EXPECT_TRUE(slots_clear(*matcher));
        }
        matcher.reset();
        EXPECT_EQ(allocator.live, 0);
    }
    CountingAllocator allocator;
    PairMatcherPtr matcher;
    std::mt19937 rng{12345};
};

TEST_P(PairMatcherTest, BindsTheChosenVariant) {
    EXPECT_STREQ(matcher->variant_name(), GetParam().name);
    const bool scalar = std::string(GetParam().name) == "scalar";
    // Only the scalar variant owns a slot table, of kbc entries, and a chain pool; it makes three
    // allocations, while every other variant makes one.
    EXPECT_EQ(matcher->slot_table.size(), scalar ? kbc : 0u);
    EXPECT_EQ(matcher->chain_pool.size(), scalar ? 1888u : 0u);
    EXPECT_EQ(allocator.live, scalar ? 3 : 1);
}

// Natural groups (about 236 entries) and the sizes around the 512 limit.
TEST_P(PairMatcherTest, RandomGroupsGiveTheRuleInOrder) {
    // Includes empty sides, sides of exactly 512 and sides over 512, where only the first 512
    // entries count.
    const std::size_t sizes[][2] = {{236, 236}, {1, 300}, {300, 1}, {0, 200}, {200, 0}, {512, 512}, {600, 700}};
    for (const auto& size : sizes) {
        // Groups 10 and 11 cover both parities.
        for (std::uint32_t group : {10u, 11u}) {
            const Group l = random_group(group, size[0], rng), r = random_group(group + 1, size[1], rng);
            // The stride is 8 to 29 bytes, so many records start at byte offsets that are not
            // multiples of 4.
            const std::size_t stride = 8 + rng() % 22;
            const auto expected = brute_force(l, r);
            EXPECT_EQ(run(*matcher, l, r, 4096, stride, rng), expected)
                << size[0] << "x" << size[1] << " parity " << (group & 1);
        }
    }
}

// Left entries in the high bins, whose candidates wrap to the low bins.
TEST_P(PairMatcherTest, WrapOfTheBins) {
    for (std::uint32_t group : {20u, 21u}) {
        Group l{group, {}}, r{group + 1, {}};
        // Left offsets lie in the last 64 bins and right offsets in the first 70, so most
        // candidate targets wrap from the top bins to the bottom ones.
        for (int i = 0; i < 200; ++i) l.offsets.push_back(static_cast<std::uint16_t>(kbc - 1 - rng() % (64 * kc)));
        for (int j = 0; j < 400; ++j) r.offsets.push_back(static_cast<std::uint16_t>(rng() % (70 * kc)));
        // Appended after 200 left and 400 right entries, this pair gets indices 200 and 400.
        l.offsets.push_back(14986);  // b = 118, c = 0
        r.offsets.push_back(4);      // b = 0, c = 4
        const auto expected = brute_force(l, r);
        const auto got = run(*matcher, l, r, 4096, 12, rng);
        EXPECT_EQ(got, expected);
        // The pair is asserted only for the even group 20, the parity in which RuleCases shows it
        // matching.
        if (group == 20) {
            EXPECT_NE(std::find(got.begin(), got.end(), MatchPair{200, 400}), got.end());
        }
    }
}

// Groups with far more pairs than the capacity: every variant keeps exactly
// the first `capacity` pairs of the full order.
TEST_P(PairMatcherTest, CrowdedGroupsFillTheCapacityExactly) {
    // Includes zero, one, and values on either side of powers of two.
    const std::size_t capacities[] = {0, 1, 31, 63, 127, 128, 300, 512, 1024};
    for (unsigned distinct : {1u, 3u, 20u}) {
        for (std::uint32_t group : {30u, 31u}) {
            auto [l, r] = crowded_groups(group, 510 + rng() % 40, 490 + rng() % 40, distinct, rng);
            const auto all = brute_force(l, r);
            // Every capacity tried must cut the full list short.
            ASSERT_GT(all.size(), 1024u);
            for (std::size_t capacity : capacities) {
                // The expected result is the prefix of the full order, not any capacity-sized
                // subset.
                const std::vector<MatchPair> first(all.begin(), all.begin() + capacity);
                EXPECT_EQ(run(*matcher, l, r, capacity, 16, rng), first)
                    << "distinct " << distinct << " capacity " << capacity;
            }
        }
    }
    // A call whose pairs just fit, or exceed the capacity by one.
    auto [l, r] = crowded_groups(40, 40, 30, 1, rng);
    const auto all = brute_force(l, r);
    // One distinct offset on each side makes every one of the 40 left entries match every one of
    // the 30 right entries.
    ASSERT_EQ(all.size(), 1200u);
    EXPECT_EQ(run(*matcher, l, r, 1200, 9, rng), all);
    // One short of the total drops only the last pair of the order.
    EXPECT_EQ(run(*matcher, l, r, 1199, 9, rng), std::vector<MatchPair>(all.begin(), all.end() - 1));
}

// Right entries sharing one offset come in ascending right index.
TEST_P(PairMatcherTest, SharedOffsetsInRightIndexOrder) {
    // Offset 100 in even group 0 against offset 100 in group 1 is an m = 0 match with equal c; the
    // entries at 7000 never match it.
    Group l{0, {100}}, r{1, {}};
    for (int j = 0; j < 12; ++j) r.offsets.push_back(j == 3 || j == 5 || j == 9 ? 100 : 7000);
    EXPECT_EQ(run(*matcher, l, r, 512, 8, rng), (std::vector<MatchPair>{{0, 3}, {0, 5}, {0, 9}}));
    // Removing one shared entry must remove only its pair.
    r.offsets[9] = 7000;
    EXPECT_EQ(run(*matcher, l, r, 512, 8, rng), (std::vector<MatchPair>{{0, 3}, {0, 5}}));
}

// Offsets of kbc or more and parities above 1 come only from corrupt data.
TEST_P(PairMatcherTest, CorruptInputIsRefused) {
    for (int side = 0; side < 2; ++side) {
        // kbc is the first invalid offset, and 0x3fff is the largest value the 14-bit offset field
        // can hold.
        for (std::uint16_t bad : {std::uint16_t(kbc), std::uint16_t(0x3fff)}) {
            Group l = random_group(6, 300, rng), r = random_group(7, 300, rng);
            (side == 0 ? l : r).offsets[rng() % 300] = bad;
            const auto lb = l.records(8, rng), rb = r.records(8, rng);
            std::vector<MatchPair> out(512);
            try {
                matcher->match(lb.data(), 300, rb.data(), 300, 8, out.data(), 512, 0);
                ADD_FAILURE() << "offset " << bad << " accepted";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 checks that the message starts with this prefix.
                EXPECT_EQ(std::string(e.what()).rfind("invalid temp file or faulty RAM: ", 0), 0u) << e.what();
            }
            // Even after a throw, the scalar slot table must be left cleared.
            if (std::string(GetParam().name) == "scalar") {
            EXPECT_TRUE(slots_clear(*matcher));
        }
        }
    }
    // The top two bits of the first word belong to the group and are ignored.
    Group l{8, {0}}, r{9, {0}};
    EXPECT_EQ(run(*matcher, l, r, 512, 8, rng), (std::vector<MatchPair>{{0, 0}}));

    std::uint8_t record[8] = {};
    MatchPair out[1];
    // Parity 2 is refused even on all-zero records.
    EXPECT_THROW(matcher->match(record, 1, record, 1, 8, out, 1, 2), std::runtime_error);
}

// The generator names each instance after its variant, such as scalar or avx2.
INSTANTIATE_TEST_SUITE_P(Variants, PairMatcherTest, ::testing::ValuesIn(runnable_variants()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- real proofs --------------------------------------------------------------

// Up the tree of every real proof: at each level the two siblings match by the
// rule and every matcher variant finds them (left sibling in the left group),
// and f7 of the top equals the challenge. Siblings the other way round never
// match.
TEST(KbcMatch, RealProofsMatchAtEveryLevel) {
    CountingAllocator allocator;
    std::vector<PairMatcherPtr> matchers;
    // One matcher per runnable variant, all drawing from one allocator.
    for (const Variant& v : runnable_variants()) matchers.push_back(make_pair_matcher(allocator, v.features));
    using Fx = void (*)(const std::uint32_t*, const std::uint32_t*, const YValue*, std::uint32_t*, YValue*,
                        std::uint64_t);
    // fx[t - 1] turns the pairs of table t into table t + 1, from f2 up to f7.
    const Fx fx[] = {compute_f2, compute_f3, compute_f4, compute_f5, compute_f6, compute_f7};
    constexpr int meta_rows[] = {1, 2, 4, 4, 3, 2};  // rows of tables 1..6

    const auto proofs = test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    for (const test::RealProof& p : proofs) {
        std::vector<YValue> y(64);
        // Table 1 y values come from f1 over the 64 x values; its metadata is the x value itself.
        compute_f1(make_chacha8_key(p.plot_id), p.x, 64, y.data());
        std::vector<std::vector<std::uint32_t>> meta;
        for (std::uint32_t x : p.x) meta.push_back({x});
        for (int table = 1; table <= 6; ++table) {
            // Each level halves the entries: 64, 32, 16, 8, 4, 2, 1.
            const std::size_t pairs = y.size() / 2;
            std::vector<YValue> next_y;
            std::vector<std::vector<std::uint32_t>> next_meta;
            for (std::size_t j = 0; j < pairs; ++j) {
                const YValue yl = y[2 * j], yr = y[2 * j + 1];
                ASSERT_TRUE(is_kbc_match(yl, yr)) << "table " << table << " pair " << j;
                EXPECT_FALSE(is_kbc_match(yr, yl));
                // Each side is one 4-byte record holding the packed value, with stride 4.
                const std::uint32_t l = PackedY::from_y(yl).value, r = PackedY::from_y(yr).value;
                for (auto& m : matchers) {
                    // Presetting {9,9} makes a written {0,0} visible.
                    MatchPair out[1] = {{9, 9}};
                    EXPECT_EQ(m->match(reinterpret_cast<const std::uint8_t*>(&l), 1,
                                       reinterpret_cast<const std::uint8_t*>(&r), 1, 4, out, 1,
                                       static_cast<std::uint8_t>((yl / kbc) & 1)),
                              1u)
                        << m->variant_name();
                    EXPECT_EQ(out[0], (MatchPair{0, 0}));
                }
            }
            // The fx functions take up to 16 pairs a call, with metadata in rows of 16 lanes: row
            // r of lane j is at index 16 * r + j.
            for (std::size_t base = 0; base < pairs; base += 16) {
                const std::size_t n = std::min<std::size_t>(16, pairs - base);
                std::uint32_t ml[16 * 4] = {}, mr[16 * 4] = {}, mo[16 * 4] = {};
                YValue yl[16] = {}, yo[16] = {};
                for (std::size_t j = 0; j < n; ++j) {
                    yl[j] = y[2 * (base + j)];
                    for (int row = 0; row < meta_rows[table - 1]; ++row) {
                        ml[16 * row + j] = meta[2 * (base + j)][row];
                        mr[16 * row + j] = meta[2 * (base + j) + 1][row];
                    }
                }
                fx[table - 1](ml, mr, yl, mo, yo, n);
                for (std::size_t j = 0; j < n; ++j) {
                    next_y.push_back(yo[j]);
                    std::vector<std::uint32_t> rows;
                    // No metadata is kept after table 6, as f7 is the last level.
                    for (int row = 0; table < 6 && row < meta_rows[table]; ++row) rows.push_back(mo[16 * row + j]);
                    next_meta.push_back(rows);
                }
            }
            y = std::move(next_y);
            meta = std::move(next_meta);
        }
        // Byte-swaps the low 32 bits of the last y and compares them with the first four challenge
        // bytes read big-endian.
        const std::uint32_t f7 = __builtin_bswap32(static_cast<std::uint32_t>(y[0]));
        EXPECT_EQ(f7, std::uint32_t{p.challenge[0]} << 24 | std::uint32_t{p.challenge[1]} << 16 |
                          std::uint32_t{p.challenge[2]} << 8 | p.challenge[3]);
    }
}

TEST(PairMatcher, AllocationFailureThrows) {
    CountingAllocator allocator;
    // Every allocation fails, so creating either variant must throw std::bad_alloc and leave
    // nothing counted.
    allocator.fail = true;
    EXPECT_THROW(make_pair_matcher(allocator, cpu_sse2), std::bad_alloc);
    EXPECT_THROW(make_pair_matcher(allocator, cpu_avx512bw), std::bad_alloc);
    EXPECT_EQ(allocator.live, 0);
}

TEST(PairMatcher, ChoosesTheFirstPresentFeature) {
    CountingAllocator allocator;
    // The feature byte passed in alone selects the variant; for example, 0x20 | 0x04 selects
    // sse41.
    const std::pair<CPUFeatures, const char*> cases[] = {
        {0x7f, "avx512"}, {0x3f, "avx2"}, {0x10, "avx2"}, {0x07, "sse41"},
        {0x05, "sse41"},  {0x03, "scalar"}, {0x0b, "scalar"}, {0x20 | 0x04, "sse41"},
    };
    for (const auto& [features, name] : cases) {
        EXPECT_STREQ(make_pair_matcher(allocator, features)->variant_name(), name) << int(features);
    }
    // Each matcher is a temporary destroyed in its own iteration, so nothing is left allocated.
    EXPECT_EQ(allocator.live, 0);
}

}  // namespace
}  // namespace pos
