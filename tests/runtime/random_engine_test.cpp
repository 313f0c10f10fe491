/*
 * Checks how the runtime seeds 32- and 64-bit Mersenne Twister engines from a byte source, and
 * checks its per-thread engine. Fixed bytes become words. A hand-written copy of the standard
 * seed-sequence generation turns those words into 624 outputs. FixedSequence feeds the outputs to
 * a reference engine, and the engine seeded by the runtime must compare equal to it. When the
 * source fails, two engines must still come out different. thread_random_engine must give each
 * thread its own engine, seeded when the thread first uses it.
 */
#include "runtime/random_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// A source that always delivers the same bytes.
int fixed_bytes(unsigned char* buffer, int size)
{
    for (int i = 0; i < size; ++i) {
        // Byte i is i * 7 + 3 cut to 8 bits, so the first four bytes are 3, 10, 17, 24; because 7
        // is odd, the pattern repeats every 256 bytes.
        buffer[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    // A nonzero return reports success; failing_bytes returns 0.
    return 1;
}

// A source that fails after writing a fixed pattern that must not be used.
int failing_bytes(unsigned char* buffer, int size)
{
    std::memset(buffer, 0xaa, static_cast<size_t>(size));
    // If the seeding used these bytes, both engines in the fallback test would get the same state,
    // and their first outputs would be equal.
    return 0;
}

std::vector<uint32_t> fixed_words(size_t count)
{
    std::vector<unsigned char> bytes(count * 4);
    fixed_bytes(bytes.data(), static_cast<int>(bytes.size()));
    std::vector<uint32_t> words(count);
    // Words take the host's byte order; on a little-endian host word 0 is 0x18110a03.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// The seed-sequence generation, written out step by step for 624 output words.
std::vector<uint32_t> generate_seed_words(const std::vector<uint32_t>& v)
{
    // These are the std::seed_seq::generate constants for 624 outputs: t = 11, p = (624 - 11) / 2
    // = 306, q = 317.
    const size_t n = 624, s = v.size(), t = 11, p = (n - t) / 2, q = p + t;
    // m is 625 for 624 input words and 624 for 312 input words.
    const size_t m = std::max(s + 1, n);
    auto T = [](uint32_t x) { return x ^ (x >> 27); };
    std::vector<uint32_t> out(n, 0x8b8b8b8bu);
    for (size_t k = 0; k < m; ++k) {
        uint32_t r1 = 1664525u * T(out[k % n] ^ out[(k + p) % n] ^ out[(k + n - 1) % n]);
        // At k = 0 the input count s is mixed in; at k = 1..s input word v[k - 1] is added; past s
        // only k mod n is added.
        uint32_t r2 = r1 + static_cast<uint32_t>(k == 0 ? s : k % n) + (k > 0 && k <= s ? v[k - 1] : 0);
        out[(k + p) % n] += r1;
        out[(k + q) % n] += r2;
        out[k % n] = r2;
    }
    // The second pass uses no input words: it mixes by addition, combines by xor and subtracts k
    // mod n.
    for (size_t k = m; k < m + n; ++k) {
        uint32_t r3 = 1566083941u * T(out[k % n] + out[(k + p) % n] + out[(k + n - 1) % n]);
        uint32_t r4 = r3 - static_cast<uint32_t>(k % n);
        out[(k + p) % n] ^= r3;
        out[(k + q) % n] ^= r4;
        out[k % n] = r4;
    }
    return out;
}

// Hands fixed words to an engine's seeding.
struct FixedSequence {
    using result_type = uint32_t;
    // Both engines ask for 624 words: 624 state words of 32 bits, or 312 state words of 64 bits
    // built from two words each.
    std::vector<uint32_t> words;
    template <class It>
    void generate(It begin, It end) const
    {
        // A length mismatch fails the test before any word is copied.
        ASSERT_EQ(static_cast<size_t>(end - begin), words.size());
        std::copy(words.begin(), words.end(), begin);
    }
};

template <class Engine>
typename Engine::result_type first_state_word(const Engine& engine)
{
    // The engine streams its state words oldest first, so right after seeding the first number
    // read back is state word 0.
    std::stringstream text;
    text << engine;
    typename Engine::result_type word = 0;
    text >> word;
    return word;
}

TEST(RandomSeeding, FeedsTheSourceWordsThroughTheSeedSequence)
{
    std::vector<uint32_t> out32 = generate_seed_words(fixed_words(624));
    std::mt19937 expected32;
    FixedSequence words32{out32};
    expected32.seed(words32);
    std::mt19937 engine32;
    seed_mt19937_from_os(engine32, fixed_bytes);
    EXPECT_TRUE(engine32 == expected32);
    EXPECT_EQ(first_state_word(engine32), out32[0]);

    // The 64-bit engine takes 312 words in and pairs the output, lower half first.
    std::vector<uint32_t> out64 = generate_seed_words(fixed_words(312));
    std::mt19937_64 expected64;
    FixedSequence words64{out64};
    expected64.seed(words64);
    std::mt19937_64 engine64;
    seed_mt19937_64_from_os(engine64, fixed_bytes);
    EXPECT_TRUE(engine64 == expected64);
    EXPECT_EQ(first_state_word(engine64), out64[0] | uint64_t{out64[1]} << 32);

    // Same words, same engine.
    std::mt19937_64 again;
    seed_mt19937_64_from_os(again, fixed_bytes);
    // Seeding twice from the same bytes must give the same first output.
    EXPECT_EQ(again(), engine64());
}

TEST(RandomSeeding, FallsBackToTheRandomDeviceWhenTheSourceFails)
{
    std::mt19937 a32, b32;
    seed_mt19937_from_os(a32, failing_bytes);
    seed_mt19937_from_os(b32, failing_bytes);
    // The engines' first outputs are compared, so equal seeds from the discarded 0xaa bytes would
    // show up here.
    EXPECT_NE(a32(), b32());

    std::mt19937_64 a64, b64;
    seed_mt19937_64_from_os(a64, failing_bytes);
    seed_mt19937_64_from_os(b64, failing_bytes);
    EXPECT_NE(a64(), b64());
}

TEST(RandomSeeding, OpenSslSourceSeedsDifferentEngines)
{
    std::mt19937_64 a, b;
    // With no source argument, the default source is used.
    seed_mt19937_64_from_os(a);
    seed_mt19937_64_from_os(b);
    EXPECT_NE(a(), b());
}

TEST(ThreadRandomEngine, EachThreadSeedsItsOwnEngineAtFirstUse)
{
    std::mt19937_64& mine = thread_random_engine();
    // Calls on one thread return the same engine.
    EXPECT_EQ(&thread_random_engine(), &mine);

    uint64_t first[2] = {0, 0};
    const std::mt19937_64* engines[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        // Each thread is joined before the next one starts; it records its engine's address and
        // first output.
        std::thread([&, i] {
            engines[i] = &thread_random_engine();
            first[i] = thread_random_engine()();
        }).join();
    }
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[0], std::mt19937_64()());  // not the unseeded default
    EXPECT_NE(engines[0], &mine);
}

}  // namespace
