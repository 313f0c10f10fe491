#pragma once

// What the emulator's own files share: the seeded junk that stands for memory
// nobody has written, and the shared-memory section of the running program.

#include <cstddef>
#include <cstdint>
#include <string>

namespace gpu::emu {

// Fills bytes with junk drawn from seed: no byte is zero.
void fill_junk(void* p, size_t bytes, uint64_t seed);

// The seed of this process's junk and random schedules.
uint64_t junk_seed();

// The calling thread's copy of every __shared__ variable (empty when the
// program's thread-local image cannot be found).
struct SharedRegion {
    unsigned char* begin = nullptr;
    size_t bytes = 0;
};
SharedRegion thread_shared_region();

// The static shared memory the kernel at this address declares, 0 when the
// program's symbols cannot be read.
size_t kernel_static_shared_bytes(const void* kernel);

// The kernel's name for messages ("?" when unknown).
std::string kernel_name(const void* kernel);

}  // namespace gpu::emu
