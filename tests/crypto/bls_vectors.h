// Reads tests/data/bls_vectors.txt (written by tests/data/gen_bls_vectors.py):
// one case a line, "<kind> <field> ...", byte fields in hex, "-" for empty.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bls_test {

using Row = std::vector<std::string>;

// The rows of one kind in a vector file of tests/data written in this form.
inline std::vector<Row> vectors_in(const std::string& file, const std::string& kind) {
    std::ifstream in(std::string(CLIENT_TEST_DATA) + "/" + file);
    if (!in) throw std::runtime_error(file + " not found");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string k;
        fields >> k;
        if (k != kind) continue;
        Row row;
        for (std::string f; fields >> f;) row.push_back(f);
        rows.push_back(row);
    }
    if (rows.empty()) throw std::runtime_error("no vectors of kind " + kind);
    return rows;
}

inline std::vector<Row> vectors(const std::string& kind) { return vectors_in("bls_vectors.txt", kind); }

inline std::vector<uint8_t> unhex(const std::string& hex) {
    if (hex == "-") return {};
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

inline std::string tohex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace bls_test
