#pragma once
// The real k = 32 proofs of the test data (or of the file POS_PROOFS_FILE
// names): four lines each, plot id, k, challenge and 64 big-endian x values.
// Their reference qualities come from the file POS_QUALITIES_FILE names (by
// default the test data's pos_qualities.txt): one proof a line, challenge and
// quality string in hex. Any number of proofs serves; tests that want more
// than one take them by position modulo the count.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace pos::test {

struct RealProof {
    std::string challenge_hex;
    std::uint8_t plot_id[32];
    std::uint8_t challenge[32];
    std::uint32_t x[64];
};

inline std::string test_data_file(const char* variable, const char* default_name) {
    const char* override_path = std::getenv(variable);
    return override_path != nullptr && *override_path != 0 ? override_path
                                                           : std::string(CLIENT_SHARED_DATA "/") + default_name;
}

inline std::uint8_t hex_byte(const std::string& hex, std::size_t i) {
    return static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

inline std::vector<RealProof> load_real_proofs() {
    const std::string path = test_data_file("POS_PROOFS_FILE", "pos.txt");
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::vector<RealProof> proofs;
    std::string id, k, challenge, xs;
    while (in >> id >> k >> challenge >> xs) {
        RealProof p{};
        p.challenge_hex = challenge;
        for (std::size_t i = 0; i < 32; ++i) p.plot_id[i] = hex_byte(id, i), p.challenge[i] = hex_byte(challenge, i);
        for (std::size_t i = 0; i < 64; ++i)
            p.x[i] = std::uint32_t{hex_byte(xs, 4 * i)} << 24 | std::uint32_t{hex_byte(xs, 4 * i + 1)} << 16 |
                     std::uint32_t{hex_byte(xs, 4 * i + 2)} << 8 | hex_byte(xs, 4 * i + 3);
        proofs.push_back(p);
    }
    EXPECT_FALSE(proofs.empty()) << "no proofs in " << path;
    return proofs;
}

// The proof at position i modulo the count: tests that want several
// different proofs work with any proof file.
inline const RealProof& proof_at(const std::vector<RealProof>& proofs, std::size_t i) {
    if (proofs.empty()) throw std::runtime_error("no real proofs to take one from");
    return proofs[i % proofs.size()];
}

// challenge hex -> reference quality string hex, read once per process.
inline const std::map<std::string, std::string>& reference_qualities() {
    static const std::map<std::string, std::string> table = [] {
        const std::string path = test_data_file("POS_QUALITIES_FILE", "pos_qualities.txt");
        std::ifstream in(path);
        EXPECT_TRUE(in) << "cannot open " << path;
        std::map<std::string, std::string> out;
        std::string challenge, quality;
        while (in >> challenge >> quality) out[challenge] = quality;
        return out;
    }();
    return table;
}

// The proof's reference quality string in hex; "" (and a failure of the
// calling test naming the challenge) when the qualities file lacks it.
inline std::string reference_quality_hex(const RealProof& proof) {
    const auto& table = reference_qualities();
    const auto found = table.find(proof.challenge_hex);
    if (found == table.end()) {
        ADD_FAILURE() << "no reference quality for challenge " << proof.challenge_hex << " in "
                      << test_data_file("POS_QUALITIES_FILE", "pos_qualities.txt");
        return "";
    }
    return found->second;
}

// The same as 32 bytes (all zero when missing).
inline std::array<std::uint8_t, 32> reference_quality(const RealProof& proof) {
    const std::string hex = reference_quality_hex(proof);
    std::array<std::uint8_t, 32> out{};
    if (hex.size() == 64)
        for (std::size_t i = 0; i < 32; ++i) out[i] = hex_byte(hex, i);
    return out;
}

}  // namespace pos::test
