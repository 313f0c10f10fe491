#pragma once

// Delegated plotting: a password yields a BLS key pair; plots made for its
// public key (by someone else, with "-k") are completed with its secret key
// when this client opens them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "plotformat/plot_header.h"

namespace pool {

class PlotKeyProvider;

// A delegated secret key; overwritten when it is destroyed.
struct DelegatedSecretKey {
    std::array<uint8_t, 32> bytes{};
    DelegatedSecretKey() = default;
    explicit DelegatedSecretKey(const uint8_t* key);
    DelegatedSecretKey(const DelegatedSecretKey& other) = default;
    DelegatedSecretKey& operator=(const DelegatedSecretKey& other) = default;
    ~DelegatedSecretKey();
};

using DelegatedKeyRegistry = std::map<std::array<uint8_t, 48>, DelegatedSecretKey>;

// Public key to secret key of every password given at start-up. Filled before
// the farm core starts and only read afterwards.
extern DelegatedKeyRegistry delegated_key_registry;

// The registered secret key of a delegated public key, or null.
const DelegatedSecretKey* find_delegated_secret_key(const uint8_t* public_key);

// The key pair of a password (NUL-terminated; the empty one is accepted):
// hardened child 0 of the key generated from SHA-256(salt || password || NUL).
void delegated_key_from_password(const char* password, uint8_t* secret_key, uint8_t* public_key);

// Derives the password's key pair, registers it (a second registration of the
// same key replaces the first) and prints its public key's text on standard
// output for the owner to hand to the person who makes the plots.
void register_delegated_password(const std::string& password);

// What the key resolution reads and writes of an open plot. Everything but
// the path is guarded by the mutex.
struct OpenPlotKeys {
    std::mutex& mutex;
    const std::string& path;
    plotformat::PlotHeader& header;   // the in-memory copy of the plot's header
    bool& key_block_changed;          // set when the key block must be written back
};

using KeyLogSink = std::function<void(const std::string&)>;

// The farm core's step for a plot it has just opened: true when the plot may
// be mined (own or completed keys, or a kind-1 plot of a registered key whose
// completion failed), false when it has no keys or keys this client cannot
// complete. A completed record is written into the header copy and the
// changed flag set; errors are logged and never thrown. The mutex is held only
// while the plot object is read or written.
bool resolve_delegated_plot_keys(const OpenPlotKeys& plot, const PlotKeyProvider& provider,
                                 const KeyLogSink& log);

}  // namespace pool
