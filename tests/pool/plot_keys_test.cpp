/*
 * Tests plot-key derivation against the vector file, the checks plot_id_matches and
 * public_key_matches, the combining of delegated secret keys, and the provider's check, describe,
 * classify, resolve and make calls on PlotKeyRecord. derive and record_of turn derive_plot_keys
 * output into records, and delegated_cases builds kind-1 records from the "resolve" rows, where a
 * password yields the delegated key D. Kind 0 records are own keys, kind 1 need D's secret to be
 * completed, and kind 2 are completed. Provider tests share a fixture whose PlotKeySettings undoes
 * changes to the configured level, configured D and registry.
 */
#include "pool/plot_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <stdexcept>

#include "crypto/text_encoding.h"
#include "pool/delegated_keys.h"
#include "tests/pool/plot_key_settings.h"
#include "tests/pool/plot_key_vectors.h"

namespace {

using plot_key_test::bytes;
using plot_key_test::vectors;
using pool::PlotKeyRecord;
using pool::PlotKeyStatus;
using testing::StrEq;
using testing::ThrowsMessage;

// The group order r, and the largest 32-byte value: neither is a secret key.
constexpr const char* group_order = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";
constexpr const char* all_ones = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// The four outputs of one derive_plot_keys call, sized as the call writes them: a 32-byte plot id
// and secret keys and a 48-byte public key.
struct Derived {
    std::array<uint8_t, 32> plot_id{}, secret_key0{}, secret_key1{};
    std::array<uint8_t, 48> public_key1{};
};

// Points derive_plot_keys at a fresh Derived. delegated may be null for keys without D. The call
// returns its plot id buffer, checked here. For levels it rejects it throws, and tests catch that
// around this helper.
Derived derive(const std::array<uint8_t, 32>& seed, uint32_t level, const uint8_t* delegated)
{
    Derived d;
    const uint8_t* result = pool::derive_plot_keys(d.plot_id.data(), seed.data(), d.secret_key0.data(),
                                                   d.secret_key1.data(), d.public_key1.data(), level, delegated);
    EXPECT_EQ(result, d.plot_id.data());
    return d;
}

// A record of the given kind holding the derived keys.
PlotKeyRecord record_of(uint8_t kind, const Derived& d, const uint8_t* delegated)
{
    // Value-initialising zeroes every byte, so fields that are not copied below stay zero.
    PlotKeyRecord r{};
    r.kind = kind;
    std::memcpy(r.secret_key0, d.secret_key0.data(), 32);
    std::memcpy(r.secret_key1, d.secret_key1.data(), 32);
    std::memcpy(r.public_key1, d.public_key1.data(), 48);
    // With no delegated key the D field stays all zeros. MakesOwnKeysWithoutADelegatedKey expects
    // the same of records the provider makes.
    if (delegated != nullptr)
        std::memcpy(r.delegated_public_key, delegated, 48);
    return r;
}

// Compares every byte of the struct, so tests can assert that a failing call left a record exactly
// as it was.
bool same_record(const PlotKeyRecord& a, const PlotKeyRecord& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// One kind-1 case of the oracle: a plot made for a password's key.
struct DelegatedCase {
    std::string password;
    uint32_t level;
    // resolved0 and resolved1 are the vector file's secret keys after combining with D's secret
    // key; the record itself still holds the uncombined keys.
    std::array<uint8_t, 32> plot_id, resolved0, resolved1;
    std::array<uint8_t, 48> delegated;
    PlotKeyRecord record;  // kind 1
};

// Builds one case per "resolve" row. Column 2 is the password in hex, and
// delegated_key_from_password turns it into D. Keys derived from the column-0 seed at the column-1
// level must equal columns 3 to 6, and columns 7 and 8 are the completed secret keys.
std::vector<DelegatedCase> delegated_cases()
{
    std::vector<DelegatedCase> cases;
    for (const auto& row : vectors("resolve")) {
        DelegatedCase c;
        // The password is unhexed to raw bytes before it becomes a std::string.
        const std::vector<uint8_t> password = bls_test::unhex(row[2]);
        c.password.assign(password.begin(), password.end());
        c.level = uint32_t(std::stoul(row[1]));
        // Only D's public half is kept in the case; tests that need the secret derive it again
        // from the password.
        uint8_t secret[32];
        pool::delegated_key_from_password(c.password.c_str(), secret, c.delegated.data());
        const Derived d = derive(bytes<32>(row[0]), c.level, c.delegated.data());
        EXPECT_EQ(d.secret_key0, bytes<32>(row[3]));
        EXPECT_EQ(d.secret_key1, bytes<32>(row[4]));
        EXPECT_EQ(d.public_key1, bytes<48>(row[5]));
        EXPECT_EQ(d.plot_id, bytes<32>(row[6]));
        c.plot_id = d.plot_id;
        c.resolved0 = bytes<32>(row[7]);
        c.resolved1 = bytes<32>(row[8]);
        c.record = record_of(1, d, c.delegated.data());
        cases.push_back(c);
    }
    return cases;
}

// In each "derive" row, column 2 is "-" for no delegated key or D in hex, and columns 3 to 6 are
// the expected secret keys, public key and plot id.
TEST(PlotKeyDerivation, MatchesTheOracle)
{
    for (const auto& row : vectors("derive")) {
        const uint32_t level = uint32_t(std::stoul(row[1]));
        const bool delegated = row[2] != "-";
        const std::array<uint8_t, 48> delegated_key = delegated ? bytes<48>(row[2]) : std::array<uint8_t, 48>{};
        // An all-zero array stands in only for storage; the pointer passed on is null when the row
        // has no D.
        const uint8_t* dkey = delegated ? delegated_key.data() : nullptr;
        const Derived d = derive(bytes<32>(row[0]), level, dkey);
        EXPECT_EQ(d.secret_key0, bytes<32>(row[3])) << row[0];
        EXPECT_EQ(d.secret_key1, bytes<32>(row[4])) << row[0];
        EXPECT_EQ(d.public_key1, bytes<48>(row[5])) << row[0];
        EXPECT_EQ(d.plot_id, bytes<32>(row[6])) << row[0];
        // Every vector's secret_key0 has the lowest bit of its last byte set;
        // MakesOwnKeysWithoutADelegatedKey checks the same for records the provider makes.
        EXPECT_EQ(d.secret_key0[31] % 2, 1) << row[0];

        EXPECT_TRUE(pool::plot_id_matches(d.plot_id.data(), d.secret_key0.data(), d.public_key1.data(), level, dkey));
        EXPECT_TRUE(pool::public_key_matches(d.secret_key1.data(), d.public_key1.data(), level, dkey));
        if (delegated) {
            // Without D the public keys are other points.
            EXPECT_FALSE(
                pool::plot_id_matches(d.plot_id.data(), d.secret_key0.data(), d.public_key1.data(), level, nullptr));
            EXPECT_FALSE(pool::public_key_matches(d.secret_key1.data(), d.public_key1.data(), level, nullptr));
        }
    }
}

// The same seed at levels 9, 9 and 10 shows that derivation repeats exactly and that the level
// feeds only the public key and plot id.
TEST(PlotKeyDerivation, LevelChangesPublicKeysButNotSecretKeys)
{
    const auto seed = bytes<32>(vectors("derive")[0][0]);
    const Derived a = derive(seed, 9, nullptr);
    const Derived again = derive(seed, 9, nullptr);
    const Derived b = derive(seed, 10, nullptr);
    EXPECT_EQ(a.plot_id, again.plot_id);
    EXPECT_EQ(a.secret_key0, b.secret_key0);
    EXPECT_EQ(a.secret_key1, b.secret_key1);
    EXPECT_NE(a.public_key1, b.public_key1);
    EXPECT_NE(a.plot_id, b.plot_id);
    // Each level's keys check only at their own level.
    EXPECT_FALSE(pool::plot_id_matches(a.plot_id.data(), a.secret_key0.data(), a.public_key1.data(), 10, nullptr));
}

// Level 9 without D derives, but level 5 without D throws with the code below. The match functions
// give false for levels 5 and 15 instead of throwing.
TEST(PlotKeyDerivation, LevelWithoutFarmerKeyThrows)
{
    const Derived d = derive(bytes<32>(vectors("derive")[0][0]), 9, nullptr);
    EXPECT_THAT([&] { derive(bytes<32>(vectors("derive")[0][0]), 5, nullptr); },
                ThrowsMessage<std::runtime_error>(StrEq("3f79d234")));
    EXPECT_FALSE(pool::plot_id_matches(d.plot_id.data(), d.secret_key0.data(), d.public_key1.data(), 5, nullptr));
    EXPECT_FALSE(pool::public_key_matches(d.secret_key1.data(), d.public_key1.data(), 15, nullptr));
}

// Secret keys equal to the group order or all ones, and a 48-byte all-0xFF value used as a public
// key or as D, make both match functions return false rather than throw.
TEST(PlotKeyMatching, BadKeysAndPointsGiveFalse)
{
    const Derived d = derive(bytes<32>(vectors("derive")[5][0]), 9, nullptr);
    for (const char* bad : {group_order, all_ones}) {
        const auto key = bytes<32>(bad);
        EXPECT_FALSE(pool::plot_id_matches(d.plot_id.data(), key.data(), d.public_key1.data(), 9, nullptr));
        EXPECT_FALSE(pool::public_key_matches(key.data(), d.public_key1.data(), 9, nullptr));
    }
    std::array<uint8_t, 48> not_a_point{};
    not_a_point.fill(0xFF);
    EXPECT_FALSE(pool::public_key_matches(d.secret_key1.data(), not_a_point.data(), 9, nullptr));
    EXPECT_FALSE(pool::plot_id_matches(d.plot_id.data(), d.secret_key0.data(), d.public_key1.data(), 9,
                                       not_a_point.data()));
}

// For each resolve case, combining the record's secret keys with D's secret overwrites them in
// place with the vector file's completed keys. A third argument equal to the group order throws
// invalid_argument and leaves both buffers as they were.
TEST(PlotKeyMatching, CombiningMatchesTheOracleAndRejectsOutOfRangeKeys)
{
    for (const DelegatedCase& c : delegated_cases()) {
        uint8_t secret[32], public_key[48];
        pool::delegated_key_from_password(c.password.c_str(), secret, public_key);
        // std::to_array copies the record's C arrays, so the case's own record stays intact for
        // the later checks.
        auto key0 = std::to_array(c.record.secret_key0);
        auto key1 = std::to_array(c.record.secret_key1);
        pool::combine_plot_secret_keys(key0.data(), key1.data(), secret);
        EXPECT_EQ(key0, c.resolved0);
        EXPECT_EQ(key1, c.resolved1);

        const auto bad = bytes<32>(group_order);
        auto untouched0 = std::to_array(c.record.secret_key0);
        auto untouched1 = std::to_array(c.record.secret_key1);
        EXPECT_THROW(pool::combine_plot_secret_keys(untouched0.data(), untouched1.data(), bad.data()),
                     std::invalid_argument);
        EXPECT_EQ(untouched0, std::to_array(c.record.secret_key0));
        EXPECT_EQ(untouched1, std::to_array(c.record.secret_key1));
    }
}

// provider is the process-wide instance. settings is declared after it and so constructed after
// it, clearing the registry and configured D before each test body runs.
class PlotKeyProviderTest : public testing::Test {
protected:
    const pool::PlotKeyProvider& provider = pool::plot_key_provider();
    plot_key_test::PlotKeySettings settings;
};

// An own kind-0 record describes as an empty string. Kind-1 and kind-2 records describe as D's
// public key text, and each must check at its own level.
TEST_F(PlotKeyProviderTest, ChecksEveryKindAgainstItsPlotId)
{
    const Derived own = derive(bytes<32>(vectors("derive")[6][0]), 10, nullptr);
    const PlotKeyRecord record = record_of(0, own, nullptr);
    EXPECT_TRUE(provider.check_keys(own.plot_id.data(), record, 10));
    EXPECT_EQ(provider.check_and_describe_keys(own.plot_id.data(), record, 10), "");
    EXPECT_NO_THROW(pool::verify_plot_keys(own.plot_id.data(), record, 10));

    for (const DelegatedCase& c : delegated_cases()) {
        const uint8_t level = uint8_t(c.level);
        EXPECT_TRUE(provider.check_keys(c.plot_id.data(), c.record, level));
        EXPECT_EQ(provider.check_and_describe_keys(c.plot_id.data(), c.record, level),
                  crypto::encode_public_key_text(c.delegated.data()));

        // Kind 0 would need the secret keys to be complete.
        PlotKeyRecord as_own = c.record;
        // The message's number tells which check failed. A kind-0 record with uncombined keys
        // gives (3).
        as_own.kind = 0;
        EXPECT_THAT([&] { provider.check_keys(c.plot_id.data(), as_own, level); },
                    ThrowsMessage<std::runtime_error>(StrEq("Plot keys are inconsistent with plot id (3)")));

        // Once completed (kind 2) the record checks without D.
        PlotKeyRecord resolved = c.record;
        resolved.kind = 2;
        std::memcpy(resolved.secret_key0, c.resolved0.data(), 32);
        std::memcpy(resolved.secret_key1, c.resolved1.data(), 32);
        EXPECT_TRUE(provider.check_keys(c.plot_id.data(), resolved, level));
        EXPECT_EQ(provider.check_and_describe_keys(c.plot_id.data(), resolved, level),
                  crypto::encode_public_key_text(c.delegated.data()));
    }
}

// A record naming another case's D, or with a changed secret_key1, gives (2). A secret_key0 equal
// to the group order gives (3).
TEST_F(PlotKeyProviderTest, CheckFailuresNameTheirCase)
{
    const auto cases = delegated_cases();
    const DelegatedCase& c = cases[0];
    const uint8_t level = uint8_t(c.level);

    PlotKeyRecord other_d = c.record;
    std::memcpy(other_d.delegated_public_key, cases[1].delegated.data(), 48);
    EXPECT_THAT([&] { provider.check_keys(c.plot_id.data(), other_d, level); },
                ThrowsMessage<std::runtime_error>(StrEq("Plot keys are inconsistent with plot id (2)")));

    PlotKeyRecord wrong_key1 = c.record;
    // XOR with 2 leaves the lowest bit unchanged, so the key keeps its parity and only its value
    // differs.
    wrong_key1.secret_key1[31] ^= 2;
    EXPECT_THAT([&] { provider.check_and_describe_keys(c.plot_id.data(), wrong_key1, level); },
                ThrowsMessage<std::runtime_error>(StrEq("Plot keys are inconsistent with plot id (2)")));

    const Derived own = derive(bytes<32>(vectors("derive")[7][0]), 11, nullptr);
    PlotKeyRecord out_of_range = record_of(0, own, nullptr);
    const auto order = bytes<32>(group_order);
    std::memcpy(out_of_range.secret_key0, order.data(), 32);
    EXPECT_THAT([&] { pool::verify_plot_keys(own.plot_id.data(), out_of_range, 11); },
                ThrowsMessage<std::runtime_error>(StrEq("Plot keys are inconsistent with plot id (3)")));

    // Right keys, other plot.
    const PlotKeyRecord record = record_of(0, own, nullptr);
    // Valid keys of another plot, at another level, still throw; only the exception type is
    // checked here.
    EXPECT_THROW(provider.check_keys(c.plot_id.data(), record, 11), std::runtime_error);
}

// For kinds 3 and 0xFF, check and describe throw one code and resolve throws another. classify
// returns invalid without throwing, and no call alters the record.
TEST_F(PlotKeyProviderTest, UnknownKindIsInvalidEverywhere)
{
    const Derived own = derive(bytes<32>(vectors("derive")[8][0]), 12, nullptr);
    for (uint8_t kind : {uint8_t(3), uint8_t(0xFF)}) {
        PlotKeyRecord record = record_of(kind, own, nullptr);
        const PlotKeyRecord before = record;
        EXPECT_THAT([&] { provider.check_keys(own.plot_id.data(), record, 12); },
                    ThrowsMessage<std::runtime_error>(StrEq("4f8ec967")));
        EXPECT_THAT([&] { provider.check_and_describe_keys(own.plot_id.data(), record, 12); },
                    ThrowsMessage<std::runtime_error>(StrEq("4f8ec967")));
        EXPECT_EQ(provider.classify_keys(own.plot_id.data(), record), PlotKeyStatus::invalid);
        EXPECT_THAT([&] { provider.resolve_delegated_keys(own.plot_id.data(), record, 12); },
                    ThrowsMessage<std::runtime_error>(StrEq("feefadaf")));
        EXPECT_TRUE(same_record(record, before));
    }
}

// One kind-1 record goes from foreign to configured once D is the configured key, then to
// registered once D's password is registered, so registered ranks above configured when both hold.
// With both set, kinds 0 and 2 classify as own and resolved.
TEST_F(PlotKeyProviderTest, ClassifiesDelegatedRecordsByWhatThisClientKnows)
{
    const auto cases = delegated_cases();
    const DelegatedCase& c = cases[0];
    PlotKeyRecord record = c.record;
    EXPECT_EQ(provider.classify_keys(c.plot_id.data(), record), PlotKeyStatus::foreign);

    // delegated_public_key is one of the globals the fixture's PlotKeySettings restores.
    delegated_public_key = c.delegated;
    EXPECT_EQ(provider.classify_keys(c.plot_id.data(), record), PlotKeyStatus::configured);

    pool::register_delegated_password(c.password);
    EXPECT_EQ(provider.classify_keys(c.plot_id.data(), record), PlotKeyStatus::registered);

    record.kind = 0;
    EXPECT_EQ(provider.classify_keys(c.plot_id.data(), record), PlotKeyStatus::own);
    record.kind = 2;
    EXPECT_EQ(provider.classify_keys(c.plot_id.data(), record), PlotKeyStatus::resolved);
}

TEST_F(PlotKeyProviderTest, ResolvingCompletesRegisteredKeysOnly)
{
    // Captures stdout so anything printed while registering and resolving stays out of the test
    // log; the text is thrown away at the end.
    testing::internal::CaptureStdout();
    const auto cases = delegated_cases();
    for (const DelegatedCase& c : cases) {
        const uint8_t level = uint8_t(c.level);
        PlotKeyRecord record = c.record;
        // An unregistered D throws before anything is written, as same_record confirms.
        EXPECT_THAT([&] { provider.resolve_delegated_keys(c.plot_id.data(), record, level); },
                    ThrowsMessage<std::runtime_error>(StrEq("Unknown public key for delegated plotting")));
        EXPECT_TRUE(same_record(record, c.record));

        // Registrations stay in effect until the fixture restores the registry, so by the last
        // iteration every case's password is registered.
        pool::register_delegated_password(c.password);
        EXPECT_TRUE(provider.resolve_delegated_keys(c.plot_id.data(), record, level));
        // Resolving sets kind 2 and swaps in the completed secret keys, keeping public_key1 and D
        // as they were.
        EXPECT_EQ(record.kind, 2);
        EXPECT_EQ(std::to_array(record.secret_key0), c.resolved0);
        EXPECT_EQ(std::to_array(record.secret_key1), c.resolved1);
        EXPECT_EQ(std::memcmp(record.public_key1, c.record.public_key1, 48), 0);
        EXPECT_EQ(std::memcmp(record.delegated_public_key, c.delegated.data(), 48), 0);
        EXPECT_TRUE(provider.check_keys(c.plot_id.data(), record, level));

        // A resolved record is never resolved again.
        EXPECT_THAT([&] { provider.resolve_delegated_keys(c.plot_id.data(), record, level); },
                    ThrowsMessage<std::runtime_error>(StrEq("feefadaf")));
    }

    // A damaged record of a registered key: nothing changes.
    const DelegatedCase& c = cases[1];
    PlotKeyRecord damaged = c.record;
    // XOR with 4 keeps the low bit, so the damaged key stays odd. Resolving then fails the
    // record's own check with (1) and writes nothing.
    damaged.secret_key0[31] ^= 4;
    const PlotKeyRecord before = damaged;
    EXPECT_THAT([&] { provider.resolve_delegated_keys(c.plot_id.data(), damaged, uint8_t(c.level)); },
                ThrowsMessage<std::runtime_error>(StrEq("Plot keys are inconsistent with plot id (1)")));
    EXPECT_TRUE(same_record(damaged, before));
    // Ends the capture begun at the top; the returned text is not used.
    testing::internal::GetCapturedStdout();
}

// With no configured D, make_plot_keys turns a record into an own kind-0 record with a zero D
// field, sets keys_present to 1 and status to own, and gives a new plot id on each call. The keys
// check at the configured level 13 but not at 12.
TEST_F(PlotKeyProviderTest, MakesOwnKeysWithoutADelegatedKey)
{
    configured_level_byte = 13;
    std::set<std::array<uint8_t, 32>> ids;
    for (int i = 0; i < 2; ++i) {
        std::array<uint8_t, 32> plot_id{};
        uint8_t keys_present = 0;
        PlotKeyRecord record;
        // The 0xAA fill shows that make_plot_keys writes the D field as zeros rather than leaving
        // old bytes.
        std::memset(&record, 0xAA, sizeof(record));
        PlotKeyStatus status = PlotKeyStatus::invalid;
        EXPECT_TRUE(provider.make_plot_keys(plot_id.data(), keys_present, record, status));
        EXPECT_EQ(keys_present, 1);
        EXPECT_EQ(status, PlotKeyStatus::own);
        EXPECT_EQ(record.kind, 0);
        EXPECT_EQ(std::to_array(record.delegated_public_key), (std::array<uint8_t, 48>{}));
        EXPECT_EQ(record.secret_key0[31] % 2, 1);
        EXPECT_TRUE(provider.check_keys(plot_id.data(), record, 13));
        EXPECT_FALSE(pool::plot_id_matches(plot_id.data(), record.secret_key0, record.public_key1, 12, nullptr));
        ids.insert(plot_id);
    }
    // Two calls gave two distinct plot ids.
    EXPECT_EQ(ids.size(), 2u);
}

// With D configured, made records are kind 1 with that D. Status is configured until D's password
// is registered and registered after that, and only then is the record resolved; it must still
// check afterwards.
TEST_F(PlotKeyProviderTest, MakesDelegatedKeysForTheConfiguredKey)
{
    testing::internal::CaptureStdout();
    const auto cases = delegated_cases();
    const DelegatedCase& c = cases[2];
    configured_level_byte = 9;
    delegated_public_key = c.delegated;

    for (const bool registered : {false, true}) {
        if (registered)
            pool::register_delegated_password(c.password);
        std::array<uint8_t, 32> plot_id{};
        uint8_t keys_present = 0;
        PlotKeyRecord record;
        PlotKeyStatus status = PlotKeyStatus::invalid;
        EXPECT_TRUE(provider.make_plot_keys(plot_id.data(), keys_present, record, status));
        EXPECT_EQ(status, registered ? PlotKeyStatus::registered : PlotKeyStatus::configured);
        EXPECT_EQ(record.kind, 1);
        EXPECT_EQ(std::to_array(record.delegated_public_key), c.delegated);
        EXPECT_TRUE(provider.check_keys(plot_id.data(), record, 9));
        if (registered) {
            EXPECT_TRUE(provider.resolve_delegated_keys(plot_id.data(), record, 9));
            EXPECT_TRUE(provider.check_keys(plot_id.data(), record, 9));
        }
    }
    testing::internal::GetCapturedStdout();
}

// The self-test returns normally. The variant with a corrupted expected answer must end the
// process with exactly "runtime assertion" on stderr.
TEST(PlotKeySelfTest, PassesAndAbortsOnAWrongAnswer)
{
    pool::key_derivation_self_test();
    EXPECT_DEATH(pool::detail::key_derivation_self_test_with_corrupted_answer(), "^runtime assertion$");
}

// Filling block[i] = i exposes the layout: kind at byte 0, secret_key0 from 1, secret_key1 from
// 33, public_key1 from 65, and D from 113, so its last byte is 160. The record covers bytes 0 to
// 160.
TEST(PlotKeyRecordLayout, SitsAtTheStartOfTheKeyBlock)
{
    uint8_t block[512];
    for (size_t i = 0; i < sizeof(block); ++i)
        block[i] = uint8_t(i);
    PlotKeyRecord record = pool::key_record_from_block(block);
    EXPECT_EQ(record.kind, 0);
    EXPECT_EQ(record.secret_key0[0], 1);
    EXPECT_EQ(record.secret_key1[0], 33);
    EXPECT_EQ(record.public_key1[0], 65);
    EXPECT_EQ(record.delegated_public_key[47], 160);
    record.kind = 2;
    pool::store_key_record(record, block);
    EXPECT_EQ(block[0], 2);
    // Storing writes the record's 161 bytes back, with kind 2 at byte 0, and leaves byte 161 as it
    // was.
    EXPECT_EQ(block[161], 161);
    // After clear_key_record the first byte of secret_key0 reads zero.
    pool::clear_key_record(record);
    EXPECT_EQ(record.secret_key0[0], 0);
}

}  // namespace
