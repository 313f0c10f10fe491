#pragma once

// Stand-in for the GPU backend's client handles until the backend folder
// lands: only the slots and handle methods the lookup engine calls, with the
// same names and meanings. The backend's own header replaces this file.

#include <cstdint>
#include <memory>

#include "runtime/gpu_device_info.h"

struct GPUProverContext;
struct GPUProverStream;

// The few slots of the backend table the engine reaches. Every slot returns
// null on success or a static error text.
struct GPUBackendTable {
    const char* (*get_device_info)(int device, GPUDeviceInfo* out);
    const char* (*get_prover_device_index)(GPUProverContext* ctx, uint64_t* out);
    const char* (*get_prover_level_mask)(GPUProverContext* ctx, uint64_t* out);
    const char* (*create_prover_stream)(GPUProverContext* ctx, GPUProverStream** out);
    void (*close_prover_context)(GPUProverContext* ctx);
    void (*destroy_prover_stream)(GPUProverStream* stream);
};

namespace gpu {
// Throws std::runtime_error(text) when a slot returned a text.
void check_slot(const char* text);
}  // namespace gpu

class GPUBackend {
public:
    explicit GPUBackend(const GPUBackendTable* table) : table_(table) {}
    GPUBackend(const GPUBackend&) = delete;
    GPUBackend& operator=(const GPUBackend&) = delete;

    const GPUBackendTable* table() const { return table_; }
    void get_device_info(int device, GPUDeviceInfo* out) const;

private:
    const GPUBackendTable* table_;
};

class GPUProverContextHandle {
public:
    GPUProverContextHandle(GPUProverContext* context, const GPUBackendTable* table)
        : context_(context), table_(table) {}
    ~GPUProverContextHandle();
    GPUProverContextHandle(const GPUProverContextHandle&) = delete;
    GPUProverContextHandle& operator=(const GPUProverContextHandle&) = delete;

    GPUProverContext* context() const { return context_; }
    const GPUBackendTable* table() const { return table_; }
    uint64_t device_index() const;

private:
    GPUProverContext* context_;
    const GPUBackendTable* table_;
};

class GPUProverSession {
public:
    // Creates the context's stream object; throws the slot's text.
    static std::unique_ptr<GPUProverSession> create(const GPUBackendTable* table, GPUProverContext* context);
    GPUProverSession(GPUProverStream* stream, const GPUBackendTable* table) : stream_(stream), table_(table) {}
    ~GPUProverSession();
    GPUProverSession(const GPUProverSession&) = delete;
    GPUProverSession& operator=(const GPUProverSession&) = delete;

    GPUProverStream* stream() const { return stream_; }
    const GPUBackendTable* table() const { return table_; }

private:
    GPUProverStream* stream_;
    const GPUBackendTable* table_;
};
