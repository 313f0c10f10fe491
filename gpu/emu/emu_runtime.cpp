// The emulated CUDA runtime: devices described by the test, lazily committed
// device memory, host registrations, and streams that are queues run when the
// host synchronises.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "gpu/emu/cuda_emu.h"
#include "gpu/emu/emu_device.h"

struct gpu_emu_stream {
    int device = 0;
    std::deque<std::function<cudaError_t()>> pending;
};

namespace gpu::emu {
namespace {

struct Allocation {
    void* mapping;
    size_t mapping_bytes;
    size_t bytes;
    int device;
};

struct Injected {
    Call call;
    cudaError_t error;
    unsigned skip;
};

struct State {
    std::mutex mutex;
    std::vector<DeviceConfig> devices{DeviceConfig{}};
    std::vector<unsigned> flags{0};
    std::vector<uint64_t> allocated{0};
    std::map<uintptr_t, Allocation> allocations;
    std::map<uintptr_t, size_t> registrations;
    std::vector<Injected> failures;
};

State& state()
{
    static State s;
    return s;
}

thread_local int selected_device = 0;
thread_local cudaError_t last_error = cudaSuccess;

cudaError_t record(cudaError_t e)
{
    if (e != cudaSuccess)
        last_error = e;
    return e;
}

// An injected failure for this call, if one is due.
cudaError_t injected(Call call)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->call != call)
            continue;
        if (it->skip > 0) {
            --it->skip;
            return cudaSuccess;
        }
        cudaError_t e = it->error;
        s.failures.erase(it);
        return e;
    }
    return cudaSuccess;
}

bool valid_device(const State& s, int device) { return device >= 0 && size_t(device) < s.devices.size(); }

size_t page_size()
{
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
}

cudaError_t run_or_queue(cudaStream_t stream, std::function<cudaError_t()> op)
{
    if (stream == nullptr)
        return record(op());
    stream->pending.push_back(std::move(op));
    return cudaSuccess;
}

}  // namespace

void set_devices(const std::vector<DeviceConfig>& devices)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.devices = devices;
    s.flags.assign(devices.size(), 0);
    s.allocated.assign(devices.size(), 0);
    s.allocations.clear();
    s.registrations.clear();
    s.failures.clear();
}

void reset() { set_devices({DeviceConfig{}}); }

void fail_call(Call call, cudaError_t error, unsigned skip)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failures.push_back({call, error, skip});
}

uint64_t allocated_bytes(int device)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return valid_device(s, device) ? s.allocated[size_t(device)] : 0;
}

size_t registered_ranges()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.registrations.size();
}

int current_device() { return selected_device; }

unsigned device_flags(int device)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return valid_device(s, device) ? s.flags[size_t(device)] : 0;
}

cudaError_t copy_symbol(void* symbol, size_t symbol_bytes, void* dst, const void* src, size_t bytes,
                        size_t offset, bool to_symbol)
{
    if (cudaError_t e = injected(Call::memcpy_to_symbol); e != cudaSuccess)
        return record(e);
    if (offset > symbol_bytes || bytes > symbol_bytes - offset)
        return record(cudaErrorInvalidValue);
    char* at = static_cast<char*>(symbol) + offset;
    if (to_symbol)
        std::memcpy(at, src, bytes);
    else
        std::memcpy(dst, at, bytes);
    return cudaSuccess;
}

}  // namespace gpu::emu

using namespace gpu::emu;

const char* cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid launch configuration";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoDevice: return "no CUDA-capable device is present (emulated)";
    case cudaErrorInvalidResourceHandle: return "invalid stream handle";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the host range is already registered";
    case cudaErrorHostMemoryNotRegistered: return "host pointer was not registered";
    case cudaErrorLaunchFailure: return "kernel launch failed";
    case cudaErrorInsufficientDriver: return "no driver for the CUDA runtime";
    case cudaErrorUnknown: break;
    }
    return "unknown error";
}

cudaError_t cudaGetLastError()
{
    cudaError_t e = last_error;
    last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

cudaError_t cudaGetDeviceCount(int* count)
{
    if (cudaError_t e = injected(Call::get_device_count); e != cudaSuccess) {
        *count = 0;
        return record(e);
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    *count = int(s.devices.size());
    // Like the real runtime, the count is written even when it is an error.
    return s.devices.empty() ? record(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    if (cudaError_t e = injected(Call::get_device_properties); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.devices.empty())
        return record(cudaErrorNoDevice);
    if (!valid_device(s, device))
        return record(cudaErrorInvalidDevice);
    const DeviceConfig& d = s.devices[size_t(device)];
    std::memset(prop, 0, sizeof(*prop));
    // The runtime truncates long names to 255 characters and a NUL.
    std::memcpy(prop->name, d.name.data(), std::min(d.name.size(), sizeof(prop->name) - 1));
    std::memcpy(prop->uuid.bytes, d.uuid, sizeof(d.uuid));
    prop->totalGlobalMem = d.total_memory;
    prop->l2CacheSize = d.l2_cache_bytes;
    prop->multiProcessorCount = d.multiprocessor_count;
    prop->maxThreadsPerMultiProcessor = d.max_threads_per_multiprocessor;
    prop->maxThreadsPerBlock = 1024;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    if (cudaError_t e = injected(Call::set_device); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.devices.empty())
        return record(cudaErrorNoDevice);
    if (!valid_device(s, device))
        return record(cudaErrorInvalidDevice);
    selected_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device)
{
    *device = selected_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned* flags)
{
    if (cudaError_t e = injected(Call::get_device_flags); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_device(s, selected_device))
        return record(cudaErrorNoDevice);
    *flags = s.flags[size_t(selected_device)];
    return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned flags)
{
    if (cudaError_t e = injected(Call::set_device_flags); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_device(s, selected_device))
        return record(cudaErrorNoDevice);
    if ((flags & cudaDeviceScheduleMask) == 3 || (flags & cudaDeviceScheduleMask) > 4)
        return record(cudaErrorInvalidValue);
    s.flags[size_t(selected_device)] = flags;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes)
{
    if (cudaError_t e = injected(Call::mem_get_info); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_device(s, selected_device))
        return record(cudaErrorNoDevice);
    const uint64_t total = s.devices[size_t(selected_device)].total_memory;
    *total_bytes = total;
    *free_bytes = total - s.allocated[size_t(selected_device)];
    return cudaSuccess;
}

// Device memory is mapped without reserving it, so a test can allocate the
// arena of a large device and only touch what its kernels use. The block ends
// right before an inaccessible page, so running off its end faults.
cudaError_t cudaMalloc(void** p, size_t bytes)
{
    if (cudaError_t e = injected(Call::malloc); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int device = selected_device;
    if (!valid_device(s, device))
        return record(cudaErrorNoDevice);
    if (bytes == 0) {
        *p = nullptr;
        return cudaSuccess;
    }
    if (bytes > s.devices[size_t(device)].total_memory - s.allocated[size_t(device)])
        return record(cudaErrorMemoryAllocation);
    const size_t page = page_size();
    const size_t padded = (bytes + 255) & ~size_t(255);
    const size_t usable = (padded + page - 1) & ~(page - 1);
    const size_t mapping_bytes = usable + page;
    void* mapping = mmap(nullptr, mapping_bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return record(cudaErrorMemoryAllocation);
    char* guard = static_cast<char*>(mapping) + usable;
    mprotect(guard, page, PROT_NONE);
    char* block = guard - padded;
    s.allocations[reinterpret_cast<uintptr_t>(block)] = {mapping, mapping_bytes, bytes, device};
    s.allocated[size_t(device)] += bytes;
    *p = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* p)
{
    if (p == nullptr)
        return cudaSuccess;
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.allocations.find(reinterpret_cast<uintptr_t>(p));
    if (it == s.allocations.end())
        return record(cudaErrorInvalidDevicePointer);
    if (valid_device(s, it->second.device))
        s.allocated[size_t(it->second.device)] -= it->second.bytes;
    munmap(it->second.mapping, it->second.mapping_bytes);
    s.allocations.erase(it);
    return cudaSuccess;
}

cudaError_t cudaHostRegister(void* p, size_t bytes, unsigned)
{
    if (cudaError_t e = injected(Call::host_register); e != cudaSuccess)
        return record(e);
    if (p == nullptr || bytes == 0)
        return record(cudaErrorInvalidValue);
    State& s = state();
    std::lock_guard lock(s.mutex);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = begin + bytes;
    auto it = s.registrations.lower_bound(end);  // first range starting at or after end
    if (it != s.registrations.begin()) {
        --it;
        if (it->first + it->second > begin)
            return record(cudaErrorHostMemoryAlreadyRegistered);
    }
    s.registrations[begin] = bytes;
    return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* p)
{
    if (cudaError_t e = injected(Call::host_unregister); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.registrations.erase(reinterpret_cast<uintptr_t>(p)) == 0)
        return record(cudaErrorHostMemoryNotRegistered);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream)
{
    if (cudaError_t e = injected(Call::stream_create); e != cudaSuccess)
        return record(e);
    auto* created = new gpu_emu_stream;
    created->device = selected_device;
    *stream = created;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    if (cudaError_t e = injected(Call::stream_synchronize); e != cudaSuccess)
        return record(e);
    if (stream == nullptr)
        return cudaSuccess;
    cudaError_t first = cudaSuccess;
    while (!stream->pending.empty()) {
        auto op = std::move(stream->pending.front());
        stream->pending.pop_front();
        cudaError_t e = op();
        if (e != cudaSuccess && first == cudaSuccess)
            first = e;
    }
    return record(first);
}

// Work still queued is finished first, as the device would finish it.
cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
    if (stream == nullptr)
        return record(cudaErrorInvalidResourceHandle);
    while (!stream->pending.empty()) {
        auto op = std::move(stream->pending.front());
        stream->pending.pop_front();
        op();
    }
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t stream)
{
    if (cudaError_t e = injected(Call::memset_async); e != cudaSuccess)
        return record(e);
    return run_or_queue(stream, [p, value, bytes]() {
        std::memset(p, value, bytes);
        return cudaSuccess;
    });
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind, cudaStream_t stream)
{
    if (cudaError_t e = injected(Call::memcpy_async); e != cudaSuccess)
        return record(e);
    return run_or_queue(stream, [dst, src, bytes]() {
        std::memmove(dst, src, bytes);
        return cudaSuccess;
    });
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    return cudaMemcpyAsync(dst, src, bytes, kind, nullptr);
}

namespace gpu::emu {

cudaError_t run_grid(dim3 grid, dim3 block, const std::function<void()>& body);

cudaError_t launch_grid(dim3 grid, dim3 block, size_t, cudaStream_t stream, std::function<void()> body)
{
    if (cudaError_t e = injected(Call::launch); e != cudaSuccess)
        return record(e);
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || threads > 1024 || block.z > 64)
        return record(cudaErrorInvalidConfiguration);
    return run_or_queue(stream, [grid, block, body = std::move(body)]() { return run_grid(grid, block, body); });
}

}  // namespace gpu::emu
