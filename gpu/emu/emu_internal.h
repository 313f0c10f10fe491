#pragma once

// What the emulator's own files share: the seeded junk that stands for memory
// nobody has written, and the shared memory of the running program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gpu::emu {

// Fills bytes with junk drawn from seed: no byte is zero.
void fill_junk(void* p, size_t bytes, uint64_t seed);

// The seed of this process's junk and random schedules.
uint64_t junk_seed();

// The shared variables a kernel may use: those it declares, those of device
// functions made for it, and those of device functions of no kernel in
// particular; and the bytes it declares itself.
struct SharedPlan {
    struct Range {
        size_t offset, bytes;  // in the program's thread-local block
    };
    std::vector<Range> ranges;
    size_t static_bytes = 0;
};

// The kernel's plan, made at its first launch and kept; when the program's
// symbols cannot be read, no variable is known and nothing is counted.
const SharedPlan& shared_plan(const void* kernel);

// Fills the calling thread's copies of the plan's variables with junk that
// starts `shift` bytes into this process's shared junk.
void fill_thread_shared(const SharedPlan& plan, size_t shift);

// The kernel's name for messages ("?" when unknown).
std::string kernel_name(const void* kernel);

}  // namespace gpu::emu
