#pragma once

// The client's objects around the backend table: each pairs one backend object
// with the table, turns a slot's error text into a std::runtime_error carrying
// exactly that text, and releases what it holds through the matching slot.

#include <cstdint>
#include <memory>

#include "gpu/backend_table.h"

namespace gpu {
// Throws std::runtime_error(text) when the slot returned a text.
void check_slot(const char* text);
}  // namespace gpu

class GPUBackend {
public:
    explicit GPUBackend(const GPUBackendTable* table) : table_(table) {}
    GPUBackend(const GPUBackend&) = delete;
    GPUBackend& operator=(const GPUBackend&) = delete;

    const GPUBackendTable* table() const { return table_; }

    void get_device_info(int device, GPUDeviceInfo* out) const;
    void register_host_memory(void* p, uint64_t bytes) const;
    void unregister_host_memory(void* p) const;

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

class GPUPlotterContextHandle {
public:
    GPUPlotterContextHandle(GPUPlotterContext* context, const GPUBackendTable* table)
        : context_(context), table_(table) {}
    ~GPUPlotterContextHandle();
    GPUPlotterContextHandle(const GPUPlotterContextHandle&) = delete;
    GPUPlotterContextHandle& operator=(const GPUPlotterContextHandle&) = delete;

    GPUPlotterContext* context() const { return context_; }
    const GPUBackendTable* table() const { return table_; }

private:
    GPUPlotterContext* context_;
    const GPUBackendTable* table_;
};

class GPUProverSession {
public:
    // Creates the context's stream object (slot 12); throws the slot's text.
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

// The plotting thread's streams for one plot. The methods with a fixed table
// argument serve the step that reads table 1; other steps call the slots
// through table() with their own table number and check_slot the result.
class GPUPlotterSession {
public:
    // Creates the context's streams (slot 20); throws the slot's text.
    static std::unique_ptr<GPUPlotterSession> create(const GPUBackendTable* table, GPUPlotterContext* context);
    GPUPlotterSession(GPUPlotterStreams* streams, const GPUBackendTable* table) : streams_(streams), table_(table) {}
    ~GPUPlotterSession();
    GPUPlotterSession(const GPUPlotterSession&) = delete;
    GPUPlotterSession& operator=(const GPUPlotterSession&) = delete;

    GPUPlotterStreams* streams() const { return streams_; }
    const GPUBackendTable* table() const { return table_; }

    void unpack_and_verify(unsigned count);
    void run_fused_table_step(unsigned step);
    void read_counts(void* counts);
    void read_bucket_counts(void* counts, void* counter);
    void pack_table();
    void download_entries(void* dst, unsigned capacity, const uint32_t* counts);
    void upload_data(const void* src, unsigned bytes);
    void sync_download();
    void sync_upload();

private:
    GPUPlotterStreams* streams_;
    const GPUBackendTable* table_;
};
