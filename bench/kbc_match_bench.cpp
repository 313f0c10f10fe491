// Matched group pairs per second for each pair-matcher variant this processor
// runs, on groups of the natural size (about 236 entries, Poisson-like) with
// 16-byte records. The scalar variant is the anchor: each vector variant also
// reports its speed as a multiple of the scalar one measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "pos/kbc_match.h"

namespace {

constexpr std::size_t stride = 16;
constexpr std::size_t group_count = 257;
constexpr std::uint64_t capacity = 1024;

struct Groups {
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint64_t> counts;
};

const Groups& natural_groups() {
    static const Groups groups = [] {
        Groups g;
        std::mt19937_64 rng(2024);
        std::poisson_distribution<int> size(236.0);
        std::uniform_int_distribution<std::uint32_t> offset(0, pos::kbc - 1);
        for (std::size_t i = 0; i < group_count; ++i) {
            const auto n = static_cast<std::size_t>(size(rng));
            std::vector<std::uint8_t> r(n * stride);
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint32_t packed = (static_cast<std::uint32_t>(i) << 14) | offset(rng);
                std::memcpy(r.data() + j * stride, &packed, 4);
            }
            g.records.push_back(std::move(r));
            g.counts.push_back(n);
        }
        return g;
    }();
    return groups;
}

double scalar_rate = 0;

// Runs the benchmark loop and returns the group pairs matched per second.
double match_groups(benchmark::State& state, pos::CPUFeatures features) {
    if ((pos::detect_cpu_features() & features) != features) {
        state.SkipWithError("not supported by this processor");
        return 0;
    }
    const Groups& g = natural_groups();
    auto matcher = pos::make_pair_matcher(runtime::heap_allocator(), features);
    state.SetLabel(matcher->variant_name());
    std::vector<pos::MatchPair> out(capacity);
    std::uint64_t pairs = 0, group_pairs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i + 1 < group_count; ++i) {
            pairs += matcher->match(g.records[i].data(), g.counts[i], g.records[i + 1].data(), g.counts[i + 1], stride,
                                    out.data(), capacity, static_cast<std::uint8_t>(i & 1));
        }
        benchmark::DoNotOptimize(out.data());
        group_pairs += group_count - 1;
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(static_cast<std::int64_t>(group_pairs));
    state.counters["matches_per_group_pair"] = static_cast<double>(pairs) / static_cast<double>(group_pairs);
    return static_cast<double>(group_pairs) / spent.count();
}

void scalar(benchmark::State& state) { scalar_rate = match_groups(state, pos::cpu_sse2); }

void vector(benchmark::State& state, pos::CPUFeatures features) {
    const double rate = match_groups(state, features);
    if (scalar_rate > 0 && rate > 0) state.counters["x_scalar"] = rate / scalar_rate;
}

BENCHMARK(scalar)->Name("pair_matcher/scalar");
BENCHMARK_CAPTURE(vector, sse41, pos::cpu_sse41)->Name("pair_matcher/sse41");
BENCHMARK_CAPTURE(vector, avx2, pos::cpu_avx2)->Name("pair_matcher/avx2");
BENCHMARK_CAPTURE(vector, avx512, pos::cpu_avx512bw)->Name("pair_matcher/avx512");

}  // namespace

BENCHMARK_MAIN();
