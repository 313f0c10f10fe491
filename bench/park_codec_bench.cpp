// Park codec throughput: decoding one park (full and head only) next to the
// decoding-table rebuild that every decode starts with (the anchor), and
// encoding slices of plot-like sorted entries.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "plotformat/park_decoder.h"
#include "plotformat/park_encoder.h"
#include "tests/plotformat/park_test_support.h"

using namespace plotformat;
using namespace park_test;

namespace {

const WidthCase& width_case(uint32_t width) {
    for (const WidthCase& c : width_cases()) {
        if (c.width == width) return c;
    }
    return width_cases()[0];
}

// Sorted entries whose steps have the spread of a stored table: differences
// of about 2^k.
TableEntries plot_like_entries(const WidthCase& c, size_t n) {
    std::mt19937_64 rng(1);
    TableEntries t(c.width);
    Value v = 0;
    for (size_t i = 0; i < n; ++i) {
        t.push(v);
        v += Value(rng() % (uint64_t{2} << c.low_bits));
    }
    return t;
}

// One full park of such entries.
std::vector<uint8_t> full_park(const WidthCase& c) {
    const TableEntries t = plot_like_entries(c, 8000);
    EncoderHarness h(plot_descriptor(c), c.width, c.width != 74, 4, 8000);
    h.set_slice(0, t.data(), 8000);
    h.emit();
    return std::vector<uint8_t>(h.output.begin(), h.output.begin() + park_bytes_v2);
}

void BM_DecodingTableBuild(benchmark::State& state) {
    const PlotTableDescriptor d = plot_descriptor(width_case(42));
    ParkDecodeSlot slot;
    for (auto _ : state) {
        benchmark::DoNotOptimize(build_fse_decoding_table(*slot.v2.table, FSECounts(d.normalized_counts)));
    }
}

void BM_DecodePark(benchmark::State& state) {
    const WidthCase& c = width_case(static_cast<uint32_t>(state.range(0)));
    const bool head_only = state.range(1) != 0;
    const PlotTableDescriptor d = plot_descriptor(c);
    ParkDecodeSlot slot;
    const auto park = full_park(c);
    std::memcpy(slot.read_buffer(), park.data(), park.size());
    uint64_t head = 0;
    uint64_t entries = 0;
    for (auto _ : state) {
        uint32_t count;
        if (c.width == 42) {
            count = decode_park42(slot, 0, d, &head, head_only).count;
        } else if (c.width == 74) {
            count = decode_table7_park(slot, 0, d, head_only).count;
        } else {
            count = decode_park64(slot, 0, d, c.level_byte, &head, head_only).count;
        }
        entries += count;
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(static_cast<int64_t>(entries));
}

void BM_EncodeSlice(benchmark::State& state) {
    const WidthCase& c = width_case(static_cast<uint32_t>(state.range(0)));
    constexpr uint32_t n = 134436;
    const TableEntries t = plot_like_entries(c, n);
    EncoderHarness h(plot_descriptor(c), c.width, c.width != 74, 2, n);
    for (auto _ : state) benchmark::DoNotOptimize(h.set_slice(0, t.data(), n));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(BM_DecodingTableBuild)->Unit(benchmark::kMicrosecond);
// Second argument: 1 = head only (for table 7: the last entry only).
BENCHMARK(BM_DecodePark)->Args({42, 0})->Args({42, 1})->Args({52, 0})->Args({63, 0})->Args({74, 0})->Args({74, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeSlice)->Arg(42)->Arg(52)->Arg(74)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
