#pragma once

// The plot every whole-program test farms: made by our plotter around the
// real proof that answers a hello at the hello second, at level C12, named
// as the client names its plots.

#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/text_encoding.h"
#include "tests/support/hello_second.h"
#include "tests/support/seeded_plot.h"

namespace e2e {

inline constexpr uint8_t hello_plot_level_byte = 11;

// Puts the plot into `directory` and returns its path (empty after a failure,
// which fails the test). Its key record says "own keys"; no keys give a real
// proof's plot id, so they are made up: the client checks them only when it
// sends a share.
inline std::filesystem::path make_hello_plot(const std::filesystem::path& directory)
{
    uint8_t key_block[512] = {};
    for (size_t i = 1; i < 161; ++i)
        key_block[i] = uint8_t(i);
    test_support::SeededPlotOptions options;
    options.key_block = key_block;
    const pos::test::RealProof proof = test_support::hello_second_proof();
    const std::filesystem::path made = test_support::make_seeded_plot(directory, proof, hello_plot_level_byte, options);
    if (made.empty())
        return {};
    const std::filesystem::path named = directory / (crypto::hex_upper_32(proof.plot_id) + ".fpt");
    std::filesystem::rename(made, named);
    return named;
}

}  // namespace e2e
