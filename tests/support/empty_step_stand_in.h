#pragma once

// A stand-in for the plotting steps whose input bucket is empty. Every step
// of the GPU plotting path launches some thirty kernels over its whole
// bucket, which costs the CUDA emulator a third of a second even when the
// bucket is empty, and a seeded plot has over 800 empty steps. This table is
// the client's own with five slots wrapped: a step whose unpack (slot 22) is
// given no records is not run, and until the next step its counts (26) read
// as zero and its pack (27) does nothing, which is what the device answers
// for an empty bucket (the plotting step test runs such a step for real and
// compares). The downloads (28, 30) are the client's own: with zero counts
// they move no bytes. Every step that has records runs on the device.
//
// One plotting session at a time. Include after the standard and test
// headers: the emulation's device keywords are macros that library headers
// must not see.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "gpu/backend_table.h"

namespace test_support {

struct EmptyStepTally {
    std::atomic<uint32_t> run{0};       // steps run on the device
    std::atomic<uint32_t> answered{0};  // empty steps answered here
    bool answer_empty = true;           // false: every step runs on the device
    bool last_empty = false;            // the step last started is answered here
};

inline EmptyStepTally& empty_step_tally() {
    static EmptyStepTally tally;
    return tally;
}

// What the device reports after a step over an empty bucket: no entries in
// any output bucket and no stored items.
inline void empty_step_counts(void* counts, void* counter) {
    if (counts != nullptr) std::memset(counts, 0, 4 * 128);
    if (counter != nullptr) std::memset(counter, 0, 4);
}

namespace empty_step_detail {

inline const char* unpack_and_verify(GPUPlotterStreams* streams, unsigned t, unsigned count) {
    EmptyStepTally& tally = empty_step_tally();
    tally.last_empty = count == 0 && tally.answer_empty;
    return tally.last_empty ? nullptr : gpu::client_backend_table()->unpack_and_verify(streams, t, count);
}

inline const char* run_fused_table_step(GPUPlotterStreams* streams, unsigned t, unsigned step) {
    if (empty_step_tally().last_empty) {
        ++empty_step_tally().answered;
        return nullptr;
    }
    ++empty_step_tally().run;
    return gpu::client_backend_table()->run_fused_table_step(streams, t, step);
}

inline const char* run_table_step(GPUPlotterStreams* streams, unsigned t, unsigned step, unsigned base, int offset) {
    if (empty_step_tally().last_empty) {
        ++empty_step_tally().answered;
        return nullptr;
    }
    ++empty_step_tally().run;
    return gpu::client_backend_table()->run_table_step(streams, t, step, base, offset);
}

inline const char* read_bucket_counts(GPUPlotterStreams* streams, void* counts, void* counter) {
    if (empty_step_tally().last_empty) {
        empty_step_counts(counts, counter);
        return nullptr;
    }
    return gpu::client_backend_table()->read_bucket_counts(streams, counts, counter);
}

inline const char* pack_table(GPUPlotterStreams* streams, int t) {
    return empty_step_tally().last_empty ? nullptr : gpu::client_backend_table()->pack_table(streams, t);
}

}  // namespace empty_step_detail

// The client's backend table with the empty steps answered.
inline const GPUBackendTable* empty_step_backend_table() {
    static const GPUBackendTable table = [] {
        GPUBackendTable t = *gpu::client_backend_table();
        t.unpack_and_verify = empty_step_detail::unpack_and_verify;
        t.run_fused_table_step = empty_step_detail::run_fused_table_step;
        t.run_table_step = empty_step_detail::run_table_step;
        t.read_bucket_counts = empty_step_detail::read_bucket_counts;
        t.pack_table = empty_step_detail::pack_table;
        return t;
    }();
    return &table;
}

}  // namespace test_support
