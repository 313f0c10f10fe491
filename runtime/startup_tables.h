#pragma once

#include <array>
#include <cstdint>

// Tables computed once before main and only read afterwards.

// Rows r = 0, 1, 2 hold C(n + r + 1, r + 2) for n = 0 .. 65536 (u64) and
// n = 0 .. 512 (u32): the pair, triple and quadruple counts of the tuple codes.
using BinomialTablesU64 = std::array<std::array<uint64_t, 65537>, 3>;
using BinomialTablesU32 = std::array<std::array<uint32_t, 513>, 3>;
extern const BinomialTablesU64& binomial_tables_u64;
extern const BinomialTablesU32& binomial_tables_u32;

// Eight fixed symbol histograms from which the FSE counts of a stored table
// are derived (row choice by table and level is the park writer's).
using ParkSymbolHistograms = std::array<std::array<uint32_t, 256>, 8>;
extern const ParkSymbolHistograms& park_symbol_histograms;

// Start-up benchmark constants, indexed by level_byte - 9.
extern const std::array<double, 6> benchmark_base_by_level;
extern const std::array<double, 6> benchmark_factor_by_level;

// 160 fixed codes of four-value tuples, each below C(65539, 4), decoded by the
// start-up benchmark.
extern const std::array<uint64_t, 160> benchmark_sample_values;

// Node-count thresholds of the quality lookups.
extern const std::array<uint64_t, 4> lookup_node_thresholds;

// Front slots of the GPU plotting operations.
extern int plotter_front_slots;
