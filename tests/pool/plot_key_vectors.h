// Reads tests/data/plot_key_vectors.txt (written by
// tests/data/gen_plot_key_vectors.py with an independent BLS implementation).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/pool/bls_vectors.h"

namespace plot_key_test {

using bls_test::Row;
using bls_test::unhex;

inline std::vector<Row> vectors(const std::string& kind)
{
    std::ifstream in(std::string(CLIENT_TEST_DATA) + "/plot_key_vectors.txt");
    if (!in)
        throw std::runtime_error("plot_key_vectors.txt not found");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string k;
        fields >> k;
        if (k != kind)
            continue;
        Row row;
        for (std::string f; fields >> f;)
            row.push_back(f);
        rows.push_back(row);
    }
    if (rows.empty())
        throw std::runtime_error("no vectors of kind " + kind);
    return rows;
}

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
