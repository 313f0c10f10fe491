/*
 * Checks the BLAKE3 hasher against known answers read from a vector file in plain, keyed and
 * key-derivation modes. It then checks split updates, repeated finalize, long output, reset and
 * the per-thread hasher. Each input is the byte pattern i mod 251 of the listed length, and
 * outputs are compared as lowercase hex. The vector file is parsed once into a static and shared
 * by all tests.
 */
#include "crypto/blake3_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using crypto::Blake3Hasher;

// Reads two hex digits per byte, dropping an odd trailing digit; a pair that does not start with a
// hex digit makes stoul throw.
std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

std::string to_hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        // High nibble first, in lowercase, to compare directly with the file's strings.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Known answers of the reference implementation: the published test-vector
// lengths and a few more, each in the three modes, 131 output bytes.
struct Vector {
    // length is the input size; the three strings are hex outputs for the plain, keyed and
    // derive-key modes.
    size_t length;
    std::string hash, keyed, derived;
};

struct VectorFile {
    std::vector<uint8_t> key;
    std::string context;
    std::vector<Vector> vectors;
};

const VectorFile& vector_file()
{
    // Parsed on first use and kept for the process; a missing file gives an empty VectorFile,
    // which the size checks in the first test catch.
    static const VectorFile file = [] {
        VectorFile f;
        std::ifstream in(CLIENT_TEST_DATA "/blake3_vectors.txt");
        std::string line;
        // Each line is a key line, a context line, or a length followed by three hex outputs;
        // blank lines are skipped because first stays empty.
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string first, hex;
            fields >> first;
            if (first == "key") {
                fields >> hex;
                f.key = from_hex(hex);
            } else if (first == "context") {
                fields >> hex;
                const auto bytes = from_hex(hex);
                // The context is hex-encoded in the file and decoded to its raw characters here.
                f.context.assign(bytes.begin(), bytes.end());
            } else if (!first.empty()) {
                // Any other first word must be a decimal length, or stoul throws.
                Vector v{std::stoul(first), {}, {}, {}};
                fields >> v.hash >> v.keyed >> v.derived;
                f.vectors.push_back(v);
            }
        }
        return f;
    }();
    return file;
}

std::vector<uint8_t> test_input(size_t length)
{
    std::vector<uint8_t> data(length);
    // Example: byte 251 wraps back to 0 and byte 252 is 1.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i % 251);
    return data;
}

std::string output_hex(const Blake3Hasher& hasher, size_t out_len)
{
    std::vector<uint8_t> out(out_len);
    // finalize is callable on a const hasher, so output_hex can read the hash repeatedly without
    // changing it.
    hasher.finalize(out.data(), out.size());
    return to_hex(out);
}

constexpr size_t vector_out_len = 131;

TEST(Blake3Hasher, VectorFileHoldsThePublishedCases)
{
    const VectorFile& f = vector_file();
    ASSERT_EQ(f.key.size(), crypto::blake3_key_len);
    EXPECT_EQ(f.context, "BLAKE3 2019-12-27 16:29:52 test vectors context");
    // At least 22 lengths, each with three outputs of 262 hex digits.
    ASSERT_GE(f.vectors.size(), 22u);
    for (const Vector& v : f.vectors) {
        EXPECT_EQ(v.hash.size(), 2 * vector_out_len) << v.length;
        EXPECT_EQ(v.keyed.size(), 2 * vector_out_len) << v.length;
        EXPECT_EQ(v.derived.size(), 2 * vector_out_len) << v.length;
    }
}

TEST(Blake3Hasher, MatchesKnownAnswersInAllModes)
{
    const VectorFile& f = vector_file();
    for (const Vector& v : f.vectors) {
        SCOPED_TRACE("length " + std::to_string(v.length));
        const auto data = test_input(v.length);

        Blake3Hasher plain;
        plain.update(data.data(), data.size());
        EXPECT_EQ(output_hex(plain, vector_out_len), v.hash);

        Blake3Hasher keyed = Blake3Hasher::keyed(f.key.data());
        keyed.update(data.data(), data.size());
        EXPECT_EQ(output_hex(keyed, vector_out_len), v.keyed);

        Blake3Hasher derived = Blake3Hasher::derive_key(f.context);
        derived.update(data.data(), data.size());
        EXPECT_EQ(output_hex(derived, vector_out_len), v.derived);

        // The one-shot function must agree with the plain streaming hasher.
        std::vector<uint8_t> one_shot(vector_out_len);
        crypto::blake3_hash(data.data(), data.size(), one_shot.data(), one_shot.size());
        EXPECT_EQ(to_hex(one_shot), v.hash);
    }
}

// Feeding a message in pieces of any sizes, including empty ones and pieces
// that end exactly on block and chunk edges, gives the one-call answer.
TEST(Blake3Hasher, SplitUpdatesGiveTheSameResult)
{
    const VectorFile& f = vector_file();
    const std::vector<std::vector<size_t>> patterns = {
        {1}, {7}, {63, 1}, {64}, {65}, {0, 1023, 0, 2}, {1024}, {1025}, {3, 5, 251, 997},
    };
    for (const Vector& v : f.vectors) {
        if (v.length > 102400) continue;  // the long input adds nothing here
        const auto data = test_input(v.length);
        for (const auto& pattern : patterns) {
            Blake3Hasher plain;
            Blake3Hasher keyed = Blake3Hasher::keyed(f.key.data());
            Blake3Hasher derived = Blake3Hasher::derive_key(f.context);
            size_t at = 0;
            // Pieces follow the pattern cyclically, and the last is cut to what remains. A zero
            // piece takes nothing but still advances step, so the loop ends.
            for (size_t step = 0; at < data.size(); ++step) {
                const size_t take = std::min(pattern[step % pattern.size()], data.size() - at);
                plain.update(data.data() + at, take);
                keyed.update(data.data() + at, take);
                derived.update(data.data() + at, take);
                at += take;
            }
            EXPECT_EQ(output_hex(plain, vector_out_len), v.hash)
                << "length " << v.length << ", first piece " << pattern[0];
            EXPECT_EQ(output_hex(keyed, vector_out_len), v.keyed) << "length " << v.length;
            EXPECT_EQ(output_hex(derived, vector_out_len), v.derived) << "length " << v.length;
        }
    }
}

// finalize leaves the state alone: it can be repeated, a shorter output is a
// prefix of a longer one, and input may continue afterwards.
TEST(Blake3Hasher, FinalizeKeepsTheState)
{
    const VectorFile& f = vector_file();
    const Vector* v1 = nullptr;
    const Vector* v2 = nullptr;
    for (const Vector& v : f.vectors) {
        // The 1025 and 4097 vectors give the answers for the prefix and the whole input.
        if (v.length == 1025) v1 = &v;
        if (v.length == 4097) v2 = &v;
    }
    ASSERT_TRUE(v1 && v2);
    const auto data = test_input(4097);

    Blake3Hasher hasher;
    hasher.update(data.data(), 1025);
    const std::string full = output_hex(hasher, vector_out_len);
    EXPECT_EQ(full, v1->hash);
    EXPECT_EQ(output_hex(hasher, vector_out_len), full);
    // 16 bytes are 32 hex digits, a prefix of the 131-byte answer.
    EXPECT_EQ(output_hex(hasher, 16), full.substr(0, 32));
    // A zero-length output is allowed and gives an empty string.
    EXPECT_EQ(output_hex(hasher, 0), "");

    // Input continued after finalize must give the hash of all 4097 bytes.
    hasher.update(data.data() + 1025, data.size() - 1025);
    EXPECT_EQ(output_hex(hasher, vector_out_len), v2->hash);

    // A copy forks the hash: both continue independently.
    Blake3Hasher fork = hasher;
    fork.update(data.data(), 1);
    EXPECT_EQ(output_hex(hasher, vector_out_len), v2->hash);
    // One extra byte changes the fork's output, while the original keeps the 4097-byte answer.
    EXPECT_NE(output_hex(fork, vector_out_len), v2->hash);
}

// The extendable output has no length limit: the first bytes of a long output
// are the standard output, and no 64-byte block repeats.
TEST(Blake3Hasher, LongOutputExtendsTheShortOne)
{
    Blake3Hasher hasher;
    hasher.update("abc", 3);
    // 1000 output bytes are 2000 hex digits.
    const std::string long_out = output_hex(hasher, 1000);
    ASSERT_EQ(long_out.size(), 2000u);
    EXPECT_EQ(long_out.substr(0, 2 * vector_out_len), output_hex(hasher, vector_out_len));
    // The first 32 bytes must equal a fixed hex value for the input abc.
    EXPECT_EQ(long_out.substr(0, 64), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    EXPECT_NE(long_out.substr(0, 128), long_out.substr(128, 128));
}

// reset drops the input but keeps the mode and key.
TEST(Blake3Hasher, ResetStartsOverInTheSameMode)
{
    const VectorFile& f = vector_file();
    // The first vector must be the empty input, as the ASSERT checks.
    const Vector& empty = f.vectors.front();
    ASSERT_EQ(empty.length, 0u);
    const auto data = test_input(5000);

    Blake3Hasher plain;
    Blake3Hasher keyed = Blake3Hasher::keyed(f.key.data());
    Blake3Hasher derived = Blake3Hasher::derive_key(f.context);
    // Each mode hashes 5000 bytes and then drops them; afterwards each must give the empty-input
    // answer of its own mode, so the key and context survive reset.
    for (Blake3Hasher* h : {&plain, &keyed, &derived}) {
        h->update(data.data(), data.size());
        h->reset();
    }
    EXPECT_EQ(output_hex(plain, vector_out_len), empty.hash);
    EXPECT_EQ(output_hex(keyed, vector_out_len), empty.keyed);
    EXPECT_EQ(output_hex(derived, vector_out_len), empty.derived);
}

// Each thread gets its own hasher: interleaved use on two threads does not
// mix their inputs.
TEST(Blake3Hasher, ThreadHasherIsPerThread)
{
    const VectorFile& f = vector_file();
    const auto data = test_input(8193);
    std::string expected;
    for (const Vector& v : f.vectors) {
        if (v.length == 8193) expected = v.hash;
    }
    ASSERT_FALSE(expected.empty());

    Blake3Hasher& mine = crypto::thread_blake3_hasher();
    // The same thread gets the same object on every call.
    EXPECT_EQ(&mine, &crypto::thread_blake3_hasher());
    // The thread's hasher may still hold earlier input, so it is reset first.
    mine.reset();
    mine.update(data.data(), 100);

    std::string other_result;
    const Blake3Hasher* other_address = nullptr;
    // The other thread hashes all 8193 bytes on its own hasher while this thread's hasher holds
    // its first 100 bytes.
    std::thread other([&] {
        Blake3Hasher& h = crypto::thread_blake3_hasher();
        other_address = &h;
        h.reset();
        h.update(data.data(), data.size());
        other_result = output_hex(h, vector_out_len);
    });
    // join makes other_result and other_address visible here before they are read.
    other.join();

    EXPECT_NE(other_address, &mine);
    EXPECT_EQ(other_result, expected);
    // Resuming after the other thread has finished must give the full answer, so that thread left
    // this one's state alone.
    mine.update(data.data() + 100, data.size() - 100);
    EXPECT_EQ(output_hex(mine, vector_out_len), expected);
}

}  // namespace
