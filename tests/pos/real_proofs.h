#pragma once
// The real k = 32 proofs of the test data (or of the file POS_PROOFS_FILE
// names): four lines each, plot id, k, challenge and 64 big-endian x values.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace pos::test {

struct RealProof {
    std::string challenge_hex;
    std::uint8_t plot_id[32];
    std::uint8_t challenge[32];
    std::uint32_t x[64];
};

inline std::vector<RealProof> load_real_proofs() {
    const char* override_path = std::getenv("POS_PROOFS_FILE");
    const std::string path = override_path != nullptr ? override_path : CLIENT_SHARED_DATA "/pos.txt";
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot open " << path;
    auto byte = [](const std::string& hex, std::size_t i) {
        return static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    };
    std::vector<RealProof> proofs;
    std::string id, k, challenge, xs;
    while (in >> id >> k >> challenge >> xs) {
        RealProof p{};
        p.challenge_hex = challenge;
        for (std::size_t i = 0; i < 32; ++i) p.plot_id[i] = byte(id, i), p.challenge[i] = byte(challenge, i);
        for (std::size_t i = 0; i < 64; ++i)
            p.x[i] = std::uint32_t{byte(xs, 4 * i)} << 24 | std::uint32_t{byte(xs, 4 * i + 1)} << 16 |
                     std::uint32_t{byte(xs, 4 * i + 2)} << 8 | byte(xs, 4 * i + 3);
        proofs.push_back(p);
    }
    EXPECT_FALSE(proofs.empty());
    return proofs;
}

}  // namespace pos::test
