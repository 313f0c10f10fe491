/*
 * Makes, checks and completes the BLS keys of plots, and hands them to the farm core through one
 * stateless provider object. derive_plot_keys turns a random seed into two secret keys, public key
 * 1 and the plot id. plot_id_matches and public_key_matches recompute the public side from the
 * secret keys and compare it. combine_plot_secret_keys adds a delegated secret key, so a delegated
 * record can become resolved. BuiltinPlotKeyProvider chains these with the configured level, the
 * configured delegated key and the registry of delegated secret keys. Local copies of secrets are
 * wiped, and a known-answer self-test exercises derivation, matching and combining together.
 */
#include "pool/plot_keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/bls12_381_scheme.h"
#include "crypto/sha256.h"
#include "crypto/text_encoding.h"
#include "pool/delegated_keys.h"
#include "pool/pool_keys.h"
#include "pool/pool_settings.h"
#include "runtime/openssl_error.h"
#include "runtime/runtime_assertion.h"

namespace pool {

namespace {

// Answers of the self-test: keys of the zero seed at level 0 (farmer key =
// the pool's master key), then of the same seed made for the public key of
// its own secret key 0. Computed with an independent BLS implementation
// (tests/data/gen_plot_key_vectors.py).
constexpr const char* self_test_secret_key0 = "54d1d49240435a7029b9a562e2028bcae854f5d5c3633543c90f0c7a53fa27e2";
constexpr const char* self_test_secret_key1 = "3d741031a6533e9cb515f4f10c20ccdad9594c275071bbe16b8cf8b89d3c327a";
constexpr const char* self_test_public_key1 =
    "b3ac7c54237e4fea448f76ab417bb5640b0ebdb8c24c94e0dc418a0bf51b2dcde69f282ec49a6eb8edd40c26ae5f6692";
constexpr const char* self_test_plot_id = "43aeb3a73550859db924391d8fc05509df53a222c903a33b7ee5115440af6060";
constexpr const char* self_test_delegated_public_key1 =
    "84cd5ebb8490e72e08c04af5b61c23c1cb908f164158fbe3cc28af8e0a8693868b6a8d4ec32db3e6e09c3d2f161cccdd";
constexpr const char* self_test_delegated_plot_id =
    "a0d6e9be0f60541fa1f28c8a3fbbbce9c23610733455f523e91f2b54b5a8352b";

// A function-local static: C++ builds it once on first use, and every later caller shares it.
const bls::AugSchemeMPL& plot_key_scheme()
{
    static const bls::AugSchemeMPL scheme;
    return scheme;
}

bls::PrivateKey parse_secret_key(const uint8_t* bytes)
{
    // Reads 32 big-endian bytes. A value the library rejects throws, which the matching functions
    // turn into false.
    return bls::PrivateKey::FromBytes({bytes, 32});
}

// The 32 serialised bytes of a secret key; the temporary copy is wiped.
void store_secret_key(const bls::PrivateKey& key, uint8_t* out)
{
    // Serialize returns a heap copy of the scalar. Only its first 32 bytes are kept, and the
    // vector is cleansed before it is freed so the secret does not linger in released memory.
    std::vector<uint8_t> bytes = key.Serialize();
    std::memcpy(out, bytes.data(), 32);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// secret key * G + F(level) (+ D).
bls::G1Element plot_public_key(const bls::PrivateKey& key, uint32_t level_byte, const uint8_t* delegated_public_key)
{
    // F is the pool's farmer key for the level byte, so the same secret key gives a different
    // point, and plot id, at each level.
    bls::G1Element point = key.GetG1Element() + farmer_public_key(level_byte);
    if (delegated_public_key != nullptr)
        point = point + bls::G1Element::FromBytes({delegated_public_key, 48});
    return point;
}

// Wipes a buffer of secrets when the scope ends, however it ends.
class SecretWiper {
public:
    SecretWiper(void* data, size_t size) : data_(data), size_(size) {}
    SecretWiper(const SecretWiper&) = delete;
    SecretWiper& operator=(const SecretWiper&) = delete;
    // OPENSSL_cleanse is used so the wipe is not dropped as a dead store. Because it runs in the
    // destructor, an exception thrown mid-scope still wipes the buffer.
    ~SecretWiper() { OPENSSL_cleanse(data_, size_); }

private:
    void* data_;
    size_t size_;
};

void check_hex32(const uint8_t* value, const char* expected_text, bool corrupt)
{
    uint8_t expected[32];
    crypto::hex_to_bytes32(expected_text, expected);
    // Flipping the low bit of the first expected byte makes the comparison fail, so the assertion
    // fires and aborts.
    if (corrupt)
        expected[0] ^= 1;
    runtime::check_runtime_assertion(std::memcmp(value, expected, 32) == 0);
}

void check_hex48(const uint8_t* value, const char* expected_text)
{
    uint8_t expected[48];
    crypto::hex_to_bytes48(expected_text, expected);
    runtime::check_runtime_assertion(std::memcmp(value, expected, 48) == 0);
}

void run_key_derivation_self_test(bool corrupt)
{
    uint8_t seed[32] = {};
    uint8_t plot_id[32], public_key1[48];
    uint8_t secrets[3][32];  // secret key 0, secret key 1, delegated secret key
    // The wiper is declared before any secret is written, so it covers all three slots however the
    // test ends.
    const SecretWiper wiper(secrets, sizeof(secrets));
    uint8_t* secret_key0 = secrets[0];
    uint8_t* secret_key1 = secrets[1];
    uint8_t* delegated_secret_key = secrets[2];

    derive_plot_keys(plot_id, seed, secret_key0, secret_key1, public_key1, 0, nullptr);
    check_hex32(secret_key0, self_test_secret_key0, corrupt);
    check_hex32(secret_key1, self_test_secret_key1, false);
    check_hex48(public_key1, self_test_public_key1);
    check_hex32(plot_id, self_test_plot_id, false);
    // The matchers are checked against the derivation, not only against the stored answers.
    runtime::check_runtime_assertion(public_key_matches(secret_key1, public_key1, 0, nullptr));
    runtime::check_runtime_assertion(plot_id_matches(plot_id, secret_key0, public_key1, 0, nullptr));

    // Secret key 0 doubles as the delegated secret key d. The second derivation uses the same
    // seed, so it rewrites the same secret keys while d stays a separate copy.
    std::memcpy(delegated_secret_key, secret_key0, 32);
    uint8_t delegated_public_key[48];
    crypto::copy_bytes48(parse_secret_key(delegated_secret_key).GetG1Element().Serialize(), delegated_public_key);

    // Same seed, now with D: the secret keys repeat, but public key 1 and the plot id both gain D.
    derive_plot_keys(plot_id, seed, secret_key0, secret_key1, public_key1, 0, delegated_public_key);
    check_hex48(public_key1, self_test_delegated_public_key1);
    check_hex32(plot_id, self_test_delegated_plot_id, false);
    // Without D the recomputed points lack it, so both matchers must now refuse.
    runtime::check_runtime_assertion(!public_key_matches(secret_key1, public_key1, 0, nullptr));
    runtime::check_runtime_assertion(!plot_id_matches(plot_id, secret_key0, public_key1, 0, nullptr));

    // Adding d to both secret keys gives (s + d)·G + F = s·G + F + D, so the matchers accept again
    // with no D. This is the path resolve_delegated_keys takes.
    combine_plot_secret_keys(secret_key0, secret_key1, delegated_secret_key);
    runtime::check_runtime_assertion(public_key_matches(secret_key1, public_key1, 0, nullptr));
    runtime::check_runtime_assertion(plot_id_matches(plot_id, secret_key0, public_key1, 0, nullptr));
}

class BuiltinPlotKeyProvider final : public PlotKeyProvider {
public:
    bool make_plot_keys(uint8_t* plot_id, uint8_t& keys_present, PlotKeyRecord& record,
                        PlotKeyStatus& status) const override
    {
        // Zeroing first leaves delegated_public_key all zero for an own record and clears whatever
        // the caller's record held.
        std::memset(&record, 0, sizeof(record));
        uint8_t seed[32];
        const SecretWiper wiper(seed, sizeof(seed));
        // RAND_bytes returns 1 on success. On failure the error is thrown, and the wiper still
        // cleans the seed.
        if (RAND_bytes(seed, sizeof(seed)) != 1)
            runtime::throw_openssl_error();
        const uint8_t* delegated = delegated_public_key ? delegated_public_key->data() : nullptr;
        derive_plot_keys(plot_id, seed, record.secret_key0, record.secret_key1, record.public_key1,
                         uint32_t(configured_level_byte), delegated);
        if (delegated != nullptr) {
            record.kind = uint8_t(PlotKeyKind::delegated);
            std::memcpy(record.delegated_public_key, delegated, 48);
            // A configured key whose secret is also registered reports registered, because the
            // plot can be resolved at once. Otherwise the plot was made for someone else.
            status = find_delegated_secret_key(delegated) != nullptr ? PlotKeyStatus::registered
                                                                     : PlotKeyStatus::configured;
        } else {
            record.kind = uint8_t(PlotKeyKind::own);
            status = PlotKeyStatus::own;
        }
        keys_present = 1;
        return true;
    }

    PlotKeyStatus classify_keys(const uint8_t*, const PlotKeyRecord& record) const override
    {
        switch (record.kind) {
        case uint8_t(PlotKeyKind::own):
            return PlotKeyStatus::own;
        case uint8_t(PlotKeyKind::resolved):
            return PlotKeyStatus::resolved;
        case uint8_t(PlotKeyKind::delegated):
            // The registry is checked before the configured key, so a key found in both gives
            // registered, as in make_plot_keys.
            if (find_delegated_secret_key(record.delegated_public_key) != nullptr)
                return PlotKeyStatus::registered;
            if (delegated_public_key &&
                std::memcmp(delegated_public_key->data(), record.delegated_public_key, 48) == 0)
                return PlotKeyStatus::configured;
            return PlotKeyStatus::foreign;
        default:
            return PlotKeyStatus::invalid;
        }
    }

    bool resolve_delegated_keys(const uint8_t* plot_id, PlotKeyRecord& record, uint8_t level_byte) const override
    {
        // Only a delegated record can be resolved; own and resolved records are refused.
        if (record.kind != uint8_t(PlotKeyKind::delegated))
            throw std::runtime_error("feefadaf");
        const DelegatedSecretKey* delegated = find_delegated_secret_key(record.delegated_public_key);
        if (delegated == nullptr)
            throw std::runtime_error("Unknown public key for delegated plotting");
        // The combination works on copies. The record gets the new keys and kind 2 only after both
        // matchers accept them, so any throw leaves it as it was.
        uint8_t secrets[2][32];
        const SecretWiper wiper(secrets, sizeof(secrets));
        std::memcpy(secrets[0], record.secret_key0, 32);
        std::memcpy(secrets[1], record.secret_key1, 32);
        combine_plot_secret_keys(secrets[0], secrets[1], delegated->bytes.data());
        // The combined keys already include D's secret, so the checks pass null for D, exactly as
        // verify_plot_keys does for kind 2.
        if (!public_key_matches(secrets[1], record.public_key1, level_byte, nullptr) ||
            !plot_id_matches(plot_id, secrets[0], record.public_key1, level_byte, nullptr))
            throw std::runtime_error("Plot keys are inconsistent with plot id (1)");
        record.kind = uint8_t(PlotKeyKind::resolved);
        std::memcpy(record.secret_key0, secrets[0], 32);
        std::memcpy(record.secret_key1, secrets[1], 32);
        return true;
    }

    std::string check_and_describe_keys(const uint8_t* plot_id, const PlotKeyRecord& record,
                                        uint8_t level_byte) const override
    {
        verify_plot_keys(plot_id, record, level_byte);
        // Kind 2 still keeps D's bytes, so kinds 1 and 2 are both described by D's text.
        if (record.kind == uint8_t(PlotKeyKind::own))
            return std::string();
        return crypto::encode_public_key_text(record.delegated_public_key);
    }

    bool check_keys(const uint8_t* plot_id, const PlotKeyRecord& record, uint8_t level_byte) const override
    {
        verify_plot_keys(plot_id, record, level_byte);
        return true;
    }
};

}  // namespace

PlotKeyRecord key_record_from_block(const uint8_t* key_block)
{
    PlotKeyRecord record;
    // A plain byte copy of sizeof(PlotKeyRecord) bytes. The struct holds only uint8_t fields, so
    // it has no padding and its layout is the block's.
    std::memcpy(&record, key_block, sizeof(record));
    return record;
}

void store_key_record(const PlotKeyRecord& record, uint8_t* key_block)
{
    std::memcpy(key_block, &record, sizeof(record));
}

void clear_key_record(PlotKeyRecord& record)
{
    // The whole record is overwritten, kind and public keys included.
    OPENSSL_cleanse(&record, sizeof(record));
}

uint8_t* sha256_2x48(uint8_t* out, const uint8_t* first, const uint8_t* second)
{
    // One digest context per thread, reused across calls so threads never share one.
    static thread_local crypto::ThreadDigestContext context;
    crypto::sha256_pieces(context.get(), out, {{first, 48}, {second, 48}});
    return out;
}

uint8_t* derive_plot_keys(uint8_t* plot_id, const uint8_t* seed, uint8_t* secret_key0, uint8_t* secret_key1,
                          uint8_t* public_key1, uint32_t level_byte, const uint8_t* delegated_public_key)
{
    const bls::AugSchemeMPL& scheme = plot_key_scheme();
    // KeyGen, then child 0. The secret keys depend only on the seed, not on the level or D.
    bls::PrivateKey master = scheme.KeyGen({seed, 32});
    bls::PrivateKey key0 = scheme.DeriveChildSk(master, 0);
    store_secret_key(key0, secret_key0);
    // Secret key 0 must end in an odd byte: regenerate from it until it does.
    while (secret_key0[31] % 2 == 0) {
        master = scheme.KeyGen({secret_key0, 32});
        key0 = scheme.DeriveChildSk(master, 0);
        store_secret_key(key0, secret_key0);
    }
    // Child 1 comes from the final master, the one that produced the accepted key 0.
    const bls::PrivateKey key1 = scheme.DeriveChildSk(master, 1);
    store_secret_key(key1, secret_key1);

    uint8_t public_key0[48];
    crypto::copy_bytes48(plot_public_key(key1, level_byte, delegated_public_key).Serialize(), public_key1);
    crypto::copy_bytes48(plot_public_key(key0, level_byte, delegated_public_key).Serialize(), public_key0);
    // Public key 1 goes first, then public key 0. Public key 0 is not returned; the matchers
    // recompute it from secret key 0.
    return sha256_2x48(plot_id, public_key1, public_key0);
}

bool plot_id_matches(const uint8_t* plot_id, const uint8_t* secret_key0, const uint8_t* public_key1,
                     uint32_t level_byte, const uint8_t* delegated_public_key)
{
    try {
        uint8_t public_key0[48], digest[32];
        crypto::copy_bytes48(plot_public_key(parse_secret_key(secret_key0), level_byte, delegated_public_key).Serialize(),
                     public_key0);
        sha256_2x48(digest, public_key1, public_key0);
        return std::memcmp(digest, plot_id, 32) == 0;
    } catch (...) {
        return false;
    }
}

bool public_key_matches(const uint8_t* secret_key1, const uint8_t* public_key1, uint32_t level_byte,
                        const uint8_t* delegated_public_key)
{
    try {
        const std::vector<uint8_t> point =
            plot_public_key(parse_secret_key(secret_key1), level_byte, delegated_public_key).Serialize();
        // The size test guards the compare against a serialisation of another length.
        return point.size() == 48 && std::memcmp(point.data(), public_key1, 48) == 0;
    } catch (...) {
        return false;
    }
}

void combine_plot_secret_keys(uint8_t* secret_key0, uint8_t* secret_key1, const uint8_t* delegated_secret_key)
{
    // Parse all three first, so a bad key leaves both outputs untouched.
    const bls::PrivateKey pair0[2] = {parse_secret_key(secret_key0), parse_secret_key(delegated_secret_key)};
    // The parsed delegated key is reused. Aggregate adds secret keys modulo the group order.
    const bls::PrivateKey pair1[2] = {parse_secret_key(secret_key1), pair0[1]};
    // Both outputs are written only after all three parses have succeeded.
    store_secret_key(bls::PrivateKey::Aggregate(pair0), secret_key0);
    store_secret_key(bls::PrivateKey::Aggregate(pair1), secret_key1);
}

void verify_plot_keys(const uint8_t* plot_id, const PlotKeyRecord& record, uint32_t level_byte)
{
    const uint8_t* delegated = nullptr;
    const char* failure = nullptr;
    // Kind 1 is checked with D, since its secret keys lack D's secret. Kinds 0 and 2 are checked
    // without it, since their keys are complete. Other kinds throw before any point is computed.
    switch (record.kind) {
    case uint8_t(PlotKeyKind::delegated):
        delegated = record.delegated_public_key;
        failure = "Plot keys are inconsistent with plot id (2)";
        break;
    case uint8_t(PlotKeyKind::own):
    case uint8_t(PlotKeyKind::resolved):
        failure = "Plot keys are inconsistent with plot id (3)";
        break;
    default:
        throw std::runtime_error("4f8ec967");
    }
    // Both tests must hold. The message tells the delegated case (2) from the complete one (3).
    if (!plot_id_matches(plot_id, record.secret_key0, record.public_key1, level_byte, delegated) ||
        !public_key_matches(record.secret_key1, record.public_key1, level_byte, delegated))
        throw std::runtime_error(failure);
}

void key_derivation_self_test()
{
    run_key_derivation_self_test(false);
}

namespace detail {
void key_derivation_self_test_with_corrupted_answer()
{
    run_key_derivation_self_test(true);
}
}  // namespace detail

const PlotKeyProvider& plot_key_provider()
{
    // A single stateless instance, built on first use.
    static const BuiltinPlotKeyProvider provider;
    return provider;
}

}  // namespace pool
