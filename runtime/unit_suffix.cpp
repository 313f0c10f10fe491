/*
 * Holds the case-insensitive table of size suffixes and two helpers for parsing sizes. upper_ascii
 * normalises a typed suffix so one upper-case key serves every spelling. scale_size then turns a
 * parsed number and the suffix's multiplier into a byte count.
 */
#include "runtime/unit_suffix.h"

#include <cctype>
#include <cmath>

namespace {
// Each power of two is stored under its bare letter, its B form and its IB form, so K, KB and KIB
// all give 1024; the 17 entries match the reserve.
std::unordered_map<std::string, int64_t> make_unit_suffix_map()
{
    std::unordered_map<std::string, int64_t> map;
    map.reserve(17);
    const int64_t kib = int64_t(1) << 10, mib = int64_t(1) << 20, gib = int64_t(1) << 30,
                  tib = int64_t(1) << 40, pib = int64_t(1) << 50;
    map.emplace("B", 1);
    // N is stored as -1 so callers can tell a count from a size; scale_size refuses it because its
    // multiplier is not positive.
    map.emplace("N", -1);
    map.emplace("K", kib);
    map.emplace("M", mib);
    map.emplace("G", gib);
    map.emplace("T", tib);
    map.emplace("P", pib);
    map.emplace("KB", kib);
    map.emplace("MB", mib);
    map.emplace("GB", gib);
    map.emplace("TB", tib);
    map.emplace("PB", pib);
    map.emplace("KIB", kib);
    map.emplace("MIB", mib);
    map.emplace("GIB", gib);
    map.emplace("TIB", tib);
    map.emplace("PIB", pib);
    return map;
}
}  // namespace

const std::unordered_map<std::string, int64_t> unit_suffix_map = make_unit_suffix_map();

std::string upper_ascii(std::string text)
{
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
    // which it does not accept.
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool scale_size(double value, int64_t multiplier, uint64_t& out)
{
    if (!std::isfinite(value) || value < 0 || multiplier <= 0)
        return false;
    // Example: 1.5 with the G multiplier gives 1610612736; 0.9 with B truncates to 0.
    const double product = std::trunc(value * double(multiplier));
    // Written as a negated less-than so a product of exactly 2^63 is refused too; a product that
    // overflows to infinity, such as 1e300 times T, also fails here.
    if (!(product < 9223372036854775808.0))  // 2^63
        return false;
    out = uint64_t(product);
    return true;
}
