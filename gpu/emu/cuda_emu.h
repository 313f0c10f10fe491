#pragma once

// The CPU emulation of the CUDA runtime and of the device-code dialect our
// kernels use. Device code includes "gpu/cuda_platform.h", which picks this
// header when CLIENT_CUDA_EMU is defined (tests) and the toolkit's runtime
// header otherwise. Only what the backend uses is here; each block of a grid
// runs on a worker thread with every CUDA thread as a fiber, so block-wide
// barriers really hold threads back until the whole block has arrived.
//
// The emulation is meant to be harsher than a device: fresh device memory and
// every block's shared memory hold junk, the threads of a block run in a
// forward, reverse or seeded-random order between barriers and give way to
// each other at every atomic, and launches beyond the limits of the oldest
// supported device (sm_75) are refused (see emu_device.h for the settings).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

// ---- Device-code keywords -------------------------------------------------

// Tagged in the program's symbols, so a launch can tell which shared variables
// are its kernel's (see emu_shared_memory.cpp).
#define __global__ __attribute__((abi_tag("emu_kernel")))
#define __device__
#define __host__
#define __constant__
// One copy per worker thread: all fibers of a block run on one worker, and a
// worker runs one block at a time, so this is exactly a block's shared memory.
// The tag marks every such variable in the program's symbols, so the worker can
// fill them with junk before each block and a launch can count its kernel's.
#define __shared__ static thread_local __attribute__((abi_tag("emu_shared")))
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

struct uint3 {
    unsigned x, y, z;
};

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

struct uint2 {
    unsigned x, y;
};

struct __attribute__((aligned(16))) uint4 {
    unsigned x, y, z, w;
};

inline uint2 make_uint2(unsigned x, unsigned y) { return {x, y}; }
inline uint4 make_uint4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w}; }

namespace gpu::emu {

// The CUDA thread a fiber stands for, and the block it belongs to.
struct FiberThread;
struct BlockFrame {
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};

struct FiberThread {
    uint3 thread_idx;
};

// The running fiber's thread and block.
const uint3& thread_index() noexcept;
const BlockFrame& block_frame() noexcept;

// Suspends the calling fiber until every thread of its block has arrived.
void block_barrier();

// Lets the other threads of the block run first (at every atomic operation).
void preempt();

}  // namespace gpu::emu

#define threadIdx (::gpu::emu::thread_index())
#define blockIdx (::gpu::emu::block_frame().block_idx)
#define blockDim (::gpu::emu::block_frame().block_dim)
#define gridDim (::gpu::emu::block_frame().grid_dim)

inline void __syncthreads() { ::gpu::emu::block_barrier(); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- Atomics (global and shared memory alike) ----------------------------

// Each one is a point where another thread of the block may run first.

inline unsigned atomicAdd(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline int atomicAdd(int* p, int v)
{
    ::gpu::emu::preempt();
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v)
{
    ::gpu::emu::preempt();
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline unsigned atomicSub(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST);
}
inline unsigned atomicOr(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline unsigned atomicAnd(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline unsigned atomicExch(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

inline unsigned atomicCAS(unsigned* p, unsigned expected, unsigned desired)
{
    ::gpu::emu::preempt();
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

inline unsigned atomicMax(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    unsigned old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (old < v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
}

inline unsigned atomicMin(unsigned* p, unsigned v)
{
    ::gpu::emu::preempt();
    unsigned old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (old > v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
}

// ((old >= limit) ? 0 : old + 1), returning old.
inline unsigned atomicInc(unsigned* p, unsigned limit)
{
    ::gpu::emu::preempt();
    unsigned old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    for (;;) {
        unsigned next = old >= limit ? 0u : old + 1u;
        if (__atomic_compare_exchange_n(p, &old, next, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return old;
    }
}

// ---- Integer intrinsics ---------------------------------------------------

inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline unsigned __brev(unsigned x)
{
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline unsigned __umulhi(unsigned a, unsigned b)
{
    return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b)
{
    return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
// Byte i of the result is byte (s >> 4i) & 7 of the eight bytes y:x.
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s)
{
    const unsigned long long both = (static_cast<unsigned long long>(y) << 32) | x;
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned sel = (s >> (4 * i)) & 7u;
        r |= static_cast<unsigned>((both >> (8 * sel)) & 0xFFu) << (8 * i);
    }
    return r;
}
template <class T>
inline T __ldg(const T* p)
{
    return *p;
}

// ---- Runtime API ----------------------------------------------------------

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue,
    cudaErrorMemoryAllocation,
    cudaErrorInvalidConfiguration,
    cudaErrorInvalidDevice,
    cudaErrorNoDevice,
    cudaErrorInvalidResourceHandle,
    cudaErrorInvalidDevicePointer,
    cudaErrorInvalidSymbol,
    cudaErrorHostMemoryAlreadyRegistered,
    cudaErrorHostMemoryNotRegistered,
    cudaErrorLaunchFailure,
    cudaErrorInsufficientDriver,
    cudaErrorUnknown,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost,
    cudaMemcpyHostToDevice,
    cudaMemcpyDeviceToHost,
    cudaMemcpyDeviceToDevice,
    cudaMemcpyDefault,
};

inline constexpr unsigned cudaDeviceScheduleAuto = 0;
inline constexpr unsigned cudaDeviceScheduleSpin = 1;
inline constexpr unsigned cudaDeviceScheduleYield = 2;
inline constexpr unsigned cudaDeviceScheduleBlockingSync = 4;
inline constexpr unsigned cudaDeviceScheduleMask = 7;
inline constexpr unsigned cudaDeviceMapHost = 8;
inline constexpr unsigned cudaHostRegisterDefault = 0;
inline constexpr unsigned cudaHostRegisterPortable = 1;

struct cudaUUID_t {
    char bytes[16];
};

// The properties the backend reads; the emulated device's are set by a test.
struct cudaDeviceProp {
    char name[256];
    cudaUUID_t uuid;
    size_t totalGlobalMem;
    int l2CacheSize;
    int multiProcessorCount;
    int maxThreadsPerMultiProcessor;
    int maxThreadsPerBlock;
};

struct gpu_emu_stream;
using cudaStream_t = gpu_emu_stream*;

const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaGetDeviceFlags(unsigned* flags);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaDeviceSynchronize();

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);
cudaError_t cudaMalloc(void** p, size_t bytes);
template <class T>
inline cudaError_t cudaMalloc(T** p, size_t bytes)
{
    return cudaMalloc(reinterpret_cast<void**>(p), bytes);
}
cudaError_t cudaFree(void* p);
cudaError_t cudaHostRegister(void* p, size_t bytes, unsigned flags);
cudaError_t cudaHostUnregister(void* p);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t stream = nullptr);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);

namespace gpu::emu {
cudaError_t copy_symbol(void* symbol, size_t symbol_bytes, void* dst, const void* src, size_t bytes,
                        size_t offset, bool to_symbol);

// Queues (or, on the null stream, runs at once) a grid whose every thread calls
// body. Checks the launch configuration against the device limits first;
// kernel names the function for its static shared memory and for messages.
cudaError_t launch_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                        std::function<void()> body);
}  // namespace gpu::emu

template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t bytes, size_t offset = 0,
                                      cudaMemcpyKind = cudaMemcpyHostToDevice)
{
    return ::gpu::emu::copy_symbol(const_cast<T*>(&symbol), sizeof(T), nullptr, src, bytes, offset, true);
}

template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t bytes, size_t offset = 0,
                                        cudaMemcpyKind = cudaMemcpyDeviceToHost)
{
    return ::gpu::emu::copy_symbol(const_cast<T*>(&symbol), sizeof(T), dst, nullptr, bytes, offset, false);
}

namespace gpu::emu {
// Every thread receives its own copy of the arguments, as on the device.
template <class... P, class... A>
cudaError_t launch(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                   A&&... args)
{
    std::tuple<std::decay_t<P>...> params(std::forward<A>(args)...);
    return launch_grid(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
                       [kernel, params]() { std::apply(kernel, params); });
}
}  // namespace gpu::emu
