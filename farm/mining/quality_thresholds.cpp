#include "farm/mining/quality_thresholds.h"

#include <cmath>
#include <stdexcept>

namespace {

// The pool's published entries of each row, at columns 2 and 1,023.
struct RowAnchors {
    uint64_t column2;
    uint64_t column1023;
};

constexpr RowAnchors row_anchors[pool::threshold_levels] = {
    {12470717039576614ull, 17601485258781ull},    // level byte 9
    {780369260642268ull, 1101084335259ull},       // 10
    {748998318304937355ull, 1058054450868138ull}, // 11
    {49839253853651357ull, 70316241509487ull},    // 12
    {3124024363856315ull, 4408211208737ull},      // 13
    {195147815838698ull, 275345032466ull},        // 14
};

// ln(K / (K - 1)): the share chance per plot and signage point that makes one
// share every K signage points, in the small-chance form it takes for the
// qualities of a compressed plot.
long double column_weight(uint32_t column)
{
    return -std::log1p(-1.0L / static_cast<long double>(column));
}

// Between its two anchors a row follows the column weight raised to the
// power that joins them (within a hundredth of a percent of 1 in every row).
void fill_row(std::array<uint64_t, pool::threshold_columns>& row, const RowAnchors& anchors)
{
    const long double w2 = column_weight(2);
    const long double last = column_weight(pool::threshold_columns - 1);
    const long double exponent = std::log(static_cast<long double>(anchors.column2) / anchors.column1023) /
                                 std::log(w2 / last);
    row[0] = 0;
    row[1] = ~uint64_t{0};
    for (uint32_t column = 2; column < pool::threshold_columns; ++column) {
        const long double value = anchors.column2 * std::pow(column_weight(column) / w2, exponent);
        row[column] = static_cast<uint64_t>(value);
    }
    // The anchors stand exactly; rounding elsewhere keeps the order, because
    // neighbouring columns differ by far more than one unit.
    row[2] = anchors.column2;
    row[pool::threshold_columns - 1] = anchors.column1023;
}

pool::QualityThresholdTable build_table()
{
    pool::QualityThresholdTable table{};
    for (size_t r = 0; r < pool::threshold_levels; ++r) fill_row(table[r], row_anchors[r]);
    return table;
}

}  // namespace

const pool::QualityThresholdTable& quality_threshold_table()
{
    static const pool::QualityThresholdTable table = build_table();
    return table;
}

std::array<uint8_t, 32> share_threshold_bytes(uint32_t row, uint32_t pool_column)
{
    if (row >= pool::threshold_levels || pool_column >= pool::threshold_columns)
        throw std::out_of_range("share threshold outside the table");
    const uint64_t value = quality_threshold_table()[row][pool_column];
    std::array<uint8_t, 32> out;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    for (int i = 8; i < 32; ++i) out[i] = 0xFF;
    return out;
}
