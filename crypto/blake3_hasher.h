#pragma once
// BLAKE3 for messages of any length: the incremental hasher of the pool link
// and the self-tests. Portable code, one compression at a time; the
// proof-of-space kernels have their own batched one-block BLAKE3.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crypto {

inline constexpr size_t blake3_key_len = 32;
inline constexpr size_t blake3_out_len = 32;  // default digest length
inline constexpr size_t blake3_block_len = 64;
inline constexpr size_t blake3_chunk_len = 1024;

// An incremental BLAKE3 hasher in one of the three modes: plain hash (default
// construction), keyed hash, or key derivation from a context string. The
// object holds no pointers and may be copied to fork a hash in progress.
class Blake3Hasher {
public:
    // Plain hash: the standard initial state, no key.
    Blake3Hasher();
    // Keyed hash under a 32-byte key.
    static Blake3Hasher keyed(const uint8_t key[blake3_key_len]);
    // Key derivation: the context string is hashed first; the input fed
    // afterwards is the key material.
    static Blake3Hasher derive_key(std::string_view context);

    // Drops all input fed so far; the mode and key stay as constructed.
    void reset();
    // Appends `len` bytes; any split of a message into calls gives the same
    // result. `data` may be null when `len` is 0.
    void update(const void* data, size_t len);
    // Writes the first `out_len` bytes of the extendable output of everything
    // fed so far. The state is not changed: more input may follow, and
    // finalize may be called again.
    void finalize(uint8_t* out, size_t out_len) const;

private:
    // Compresses the full block buffer into the chunk's chaining value.
    void compress_buffered_block();
    // Merges completed subtrees and pushes the chaining value of the chunk
    // that just ended; `total_chunks` counts the chunks done so far.
    void push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks);

    uint32_t key_[8];  // IV, the key, or the derived context key
    uint32_t flags_;   // mode flags added to every compression

    // The chunk in progress.
    uint32_t chunk_cv_[8];
    uint64_t chunk_counter_;
    uint8_t block_[blake3_block_len];
    uint8_t block_used_;
    uint8_t blocks_compressed_;

    // Chaining values of completed subtrees, largest first; 54 levels cover
    // inputs up to 2^64 bytes.
    uint32_t cv_stack_[54][8];
    uint8_t cv_stack_len_;
};

// BLAKE3 hash (plain mode) of one message, `out_len` bytes of output.
void blake3_hash(const void* data, size_t len, uint8_t* out, size_t out_len);

// The calling thread's own plain-mode hasher, created at its first use in the
// thread. Callers reset it before use.
Blake3Hasher& thread_blake3_hasher();

}  // namespace crypto
