#pragma once

// What device code and the slot bodies include for the CUDA runtime: the
// toolkit's runtime when nvcc builds the client, the CPU emulation in tests.

#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(CLIENT_CUDA_EMU)
#include "gpu/emu/cuda_emu.h"
#else
#include <cuda_runtime.h>
#endif

namespace gpu {

// Starts kernel on stream; returns the launch's own error without waiting.
template <class... P, class... A>
inline cudaError_t launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
                                 cudaStream_t stream, A&&... args)
{
#if defined(CLIENT_CUDA_EMU)
    return ::gpu::emu::launch(kernel, grid, block, shared_bytes, stream, std::forward<A>(args)...);
#else
    kernel<<<grid, block, shared_bytes, stream>>>(std::forward<A>(args)...);
    return cudaGetLastError();
#endif
}

__device__ __forceinline__ uint32_t byte_swap32(uint32_t x) { return __byte_perm(x, 0, 0x0123); }

// Makes device current for the calling thread and its scheduling blocking
// synchronisation (the other flag bits kept). Only a failed selection counts.
inline cudaError_t bind_device(int device)
{
    cudaError_t e = cudaSetDevice(device);
    if (e != cudaSuccess)
        return e;
    unsigned flags = 0;
    if (cudaGetDeviceFlags(&flags) == cudaSuccess &&
        (flags & cudaDeviceScheduleMask) != cudaDeviceScheduleBlockingSync)
        cudaSetDeviceFlags((flags & ~cudaDeviceScheduleMask) | cudaDeviceScheduleBlockingSync);
    // Neither result counts; keep them from surfacing at the next launch check.
    cudaGetLastError();
    return cudaSuccess;
}

}  // namespace gpu
