/*
 * Checks that a delegated-plotting password yields the oracle's keys, and that registering it
 * prints only the public key and adds or replaces a registry entry. The ResolvePlotKeys fixture
 * builds a plot header holding a kind-1 key record for one oracle case;
 * resolve_delegated_plot_keys must then turn it into kind 2 with the expected secret keys and set
 * changed. Plots that are not mined, need no work or cannot be completed must keep their header
 * byte for byte. Provider and log failures must end in a single ERROR line.
 */
#include "pool/delegated_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/text_encoding.h"
#include "pool/plot_keys.h"
#include "tests/pool/plot_key_settings.h"
#include "tests/pool/plot_key_vectors.h"

namespace {

using plot_key_test::bytes;
using plot_key_test::vectors;
using pool::PlotKeyRecord;

// Decodes a hex oracle password into the raw bytes used as the password.
std::string password_of(const std::string& hex)
{
    const std::vector<uint8_t> v = bls_test::unhex(hex);
    return std::string(v.begin(), v.end());
}

TEST(DelegatedKeys, PasswordsGiveTheOraclesKeys)
{
    // Each password row holds the password in hex, then the expected 32-byte secret key and
    // 48-byte public key.
    for (const auto& row : vectors("password")) {
        uint8_t secret[32], public_key[48];
        pool::delegated_key_from_password(password_of(row[0]).c_str(), secret, public_key);
        EXPECT_EQ(std::to_array(secret), bytes<32>(row[1])) << row[0];
        EXPECT_EQ(std::to_array(public_key), bytes<48>(row[2])) << row[0];
    }
}

TEST(DelegatedKeys, RegistrationPrintsThePublicKeyAndFillsTheRegistry)
{
    const plot_key_test::PlotKeySettings settings;
    const auto rows = vectors("password");
    for (const auto& row : rows) {
        // Stdout is captured so that the printed line can be compared with the oracle public key
        // in text form.
        testing::internal::CaptureStdout();
        pool::register_delegated_password(password_of(row[0]));
        const std::string out = testing::internal::GetCapturedStdout();
        const auto public_key = bytes<48>(row[2]);
        EXPECT_EQ(out, "Public key for delegated plotting: " + crypto::encode_public_key_text(public_key.data()) +
                           " Give this key to the person who will make plots\n");
        const pool::DelegatedSecretKey* secret = pool::find_delegated_secret_key(public_key.data());
        ASSERT_NE(secret, nullptr);
        EXPECT_EQ(secret->bytes, bytes<32>(row[1]));
        // The secret key never reaches the output.
        EXPECT_EQ(out.find(row[1]), std::string::npos);
    }
    // After all rows the registry holds exactly one entry per row.
    EXPECT_EQ(pool::delegated_key_registry.size(), rows.size());

    // The same password again replaces its entry.
    testing::internal::CaptureStdout();
    pool::register_delegated_password(password_of(rows[1][0]));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pool::delegated_key_registry.size(), rows.size());
}

// A plot as the farm core holds it, with a log that records its lines.
class ResolvePlotKeys : public testing::Test {
protected:
    // Zeroing the whole header before marking keys present gives every test a known starting
    // state.
    ResolvePlotKeys()
    {
        std::memset(&header, 0, sizeof(header));
        header.keys_present = 1;
    }

    // Puts a plot made for the password's key (oracle case `index`) into the header.
    void make_delegated_plot(size_t index)
    {
        // Row fields: [1] level byte, [2] password in hex, [3] and [4] the kind-1 secret keys, [5]
        // public key 1, [6] plot id, [7] and [8] the secret keys expected after resolution.
        const auto row = vectors("resolve").at(index);
        password = password_of(row[2]);
        uint8_t secret[32];
        // The delegated public key comes from the password, so the record names the key that this
        // password registers.
        pool::delegated_key_from_password(password.c_str(), secret, delegated.data());
        PlotKeyRecord record{};
        record.kind = 1;
        std::memcpy(record.secret_key0, bytes<32>(row[3]).data(), 32);
        std::memcpy(record.secret_key1, bytes<32>(row[4]).data(), 32);
        std::memcpy(record.public_key1, bytes<48>(row[5]).data(), 48);
        std::memcpy(record.delegated_public_key, delegated.data(), 48);
        std::memcpy(header.plot_id, bytes<32>(row[6]).data(), 32);
        header.level_byte = uint8_t(std::stoul(row[1]));
        // The record is serialized into header.key_block, and record() reads it back for the
        // checks.
        pool::store_key_record(record, header.key_block);
        resolved0 = bytes<32>(row[7]);
        resolved1 = bytes<32>(row[8]);
    }

    void register_password()
    {
        testing::internal::CaptureStdout();
        pool::register_delegated_password(password);
        testing::internal::GetCapturedStdout();
    }

    PlotKeyRecord record() const { return pool::key_record_from_block(header.key_block); }

    bool resolve(const pool::PlotKeyProvider& provider = pool::plot_key_provider())
    {
        // Passes the fixture's mutex, path, header and changed flag, and collects every log line
        // in lines.
        return pool::resolve_delegated_plot_keys({mutex, path, header, changed}, provider,
                                                 [this](const std::string& line) { lines.push_back(line); });
    }

    const plot_key_test::PlotKeySettings settings;
    std::mutex mutex;
    const std::string path = "/plots/abc.fpt";
    plotformat::PlotHeader header;
    bool changed = false;
    std::vector<std::string> lines;
    std::string password;
    std::array<uint8_t, 48> delegated{};
    std::array<uint8_t, 32> resolved0{}, resolved1{};
};

TEST_F(ResolvePlotKeys, RegisteredDelegatedPlotIsCompletedOnce)
{
    make_delegated_plot(0);
    register_password();
    EXPECT_TRUE(resolve());
    EXPECT_TRUE(changed);
    EXPECT_EQ(header.keys_present, 1);
    const PlotKeyRecord r = record();
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(std::to_array(r.secret_key0), resolved0);
    EXPECT_EQ(std::to_array(r.secret_key1), resolved1);
    EXPECT_EQ(std::to_array(r.delegated_public_key), delegated);
    // A successful completion logs nothing.
    EXPECT_TRUE(lines.empty());

    // The next opening finds kind 2 and changes nothing.
    changed = false;
    const plotformat::PlotHeader before = header;
    EXPECT_TRUE(resolve());
    EXPECT_FALSE(changed);
    EXPECT_EQ(std::memcmp(&before, &header, sizeof(header)), 0);
}

TEST_F(ResolvePlotKeys, TwoPasswordsResolveTheirOwnPlots)
{
    // Both passwords are registered before either plot is resolved, so each plot must find the key
    // that matches it.
    make_delegated_plot(0);
    register_password();
    make_delegated_plot(1);
    register_password();
    for (size_t index : {0u, 1u}) {
        make_delegated_plot(index);
        changed = false;
        EXPECT_TRUE(resolve()) << index;
        EXPECT_TRUE(changed) << index;
        EXPECT_EQ(record().kind, 2) << index;
    }
}

TEST_F(ResolvePlotKeys, PlotsThatAreNotMinedAreLeftAlone)
{
    // The password of oracle case 2 is never registered.
    make_delegated_plot(2);
    const auto unchanged = [&](const char* what) {
        const plotformat::PlotHeader before = header;
        EXPECT_FALSE(resolve()) << what;
        EXPECT_FALSE(changed) << what;
        EXPECT_EQ(std::memcmp(&before, &header, sizeof(header)), 0) << what;
        EXPECT_TRUE(lines.empty()) << what;
    };
    unchanged("foreign key");
    // Even with this client's delegated key set to the plot's key, the unregistered password
    // leaves the plot alone.
    delegated_public_key = delegated;
    unchanged("this client plots for that key");
    // Byte 0 of key_block is the record kind, and 7 is not a kind the resolver handles.
    header.key_block[0] = 7;
    unchanged("unknown kind");
    header.key_block[0] = 0;
    header.keys_present = 0;
    unchanged("no keys");
}

TEST_F(ResolvePlotKeys, OwnAndResolvedPlotsAreAcceptedAsTheyAre)
{
    make_delegated_plot(0);
    // Kinds 0 and 2 need no resolution, so resolve succeeds without a change and without any
    // registered password.
    for (uint8_t kind : {uint8_t(0), uint8_t(2)}) {
        header.key_block[0] = kind;
        const plotformat::PlotHeader before = header;
        EXPECT_TRUE(resolve());
        EXPECT_FALSE(changed);
        EXPECT_EQ(std::memcmp(&before, &header, sizeof(header)), 0);
    }
}

TEST_F(ResolvePlotKeys, DamagedRecordIsLoggedAndStillMined)
{
    make_delegated_plot(1);
    register_password();
    // Secret key 0 starts at byte 1, after the kind byte; flipping one bit makes the keys disagree
    // with the plot id.
    header.key_block[1 + 31] ^= 4;  // last byte of secret key 0
    const plotformat::PlotHeader before = header;
    // The plot still counts as mined (true) although its keys cannot be completed.
    EXPECT_TRUE(resolve());
    EXPECT_FALSE(changed);
    EXPECT_EQ(std::memcmp(&before, &header, sizeof(header)), 0);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR: Failed to make secret plot keys: Plot keys are inconsistent with plot id (1)"});
}

// A provider whose classification or resolution fails in a chosen way.
class FailingProvider final : public pool::PlotKeyProvider {
public:
    // classify_text and classify_no_text throw from classify_keys, with and without a
    // std::exception; resolve_no_text classifies the keys as registered and then throws from
    // resolve_delegated_keys.
    enum class Failure { classify_text, classify_no_text, resolve_no_text };
    explicit FailingProvider(Failure f) : failure_(f) {}

    bool make_plot_keys(uint8_t*, uint8_t&, PlotKeyRecord&, pool::PlotKeyStatus&) const override { return false; }
    pool::PlotKeyStatus classify_keys(const uint8_t*, const PlotKeyRecord&) const override
    {
        if (failure_ == Failure::classify_text)
            throw std::runtime_error("bad record");
        if (failure_ == Failure::classify_no_text)
            throw 42;
        return pool::PlotKeyStatus::registered;
    }
    bool resolve_delegated_keys(const uint8_t*, PlotKeyRecord&, uint8_t) const override { throw 42; }
    std::string check_and_describe_keys(const uint8_t*, const PlotKeyRecord&, uint8_t) const override
    {
        return std::string();
    }
    bool check_keys(const uint8_t*, const PlotKeyRecord&, uint8_t) const override { return true; }

private:
    Failure failure_;
};

TEST_F(ResolvePlotKeys, ProviderFailuresAreLogged)
{
    make_delegated_plot(0);
    const struct {
        FailingProvider::Failure failure;
        bool result;
        const char* line;
    } cases[] = {
        {FailingProvider::Failure::classify_text, false, "ERROR: Invalid plot keys in \"/plots/abc.fpt\": bad record"},
        {FailingProvider::Failure::classify_no_text, false, "ERROR: Invalid plot keys in \"/plots/abc.fpt\""},
        {FailingProvider::Failure::resolve_no_text, true, "ERROR: Failed to make secret plot keys"},
    };
    // A classification failure returns false and names the path; a failed resolution returns true,
    // as for the damaged record.
    for (const auto& c : cases) {
        lines.clear();
        const plotformat::PlotHeader before = header;
        EXPECT_EQ(resolve(FailingProvider(c.failure)), c.result) << c.line;
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_EQ(std::memcmp(&before, &header, sizeof(header)), 0);
        EXPECT_FALSE(changed);
    }
}

TEST_F(ResolvePlotKeys, AFailingLogFallsBackToItsCode)
{
    make_delegated_plot(0);
    int calls = 0;
    // The first log call throws, so the line actually recorded is the fallback that carries only a
    // code.
    const auto log = [&](const std::string& line) {
        if (calls++ == 0)
            throw std::bad_alloc();
        lines.push_back(line);
    };
    const FailingProvider provider(FailingProvider::Failure::classify_text);
    EXPECT_FALSE(pool::resolve_delegated_plot_keys({mutex, path, header, changed}, provider, log));
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR: 323A857D"});

    // A kind-1 plot of a registered key whose resolution fails with a text.
    register_password();
    header.key_block[1 + 31] ^= 4;
    calls = 0;
    lines.clear();
    EXPECT_TRUE(pool::resolve_delegated_plot_keys({mutex, path, header, changed}, pool::plot_key_provider(), log));
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR: 3BBC34A4"});
}

}  // namespace
