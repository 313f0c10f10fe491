// The start-up benchmark's sample codes must be table-3 entries of its plot id:
// the CPU rebuild of their four x ranges has to list a candidate whose four x
// values are exactly in those ranges, at the lowest and the highest
// version-1 level.
#include <gtest/gtest.h>

#include <algorithm>

#include "lookup/table_rebuild.h"
#include "plotformat/tuple_code.h"
#include "runtime/startup_tables.h"
#include "tests/lookup/lookup_fixture.h"

namespace {

TEST(BenchmarkSamples, RebuildFindsTheirTable3Entries) {
    lookup_test::LogLines log;
    LookupEngineConfig config = lookup_test::engine_config(0);
    config.mining_threads = 3;
    auto engine = lookup_test::make_engine(config, log);

    uint8_t plot_id[32];
    static constexpr uint8_t pattern[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (int i = 0; i < 32; ++i) plot_id[i] = pattern[i % 8];

    struct Case {
        size_t sample;
        uint8_t level;
    };
    // Index 0 is one of the original samples; the rest are generated ones.
    for (const Case& c : {Case{0, 0}, Case{3, 0}, Case{41, 0}, Case{97, 0}, Case{159, 0}, Case{120, 4}}) {
        SCOPED_TRACE(::testing::Message() << "sample " << c.sample << " level " << int(c.level));
        uint32_t values[4];
        plotformat::decode_multiset4(benchmark_sample_values[c.sample], values);
        uint32_t ranges[4];
        for (int i = 0; i < 4; ++i) ranges[i] = values[i] >> c.level;

        Table3Candidate candidates[8];
        uint64_t ys[8];
        const uint64_t count = engine->rebuild_table2_on_cpu(plot_id, c.level, ranges, candidates, 8, ys, 8, 0);
        ASSERT_GT(count, 0u);
        // One candidate's x >> 16 values are the sample's multiset itself.
        bool exact = false;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t pairs[2] = {candidates[i].left_pair, candidates[i].right_pair};
            uint32_t got[4];
            for (int j = 0; j < 2; ++j) {
                got[2 * j] = static_cast<uint32_t>(pairs[j]) >> 16;
                got[2 * j + 1] = static_cast<uint32_t>(pairs[j] >> 32) >> 16;
            }
            std::sort(got, got + 4, [](uint32_t a, uint32_t b) { return a > b; });
            exact = exact || std::equal(got, got + 4, values);
        }
        EXPECT_TRUE(exact);
    }
}

}  // namespace
