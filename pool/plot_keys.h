#pragma once

// The BLS key material of every plot. A plot id is SHA-256 of two G1 public
// keys, public key 1 followed by public key 0, where public key i is secret
// key i times the generator plus the pool's farmer key of the plot's level
// (plus the delegated key D while the plot still waits for D's secret key).

#include <cstddef>
#include <cstdint>
#include <string>

#include "plotformat/plot_header.h"

namespace pool {

enum class PlotKeyKind : uint8_t {
    own = 0,        // both secret keys complete
    delegated = 1,  // made for a delegated key D; the secret keys lack D's secret key
    resolved = 2,   // delegated, and D's secret key has been added
};

// The key record kept in the first 161 bytes of a plot header's key block.
// A share carries its first 113 bytes.
struct PlotKeyRecord {
    uint8_t kind;                    // a PlotKeyKind; anything else is invalid
    uint8_t secret_key0[32];         // BLS scalars, big-endian
    uint8_t secret_key1[32];
    uint8_t public_key1[48];         // compressed G1 points
    uint8_t delegated_public_key[48];  // all zero for kind 0
};
static_assert(sizeof(PlotKeyRecord) == plotformat::plot_key_record_bytes);

// Copies between a record and the start of a 512-byte key block.
PlotKeyRecord key_record_from_block(const uint8_t* key_block);
void store_key_record(const PlotKeyRecord& record, uint8_t* key_block);

// Overwrites the secret keys of a record that is no longer needed.
void clear_key_record(PlotKeyRecord& record);

enum class PlotKeyStatus : int32_t {
    own = 0,         // kind 0
    resolved = 1,    // kind 2
    foreign = 2,     // kind 1 for a delegated key this client does not know
    configured = 3,  // kind 1 for the configured delegated key (plotting for someone else)
    registered = 4,  // kind 1 for a registered delegated key: it can be resolved
    invalid = 5,     // unknown kind byte
};

// SHA-256(first || second) of two 48-byte values into out; returns out.
uint8_t* sha256_2x48(uint8_t* out, const uint8_t* first, const uint8_t* second);

// Derives the keys of a new plot from a 32-byte seed: the two secret keys,
// public key 1 and the plot id for that level byte, made for the delegated
// public key when one is given (48 bytes, may be null). The secret keys depend
// only on the seed. Returns plot_id.
uint8_t* derive_plot_keys(uint8_t* plot_id, const uint8_t* seed, uint8_t* secret_key0, uint8_t* secret_key1,
                          uint8_t* public_key1, uint32_t level_byte, const uint8_t* delegated_public_key);

// Whether SHA-256(public key 1 || secret key 0 * G + F (+ D)) is the plot id.
// Any failure (a key not below the group order, a bad point, an unknown
// level) gives false.
bool plot_id_matches(const uint8_t* plot_id, const uint8_t* secret_key0, const uint8_t* public_key1,
                     uint32_t level_byte, const uint8_t* delegated_public_key);

// Whether secret key 1 * G + F (+ D) is public key 1; any failure gives false.
bool public_key_matches(const uint8_t* secret_key1, const uint8_t* public_key1, uint32_t level_byte,
                        const uint8_t* delegated_public_key);

// Adds the delegated secret key to both secret keys (modulo the group order).
// A key not below the group order throws std::invalid_argument.
void combine_plot_secret_keys(uint8_t* secret_key0, uint8_t* secret_key1, const uint8_t* delegated_secret_key);

// The checks of PlotKeyProvider::check_keys, for callers without a provider.
void verify_plot_keys(const uint8_t* plot_id, const PlotKeyRecord& record, uint32_t level_byte);

// Known-answer test of the derivation and of the two matching tests; a wrong
// answer writes "runtime assertion" to standard error and aborts.
void key_derivation_self_test();

namespace detail {
// The self-test with one stored answer spoiled, so tests can see it abort.
void key_derivation_self_test_with_corrupted_answer();
}  // namespace detail

// How the farm core makes, classifies, completes and checks plot keys. The
// built-in provider reads the configured level of new plots, the configured
// delegated public key and the delegated-key registry, all fixed before the
// core starts, and has no state of its own.
class PlotKeyProvider {
public:
    // A new plot's keys: plot id, keys-present flag (1), record and status.
    // Always true; a failing random source or library throws.
    virtual bool make_plot_keys(uint8_t* plot_id, uint8_t& keys_present, PlotKeyRecord& record,
                                PlotKeyStatus& status) const = 0;
    virtual PlotKeyStatus classify_keys(const uint8_t* plot_id, const PlotKeyRecord& record) const = 0;
    // Completes a kind-1 record whose delegated key is registered, turning it
    // into kind 2; throws std::runtime_error and leaves the record untouched
    // on any failure.
    virtual bool resolve_delegated_keys(const uint8_t* plot_id, PlotKeyRecord& record,
                                        uint8_t level_byte) const = 0;
    // check_keys, then the delegated key's text (empty for kind 0).
    virtual std::string check_and_describe_keys(const uint8_t* plot_id, const PlotKeyRecord& record,
                                                uint8_t level_byte) const = 0;
    // True when the record fits the plot id; throws std::runtime_error otherwise.
    virtual bool check_keys(const uint8_t* plot_id, const PlotKeyRecord& record, uint8_t level_byte) const = 0;

protected:
    ~PlotKeyProvider() = default;
};

// The program's one provider.
const PlotKeyProvider& plot_key_provider();

}  // namespace pool
