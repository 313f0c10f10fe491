#pragma once

// The second at which the client's pool thread stands in the whole-program
// tests, and the real proof that answers a hello made at that second. A
// hello's challenge is BLAKE3 of the second's four little-endian bytes; when
// it begins with the same 32 bits as a proof's challenge, a plot holding that
// proof finds the proof for the hello. A second is found by hashing seconds
// until one answers a proof of the proof file: too slow for every test
// process, so the seconds of the test data's proofs are listed below (printed
// by tests/support/find_hello_seconds/). For a proof file none of whose
// proofs is listed, the seconds of the usual range are searched once per
// process (up to about 15 s in the release build, a minute and a half under
// the sanitizers). Only seconds that have passed serve: the pool thread's
// clock stands still while the client's other threads run on the machine's,
// and with the pool thread dated ahead of them the update download never
// completes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pos/blake3_block.h"
#include "tests/pos/real_proofs.h"

namespace test_support {

// Seconds searched: dates a pool may well send, whose value stays positive as
// a signed 32-bit number (the signage points carry it so).
inline constexpr int64_t hello_search_from = 1600000000;
inline constexpr int64_t hello_search_to = 2147483648;

struct ListedHelloSecond {
    const char* challenge;
    int64_t second;
};

// Every second of the search range that answers a proof of tests/data/pos.txt,
// by the challenge of the proof it answers.
inline constexpr ListedHelloSecond listed_hello_seconds[] = {
#include "tests/support/find_hello_seconds/listed_hello_seconds.inc"
};

// The first 32 bits of a challenge, as the first four bytes of its BLAKE3
// digest read little-endian.
inline uint32_t challenge_prefix(const uint8_t* challenge)
{
    return uint32_t(challenge[0]) | uint32_t(challenge[1]) << 8 | uint32_t(challenge[2]) << 16 |
           uint32_t(challenge[3]) << 24;
}

// The challenge prefix of a hello made at each of `count` seconds from
// `first` (count at most 16).
inline void hello_prefixes(int64_t first, uint32_t count, uint32_t* out)
{
    pos::FxMessageBlock message{};
    pos::FxDigestBlock digest{};
    for (uint32_t lane = 0; lane < count; ++lane)
        message.words[lane] = uint32_t(first + lane);
    pos::blake3_one_block_x16(&message, &digest, 4, count);
    std::copy(digest.words, digest.words + count, out);
}

struct HelloAnswer {
    int64_t second;
    size_t proof;  // index in the proof file
};

// Every second of [from, to) whose hello a proof of `proofs` answers, in
// order of the seconds; with `first_only`, only the first.
inline std::vector<HelloAnswer> search_hello_seconds(const std::vector<pos::test::RealProof>& proofs, int64_t from,
                                                     int64_t to, bool first_only)
{
    std::unordered_multimap<uint32_t, size_t> wanted;
    for (size_t i = 0; i < proofs.size(); ++i)
        wanted.emplace(challenge_prefix(proofs[i].challenge), i);
    std::vector<HelloAnswer> found;
    uint32_t prefixes[16];
    for (int64_t second = from; second < to; second += 16) {
        const uint32_t count = uint32_t(std::min<int64_t>(16, to - second));
        hello_prefixes(second, count, prefixes);
        for (uint32_t lane = 0; lane < count; ++lane) {
            const auto [begin, end] = wanted.equal_range(prefixes[lane]);
            for (auto it = begin; it != end; ++it) {
                found.push_back({second + lane, it->second});
                if (first_only)
                    return found;
            }
        }
    }
    return found;
}

// The proof of `proofs` that answers a hello made at `second`, if any.
inline std::optional<pos::test::RealProof> proof_answering(const std::vector<pos::test::RealProof>& proofs,
                                                           int64_t second)
{
    uint32_t prefix = 0;
    hello_prefixes(second, 1, &prefix);
    for (const pos::test::RealProof& proof : proofs)
        if (challenge_prefix(proof.challenge) == prefix)
            return proof;
    return std::nullopt;
}

struct HelloSecondChoice {
    int64_t second = 0;
    pos::test::RealProof proof{};
    std::string failure;  // why there is none; empty when there is one
};

// The hello of the whole-program tests: the first listed second that has
// passed of the first proof of the proof file that has one, else the first
// second of the search range up to now that answers a proof of the file.
// Chosen once per process.
inline const HelloSecondChoice& hello_second_choice()
{
    static const HelloSecondChoice choice = [] {
        HelloSecondChoice c;
        const std::vector<pos::test::RealProof> proofs = pos::test::load_real_proofs();
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        const int64_t to = std::min(hello_search_to, now);
        for (const pos::test::RealProof& proof : proofs) {
            for (const ListedHelloSecond& listed : listed_hello_seconds) {
                if (proof.challenge_hex == listed.challenge && listed.second < to) {
                    c.second = listed.second;
                    c.proof = proof;
                    return c;
                }
            }
        }
        if (proofs.empty()) {
            c.failure = "no proofs to make a hello from";
            return c;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::vector<HelloAnswer> found = search_hello_seconds(proofs, hello_search_from, to, true);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (found.empty()) {
            c.failure = "no second from " + std::to_string(hello_search_from) + " to " + std::to_string(to) +
                        " makes a hello that a proof of " +
                        pos::test::test_data_file("POS_PROOFS_FILE", "pos.txt") +
                        " answers: the whole-program tests need a proof file with one";
            return c;
        }
        std::printf("hello second %lld for challenge %s, searched in %.1f s\n",
                    static_cast<long long>(found[0].second), proofs[found[0].proof].challenge_hex.c_str(), took);
        c.second = found[0].second;
        c.proof = proofs[found[0].proof];
        return c;
    }();
    return choice;
}

// The hello second; 0 (and a failure of the calling test) when there is none.
inline int64_t hello_second()
{
    const HelloSecondChoice& c = hello_second_choice();
    if (!c.failure.empty())
        ADD_FAILURE() << c.failure;
    return c.second;
}

// The proof that answers the hello second; fails the calling test when there
// is none.
inline pos::test::RealProof hello_second_proof()
{
    const HelloSecondChoice& c = hello_second_choice();
    if (!c.failure.empty())
        ADD_FAILURE() << c.failure;
    return c.proof;
}

}  // namespace test_support
