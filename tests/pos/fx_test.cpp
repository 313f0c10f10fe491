/*
 * Tests the f2..f7 steps. Each step packs left and right metadata with y_left into a per-lane
 * message, hashes it with a 16-lane BLAKE3 one-block kernel, and unpacks digest bits into y and
 * new metadata. Real proofs loaded from a text file are walked up their 64-leaf tree, and the
 * resulting f7 value must equal the first four challenge bytes, both through each tier's own
 * kernels and through the dispatching compute_f functions. Pack and unpack are checked bit by bit
 * against layouts written out here. Every tier is also compared with the first tier for counts
 * 0..16, and lanes and rows it should not write must stay untouched.
 */
#include "pos/fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pos/chacha8.h"
#include "tests/pos/kernel_tiers.h"

namespace pos {
namespace {

using test::KernelTier;

// One f-function step through a tier's own kernels.
void run_fx(const KernelTier& tier, int table, const std::uint32_t* meta_left, const std::uint32_t* meta_right,
            const YValue* y_left, std::uint32_t* meta_out, YValue* y_out, std::size_t count) {
    FxMessageBlock message;
    FxDigestBlock digest;
    // Pack, hash and unpack must run in this order, and the hash reads only
    // fx_message_length[table] bytes of each lane.
    fx_pack_variant_for(table, tier.fx_features)(&message, meta_left, meta_right, y_left, count);
    tier.blake3(&message, &digest, fx_message_length[table], count);
    fx_unpack_variant_for(table, tier.fx_features)(&digest, meta_left, meta_right, meta_out, y_out, count);
}

void skip_unless(CPUFeatures needs) {
    // Skips unless every bit in needs is present, not just some of them.
    if ((detect_cpu_features() & needs) != needs) GTEST_SKIP() << "processor lacks this tier";
}

std::uint32_t hex_byte(const std::string& s, std::size_t i) {
    // Parses the two hex characters of byte i. stoul throws on a non-hex character.
    return static_cast<std::uint32_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
}

struct Proof {
    std::uint8_t plot_id[32];
    std::uint32_t challenge_top;  // first 4 challenge bytes, big-endian
    std::uint32_t xs[64];
};

std::vector<Proof> load_proofs() {
    const char* env = std::getenv("POS_PROOFS_FILE");
    // An empty POS_PROOFS_FILE is treated as unset.
    const std::string path = env && *env ? env : std::string(CLIENT_SHARED_DATA) + "/pos.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<Proof> proofs;
    std::string id, k, challenge, xs;
    // Each record is four whitespace-separated tokens: plot id hex, k, challenge hex, and 512 hex
    // characters holding 64 big-endian 32-bit x values.
    while (in >> id >> k >> challenge >> xs) {
        EXPECT_EQ(k, "32");
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(xs.size(), 512u);
        Proof p{};
        for (int i = 0; i < 32; ++i) p.plot_id[i] = static_cast<std::uint8_t>(hex_byte(id, i));
        p.challenge_top = hex_byte(challenge, 0) << 24 | hex_byte(challenge, 1) << 16 |
                          hex_byte(challenge, 2) << 8 | hex_byte(challenge, 3);
        for (int i = 0; i < 64; ++i)
            p.xs[i] = hex_byte(xs, 4 * i) << 24 | hex_byte(xs, 4 * i + 1) << 16 | hex_byte(xs, 4 * i + 2) << 8 |
                      hex_byte(xs, 4 * i + 3);
        proofs.push_back(p);
    }
    return proofs;
}

// Entries of one level of a proof tree: y and metadata rows of each entry.
struct Level {
    std::vector<YValue> y;
    std::vector<std::vector<std::uint32_t>> meta;  // [entry][row]
};

// f7 of a proof's tree (the 32-bit value), computed with the given f1 and fx steps.
template <class F1, class Fx>
std::uint32_t proof_f7(const Proof& p, F1 f1, Fx fx) {
    Level level;
    level.y.resize(64);
    f1(p, level.y.data());
    for (int i = 0; i < 64; ++i) level.meta.push_back({p.xs[i]});
    for (int table = 2; table <= 7; ++table) {
        // Each table halves the entry count, from 64 through 32, 16, 8, 4 and 2 to one entry after
        // f7.
        const std::size_t pairs = level.y.size() / 2;
        const int in_rows = fx_meta_rows[table - 1], out_rows = fx_meta_rows[table];
        Level next;
        // Pairs go in batches of at most 16 lanes. f2 uses two full batches, f3 one, and f4
        // through f7 a single partial batch of 8, 4, 2 and 1.
        for (std::size_t base = 0; base < pairs; base += 16) {
            const std::size_t n = std::min<std::size_t>(16, pairs - base);
            std::uint32_t ml[64] = {}, mr[64] = {}, mo[64] = {};
            YValue yl[16] = {}, yo[16] = {};
            for (std::size_t j = 0; j < n; ++j) {
                // Entries 2k and 2k+1 are siblings, with the left one at the even index. Only the
                // left y is passed in.
                const std::size_t left = 2 * (base + j);
                yl[j] = level.y[left];
                for (int r = 0; r < in_rows; ++r) {
                    // Metadata is row-major across lanes: row r of lane j sits at index 16*r + j,
                    // so 64 words hold up to four rows.
                    ml[16 * r + j] = level.meta[left][r];
                    mr[16 * r + j] = level.meta[left + 1][r];
                }
            }
            fx(table, ml, mr, yl, mo, yo, n);
            for (std::size_t j = 0; j < n; ++j) {
                next.y.push_back(yo[j]);
                std::vector<std::uint32_t> rows(out_rows);
                for (int r = 0; r < out_rows; ++r) rows[r] = mo[16 * r + j];
                next.meta.push_back(rows);
            }
        }
        level = std::move(next);
    }
    EXPECT_EQ(level.y[0] >> 32, 0u);
    // The f7 y holds the first four digest bytes as a little-endian word. Byte-swapping gives
    // their big-endian value, matching challenge_top.
    return __builtin_bswap32(static_cast<std::uint32_t>(level.y[0]));
}

class FxVariant : public testing::TestWithParam<KernelTier> {};

// Real proofs: f1 of the 64 x values and f2..f7 up the tree end in the challenge.
TEST_P(FxVariant, RealProofsReachTheirChallenge) {
    const KernelTier& tier = GetParam();
    skip_unless(tier.hash_needs | tier.fx_needs);
    const auto proofs = load_proofs();
    ASSERT_FALSE(proofs.empty());
    auto f1 = [&](const Proof& p, YValue* y) {
        const ChaCha8Key key = make_chacha8_key(p.plot_id);
        for (int base = 0; base < 64; base += 16) {
            std::uint32_t counters[16], words[256];
            // Each lane's counter is x >> 4. Its f1 input is keystream word x & 15 of that lane,
            // found at words[16*(x & 15) + j].
            for (int j = 0; j < 16; ++j) counters[j] = p.xs[base + j] >> 4;
            tier.chacha8(key, counters, words, 16);
            for (int j = 0; j < 16; ++j)
                y[base + j] = f1_from_keystream_word(words[16 * (p.xs[base + j] & 15) + j], p.xs[base + j]);
        }
    };
    auto fx = [&](int table, const std::uint32_t* ml, const std::uint32_t* mr, const YValue* yl, std::uint32_t* mo,
                  YValue* yo, std::size_t n) { run_fx(tier, table, ml, mr, yl, mo, yo, n); };
    for (const Proof& p : proofs) EXPECT_EQ(proof_f7(p, f1, fx), p.challenge_top);
}

TEST(ComputeFx, RealProofsReachTheirChallengeThroughTheChosenKernels) {
    const auto proofs = load_proofs();
    ASSERT_FALSE(proofs.empty());
    auto f1 = [](const Proof& p, YValue* y) { compute_f1(make_chacha8_key(p.plot_id), p.xs, 64, y); };
    auto fx = [](int table, const std::uint32_t* ml, const std::uint32_t* mr, const YValue* yl, std::uint32_t* mo,
                 YValue* yo, std::size_t n) {
        using Fn = void (*)(const std::uint32_t*, const std::uint32_t*, const YValue*, std::uint32_t*, YValue*,
                            std::uint64_t);
        const Fn fns[] = {compute_f2, compute_f3, compute_f4, compute_f5, compute_f6, compute_f7};
        // fns is indexed from f2. compute_f7 is given no metadata output here.
        fns[table - 2](ml, mr, yl, table == 7 ? nullptr : mo, yo, n);
    };
    for (const Proof& p : proofs) EXPECT_EQ(proof_f7(p, f1, fx), p.challenge_top);
}

// The message layout as the bit string y_L (38 bits) || fields, written
// independently of the kernels from the table of fields per function.
struct FieldList {
    int count;
    const char* fields[8];  // "L0" .. "R3"
};
// Entries 2..7 list, in message order, the metadata fields that follow y. L and R name the side,
// and the digit names the row. Entries 0 and 1 are unused.
const FieldList message_fields[8] = {
    {}, {},
    {2, {"L0", "R0"}},
    {4, {"L0", "L1", "R0", "R1"}},
    {8, {"L0", "L1", "L2", "L3", "R0", "R1", "R2", "R3"}},
    {8, {"L1", "L0", "L3", "L2", "R1", "R0", "R3", "R2"}},
    {6, {"L1", "L0", "L2", "R1", "R0", "R2"}},
    {4, {"L1", "L0", "R1", "R0"}},
};

std::vector<std::uint8_t> expected_message(int table, std::size_t lane, const std::uint32_t* ml,
                                           const std::uint32_t* mr, const YValue* yl) {
    std::vector<int> bits;
    // y's 38 bits come first, most significant bit first, and each field then adds 32 bits in the
    // same order.
    for (int b = 37; b >= 0; --b) bits.push_back(int(yl[lane] >> b) & 1);
    const FieldList& fl = message_fields[table];
    for (int f = 0; f < fl.count; ++f) {
        const std::uint32_t* rows = fl.fields[f][0] == 'L' ? ml : mr;
        const std::uint32_t v = rows[16 * (fl.fields[f][1] - '0') + lane];
        for (int b = 31; b >= 0; --b) bits.push_back(int(v >> b) & 1);
    }
    std::vector<std::uint8_t> bytes(64, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) bytes[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    // For f2, 38 + 2·32 = 102 bits round up to 13 bytes. For f4, 294 bits round up to 37 bytes.
    EXPECT_EQ((bits.size() + 7) / 8, fx_message_length[table]);
    return bytes;
}

std::vector<std::uint8_t> message_lane(const FxMessageBlock& m, std::size_t lane) {
    std::vector<std::uint8_t> bytes;
    for (int w = 0; w < 16; ++w)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(m.words[16 * w + lane] >> (8 * b)));
    return bytes;
}

struct RandomBatch {
    std::uint32_t ml[64], mr[64];
    YValue yl[16];
    explicit RandomBatch(std::mt19937_64& rng) {
        for (auto& w : ml) w = static_cast<std::uint32_t>(rng());
        for (auto& w : mr) w = static_cast<std::uint32_t>(rng());
        // y values are masked with y_limit − 1, so random inputs stay inside f1's output range.
        for (auto& y : yl) y = rng() & (y_limit - 1);
    }
};

TEST_P(FxVariant, PacksTheBitStringOfEachFunction) {
    const KernelTier& tier = GetParam();
    skip_unless(tier.fx_needs);
    std::mt19937_64 rng(23);
    for (int table = 2; table <= 7; ++table) {
        for (int trial = 0; trial < 4; ++trial) {
            RandomBatch in(rng);
            FxMessageBlock m;
            fx_pack_variant_for(table, tier.fx_features)(&m, in.ml, in.mr, in.yl, 16);
            for (std::size_t lane = 0; lane < 16; ++lane)
                ASSERT_EQ(message_lane(m, lane), expected_message(table, lane, in.ml, in.mr, in.yl))
                    << "f" << table << " lane " << lane;
        }
    }
}

// D[a..b]: digest bits a to b, bit 0 the most significant bit of byte 0.
std::uint64_t digest_bits(const FxDigestBlock& d, std::size_t lane, int a, int b) {
    std::uint64_t v = 0;
    for (int i = a; i <= b; ++i) {
        // Bit i lies in lane word i/32, in little-endian byte (i%32)/8, and at bit 7 − i%8 of that
        // byte. For i = 38, that is word 1, byte 0, bit 1.
        const std::uint32_t word = d.words[16 * (i / 32) + lane];
        const int byte = (i % 32) / 8;
        v = v << 1 | ((word >> (8 * byte + 7 - i % 8)) & 1);
    }
    return v;
}

TEST_P(FxVariant, UnpacksTheDigestBitsOfEachFunction) {
    const KernelTier& tier = GetParam();
    skip_unless(tier.fx_needs);
    std::mt19937_64 rng(29);
    // Output rows per table as digest bit ranges (start bit of 32), or copies.
    const int digest_rows[8][4] = {{}, {}, {}, {}, {70, 38, 134, 102}, {70, 38, 102}, {70, 38}, {}};
    for (int table = 2; table <= 7; ++table) {
        RandomBatch in(rng);
        FxDigestBlock d;
        for (auto& w : d.words) w = static_cast<std::uint32_t>(rng());
        std::uint32_t mo[64];
        YValue yo[16];
        fx_unpack_variant_for(table, tier.fx_features)(&d, in.ml, in.mr, mo, yo, 16);
        for (std::size_t lane = 0; lane < 16; ++lane) {
            SCOPED_TRACE(testing::Message() << "f" << table << " lane " << lane);
            if (table == 7) {
                EXPECT_EQ(yo[lane], d.words[lane]);
                // The f7 y is digest word 0 as stored, and its byte swap reads as digest bits
                // 0..31.
                EXPECT_EQ(__builtin_bswap32(static_cast<std::uint32_t>(yo[lane])), digest_bits(d, lane, 0, 31));
                continue;
            }
            EXPECT_EQ(yo[lane], digest_bits(d, lane, 0, 37));
            if (table == 2) {
                EXPECT_EQ(mo[lane], in.ml[lane]);
                EXPECT_EQ(mo[16 + lane], in.mr[lane]);
            } else if (table == 3) {
                EXPECT_EQ(mo[lane], in.ml[lane]);
                EXPECT_EQ(mo[16 + lane], in.ml[16 + lane]);
                EXPECT_EQ(mo[32 + lane], in.mr[lane]);
                EXPECT_EQ(mo[48 + lane], in.mr[16 + lane]);
            } else {
                for (int r = 0; r < fx_meta_rows[table]; ++r)
                    EXPECT_EQ(mo[16 * r + lane], digest_bits(d, lane, digest_rows[table][r], digest_rows[table][r] + 31))
                        << "row " << r;
            }
        }
    }
}

// Every count from 0 to 16: the lanes of the tier's groups are written and
// equal the scalar result, the rest and any row past the table's are untouched.
TEST_P(FxVariant, AgreesWithScalarForEveryCount) {
    const KernelTier& tier = GetParam();
    skip_unless(tier.hash_needs | tier.fx_needs);
    std::mt19937_64 rng(31);
    constexpr std::uint32_t untouched = 0xa5a5a5a5;
    for (int table = 2; table <= 7; ++table) {
        RandomBatch in(rng);
        // Bits above 37 of y_left take no part.
        YValue noisy[16];
        // rng() << 38 sets only bits above 37. The tier must ignore them and still match the clean
        // reference.
        for (int i = 0; i < 16; ++i) noisy[i] = in.yl[i] | (rng() << 38);
        std::uint32_t expected_meta[64];
        YValue expected_y[16];
        // The first entry of kernel_tiers, run on clean y values, is the reference.
        run_fx(test::kernel_tiers[0], table, in.ml, in.mr, in.yl, expected_meta, expected_y, 16);
        for (std::size_t count = 0; count <= 16; ++count) {
            std::uint32_t mo[64];
            YValue yo[16];
            std::fill(std::begin(mo), std::end(mo), untouched);
            std::fill(std::begin(yo), std::end(yo), YValue{untouched});
            run_fx(tier, table, in.ml, in.mr, noisy, mo, yo, count);
            const std::size_t written = test::lanes_written(tier, count);
            for (std::size_t lane = 0; lane < 16; ++lane) {
                SCOPED_TRACE(testing::Message() << "f" << table << " count " << count << " lane " << lane);
                const bool w = lane < written;
                ASSERT_EQ(yo[lane], w ? expected_y[lane] : YValue{untouched});
                if (w) {
                    if (table < 7) {
                        ASSERT_LT(yo[lane], y_limit);
                    } else {
                        // The f7 result must fit in 32 bits.
                        ASSERT_EQ(yo[lane] >> 32, 0u);
                    }
                }
                // All four rows are checked, so rows past fx_meta_rows[table] must keep the
                // sentinel even in written lanes.
                for (int r = 0; r < 4; ++r) {
                    const bool row_written = w && r < fx_meta_rows[table];
                    ASSERT_EQ(mo[16 * r + lane], row_written ? expected_meta[16 * r + lane] : untouched) << "row " << r;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tiers, FxVariant, testing::ValuesIn(test::kernel_tiers), test::tier_name);

TEST(FxLayout, CarriesTheRowsOfF4AndF5InTheirTableOrder) {
    std::uint32_t rows[64];
    for (int r = 0; r < 4; ++r)
        for (int lane = 0; lane < 16; ++lane) rows[16 * r + lane] = static_cast<std::uint32_t>(r + 1);
    const YValue y[16] = {};
    FxMessageBlock m;
    // After y (38 bits), the fields start at bit 38: read 32-bit values from there.
    auto field = [&](int f) {
        const auto bytes = message_lane(m, 0);
        std::uint32_t v = 0;
        // Reads the 32 message bits starting at 38 + 32·f, most significant first.
        for (int i = 38 + 32 * f; i < 70 + 32 * f; ++i) v = v << 1 | ((bytes[i / 8] >> (7 - i % 8)) & 1);
        return v;
    };
    pack_f4_input_scalar(&m, rows, rows, y, 1);
    EXPECT_EQ(std::vector<std::uint32_t>({field(0), field(1), field(2), field(3)}),
              std::vector<std::uint32_t>({1, 2, 3, 4}));
    pack_f5_input_scalar(&m, rows, rows, y, 1);
    EXPECT_EQ(std::vector<std::uint32_t>({field(0), field(1), field(2), field(3)}),
              std::vector<std::uint32_t>({2, 1, 4, 3}));
    // f2 hashes 13 bytes: the right x's low 6 bits in bits 7..2 of byte 12.
    std::uint32_t xl[16], xr[16];
    std::fill(std::begin(xl), std::end(xl), 0u);
    std::fill(std::begin(xr), std::end(xr), 0x3fu);
    pack_f2_input_scalar(&m, xl, xr, y, 1);
    const auto bytes = message_lane(m, 0);
    // y and L0 fill bits 0..69 with zeros and R0 fills bits 70..101. The low six bits of 0x3f land
    // in bits 96..101, which are bits 7..2 of byte 12, giving 0xfc.
    EXPECT_EQ(bytes[12], 0xfc);
    EXPECT_TRUE(std::all_of(bytes.begin() + 13, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace pos
