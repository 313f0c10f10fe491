#pragma once

#include <cstddef>
#include <cstdint>

// One GPU as the backend describes it. The layout is shared with the Windows
// library's callers, so it is fixed to the byte.
struct GPUDeviceInfo {
    char name[256];       // device name, NUL-terminated
    char uuid[32];        // 16-byte UUID as 32 upper-case hex digits, no NUL
    uint64_t total_memory;  // bytes of global memory
};

static_assert(sizeof(GPUDeviceInfo) == 296);
static_assert(offsetof(GPUDeviceInfo, uuid) == 256);
static_assert(offsetof(GPUDeviceInfo, total_memory) == 288);
