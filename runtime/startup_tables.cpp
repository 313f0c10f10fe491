#include "runtime/startup_tables.h"

#include <cmath>
#include <memory>

namespace {

const BinomialTablesU64& make_binomial_u64()
{
    static const std::unique_ptr<BinomialTablesU64> tables = [] {
        auto t = std::make_unique<BinomialTablesU64>();
        auto& r0 = (*t)[0];
        auto& r1 = (*t)[1];
        auto& r2 = (*t)[2];
        r0[0] = r1[0] = r2[0] = 0;
        for (uint64_t n = 1; n < r0.size(); ++n) {
            r0[n] = r0[n - 1] + n;
            r1[n] = r1[n - 1] + r0[n];
            r2[n] = r2[n - 1] + r1[n];
        }
        return t;
    }();
    return *tables;
}

const BinomialTablesU32& make_binomial_u32()
{
    static const std::unique_ptr<BinomialTablesU32> tables = [] {
        auto t = std::make_unique<BinomialTablesU32>();
        const BinomialTablesU64& wide = make_binomial_u64();
        for (size_t r = 0; r < 3; ++r)
            for (size_t n = 0; n < (*t)[r].size(); ++n)
                (*t)[r][n] = uint32_t(wide[r][n]);
        return t;
    }();
    return *tables;
}

// Rows 1 to 7 fall geometrically from symbol 0 down to a floor of 1; the two
// top symbols carry the counts of the rare escape values.
void fill_geometric_row(std::array<uint32_t, 256>& row, double first, double ratio)
{
    double value = first;
    for (size_t s = 0; s < 254; ++s) {
        row[s] = uint32_t(std::max(1.0, std::round(value)));
        value *= ratio;
    }
    row[254] = 18188110;
    row[255] = 14165;
}

const ParkSymbolHistograms& make_histograms()
{
    static const std::unique_ptr<ParkSymbolHistograms> rows = [] {
        auto h = std::make_unique<ParkSymbolHistograms>();
        // Row 0 (table 7): a pattern of period 8 whose groups shrink per group.
        const uint32_t first_group[8] = {1078932764, 425548023, 74526834, 28080, 76046, 139412955, 440239234, 554587904};
        for (size_t s = 0; s < 256; ++s) {
            const double v = double(first_group[s % 8]) * std::pow(0.368, double(s / 8));
            (*h)[0][s] = uint32_t(std::max(1.0, std::round(v)));
        }
        (*h)[0][255] = 16378;

        // Row 1 starts with measured counts; the rest follow its ratio.
        const uint32_t row1_head[4] = {897165191, 676338304, 510228127, 385259114};
        (*h)[1][254] = 18188110;
        (*h)[1][255] = 14165;
        double value = row1_head[3];
        for (size_t s = 0; s < 254; ++s) {
            if (s < 4) {
                (*h)[1][s] = row1_head[s];
                continue;
            }
            value *= 0.7551;
            (*h)[1][s] = uint32_t(std::max(1.0, std::round(value)));
        }
        const double ratios[8] = {0, 0, 0.762, 0.8835, 0.8886, 0.891, 0.9045, 0.880};
        for (size_t r = 2; r < 8; ++r) {
            // Each row sums to about 3.713e9 with the two escape counts.
            const double body = 3713000000.0 - 18188110.0 - 14165.0;
            fill_geometric_row((*h)[r], body * (1.0 - ratios[r]), ratios[r]);
        }
        return h;
    }();
    return *rows;
}

std::array<uint64_t, 160> make_benchmark_samples()
{
    std::array<uint64_t, 160> values{};
    values[0] = 724845957500457088ull;
    values[1] = 79391077258940631ull;
    values[2] = 634361689892163120ull;
    // C(65539, 4): every code lies below it.
    const uint64_t limit = make_binomial_u64()[2][65536];
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (size_t i = 3; i < values.size(); ++i) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        values[i] = z % limit;
    }
    return values;
}

}  // namespace

const BinomialTablesU64& binomial_tables_u64 = make_binomial_u64();
const BinomialTablesU32& binomial_tables_u32 = make_binomial_u32();
const ParkSymbolHistograms& park_symbol_histograms = make_histograms();

const std::array<double, 6> benchmark_base_by_level = {2900, 2900, 1950, 1950, 1900, 2050};
const std::array<double, 6> benchmark_factor_by_level = {1.1, 1.11, 1.05, 1.05, 1.06, 1.14};
const std::array<uint64_t, 160> benchmark_sample_values = make_benchmark_samples();
const std::array<uint64_t, 4> lookup_node_thresholds = {15000000, 30000000, 60000000, 120000000};
int plotter_front_slots = 16;
