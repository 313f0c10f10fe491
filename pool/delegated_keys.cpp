/*
 * Turns start-up passwords into BLS key pairs held in a process-wide registry. When the farm core
 * opens a plot, the code has a PlotKeyProvider classify the plot's key record and complete a
 * registered delegated one. The header is copied out under its mutex and worked on without the
 * lock. It is written back under the lock only after a successful completion, and a scope guard
 * wipes the local key copies on every return.
 */
#include "pool/delegated_keys.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "crypto/bls12_381_scheme.h"
#include "crypto/sha256.h"
#include "crypto/text_encoding.h"
#include "pool/plot_keys.h"
#include "runtime/message_text.h"

namespace pool {

namespace {

// Mixed into every delegated key, so it is fixed for the life of the product.
constexpr const char* delegated_key_salt = "314fe2c8f64c348a9d52c61938873bb5";

// One scheme object, built on first use under the static-initialisation guard and shared by every
// derivation.
const bls::AugSchemeMPL& delegated_key_scheme()
{
    static const bls::AugSchemeMPL scheme;
    return scheme;
}

// The text of an exception, empty when it carries none.
std::string exception_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string();
    }
}

// Each log call is wrapped so a throw while building or logging the message falls back to a short
// fixed code instead of escaping; the fallback call itself is not wrapped.
void log_invalid_keys(const KeyLogSink& log, const std::string& path, const std::string& text)
{
    if (text.empty()) {
        try {
            log("ERROR: Invalid plot keys in " + quoted_path(path));
        } catch (...) {
            log("ERROR: FFB5FAA3");
        }
        return;
    }
    try {
        log("ERROR: Invalid plot keys in " + quoted_path(path) + ": " + text);
    } catch (...) {
        log("ERROR: 323A857D");
    }
}

void log_failed_resolution(const KeyLogSink& log, const std::string& text)
{
    if (text.empty()) {
        log("ERROR: Failed to make secret plot keys");
        return;
    }
    try {
        log("ERROR: Failed to make secret plot keys: " + text);
    } catch (...) {
        log("ERROR: 3BBC34A4");
    }
}

}  // namespace

DelegatedKeyRegistry delegated_key_registry;

DelegatedSecretKey::DelegatedSecretKey(const uint8_t* key)
{
    std::memcpy(bytes.data(), key, bytes.size());
}

DelegatedSecretKey::~DelegatedSecretKey()
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

const DelegatedSecretKey* find_delegated_secret_key(const uint8_t* public_key)
{
    // The registry is keyed by the 48-byte compressed public key, so the first 48 bytes at
    // public_key are copied into an array for the lookup.
    std::array<uint8_t, 48> key;
    std::memcpy(key.data(), public_key, key.size());
    const auto found = delegated_key_registry.find(key);
    return found == delegated_key_registry.end() ? nullptr : &found->second;
}

void delegated_key_from_password(const char* password, uint8_t* secret_key, uint8_t* public_key)
{
    const std::vector<uint8_t> salt = crypto::hex_to_bytes(delegated_key_salt);
    static thread_local crypto::ThreadDigestContext context;
    uint8_t digest[32];
    // The hashed text includes the password's terminating NUL (strlen + 1), so changing this would
    // change every delegated key already handed out.
    crypto::sha256_pieces(context.get(), digest,
                  {salt, {reinterpret_cast<const uint8_t*>(password), std::strlen(password) + 1}});
    const bls::AugSchemeMPL& scheme = delegated_key_scheme();
    const bls::PrivateKey key = scheme.DeriveChildSk(scheme.KeyGen(digest), 0);
    OPENSSL_cleanse(digest, sizeof(digest));

    std::vector<uint8_t> secret = key.Serialize();
    std::memcpy(secret_key, secret.data(), 32);
    // Each intermediate copy of secret material, the digest and the serialized key, is cleansed
    // once its bytes have been copied out.
    OPENSSL_cleanse(secret.data(), secret.size());
    crypto::copy_bytes48(key.GetG1Element().Serialize(), public_key);
}

void register_delegated_password(const std::string& password)
{
    DelegatedSecretKey secret;
    std::array<uint8_t, 48> public_key{};
    delegated_key_from_password(password.c_str(), secret.bytes.data(), public_key.data());
    // Assigning into the map replaces an earlier entry for the same public key; the local secret
    // is cleansed by its destructor when it leaves scope.
    delegated_key_registry[public_key] = secret;
    std::printf("Public key for delegated plotting: %s Give this key to the person who will make plots\n",
                crypto::encode_public_key_text(public_key.data()).c_str());
    std::fflush(stdout);
}

bool resolve_delegated_plot_keys(const OpenPlotKeys& plot, const PlotKeyProvider& provider, const KeyLogSink& log)
{
    uint8_t plot_id[32];
    uint8_t level_byte = 0;
    uint8_t key_block[plotformat::key_block_bytes];
    {
        const std::lock_guard<std::mutex> lock(plot.mutex);
        if (plot.header.keys_present == 0)
            return false;
        std::memcpy(plot_id, plot.header.plot_id, sizeof(plot_id));
        std::memcpy(key_block, plot.header.key_block, sizeof(key_block));
        level_byte = plot.header.level_byte;
    }
    PlotKeyRecord record = key_record_from_block(key_block);
    // Its destructor wipes the block copy and the record on each exit path below, including the
    // early returns and the logged failures.
    struct Wipe {
        uint8_t* block;
        PlotKeyRecord& record;
        ~Wipe()
        {
            OPENSSL_cleanse(block, plotformat::key_block_bytes);
            clear_key_record(record);
        }
    } const wipe{key_block, record};

    PlotKeyStatus status;
    try {
        status = provider.classify_keys(plot_id, record);
    } catch (...) {
        log_invalid_keys(log, plot.path, exception_text(std::current_exception()));
        return false;
    }
    // own and resolved need no work; every other status except registered means keys this client
    // cannot complete.
    if (status == PlotKeyStatus::own || status == PlotKeyStatus::resolved)
        return true;
    if (status != PlotKeyStatus::registered)
        return false;

    try {
        provider.resolve_delegated_keys(plot_id, record, level_byte);
    } catch (...) {
        log_failed_resolution(log, exception_text(std::current_exception()));
        // A failed completion still returns true, so the registered plot stays minable and only
        // the log records the failure.
        return true;
    }
    // The header copy changes only after the provider succeeded; the lock is taken again because
    // the provider ran without it.
    store_key_record(record, key_block);
    const std::lock_guard<std::mutex> lock(plot.mutex);
    plot.header.keys_present = 1;
    std::memcpy(plot.header.key_block, key_block, sizeof(key_block));
    plot.key_block_changed = true;
    return true;
}

}  // namespace pool
