#pragma once

// Test control of the emulated CUDA runtime: which devices exist, how many
// worker threads run blocks, the order threads run in, and failures to inject
// into the next calls.
//
// Two environment variables steer a whole test run:
//   GPU_EMU_SCHEDULE  forward, reverse or random (the default): the order in
//                     which the threads of a block run between barriers.
//   GPU_EMU_SEED      the seed of the random order and of the junk in fresh
//                     device and shared memory; without it one is drawn and
//                     printed, so a failing run can be repeated.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/emu/cuda_emu.h"

namespace gpu::emu {

struct DeviceConfig {
    std::string name = "Emulated GPU";
    uint8_t uuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    uint64_t total_memory = uint64_t(8) << 30;
    int l2_cache_bytes = 4 << 20;
    int multiprocessor_count = 2;
    int max_threads_per_multiprocessor = 1024;
};

// Replaces the device list (an empty list means no device). Device memory and
// registrations still held are forgotten, flags and injected failures cleared.
void set_devices(const std::vector<DeviceConfig>& devices);

// Back to one default device.
void reset();

enum class Schedule { forward, reverse, random };

// The order for the launches that follow, and the one in force.
void set_schedule(Schedule order);
Schedule schedule();

// Worker threads that run blocks besides the launching thread (0 = only the
// launching thread).
void set_worker_threads(unsigned count);

enum class Call {
    get_device_count,
    get_device_properties,
    set_device,
    get_device_flags,
    set_device_flags,
    mem_get_info,
    malloc,
    host_register,
    host_unregister,
    stream_create,
    stream_synchronize,
    memset_async,
    memcpy_async,
    memcpy_to_symbol,
    launch,
};

// The next `skip` + 1-th call of that kind fails with `error` (once).
void fail_call(Call call, cudaError_t error, unsigned skip = 0);

// Bytes currently allocated on a device; a test checks that nothing leaked.
uint64_t allocated_bytes(int device);
// Host ranges currently registered.
size_t registered_ranges();
// The device this thread selected last, and a device's flags.
int current_device();
unsigned device_flags(int device);

}  // namespace gpu::emu
