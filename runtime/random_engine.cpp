#include "runtime/random_engine.h"

#include <cstdint>
#include <vector>

#include <openssl/rand.h>

int openssl_random_bytes(unsigned char* buffer, int size)
{
    return RAND_bytes(buffer, size);
}

namespace {

// `count` fresh 32-bit words from the source, or from the random device when
// the source fails.
std::vector<uint32_t> fresh_seed_words(size_t count, RandomBytesSource source)
{
    std::vector<uint32_t> words(count, 0);
    int size = static_cast<int>(count * sizeof(uint32_t));
    if (source(reinterpret_cast<unsigned char*>(words.data()), size) != 1) {
        std::random_device device("default");
        for (uint32_t& word : words) {
            word = device();
        }
    }
    return words;
}

}  // namespace

void seed_mt19937_from_os(std::mt19937& engine, RandomBytesSource source)
{
    std::vector<uint32_t> words = fresh_seed_words(std::mt19937::state_size, source);
    std::seed_seq sequence(words.begin(), words.end());
    engine.seed(sequence);
}

void seed_mt19937_64_from_os(std::mt19937_64& engine, RandomBytesSource source)
{
    // As many 32-bit words as the engine has 64-bit state words.
    std::vector<uint32_t> words = fresh_seed_words(std::mt19937_64::state_size, source);
    std::seed_seq sequence(words.begin(), words.end());
    engine.seed(sequence);
}

std::mt19937_64& thread_random_engine()
{
    thread_local std::mt19937_64 engine;
    thread_local bool seeded = false;
    if (!seeded) {
        seed_mt19937_64_from_os(engine);
        seeded = true;
    }
    return engine;
}
