// Overhead of one post of an empty task over n items, next to the same items
// run in a plain loop on the calling thread.
#include <benchmark/benchmark.h>

#include <atomic>

#include "runtime/thread_pool.h"

namespace {

void BM_InlineLoop(benchmark::State& state) {
    std::atomic<uint64_t> sink{0};
    const auto items = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        for (uint64_t i = 0; i < items; ++i) sink.fetch_add(i, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(sink.load());
}

void BM_PoolPost(benchmark::State& state) {
    runtime::ThreadPool pool;
    pool.start(4, runtime::heap_allocator(), 0);
    std::atomic<uint64_t> sink{0};
    const auto items = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        pool.run([&](uint64_t, uint64_t i) { sink.fetch_add(i, std::memory_order_relaxed); }, items);
    }
    benchmark::DoNotOptimize(sink.load());
    pool.stop();
}

BENCHMARK(BM_InlineLoop)->Arg(1)->Arg(128)->Arg(256);
BENCHMARK(BM_PoolPost)->Arg(1)->Arg(128)->Arg(256)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
