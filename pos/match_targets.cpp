/*
 * Computes the match target table from its closed formula and keeps one process-wide copy, built
 * by the first call to match_target_table, which a namespace-scope reference makes during static
 * initialization.
 */
#include "pos/match_targets.h"

namespace pos {

void build_match_target_table(MatchTargetTable& table) {
    constexpr std::uint32_t kb = 119;
    constexpr std::uint32_t kc = 127;
    for (std::uint32_t p = 0; p < MatchTargetTable::parities; ++p) {
        for (std::uint32_t o = 0; o < MatchTargetTable::rows; ++o) {
            const std::uint32_t b = o / kc;
            for (std::uint32_t m = 0; m < MatchTargetTable::columns; ++m) {
                const std::uint32_t v = 2 * m + p;
                // Example: p = 1, o = 300, m = 2 gives b = 2, v = 5 and 4 * 127 + 325 % 127 = 579.
                table.targets[p][o][m] = static_cast<std::uint16_t>(((b + m) % kb) * kc + (o + v * v) % kc);
            }
        }
    }
}

const MatchTargetTable& match_target_table() {
    static const MatchTargetTable* const table = [] {
        static MatchTargetTable storage;
        build_match_target_table(storage);
        return &storage;
    }();
    return *table;
}

namespace {
// Builds the table during start-up so that no worker pays for it later.
[[maybe_unused]] const MatchTargetTable& built_at_start_up = match_target_table();
}  // namespace

}  // namespace pos
