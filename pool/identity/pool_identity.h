#pragma once

// The pool this program belongs to: the keys it trusts and the servers it
// looks for. The pool library only declares it; each program links exactly
// one definition, chosen when it is linked, never at run time: `client` and
// the folders' tests link product_identity.cpp, the whole-program tests a test
// pool's identity whose secret halves they hold. No option or environment
// variable changes it; the address files beside the program may name other
// servers, but those must still prove themselves with these keys.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pool {

// One built-in pool key as the program stores it: a seed and the 96 hex
// digits of a compressed G1 point, each XORed with the next byte of a
// generator started from the seed (see unscramble_key_text).
struct ScrambledKey {
    uint32_t seed;
    uint8_t text[96];
};

struct PoolIdentity {
    ScrambledKey master_key;        // signs the server certificates
    ScrambledKey level_keys[6];     // level bytes 9 to 14, each added to the master key
    std::array<uint8_t, 32> signage_point_key;  // Ed25519: signs signage points
    std::array<uint8_t, 32> update_key;         // Ed25519: signs update announcements
    const char* const* host_names;  // the built-in pool server host names
    size_t host_count;
    // Whether a host name may resolve to a loopback server: only a test pool
    // on this machine; the product never talks to one.
    bool loopback_servers;
};

extern const PoolIdentity pool_identity;

}  // namespace pool
