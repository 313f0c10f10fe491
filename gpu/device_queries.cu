// Slots that need no context: counting and describing devices, pinning host
// memory, and the free device memory.

#include <cstring>

#include "gpu/backend_slots.h"
#include "gpu/cuda_platform.h"

namespace gpu {

void format_uuid(const uint8_t bytes[16], char out[32])
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
}

const char* get_device_count(uint64_t* out)
{
    int count = 0;
    cudaError_t e = cudaGetDeviceCount(&count);
    if (e != cudaSuccess)
        return cudaGetErrorString(e);
    *out = uint64_t(int64_t(count));
    return nullptr;
}

const char* get_device_info(int device, GPUDeviceInfo* out)
{
    cudaDeviceProp prop;
    cudaError_t e = cudaGetDeviceProperties(&prop, device);
    if (e != cudaSuccess)
        return cudaGetErrorString(e);
    static_assert(sizeof(prop.name) == sizeof(out->name));
    std::memcpy(out->name, prop.name, sizeof(out->name));
    out->name[sizeof(out->name) - 1] = '\0';
    uint8_t uuid[16];
    std::memcpy(uuid, &prop.uuid, sizeof(uuid));
    format_uuid(uuid, out->uuid);
    out->total_memory = prop.totalGlobalMem;
    return nullptr;
}

const char* register_host_memory(void* p, uint64_t bytes)
{
    cudaError_t e = cudaHostRegister(p, size_t(bytes), cudaHostRegisterPortable);
    return e == cudaSuccess ? nullptr : cudaGetErrorString(e);
}

const char* unregister_host_memory(void* p)
{
    cudaError_t e = cudaHostUnregister(p);
    return e == cudaSuccess ? nullptr : cudaGetErrorString(e);
}

const char* get_free_device_memory(int device, uint64_t* out)
{
    cudaError_t e = cudaSetDevice(device);
    if (e != cudaSuccess)
        return cudaGetErrorString(e);
    size_t free_bytes = 0, total_bytes = 0;
    e = cudaMemGetInfo(&free_bytes, &total_bytes);
    if (e != cudaSuccess)
        return cudaGetErrorString(e);
    *out = free_bytes;
    return nullptr;
}

}  // namespace gpu
