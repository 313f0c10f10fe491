// The CUDA runtime of a client built where no CUDA compiler was found: the
// device code is compiled against the emulation header, but every call reports
// that there is no device, so the client goes on without GPUs. Never used in
// tests and never together with the emulated or the real runtime.

#include "gpu/emu/cuda_emu.h"

namespace gpu::emu {
const uint3& thread_index() noexcept
{
    static const uint3 none{0, 0, 0};
    return none;
}
const BlockFrame& block_frame() noexcept
{
    static const BlockFrame none{};
    return none;
}
void block_barrier() {}
void preempt() {}
cudaError_t copy_symbol(void*, size_t, void*, const void*, size_t, size_t, bool) { return cudaErrorNoDevice; }
cudaError_t launch_grid(const void*, dim3, dim3, size_t, cudaStream_t, std::function<void()>)
{
    return cudaErrorNoDevice;
}
}  // namespace gpu::emu

const char* cudaGetErrorString(cudaError_t error)
{
    return error == cudaSuccess ? "no error" : "this program was built without CUDA support";
}
cudaError_t cudaGetLastError() { return cudaSuccess; }
cudaError_t cudaPeekAtLastError() { return cudaSuccess; }
cudaError_t cudaGetDeviceCount(int* count)
{
    *count = 0;
    return cudaErrorNoDevice;
}
cudaError_t cudaGetDeviceProperties(cudaDeviceProp*, int) { return cudaErrorNoDevice; }
cudaError_t cudaSetDevice(int) { return cudaErrorNoDevice; }
cudaError_t cudaGetDevice(int*) { return cudaErrorNoDevice; }
cudaError_t cudaGetDeviceFlags(unsigned*) { return cudaErrorNoDevice; }
cudaError_t cudaSetDeviceFlags(unsigned) { return cudaErrorNoDevice; }
cudaError_t cudaDeviceSynchronize() { return cudaErrorNoDevice; }
cudaError_t cudaMemGetInfo(size_t*, size_t*) { return cudaErrorNoDevice; }
cudaError_t cudaMalloc(void**, size_t) { return cudaErrorNoDevice; }
cudaError_t cudaFree(void*) { return cudaSuccess; }
cudaError_t cudaHostRegister(void*, size_t, unsigned) { return cudaErrorNoDevice; }
cudaError_t cudaHostUnregister(void*) { return cudaErrorNoDevice; }
cudaError_t cudaStreamCreate(cudaStream_t*) { return cudaErrorNoDevice; }
cudaError_t cudaStreamDestroy(cudaStream_t) { return cudaSuccess; }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaErrorNoDevice; }
cudaError_t cudaMemsetAsync(void*, int, size_t, cudaStream_t) { return cudaErrorNoDevice; }
cudaError_t cudaMemcpyAsync(void*, const void*, size_t, cudaMemcpyKind, cudaStream_t) { return cudaErrorNoDevice; }
cudaError_t cudaMemcpy(void*, const void*, size_t, cudaMemcpyKind) { return cudaErrorNoDevice; }
