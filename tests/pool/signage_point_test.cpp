/*
 * Exercises pool::SignagePointMessage through the plot filter, the proof-of-space challenge,
 * quality checks against the threshold table and the iteration count, and the building, encryption
 * and sending of share packets. Expected values are recomputed independently with OpenSSL SHA-256
 * over real proofs loaded from the test data, so any drift in the hashing rules shows as a
 * mismatch. Process-wide settings such as plot_filter_bits, payout_puzzle_hash, worker_name and
 * runtime::worker_id are swapped in through Scoped and restored when it is destroyed. The Shares
 * fixture derives keys, picks a proof and sets up a session before each share test, and the last
 * test points pool::pool_socket at a loopback pair to watch the packet leave.
 */
#include "pool/signage_point.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/aead.h"
#include "pool/packet_sender.h"
#include "pool/pool_settings.h"
#include "pool/share_difficulty.h"
#include "runtime/profile.h"
#include "tests/pool/packets_test_server.h"
#include "tests/pos/real_proofs.h"

namespace {

using packets_test::failure_of;
using pool::PoolPacket;
using pool::SignagePointMessage;
using Bytes32 = std::array<uint8_t, 32>;

// The published rule, computed here with OpenSSL's one-shot SHA-256.
Bytes32 sha256_of(const std::vector<uint8_t>& message)
{
    // SHA256 writes all 32 bytes, so the digest needs no initialisation.
    Bytes32 digest;
    SHA256(message.data(), message.size(), digest.data());
    return digest;
}

// Builds hash preimages such as plot id || challenge hash || sp hash by appending each span in the
// order given.
std::vector<uint8_t> joined(std::initializer_list<std::span<const uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Reads 8 bytes big-endian, so 01 02 03 04 05 06 07 08 gives 0x0102030405060708; this is how the
// tests read the quality value that a threshold cell is compared with.
uint64_t be64(const uint8_t* p)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// Makes distinct, unrelated 32-byte values from a counter and a tag: the tag goes in byte 0, n in
// bytes 1 to 4 in host byte order, and the whole block is hashed. Expectations are always computed
// from the same call, so byte order does not matter.
Bytes32 counted_hash(uint32_t n, uint8_t tag)
{
    Bytes32 hash{};
    hash[0] = tag;
    std::memcpy(hash.data() + 1, &n, sizeof(n));
    return sha256_of({hash.begin(), hash.end()});
}

// Serialises the 64 32-bit x values big-endian, 4 bytes each, into 256 bytes; with b = 0 the shift
// is 24, so x[0] = 0x01020304 gives bytes 01 02 03 04.
std::array<uint8_t, 256> proof_bytes(const pos::test::RealProof& proof)
{
    std::array<uint8_t, 256> bytes;
    for (int i = 0; i < 64; ++i) {
        for (int b = 0; b < 4; ++b) {
            bytes[4 * i + b] = static_cast<uint8_t>(proof.x[i] >> (24 - 8 * b));
        }
    }
    return bytes;
}

// Baseline fields that the tests vary. With iterations at 1 no proof is a block candidate, since
// required_iterations never returns less than 1 and a candidate needs strictly more iterations
// than that.
pool::SignagePointFields fields_with(uint8_t filter_bits, uint16_t pool_column = 1)
{
    pool::SignagePointFields fields;
    fields.challenge_hash = counted_hash(1, 0xc1);
    fields.sp_hash = counted_hash(2, 0x5b);
    fields.difficulty = 1000;
    fields.iterations = 1;
    fields.server_time = 1'700'000'000;
    fields.pool_column = pool_column;
    fields.sp_index = 7;
    fields.deadline_seconds = 28;
    fields.filter_bits = filter_bits;
    return fields;
}

// Sets a process-wide value for one test and puts the old one back.
template <typename T>
class Scoped {
public:
    // The old value is copied before it is overwritten. The target must outlive this object, and
    // copying is deleted so the value is restored only once.
    Scoped(T& target, T value) : target_(target), saved_(target) { target_ = value; }
    ~Scoped() { target_ = saved_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    T& target_;
    T saved_;
};

pool::QualityThresholdTable zero_table()
{
    // Value-initialised, so every threshold cell is 0.
    pool::QualityThresholdTable table{};
    return table;
}

// plot_filter_value returns the leading bits of the hash as a number, and zero means the plot
// passes. For 00 7f with 9 bits the value is 0, so it passes; with 10 bits the next bit, a 1, is
// included, so it fails.
TEST(PlotFilter, ValueIsTheLeadingBits)
{
    struct Case {
        std::vector<uint8_t> prefix;
        uint32_t bits;
        bool passes;
    };
    const Case cases[] = {
        {{0xff, 0xff, 0xff, 0xff}, 0, true},
        {{0x00, 0x7f, 0xff, 0xff}, 9, true},
        {{0x00, 0x7f, 0xff, 0xff}, 10, false},
        {{0x00, 0x80, 0x00, 0x00}, 9, false},
        {{0x80, 0x00, 0x00, 0x00}, 1, false},
        {{0x7f, 0xff, 0xff, 0xff}, 1, true},
        {{0x00, 0x00, 0x00, 0x00, 0xff}, 32, true},
        {{0x00, 0x00, 0x00, 0x01}, 32, false},
        // Beyond 32 bits the rule goes on over the following bytes.
        {{0x00, 0x00, 0x00, 0x00, 0x7f}, 33, true},
        {{0x00, 0x00, 0x00, 0x00, 0x80}, 33, false},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 47, true},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 48, false},
        {{0x00, 0x00, 0x00, 0x01}, 255, false},
    };
    for (const Case& c : cases) {
        Bytes32 hash{};
        std::copy(c.prefix.begin(), c.prefix.end(), hash.begin());
        // Bytes after the prefix are all ones, so reading even one bit too many makes the value
        // nonzero.
        std::fill(hash.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()), hash.end(), 0xff);
        SCOPED_TRACE(testing::Message() << "bits " << c.bits << " prefix byte 0 " << int(c.prefix[0]));
        EXPECT_EQ(pool::plot_filter_value(hash.data(), c.bits) == 0, c.passes);
    }
    // The first 12 bits of 00 5a are 0000 0000 0101, which is 0x005.
    const Bytes32 hash = {0x00, 0x5a, 0xf0, 0x0f};
    EXPECT_EQ(pool::plot_filter_value(hash.data(), 12), 0x005u);
}

// pos_challenge filters with the smaller of the server's and our own filter
// bits and gives SHA-256(SHA-256(plot id || challenge hash || sp hash)), on
// the plot ids and challenges of real proofs.
TEST(SignagePoint, PosChallengeFollowsThePublishedRule)
{
    const auto proofs = pos::test::load_real_proofs();
    const pool::QualityThresholdTable table = zero_table();
    struct Case {
        uint8_t server_bits;
        uint8_t own_bits;
        uint32_t effective;
    };
    // In each case the effective bit count is the smaller of the server and own bits; server 0
    // gives 0 even with own bits at 9.
    for (const Case c : {Case{0, 9, 0}, Case{12, 9, 9}, Case{5, 9, 5}, Case{9, 6, 6}, Case{1, 9, 1}}) {
        SCOPED_TRACE(testing::Message() << "server " << int(c.server_bits) << " own " << int(c.own_bits));
        Scoped<uint8_t> own(plot_filter_bits, c.own_bits);
        size_t passed = 0, tried = 0;
        // About 2,900 tries whatever the number of proofs.
        const size_t rounds = (2928 + proofs.size() - 1) / proofs.size();
        for (uint32_t round = 0; round < rounds; ++round) {
            pool::SignagePointFields fields = fields_with(c.server_bits);
            fields.sp_hash = counted_hash(round, 0x77);
            for (const auto& proof : proofs) {
                fields.challenge_hash = std::to_array(proof.challenge);
                const SignagePointMessage message(fields, table);
                const Bytes32 filter =
                    sha256_of(joined({proof.plot_id, fields.challenge_hash, fields.sp_hash}));
                // The first 32 filter bits, read big-endian. Zero effective bits is handled apart,
                // since a shift by 32 would not be defined.
                const uint32_t first = uint32_t{filter[0]} << 24 | uint32_t{filter[1]} << 16 |
                                       uint32_t{filter[2]} << 8 | filter[3];
                const bool passes = c.effective == 0 || (first >> (32 - c.effective)) == 0;
                Bytes32 challenge{};
                // ASSERT stops the case at the first disagreement rather than reporting thousands.
                ASSERT_EQ(message.pos_challenge(proof.plot_id, challenge.data()), passes);
                if (passes) {
                    EXPECT_EQ(challenge, sha256_of({filter.begin(), filter.end()}));
                    ++passed;
                }
                ++tried;
            }
        }
        // With no filter every try passes.
        if (c.effective == 0) {
            EXPECT_EQ(passed, tried);
        }
        // At 5 bits or fewer at least one try in 32 passes on average, so about 2,900 tries should
        // see passes.
        if (c.effective <= 5) {
            EXPECT_GT(passed, 0u);  // the rule was seen to pass
        }
    }
}

TEST(SignagePoint, ColumnAboveTheTableIsRefused)
{
    const pool::QualityThresholdTable table = zero_table();
    // Column 1024 is refused with this failure text, while 1023 is still accepted.
    EXPECT_EQ(failure_of([&] { SignagePointMessage message(fields_with(0, 1024), table); }), "dac56f77");
    EXPECT_NO_THROW(SignagePointMessage message(fields_with(0, 1023), table));
}

// The qualities of real proofs, as the reference verifier gives them, decide
// shares and block candidates.
class QualityRules : public ::testing::Test {
protected:
    // One proof's challenge, its quality pair as the code under test derives it, and the
    // independently computed sp quality.
    struct Sample {
        Bytes32 challenge;
        std::array<uint8_t, 8> pair;
        Bytes32 sp_quality;  // SHA-256(reference quality || sp hash)
    };

    void SetUp() override
    {
        const pool::SignagePointFields fields = fields_with(0);
        for (const auto& proof : pos::test::load_real_proofs()) {
            Sample sample;
            sample.challenge = std::to_array(proof.challenge);
            // The last challenge byte is passed along with the serialised proof.
            sample.pair = pool::proof_quality_pair(proof_bytes(proof).data(), proof.challenge[31]);
            sample.sp_quality = sha256_of(joined({pos::test::reference_quality(proof), fields.sp_hash}));
            samples.push_back(sample);
        }
        ASSERT_FALSE(samples.empty());
    }

    std::vector<Sample> samples;
};

// The cell at row level minus 9 and at the pool column is compared with the first 8 sp quality
// bytes. A cell equal to the value gives a share (result 1) and one less gives none.
TEST_F(QualityRules, ShareThresholdIsInclusiveAndReadByLevelAndColumn)
{
    for (const Sample& sample : samples) {
        const uint64_t value = be64(sample.sp_quality.data());
        for (uint8_t level = 9; level <= 14; ++level) {
            // Levels 9 to 14 use columns 2, 99, 196 and so on, so reading the wrong row or column
            // would hit a cell holding UINT64_MAX.
            const uint16_t column = static_cast<uint16_t>(2 + 97 * (level - 9));
            pool::QualityThresholdTable table{};
            // Other cells generous, so a wrong cell shows.
            for (auto& row : table) {
                row.fill(UINT64_MAX);
            }
            table[level - 9][column] = value;
            const SignagePointMessage message(fields_with(0, column), table);
            EXPECT_EQ(message.check_quality(sample.challenge.data(), sample.pair.data(), true, false, level), 1);
            table[level - 9][column] = value - 1;
            EXPECT_EQ(message.check_quality(sample.challenge.data(), sample.pair.data(), true, false, level), 0);
            // Without the share test nothing is a share.
            table[level - 9][column] = UINT64_MAX;
            // With the share test off (third argument false), even the largest threshold yields 0.
            EXPECT_EQ(message.check_quality(sample.challenge.data(), sample.pair.data(), false, false, level), 0);
        }
        // No thresholds exist for other levels above 8.
        pool::QualityThresholdTable all_ones{};
        for (auto& row : all_ones) {
            row.fill(UINT64_MAX);
        }
        // Level 15 yields no share even with every cell at its maximum.
        const SignagePointMessage message(fields_with(0, 1), all_ones);
        EXPECT_EQ(message.check_quality(sample.challenge.data(), sample.pair.data(), true, false, 15), 0);
    }
}

TEST_F(QualityRules, BlockCandidateNeedsFewerIterationsThanTheSignagePoint)
{
    const pool::QualityThresholdTable table = zero_table();
    for (const Sample& sample : samples) {
        // Column 0 and an all-zero table keep the share path from passing unless the quality
        // prefix is zero.
        pool::SignagePointFields fields = fields_with(0, 0);
        fields.difficulty = 3;
        const uint64_t needed = pool::required_iterations(sample.sp_quality.data(), fields.difficulty);
        // One iteration more than needed gives 2, the block-candidate result, but only when the
        // block check (fourth argument) is on.
        fields.iterations = needed + 1;
        const SignagePointMessage candidate(fields, table);
        EXPECT_EQ(candidate.check_quality(sample.challenge.data(), sample.pair.data(), false, true, 9), 2);
        EXPECT_EQ(candidate.check_quality(sample.challenge.data(), sample.pair.data(), false, false, 9), 0);
        // Exactly the needed count is not enough, so the rule is strict.
        fields.iterations = needed;
        const SignagePointMessage not_quite(fields, table);
        EXPECT_EQ(not_quite.check_quality(sample.challenge.data(), sample.pair.data(), true, true, 9), 0);
    }
}

// Level 4 uses a different rule from the table. The floor of difficulty times factor over needed
// is the largest column that still gives a share; for needed = 2,000,000,000,000 the product of
// about 1.1e15 gives column 554, so 554 passes and 555 does not.
TEST_F(QualityRules, OldPlotsCompareIterationsTimesColumnWithTheDifficulty)
{
    const pool::QualityThresholdTable table = zero_table();
    constexpr uint64_t factor = 1057222719;
    int checked = 0;
    for (const Sample& sample : samples) {
        pool::SignagePointFields fields = fields_with(0);
        fields.difficulty = 1 << 20;
        const uint64_t needed = pool::required_iterations(sample.sp_quality.data(), fields.difficulty);
        const uint64_t column = fields.difficulty * factor / needed;  // the largest column that makes a share
        // Columns 0 and 1023 and above are skipped, so column + 1 stays a valid column.
        if (column < 1 || column >= 1023) {
            continue;
        }
        for (const uint64_t at : {column, column + 1}) {
            fields.pool_column = static_cast<uint16_t>(at);
            const SignagePointMessage message(fields, table);
            EXPECT_EQ(message.check_quality(sample.challenge.data(), sample.pair.data(), true, false, 4),
                      at == column ? 1 : 0);
        }
        ++checked;
    }
    // At least one proof must land in range, or the test proves nothing.
    EXPECT_GT(checked, 0);
}

// Keys, globals and a session for building shares.
class Shares : public ::testing::Test {
protected:
    static constexpr uint8_t level = 9;

    // Keys are derived from a fixed seed for the fixture's plot id, and proof number 3 and its
    // challenge are used throughout. The check result is a recognisable pattern, and the nonce
    // counter starts at 40, so a built share should carry nonce 40 and leave the counter at 41.
    void SetUp() override
    {
        uint8_t seed[32];
        for (int i = 0; i < 32; ++i) {
            seed[i] = static_cast<uint8_t>(3 * i + 1);
        }
        record.kind = 0;
        pool::derive_plot_keys(plot_id.data(), seed, record.secret_key0, record.secret_key1, record.public_key1,
                               level, nullptr);
        const auto proofs = pos::test::load_real_proofs();
        proof = proof_bytes(pos::test::proof_at(proofs, 3));
        challenge = std::to_array(pos::test::proof_at(proofs, 3).challenge);
        for (int i = 0; i < 32; ++i) {
            check_result[i] = static_cast<uint8_t>(0xe0 ^ i);
        }
        pool::SessionCredentials credentials;
        credentials.key.fill(0x3c);
        credentials.id = 0x1122334455667788;
        session.set_credentials(credentials);
        session.packet_nonce_counter = 40;
        // The skipped count is global and is reset both here and in TearDown, so counts cannot
        // leak between tests.
        pool::skipped_share_count = 0;
    }
    void TearDown() override { pool::skipped_share_count = 0; }

    // Decrypts a share in place; false when it does not open.
    static bool open(PoolPacket& packet, const std::array<uint8_t, 16>& key)
    {
        // Decrypts 510 bytes in place from offset 33, using the 64-bit counter read little-endian
        // at offset 9 and the 16 bytes at offset 17 that the packet test treats as the tag.
        return crypto::aes128_gcm_decrypt(packet.data() + 33, 510, key.data(), pool::load_u64_le(packet.data() + 9),
                                        packet.data() + 33, packet.data() + 17);
    }

    // Builds a share with the fixture's plot id, record, challenge, level and proof; a return of 0
    // means a share was built.
    uint32_t prepare(const SignagePointMessage& message, pool::PreparedShare& share, const uint8_t* check = nullptr)
    {
        return message.prepare_share(plot_id.data(), record, challenge.data(), level, proof.data(), check, 1,
                                     session, share);
    }

    Bytes32 plot_id{};
    pool::PlotKeyRecord record{};
    std::array<uint8_t, 256> proof{};
    Bytes32 challenge{};
    uint8_t check_result[32]{};
    pool::PoolSession session;
    pool::QualityThresholdTable table = zero_table();
    // Members are built in declaration order and destroyed in reverse, so these globals are set
    // for each test and restored after it.
    Scoped<std::array<uint8_t, 32>> payout{payout_puzzle_hash, counted_hash(9, 0x99)};
    Scoped<std::array<uint8_t, 16>> name{worker_name, {'w', 'o', 'r', 'k', 'e', 'r', '-', '7'}};
    Scoped<uint64_t> id{runtime::worker_id, 0x0102030405060708};
};

TEST_F(Shares, PacketCarriesEveryFieldEncrypted)
{
    // The count of 3 should appear in byte 540 of this share and then be cleared.
    pool::skipped_share_count = 3;
    const SignagePointMessage message(fields_with(0), table);
    pool::PreparedShare share;
    ASSERT_EQ(prepare(message, share, check_result), 0u);
    // Building a share uses up exactly one nonce.
    EXPECT_EQ(session.packet_nonce_counter.load(), 41u);

    PoolPacket packet = share.packet;
    ASSERT_TRUE(open(packet, session.credentials().key));
    // Plain layout: type 8, session id at 1, nonce at 9, tag at 17, the first 16 sp hash bytes at
    // 33, plot id at 49, proof at 81, check result at 337, flags at 369 and 370, keys from 371,
    // payout hash at 483, worker name at 515, worker id at 531, level at 539 and skipped count at
    // 540.
    PoolPacket expected{};
    expected[0] = 8;
    pool::store_u64_le(expected.data() + 1, 0x1122334455667788);
    pool::store_u64_le(expected.data() + 9, 40);
    std::copy_n(share.packet.begin() + 17, 16, expected.begin() + 17);  // the tag, checked by open
    std::copy_n(message.sp_hash.begin(), 16, expected.begin() + 33);
    std::copy(plot_id.begin(), plot_id.end(), expected.begin() + 49);
    std::copy(proof.begin(), proof.end(), expected.begin() + 81);
    std::copy_n(check_result, 32, expected.begin() + 337);
    expected[369] = 0x11;  // GPU-plotted, level above 8
    expected[370] = 0;
    std::memcpy(expected.data() + 371, record.secret_key0, 32);
    std::memcpy(expected.data() + 403, record.secret_key1, 32);
    std::memcpy(expected.data() + 435, record.public_key1, 48);
    std::copy(payout_puzzle_hash.begin(), payout_puzzle_hash.end(), expected.begin() + 483);
    std::copy(worker_name.begin(), worker_name.end(), expected.begin() + 515);
    pool::store_u64_le(expected.data() + 531, 0x0102030405060708);
    expected[539] = level;
    expected[540] = 3;
    EXPECT_EQ(packet, expected);

    // The skipped count went with this share; the next one carries none.
    pool::PreparedShare second;
    ASSERT_EQ(prepare(message, second), 0u);
    ASSERT_TRUE(open(second.packet, session.credentials().key));
    EXPECT_EQ(second.packet[540], 0);
    // With no check result given, its 32 bytes are all zero.
    EXPECT_EQ(std::count(second.packet.begin() + 337, second.packet.begin() + 369, 0), 32);

    // A count of 1000 is capped at 255 in the single byte, and the global is still cleared.
    pool::skipped_share_count = 1000;
    ASSERT_EQ(prepare(message, second), 0u);
    ASSERT_TRUE(open(second.packet, session.credentials().key));
    EXPECT_EQ(second.packet[540], 255);
    EXPECT_EQ(pool::skipped_share_count.load(), 0u);
}

TEST_F(Shares, BlockCandidateIsJudgedOnTheChallengesPair)
{
    const auto proofs = pos::test::load_real_proofs();
    // The same proof the fixture uses, so the iterations needed match what prepare_share computes.
    const Bytes32 quality = pos::test::reference_quality(pos::test::proof_at(proofs, 3));
    pool::SignagePointFields fields = fields_with(0);
    const Bytes32 sp_quality = sha256_of(joined({quality, fields.sp_hash}));
    const uint64_t needed = pool::required_iterations(sp_quality.data(), fields.difficulty);
    for (const uint64_t iterations : {needed, needed + 1}) {
        fields.iterations = iterations;
        const SignagePointMessage message(fields, table);
        pool::PreparedShare share;
        ASSERT_EQ(prepare(message, share), 0u);
        // block_candidate follows the same strict rule as check_quality: only needed + 1 sets it.
        EXPECT_EQ(share.block_candidate, iterations > needed);
    }
}

TEST_F(Shares, RefusedRecordsBuildNothing)
{
    pool::skipped_share_count = 5;
    const SignagePointMessage message(fields_with(0), table);
    pool::PreparedShare share;
    struct Case {
        const char* what;
        void (*change)(pool::PlotKeyRecord&, Bytes32&);
        const char* failure;
    };
    const Case cases[] = {
        {"delegated, not resolved", [](pool::PlotKeyRecord& r, Bytes32&) { r.kind = 1; }, "cfedb539"},
        {"unknown kind", [](pool::PlotKeyRecord& r, Bytes32&) { r.kind = 3; }, "cfedb539"},
        {"another plot", [](pool::PlotKeyRecord&, Bytes32& id) { id[5] ^= 1; },
         "Plot keys are inconsistent with plot id"},
        {"secret key 1 of another plot", [](pool::PlotKeyRecord& r, Bytes32&) { r.secret_key1[31] ^= 1; },
         "Plot keys are inconsistent with plot id"},
        {"secret key 0 of another plot", [](pool::PlotKeyRecord& r, Bytes32&) { r.secret_key0[31] ^= 1; },
         "Plot keys are inconsistent with plot id"},
    };
    // Each case changes one thing and is undone before the next, so failures do not pile up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pool::PlotKeyRecord saved_record = record;
        const Bytes32 saved_id = plot_id;
        c.change(record, plot_id);
        EXPECT_EQ(failure_of([&] { prepare(message, share); }), c.failure);
        record = saved_record;
        plot_id = saved_id;
    }
    // Refused records use no nonce and leave the skipped count as it was.
    EXPECT_EQ(session.packet_nonce_counter.load(), 40u);
    EXPECT_EQ(pool::skipped_share_count.load(), 5u);
    // A resolved record is sent like an own one.
    record.kind = 2;
    EXPECT_EQ(prepare(message, share), 0u);
}

// With 12 server bits and our 9, a plot that passes 9 bits but not 12 is
// mined but its share is not sent; one that passes 12 is.
TEST_F(Shares, ServerFilterDecidesWhetherAShareGoesOut)
{
    Scoped<uint8_t> own(plot_filter_bits, 9);
    bool saw_blocked = false, saw_sent = false;
    for (uint32_t round = 0; round < 200'000 && !(saw_blocked && saw_sent); ++round) {
        pool::SignagePointFields fields = fields_with(12);
        fields.sp_hash = counted_hash(round, 0x12);
        const Bytes32 filter = sha256_of(joined({plot_id, fields.challenge_hash, fields.sp_hash}));
        // Only the top 16 bits are needed, since both shifts below keep at most the top 12.
        const uint32_t first = uint32_t{filter[0]} << 24 | uint32_t{filter[1]} << 16;
        const bool passes9 = first >> 23 == 0;
        const bool passes12 = first >> 20 == 0;
        // Skips hashes that fail our own filter, and outcomes already seen.
        if (!passes9 || (passes12 ? saw_sent : saw_blocked)) {
            continue;
        }
        const SignagePointMessage message(fields, table);
        Bytes32 pos_challenge;
        EXPECT_TRUE(message.pos_challenge(plot_id.data(), pos_challenge.data()));
        pool::PreparedShare share;
        const uint64_t nonce = session.packet_nonce_counter.load();
        const uint32_t result = prepare(message, share);
        if (passes12) {
            EXPECT_EQ(result, 0u);
            saw_sent = true;
        } else {
            // A blocked share returns the 12-bit server filter value, which is nonzero, and uses
            // no nonce.
            EXPECT_EQ(result, first >> 20);
            EXPECT_EQ(session.packet_nonce_counter.load(), nonce);
            saw_blocked = true;
        }
    }
    EXPECT_TRUE(saw_blocked && saw_sent);
}

TEST_F(Shares, SkippedPlotsAreSampledByThePoolColumn)
{
    struct Case {
        uint8_t filter_bits;
        uint16_t column;
        uint32_t low, high;  // expected count range over 2000 samples
    };
    // Column 1 counts every one of 2,000 samples and column 0 counts none. Column 4 counts about a
    // quarter, near 500, so the rate falls as the column grows; with 32 filter bits the plot fails
    // the filter and nothing is counted.
    for (const Case c : {Case{0, 1, 2000, 2000}, Case{0, 0, 0, 0}, Case{0, 4, 350, 650}, Case{32, 1, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "filter " << int(c.filter_bits) << " column " << c.column);
        pool::skipped_share_count = 0;
        const SignagePointMessage message(fields_with(c.filter_bits, c.column), table);
        for (int i = 0; i < 2000; ++i) {
            // Each call may add to the global skipped count that the expectations read.
            message.filter_and_sample(plot_id.data());
        }
        EXPECT_GE(pool::skipped_share_count.load(), c.low);
        EXPECT_LE(pool::skipped_share_count.load(), c.high);
    }
}

// submit_share sends the sealed packet to the pool socket; a filtered plot
// sends nothing.
TEST_F(Shares, SubmitSendsOnThePoolSocket)
{
    // The receiver binds port 0 on loopback, so the system picks a port, which getsockname reads
    // back; the sender is connected to it so plain send calls reach it.
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size);
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A five-second receive time-out turns a lost packet into a failure rather than a hang.
    const timeval time_out{5, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &time_out, sizeof(time_out));

    // The global socket and session are swapped for the test's and put back at the end.
    const int saved_socket = pool::pool_socket.exchange(sender);
    const uint8_t saved_multiplier = pool::pool_session.resend_multiplier.exchange(0);  // first copy only
    const pool::SessionCredentials saved_credentials = pool::pool_session.credentials();
    pool::pool_session.set_credentials(session.credentials());

    const SignagePointMessage message(fields_with(0), table);
    EXPECT_EQ(message.submit_share(plot_id.data(), record, challenge.data(), level, proof.data(), nullptr, 0), 0u);
    PoolPacket packet{};
    // The whole packet arrives as one datagram of exactly the packet's size.
    ASSERT_EQ(recv(receiver, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    EXPECT_EQ(packet[0], 8);
    EXPECT_TRUE(open(packet, session.credentials().key));
    EXPECT_EQ(0, std::memcmp(packet.data() + 49, plot_id.data(), 32));

    // Bit 0 of this plot's filter hash is set or clear; 32 filter bits fail
    // it in all but one case in four billion.
    const SignagePointMessage strict(fields_with(32), table);
    EXPECT_NE(strict.submit_share(plot_id.data(), record, challenge.data(), level, proof.data(), nullptr, 0), 0u);
    // With MSG_DONTWAIT an empty queue returns a negative value at once, showing nothing was sent.
    EXPECT_LT(recv(receiver, packet.data(), packet.size(), MSG_DONTWAIT), 0);

    pool::pool_session.set_credentials(saved_credentials);
    pool::pool_session.resend_multiplier = saved_multiplier;
    pool::pool_socket = saved_socket;
    close(receiver);
    close(sender);
}

}  // namespace
