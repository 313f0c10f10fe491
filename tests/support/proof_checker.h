#pragma once

// The test pool's own check of a k = 32 proof of space, written bit by bit
// from the definition and sharing no code with the client's kernels: f1 from
// the ChaCha8 keystream of the plot id, the matching rule between adjacent
// groups, f2 to f7 from BLAKE3 with their metadata, f7 against the challenge,
// and the quality string of the x pair the challenge picks.

#include <array>
#include <cstdint>
#include <optional>

namespace test_support {

// The quality string of a proof (64 x values in proof order) of the plot for
// the challenge, or nothing when the proof does not hold.
std::optional<std::array<uint8_t, 32>> check_proof(const uint8_t* plot_id, const uint8_t* challenge,
                                                   const uint32_t* x);

// The same for a proof as the wire carries it: 64 big-endian 4-byte values.
std::optional<std::array<uint8_t, 32>> check_proof_bytes(const uint8_t* plot_id, const uint8_t* challenge,
                                                         const uint8_t* proof_bytes);

}  // namespace test_support
