// The emulated CUDA runtime: devices described by the test, lazily committed
// device memory that reads as junk until written, host registrations, and
// streams that are queues run when the host synchronises.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "gpu/emu/cuda_emu.h"
#include "gpu/emu/emu_device.h"
#include "gpu/emu/emu_internal.h"

// A stream is only a queue: each operation waits in `pending` until cudaStreamSynchronize or
// cudaStreamDestroy runs it on the calling host thread, in the order it was queued.
struct gpu_emu_stream {
    int device = 0;
    std::deque<std::function<cudaError_t()>> pending;
};

namespace gpu::emu {
namespace {

// `mapping` and `mapping_bytes` cover the whole mmap including the trailing guard page, while
// `bytes` is the size asked for and the amount charged to `device`; the map key is the pointer
// handed out, which lies inside the mapping.
struct Allocation {
    void* mapping;
    size_t mapping_bytes;
    size_t bytes;
    int device;
};

// `skip` counts the matching calls that still succeed before this failure fires; once it fires the
// entry is removed.
struct Injected {
    Call call;
    cudaError_t error;
    unsigned skip;
};

// One State serves the whole process, guarded by `mutex`; `flags` and `allocated` are indexed by
// device and kept the same length as `devices`, which starts as one default device.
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

// Each host thread starts on device 0; the choice is checked against the device list only when a
// call uses it.
thread_local int selected_device = 0;
thread_local cudaError_t last_error = cudaSuccess;

// Only failures are stored, so a later success never hides an earlier error; the stored error is
// cleared by cudaGetLastError alone.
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
    // Only the first matching entry in the order of fail_call counts. For example,
    // fail_call(Call::malloc, e, 2) lets two cudaMalloc calls succeed (skip 2 to 1 to 0), and the
    // third returns e; a second entry for the same call is reached only after the first is used
    // up.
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
    // Read once and cached for every allocation.
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
}

// Fresh device memory is a private mapping of a file of junk, repeated: pages
// nobody wrote read the junk and cost nothing, written pages become the
// process's own. Each allocation starts at its own place in the junk.
constexpr size_t junk_chunk = size_t(16) << 20;

int junk_file()
{
    // Made once per process: a 32 MiB file, so that a 16 MiB mapping starting at any page offset
    // below 16 MiB stays inside it. Because the result is static, a failure here returns -1 for
    // good, and every later cudaMalloc fails.
    static const int fd = [] {
        const int f = memfd_create("gpu-emu-junk", MFD_CLOEXEC);
        if (f < 0)
            return -1;
        const size_t bytes = 2 * junk_chunk;
        if (ftruncate(f, off_t(bytes)) != 0) {
            close(f);
            return -1;
        }
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
        if (m == MAP_FAILED) {
            close(f);
            return -1;
        }
        // The junk is written through a shared mapping, so it stays in the file after the unmap.
        fill_junk(m, bytes, junk_seed());
        munmap(m, bytes);
        return f;
    }();
    return fd;
}

// Lays the junk over [at, at + bytes); false when the mappings fail.
bool map_junk(char* at, size_t bytes, size_t start)
{
    const int fd = junk_file();
    if (fd < 0)
        return false;
    // Each chunk maps the same file range from `start`, so junk repeats every 16 MiB. A 40 MiB
    // block takes three mappings of 16, 16 and 8 MiB. MAP_FIXED replaces the PROT_NONE
    // reservation, and `start` must be page aligned. On failure the caller unmaps the whole
    // reservation, including any chunks already placed.
    for (size_t done = 0; done < bytes; done += junk_chunk) {
        const size_t len = std::min(junk_chunk, bytes - done);
        if (mmap(at + done, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, fd,
                 off_t(start)) == MAP_FAILED)
            return false;
    }
    return true;
}

cudaError_t run_or_queue(cudaStream_t stream, std::function<cudaError_t()> op)
{
    // The null stream runs the operation at once and records its error; a queued operation's error
    // shows only when its stream is synchronised.
    if (stream == nullptr)
        return record(op());
    stream->pending.push_back(std::move(op));
    return cudaSuccess;
}

}  // namespace

uint64_t junk_seed()
{
    // Fixed for the process. GPU_EMU_SEED goes through strtoull with base 0, so a 0x prefix reads
    // as hex and a leading 0 as octal, and any trailing character rejects it. A drawn seed is
    // printed so the run can be repeated by setting it.
    static const uint64_t seed = [] {
        if (const char* v = std::getenv("GPU_EMU_SEED"); v != nullptr && *v != 0) {
            char* end = nullptr;
            const unsigned long long parsed = std::strtoull(v, &end, 0);
            if (end != nullptr && *end == 0)
                return uint64_t(parsed);
            std::fprintf(stderr, "GPU_EMU_SEED=%s is not a number: a seed is drawn\n", v);
        }
        const uint64_t drawn = std::random_device{}() ^
                               uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        std::fprintf(stderr, "gpu emulator: GPU_EMU_SEED=%llu\n", static_cast<unsigned long long>(drawn));
        return drawn;
    }();
    return seed;
}

void fill_junk(void* p, size_t bytes, uint64_t seed)
{
    // Each 8-byte step takes one splitmix64 output and writes its bytes low first; a tail shorter
    // than 8 takes only the low bytes. A zero byte becomes 0xA5, and the same seed always gives
    // the same bytes.
    auto* out = static_cast<unsigned char*>(p);
    uint64_t state = seed;
    for (size_t i = 0; i < bytes; i += 8) {
        // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t b = 0; b < 8 && i + b < bytes; ++b) {
            const unsigned char v = static_cast<unsigned char>(z >> (8 * b));
            out[i + b] = v != 0 ? v : 0xA5;
        }
    }
}

// Every device's flags and byte count restart at zero, and allocations, registrations and pending
// failures are forgotten; threads keep their selected device, which later calls check against the
// new list.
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
    // An unknown device reads as 0 bytes rather than an error.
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
    // The check is written so it cannot overflow: with a 16-byte symbol, offset 12 and 8 bytes, 8
    // > 16 - 12 rejects it, where offset + bytes could wrap for huge values. Injection uses
    // Call::memcpy_to_symbol for both directions.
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
    // Returns the stored error and clears it; cudaPeekAtLastError reads it without clearing.
    cudaError_t e = last_error;
    last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

cudaError_t cudaGetDeviceCount(int* count)
{
    // An injected failure also writes a count of 0.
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
    // Zeroing first leaves every field not set below at 0; maxThreadsPerBlock matches the limit
    // that launch_grid enforces.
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

// Never fails and does not check the device against the list.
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
    // Only the masked scheduling field is checked, rejecting 3 and anything above 4; other bits
    // are stored as given.
    if ((flags & cudaDeviceScheduleMask) == 3 || (flags & cudaDeviceScheduleMask) > 4)
        return record(cudaErrorInvalidValue);
    s.flags[size_t(selected_device)] = flags;
    return cudaSuccess;
}

// Nothing to wait for: null-stream work has already run, and queued streams run only when they are
// synchronised or destroyed.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes)
{
    if (cudaError_t e = injected(Call::mem_get_info); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_device(s, selected_device))
        return record(cudaErrorNoDevice);
    // cudaMalloc never lets `allocated` exceed `total_memory`, so the subtraction stays
    // non-negative for the devices it charged.
    const uint64_t total = s.devices[size_t(selected_device)].total_memory;
    *total_bytes = total;
    *free_bytes = total - s.allocated[size_t(selected_device)];
    return cudaSuccess;
}

// Device memory is mapped without reserving it, so a test can allocate the
// arena of a large device and only touch what its kernels use. It reads as
// junk until written, never as zeros. The block ends right before an
// inaccessible page, so running off its end faults.
cudaError_t cudaMalloc(void** p, size_t bytes)
{
    if (cudaError_t e = injected(Call::malloc); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int device = selected_device;
    if (!valid_device(s, device))
        return record(cudaErrorNoDevice);
    // Zero bytes yields nullptr and success, with nothing charged or mapped.
    if (bytes == 0) {
        *p = nullptr;
        return cudaSuccess;
    }
    // Compared against what remains rather than adding to `allocated`, so a huge request cannot
    // wrap.
    if (bytes > s.devices[size_t(device)].total_memory - s.allocated[size_t(device)])
        return record(cudaErrorMemoryAllocation);
    const size_t page = page_size();
    // With a 4096-byte page, 5000 bytes pads to 5120 and rounds to a usable 8192, giving a
    // 12288-byte mapping. The block starts at mapping + 3072, so it ends at the guard page and
    // stays 256-byte aligned; bytes 5000 to 5119 are readable padding.
    const size_t padded = (bytes + 255) & ~size_t(255);
    const size_t usable = (padded + page - 1) & ~(page - 1);
    const size_t mapping_bytes = usable + page;
    void* mapping = mmap(nullptr, mapping_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return record(cudaErrorMemoryAllocation);
    static uint64_t allocations = 0;
    // A page-aligned start below 16 MiB that varies with each allocation; the static counter is
    // safe because the state mutex is held.
    const size_t start = size_t((junk_seed() + ++allocations * 0x9E3779B97F4A7C15ull) % (junk_chunk / page)) * page;
    if (!map_junk(static_cast<char*>(mapping), usable, start)) {
        munmap(mapping, mapping_bytes);
        return record(cudaErrorMemoryAllocation);
    }
    char* guard = static_cast<char*>(mapping) + usable;
    mprotect(guard, page, PROT_NONE);
    char* block = guard - padded;
    // cudaFree finds the allocation only by this exact pointer, and only the requested bytes are
    // charged to the device.
    s.allocations[reinterpret_cast<uintptr_t>(block)] = {mapping, mapping_bytes, bytes, device};
    s.allocated[size_t(device)] += bytes;
    *p = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* p)
{
    // A null pointer is accepted, and no failure is ever injected into cudaFree.
    if (p == nullptr)
        return cudaSuccess;
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.allocations.find(reinterpret_cast<uintptr_t>(p));
    if (it == s.allocations.end())
        return record(cudaErrorInvalidDevicePointer);
    // After set_devices shrinks the list, an older allocation's device may be out of range, so its
    // charge is skipped.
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
    // Since registered ranges never overlap, only the last one starting before `end` can overlap.
    // With [100,150) registered, asking for [140,160) finds 100, and 150 > 140 rejects it; a range
    // ending exactly where another begins is accepted.
    auto it = s.registrations.lower_bound(end);  // first range starting at or after end
    if (it != s.registrations.begin()) {
        --it;
        if (it->first + it->second > begin)
            return record(cudaErrorHostMemoryAlreadyRegistered);
    }
    // The flags are ignored; only the range is kept.
    s.registrations[begin] = bytes;
    return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* p)
{
    if (cudaError_t e = injected(Call::host_unregister); e != cudaSuccess)
        return record(e);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Only the exact start of a registered range unregisters it.
    if (s.registrations.erase(reinterpret_cast<uintptr_t>(p)) == 0)
        return record(cudaErrorHostMemoryNotRegistered);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream)
{
    if (cudaError_t e = injected(Call::stream_create); e != cudaSuccess)
        return record(e);
    // The caller owns the stream until cudaStreamDestroy deletes it.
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
    // Every queued operation runs even after one fails, and the first error is the one returned
    // and recorded.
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
    // Queued errors are dropped here, and no failure is injected.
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
    // The arguments are captured by value and the memory is touched only when the operation runs,
    // so the caller's pointers must stay valid until its stream is synchronised.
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
        // memmove tolerates overlapping ranges. The copy kind is ignored because device memory
        // lives in the host's address space.
        std::memmove(dst, src, bytes);
        return cudaSuccess;
    });
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    return cudaMemcpyAsync(dst, src, bytes, kind, nullptr);
}

namespace gpu::emu {

cudaError_t run_grid(const void* kernel, dim3 grid, dim3 block, const std::function<void()>& body);

// The launch limits of compute capability 7.5, the oldest device we support.
constexpr unsigned max_threads_per_block = 1024;
constexpr unsigned max_block_x = 1024, max_block_y = 1024, max_block_z = 64;
constexpr unsigned max_grid_x = 0x7FFFFFFFu, max_grid_y = 65535, max_grid_z = 65535;
constexpr size_t max_shared_per_block = 48 * 1024;

cudaError_t launch_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream,
                        std::function<void()> body)
{
    if (cudaError_t e = injected(Call::launch); e != cudaSuccess)
        return record(e);
    // The product is taken in 64 bits, so large dimensions cannot wrap around to a value that
    // passes the limit.
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    if (threads == 0 || threads > max_threads_per_block || block.x > max_block_x || block.y > max_block_y ||
        block.z > max_block_z)
        return record(cudaErrorInvalidConfiguration);
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > max_grid_x || grid.y > max_grid_y ||
        grid.z > max_grid_z)
        return record(cudaErrorInvalidConfiguration);
    // Dynamic shared bytes are checked first, so `max_shared_per_block - shared_bytes` cannot
    // underflow. This also builds the kernel's shared plan at launch time, even when the grid
    // itself is queued.
    if (shared_bytes > max_shared_per_block || shared_plan(kernel).static_bytes > max_shared_per_block - shared_bytes)
        return record(cudaErrorInvalidValue);
    // The configuration is checked now but the grid runs later on a stream; `body` is moved into
    // the queued operation, and a failed barrier shows as cudaErrorLaunchFailure only when the
    // operation runs.
    return run_or_queue(stream, [kernel, grid, block, body = std::move(body)]() {
        return run_grid(kernel, grid, block, body);
    });
}

}  // namespace gpu::emu
