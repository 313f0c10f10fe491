/*
 * Checks startup tables against values computed or recorded here. The binomial rows are checked
 * against an exact multiplicative C(n, k), and the 32-bit rows must agree with the 64-bit rows.
 * Every histogram count must be at least one, with recorded spot values and row sums. Benchmark
 * samples must fall below the largest tuple count.
 */
#include "runtime/startup_tables.h"

#include <gtest/gtest.h>

namespace {
// C(n, k) by the multiplicative formula, exact for the sizes used here.
unsigned __int128 choose(uint64_t n, uint64_t k)
{
    // After step i, r equals C(n - k + i, i), so each division is exact; 128 bits hold the product
    // taken before the division.
    unsigned __int128 r = 1;
    for (uint64_t i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}
}  // namespace

TEST(StartupTables, BinomialRowsAreTheTupleCounts)
{
    for (uint64_t n : {0ull, 1ull, 2ull, 7ull, 512ull, 40000ull, 65536ull}) {
        for (uint64_t r = 0; r < 3; ++r) {
            // Row r holds C(n + r + 1, r + 2): for r = 0 and n = 7 that is C(8, 2) = 28.
            EXPECT_EQ(uint64_t(choose(n + r + 1, r + 2)), binomial_tables_u64[r][n]) << r << " " << n;
            // The 32-bit table is compared only for n ≤ 512.
            if (n <= 512) {
                EXPECT_EQ(binomial_tables_u32[r][n], binomial_tables_u64[r][n]);
            }
        }
    }
    // C(515, 4) = 515 * 514 * 513 * 512 / 24 = 2896986240, which still fits in 32 bits.
    EXPECT_EQ(binomial_tables_u32[2][512], 2896986240u);
}

TEST(StartupTables, HistogramsHaveNoEmptySymbolAndKeepTheirSamples)
{
    for (const auto& row : park_symbol_histograms)
        for (uint32_t count : row)
            EXPECT_GE(count, 1u);
    EXPECT_EQ(park_symbol_histograms[1][0], 897165191u);
    EXPECT_EQ(park_symbol_histograms[1][3], 385259114u);
    EXPECT_EQ(park_symbol_histograms[0][7], 554587904u);
    EXPECT_EQ(park_symbol_histograms[0][255], 16378u);
    // Row 0 is left out of the sum check.
    for (size_t r = 1; r < 8; ++r) {
        uint64_t sum = 0;
        for (uint32_t c : park_symbol_histograms[r])
            sum += c;
        EXPECT_NEAR(double(sum), 3.713e9, 0.05e9) << r;
    }
}

TEST(StartupTables, BenchmarkSamplesAreValidCodes)
{
    EXPECT_EQ(benchmark_sample_values[0], 724845957500457088ull);
    // Each sample must be below C(65539, 4), row 2's count at n = 65536.
    for (uint64_t v : benchmark_sample_values)
        EXPECT_LT(v, binomial_tables_u64[2][65536]);
}
