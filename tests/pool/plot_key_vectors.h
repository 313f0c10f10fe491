// Reads tests/data/plot_key_vectors.txt (written by
// tests/data/gen_plot_key_vectors.py with an independent BLS implementation).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/crypto/bls_vectors.h"

namespace plot_key_test {

using bls_test::Row;
using bls_test::unhex;

// Returns the rows of one kind from the shared vector file; tests read each row's fields as
// strings by column index.
inline std::vector<Row> vectors(const std::string& kind)
{
    return bls_test::vectors_in("plot_key_vectors.txt", kind);
}

// Decodes hex into exactly N bytes. Any other length throws runtime_error naming the input, so a
// malformed vector fails instead of filling only part of the array.
template <size_t N>
std::array<uint8_t, N> bytes(const std::string& hex)
{
    const std::vector<uint8_t> v = unhex(hex);
    if (v.size() != N)
        throw std::runtime_error("wrong length: " + hex);
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), v.data(), N);
    return out;
}

}  // namespace plot_key_test
