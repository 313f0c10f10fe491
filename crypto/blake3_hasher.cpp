/*
 * Implements BLAKE3 as a streaming state machine: update buffers input into 64-byte blocks,
 * compresses each full block into the current chunk's chaining value, and when a 1024-byte chunk
 * is complete pushes its value onto a stack that merges finished subtrees into parent nodes. Full
 * blocks and chunks are compressed only once more input arrives, so the last block always stays
 * buffered. finalize turns that block into a PendingNode, folds the stack into it as parent nodes
 * and evaluates the result with the root flag. The three modes differ only in key_ and flags_,
 * which every compression uses.
 */
#include "crypto/blake3_hasher.h"

#include <algorithm>
#include <cstring>

namespace crypto {

namespace {

// Domain flags of a compression.
constexpr uint32_t chunk_start = 1u << 0;
constexpr uint32_t chunk_end = 1u << 1;
constexpr uint32_t parent = 1u << 2;
constexpr uint32_t root = 1u << 3;
constexpr uint32_t keyed_hash = 1u << 4;
constexpr uint32_t derive_key_context = 1u << 5;
constexpr uint32_t derive_key_material = 1u << 6;

// Words 0 to 7 are copied into key_ by the constructor as the plain-mode key; words 0 to 3 fill
// state words 8 to 11 of every compression.
constexpr uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds.
constexpr uint8_t schedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Called only with n of 7, 8, 12 or 16, so both shifts stay below 32.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void mix(uint32_t s[16], int a, int b, int c, int d, uint32_t x, uint32_t y)
{
    s[a] = s[a] + s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 output words. Words 0 to 7 are the new
// chaining value; all 16 are the output of a root block.
void compress(const uint32_t cv[8], const uint8_t block[blake3_block_len], uint64_t counter,
              uint32_t block_len, uint32_t flags, uint32_t out[16])
{
    // A block shorter than 64 bytes relies on its unused tail being zero, which reset,
    // compress_buffered_block and update keep by clearing block_ after each compression.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                      iv[0], iv[1], iv[2], iv[3],
                      static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                      block_len, flags};
    // Each round mixes the four columns, then the four diagonals, taking message words in the
    // order of that round's schedule row.
    for (const auto& r : schedule) {
        mix(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
        mix(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
        mix(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
        mix(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
        mix(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
        mix(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
        mix(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
        mix(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

// The last compression of a node, kept unevaluated until we know whether the
// node is the root (extendable output) or an inner node (chaining value).
struct PendingNode {
    uint32_t cv[8];
    uint8_t block[blake3_block_len];
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;

    void chaining_value(uint32_t out[8]) const
    {
        uint32_t words[16];
        compress(cv, block, counter, block_len, flags, words);
        std::memcpy(out, words, 8 * sizeof(uint32_t));
    }

    // Output block i of the root is the compression with counter i.
    void root_output(uint8_t* out, size_t out_len) const
    {
        uint32_t words[16];
        // Each output block depends only on its counter. Example: out_len 100 gives two
        // compressions, counter 0 supplying bytes 0 to 63 and counter 1 the first 36 bytes of its
        // block.
        for (uint64_t index = 0; out_len > 0; ++index) {
            compress(cv, block, index, block_len, flags | root, words);
            uint8_t bytes[blake3_block_len];
            for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, words[i]);
            const size_t take = std::min(out_len, blake3_block_len);
            std::memcpy(out, bytes, take);
            out += take;
            out_len -= take;
        }
    }
};

// The block is the left value's 32 bytes followed by the right's; the chaining input is the mode
// key, the counter 0 and the length a full block.
PendingNode parent_node(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                        uint32_t flags)
{
    PendingNode node;
    std::memcpy(node.cv, key, sizeof node.cv);
    for (int i = 0; i < 8; ++i) {
        store_le32(node.block + 4 * i, left[i]);
        store_le32(node.block + 32 + 4 * i, right[i]);
    }
    node.counter = 0;
    node.block_len = blake3_block_len;
    node.flags = flags | parent;
    return node;
}

void load_key_words(const uint8_t key[blake3_key_len], uint32_t words[8])
{
    for (int i = 0; i < 8; ++i) words[i] = load_le32(key + 4 * i);
}

}  // namespace

Blake3Hasher::Blake3Hasher() : key_{}, flags_(0), cv_stack_{}
{
    std::memcpy(key_, iv, sizeof key_);
    reset();
}

// reset must follow the key change so chunk_cv_ starts from the new key.
Blake3Hasher Blake3Hasher::keyed(const uint8_t key[blake3_key_len])
{
    Blake3Hasher hasher;
    load_key_words(key, hasher.key_);
    hasher.flags_ = keyed_hash;
    hasher.reset();
    return hasher;
}

// Two stages: a context-mode hasher hashes the context string to a 32-byte key, and that key with
// the key-material flag seeds the returned hasher.
Blake3Hasher Blake3Hasher::derive_key(std::string_view context)
{
    Blake3Hasher context_hasher;
    context_hasher.flags_ = derive_key_context;
    context_hasher.reset();
    context_hasher.update(context.data(), context.size());
    uint8_t context_key[blake3_key_len];
    context_hasher.finalize(context_key, sizeof context_key);

    Blake3Hasher hasher;
    load_key_words(context_key, hasher.key_);
    hasher.flags_ = derive_key_material;
    hasher.reset();
    return hasher;
}

void Blake3Hasher::reset()
{
    std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
    chunk_counter_ = 0;
    std::memset(block_, 0, sizeof block_);
    block_used_ = 0;
    blocks_compressed_ = 0;
    cv_stack_len_ = 0;
}

void Blake3Hasher::compress_buffered_block()
{
    // Only the first compression of a chunk carries chunk_start; a chunk's last block never passes
    // through here, since update and finalize add chunk_end to it.
    const uint32_t start = blocks_compressed_ == 0 ? chunk_start : 0;
    uint32_t words[16];
    compress(chunk_cv_, block_, chunk_counter_, blake3_block_len, flags_ | start, words);
    std::memcpy(chunk_cv_, words, sizeof chunk_cv_);
    ++blocks_compressed_;
    std::memset(block_, 0, sizeof block_);
    block_used_ = 0;
}

void Blake3Hasher::push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks)
{
    // Each trailing zero bit of the chunk count closes one subtree: merge the
    // new value with the stack top as many times.
    uint32_t merged[8];
    std::memcpy(merged, cv, sizeof merged);
    // Example: after the fourth chunk total_chunks is 4 (binary 100), so two merges happen, first
    // with chunk 3's value and then with the value of chunks 1 and 2, leaving one entry for all
    // four. total_chunks is at least 1, so the loop stops at its lowest set bit.
    while ((total_chunks & 1) == 0) {
        --cv_stack_len_;
        parent_node(cv_stack_[cv_stack_len_], merged, key_, flags_).chaining_value(merged);
        total_chunks >>= 1;
    }
    std::memcpy(cv_stack_[cv_stack_len_], merged, sizeof merged);
    ++cv_stack_len_;
}

void Blake3Hasher::update(const void* data, size_t len)
{
    const uint8_t* in = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // A full chunk is closed only when more input follows: the last chunk
        // must stay open for the root flag.
        if (blocks_compressed_ == blake3_chunk_len / blake3_block_len - 1 &&
            block_used_ == blake3_block_len) {
            // Reached when 15 blocks are compressed and the 16th is full with input still pending;
            // the counter is advanced before the push so it counts finished chunks.
            uint32_t words[16];
            compress(chunk_cv_, block_, chunk_counter_, blake3_block_len, flags_ | chunk_end, words);
            ++chunk_counter_;
            push_chunk_cv(words, chunk_counter_);
            std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
            std::memset(block_, 0, sizeof block_);
            block_used_ = 0;
            blocks_compressed_ = 0;
        }
        // Likewise a full block is compressed only when more input follows.
        if (block_used_ == blake3_block_len) compress_buffered_block();
        // Copies at most what fits in the block, so block_used_ never exceeds 64 and fits its
        // uint8_t.
        const size_t take = std::min(len, blake3_block_len - block_used_);
        std::memcpy(block_ + block_used_, in, take);
        block_used_ = static_cast<uint8_t>(block_used_ + take);
        in += take;
        len -= take;
    }
}

void Blake3Hasher::finalize(uint8_t* out, size_t out_len) const
{
    PendingNode node;
    std::memcpy(node.cv, chunk_cv_, sizeof node.cv);
    std::memcpy(node.block, block_, sizeof node.block);
    node.counter = chunk_counter_;
    node.block_len = block_used_;
    // Empty input gives block_len 0 with both chunk_start and chunk_end set.
    node.flags = flags_ | chunk_end | (blocks_compressed_ == 0 ? chunk_start : 0);
    // Folds from the stack top: each step reduces the pending node to a right-child value and
    // pairs it with the next stored subtree. With an empty stack the chunk node itself is the
    // root.
    for (size_t level = cv_stack_len_; level > 0; --level) {
        uint32_t right[8];
        node.chaining_value(right);
        node = parent_node(cv_stack_[level - 1], right, key_, flags_);
    }
    node.root_output(out, out_len);
}

void blake3_hash(const void* data, size_t len, uint8_t* out, size_t out_len)
{
    Blake3Hasher hasher;
    hasher.update(data, len);
    hasher.finalize(out, out_len);
}

// The same object is returned for every call in one thread, so earlier input remains unless the
// caller resets it.
Blake3Hasher& thread_blake3_hasher()
{
    thread_local Blake3Hasher hasher;
    return hasher;
}

}  // namespace crypto
