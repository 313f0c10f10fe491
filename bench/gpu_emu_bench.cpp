// Cost of the emulated CUDA runtime, so emulated tests of the GPU kernels can
// be sized: launch overhead of a grid, and the price of one block barrier per
// thread. The anchor is a plain function call through std::function, the
// least an emulated thread can cost.

#include <benchmark/benchmark.h>

#include <functional>

#include "gpu/cuda_platform.h"
#include "gpu/emu/emu_device.h"

namespace {

__global__ void empty_kernel() {}

__global__ void barrier_kernel(unsigned rounds, unsigned* sink)
{
    __shared__ unsigned value;
    for (unsigned r = 0; r < rounds; ++r) {
        if (threadIdx.x == r % blockDim.x)
            value = r;
        __syncthreads();
    }
    if (threadIdx.x == 0)
        sink[blockIdx.x] = value;
}

void BM_Anchor_FunctionCall(benchmark::State& state)
{
    unsigned counter = 0;
    std::function<void()> f = [&] { benchmark::DoNotOptimize(++counter); };
    for (auto _ : state)
        f();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_FunctionCall);

// One launch on the null stream: args are grid blocks x threads per block.
void BM_EmulatedLaunch(benchmark::State& state)
{
    gpu::emu::reset();
    gpu::emu::set_worker_threads(1);
    const unsigned blocks = unsigned(state.range(0)), threads = unsigned(state.range(1));
    for (auto _ : state)
        gpu::launch_kernel(empty_kernel, dim3(blocks), dim3(threads), 0, nullptr);
    state.counters["ns_per_thread"] = benchmark::Counter(double(state.iterations()) * blocks * threads,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmulatedLaunch)->Args({1, 1})->Args({1, 256})->Args({64, 256})->Unit(benchmark::kMicrosecond);

// Barrier cost: 64 rounds per launch; ns_per_barrier_thread is the time of one
// thread passing one barrier (fiber switch there and back).
void BM_EmulatedBarrier(benchmark::State& state)
{
    gpu::emu::reset();
    gpu::emu::set_worker_threads(1);
    const unsigned blocks = 8, threads = unsigned(state.range(0)), rounds = 64;
    unsigned* sink = nullptr;
    cudaMalloc(&sink, blocks * sizeof(unsigned));
    for (auto _ : state)
        gpu::launch_kernel(barrier_kernel, dim3(blocks), dim3(threads), 0, nullptr, rounds, sink);
    state.counters["ns_per_barrier_thread"] =
        benchmark::Counter(double(state.iterations()) * blocks * threads * rounds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    cudaFree(sink);
}
BENCHMARK(BM_EmulatedBarrier)->Arg(32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
