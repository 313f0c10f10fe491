#include "gpu/scripted_backend_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace gpu {
namespace {

// Set by the constructor and cleared by the destructor. S() dereferences it without a check, so a
// backend must be alive whenever an entry of the table is called.
ScriptedBackend* active_script = nullptr;

struct FakeProverContext;
// A stream and its context point at each other so that whichever is released first can clear the
// other's link, and the survivor never touches freed memory.
struct FakeProverStream {
    FakeProverContext* context;
};
struct FakeProverContext {
    int device;
    FakeProverStream* stream;
};
struct FakePlotterContext;
struct FakePlotterStreams {
    FakePlotterContext* context;
};
struct FakePlotterContext {
    int device;
    uint8_t level;
    FakePlotterStreams* streams;
};

// Every handle passed to these entries was created by the open and create functions below, so
// these casts recover the fake objects behind them.
FakeProverContext* fake(GPUProverContext* c) { return reinterpret_cast<FakeProverContext*>(c); }
FakePlotterContext* fake(GPUPlotterContext* c) { return reinterpret_cast<FakePlotterContext*>(c); }
FakeProverStream* fake(GPUProverStream* s) { return reinterpret_cast<FakeProverStream*>(s); }
FakePlotterStreams* fake(GPUPlotterStreams* s) { return reinterpret_cast<FakePlotterStreams*>(s); }

ScriptedBackend& S() { return ScriptedBackend::active(); }

// Returns null for a negative ordinal or one past the scripted device list. Otherwise it returns a
// pointer into that list, which is valid only while the list is not resized.
const ScriptedBackend::Device* device_at(int device)
{
    if (device < 0 || size_t(device) >= S().devices.size())
        return nullptr;
    return &S().devices[size_t(device)];
}

// A queued slot failure wins over device_count_error, and on either error *out is left untouched.
const char* get_device_count(uint64_t* out)
{
    if (const char* e = S().enter(slot_get_device_count))
        return e;
    if (S().device_count_error)
        return S().device_count_error;
    *out = S().devices.size();
    return nullptr;
}

const char* get_device_info(int device, GPUDeviceInfo* out)
{
    if (const char* e = S().enter(slot_get_device_info))
        return e;
    const auto* d = device_at(device);
    if (!d)
        return "invalid device ordinal";
    *out = d->info;
    return nullptr;
}

// The memory arguments are ignored. The context starts with no stream, and open_prover_contexts
// counts live contexts so a test can check that every open is matched by a close.
const char* open_prover_context(int device, uint64_t, int64_t, GPUProverContext** out)
{
    if (const char* e = S().enter(slot_open_prover_context))
        return e;
    if (!device_at(device))
        return "invalid device ordinal";
    *out = reinterpret_cast<GPUProverContext*>(new FakeProverContext{device, nullptr});
    ++S().open_prover_contexts;
    return nullptr;
}

const char* open_plotter_context(int device, uint8_t level, uint64_t, int64_t, GPUPlotterContext** out)
{
    if (const char* e = S().enter(slot_open_plotter_context))
        return e;
    if (!device_at(device))
        return "invalid device ordinal";
    *out = reinterpret_cast<GPUPlotterContext*>(new FakePlotterContext{device, level, nullptr});
    ++S().open_plotter_contexts;
    return nullptr;
}

// Ranges are keyed by their start pointer. Registering the same start twice fails and keeps the
// size recorded first.
const char* register_host_memory(void* p, uint64_t bytes)
{
    if (const char* e = S().enter(slot_register_host_memory))
        return e;
    if (!S().registered.emplace(p, bytes).second)
        return "part or all of the host range is already registered";
    return nullptr;
}

// Only an exact start pointer that was registered earlier is found; the entry is erased on
// success.
const char* unregister_host_memory(void* p)
{
    if (const char* e = S().enter(slot_unregister_host_memory))
        return e;
    if (S().registered.erase(p) == 0)
        return "host pointer was not registered";
    return nullptr;
}

const char* get_free_device_memory(int device, uint64_t* out)
{
    if (const char* e = S().enter(slot_get_free_device_memory))
        return e;
    const auto* d = device_at(device);
    if (!d)
        return "invalid device ordinal";
    *out = d->free_memory;
    return nullptr;
}

// Counts the call but always returns nullptr, so a failure queued for these slots is popped and
// dropped. The context's device index is used in device_at without a range check, and get receives
// the device record and the fake context.
template <GPUSlot slot, class Ctx, class Get>
const char* getter(Ctx* ctx, Get get)
{
    S().enter(slot);
    get(*device_at(fake(ctx)->device), fake(ctx));
    return nullptr;
}

const char* get_prover_device_index(GPUProverContext* ctx, uint64_t* out)
{
    return getter<slot_get_prover_device_index>(ctx, [&](auto&, auto* c) { *out = uint64_t(c->device); });
}
const char* get_prover_total_memory(GPUProverContext* ctx, uint64_t* out)
{
    return getter<slot_get_prover_total_memory>(ctx, [&](auto& d, auto*) { *out = d.info.total_memory; });
}
const char* get_prover_arena_size(GPUProverContext* ctx, uint64_t* out)
{
    return getter<slot_get_prover_arena_size>(ctx, [&](auto& d, auto*) { *out = d.prover_arena_size; });
}
const char* get_prover_level_mask(GPUProverContext* ctx, uint64_t* out)
{
    return getter<slot_get_prover_level_mask>(ctx, [&](auto& d, auto*) { *out = d.level_mask; });
}
const char* get_prover_unfit_level_mask(GPUProverContext* ctx, uint64_t* out)
{
    return getter<slot_get_prover_unfit_level_mask>(ctx, [&](auto& d, auto*) { *out = d.unfit_level_mask; });
}

// A context holds at most one stream. A second create returns an error code, allocates nothing and
// leaves live_prover_streams unchanged.
const char* create_prover_stream(GPUProverContext* ctx, GPUProverStream** out)
{
    if (const char* e = S().enter(slot_create_prover_stream))
        return e;
    if (fake(ctx)->stream)
        return "2019B7E8";
    fake(ctx)->stream = new FakeProverStream{fake(ctx)};
    *out = reinterpret_cast<GPUProverStream*>(fake(ctx)->stream);
    ++S().live_prover_streams;
    return nullptr;
}

// Clears the stream's back link but does not free the stream: the stream stays counted as live
// until destroy_prover_stream is called.
void close_prover_context(GPUProverContext* ctx)
{
    S().enter(slot_close_prover_context);
    if (fake(ctx)->stream)
        fake(ctx)->stream->context = nullptr;
    delete fake(ctx);
    --S().open_prover_contexts;
}

// All inputs except the output pointers are ignored.
const char* run_prover(GPUProverStream*, uint8_t, const uint8_t*, const uint16_t*, const uint8_t*, const uint8_t*,
                       const uint8_t*, const uint8_t*, const uint8_t*, GPUProverOutput* records, uint64_t capacity,
                       uint64_t* out_count, uint8_t* out_check_value, uint32_t* out_found, uint32_t* out_passed,
                       uint32_t* out_result_kind)
{
    if (const char* e = S().enter(slot_run_prover))
        return e;
    if (S().prover_answers.empty())
        return "scripted: no answer";
    // Answers are used first in, first out, and one is popped per call even when it carries an
    // error or turns out too large below.
    ScriptedBackend::ProverAnswer a = std::move(S().prover_answers.front());
    S().prover_answers.pop_front();
    if (a.error)
        return a.error;
    // Checked against capacity before any copy, so an oversized answer writes nothing to the
    // outputs.
    if (a.records.size() > capacity)
        return "21631CAB";
    std::copy(a.records.begin(), a.records.end(), records);
    *out_count = a.records.size();
    // Each optional output is written only when its pointer is non-null; the check value also
    // needs writes_check_value set in the answer.
    if (out_check_value && a.writes_check_value)
        std::memcpy(out_check_value, a.check_value.data(), 32);
    if (out_found)
        *out_found = a.found;
    if (out_passed)
        *out_passed = a.passed;
    if (out_result_kind)
        *out_result_kind = a.result_kind;
    return nullptr;
}

// Mirrors close_prover_context: the context's stream link is cleared so the context could create a
// new stream.
void destroy_prover_stream(GPUProverStream* stream)
{
    S().enter(slot_destroy_prover_stream);
    if (fake(stream)->context)
        fake(stream)->context->stream = nullptr;
    delete fake(stream);
    --S().live_prover_streams;
}

const char* get_plotter_device_index(GPUPlotterContext* ctx, uint64_t* out)
{
    return getter<slot_get_plotter_device_index>(ctx, [&](auto&, auto* c) { *out = uint64_t(c->device); });
}
const char* get_plotter_total_memory(GPUPlotterContext* ctx, uint64_t* out)
{
    return getter<slot_get_plotter_total_memory>(ctx, [&](auto& d, auto*) { *out = d.info.total_memory; });
}
const char* get_plotter_arena_size(GPUPlotterContext* ctx, uint64_t* out)
{
    return getter<slot_get_plotter_arena_size>(ctx, [&](auto& d, auto*) { *out = d.plotter_arena_size; });
}
const char* get_plotter_tier_unfit(GPUPlotterContext* ctx, bool* out)
{
    return getter<slot_get_plotter_tier_unfit>(ctx, [&](auto& d, auto*) { *out = d.tier_unfit; });
}

// The same one-stream-per-context rule as create_prover_stream, with its own error code.
const char* create_plotter_streams(GPUPlotterContext* ctx, GPUPlotterStreams** out)
{
    if (const char* e = S().enter(slot_create_plotter_streams))
        return e;
    if (fake(ctx)->streams)
        return "8C7E8A65";
    fake(ctx)->streams = new FakePlotterStreams{fake(ctx)};
    *out = reinterpret_cast<GPUPlotterStreams*>(fake(ctx)->streams);
    ++S().live_plotter_streams;
    return nullptr;
}

void close_plotter_context(GPUPlotterContext* ctx)
{
    S().enter(slot_close_plotter_context);
    if (fake(ctx)->streams)
        fake(ctx)->streams->context = nullptr;
    delete fake(ctx);
    --S().open_plotter_contexts;
}

const char* unpack_and_verify(GPUPlotterStreams*, unsigned, unsigned) { return S().enter(slot_unpack_and_verify); }
const char* generate_first_table(GPUPlotterStreams*, const uint8_t*, unsigned)
{
    return S().enter(slot_generate_first_table);
}
const char* run_fused_table_step(GPUPlotterStreams*, unsigned, unsigned) { return S().enter(slot_run_fused_table_step); }
const char* run_table_step(GPUPlotterStreams*, unsigned, unsigned, unsigned, int) { return S().enter(slot_run_table_step); }

// Copies a fixed 512 bytes from the scripted bucket counts and 4 bytes from item_counter. Either
// destination may be null to skip that copy.
const char* read_bucket_counts(GPUPlotterStreams*, void* counts, void* counter)
{
    if (const char* e = S().enter(slot_read_bucket_counts))
        return e;
    if (counts)
        std::memcpy(counts, S().bucket_counts.data(), 512);
    if (counter)
        std::memcpy(counter, &S().item_counter, 4);
    return nullptr;
}

const char* pack_table(GPUPlotterStreams*, int) { return S().enter(slot_pack_table); }
// Records the table index and the capacity for test assertions; no entries are written to the
// buffer.
const char* download_entries(GPUPlotterStreams*, int t, void*, unsigned capacity, const uint32_t*)
{
    if (const char* e = S().enter(slot_download_entries))
        return e;
    S().download_capacities.emplace_back(t, capacity);
    return nullptr;
}
// Records the source pointer and byte count only, so a test can inspect the upload later; nothing
// is read from src here.
const char* upload_data(GPUPlotterStreams*, unsigned, const void* src, unsigned bytes)
{
    if (const char* e = S().enter(slot_upload_data))
        return e;
    S().uploads.emplace_back(src, bytes);
    return nullptr;
}
const char* download_items(GPUPlotterStreams*, int, unsigned, void*, uint64_t, unsigned)
{
    return S().enter(slot_download_items);
}
const char* sync_download_stream(GPUPlotterStreams*) { return S().enter(slot_sync_download_stream); }
const char* sync_upload_stream(GPUPlotterStreams*) { return S().enter(slot_sync_upload_stream); }

void destroy_plotter_streams(GPUPlotterStreams* streams)
{
    S().enter(slot_destroy_plotter_streams);
    if (fake(streams)->context)
        fake(streams)->context->streams = nullptr;
    delete fake(streams);
    --S().live_plotter_streams;
}

// Aggregate initialisation is positional, so this order must match the field order of
// GPUBackendTable exactly.
const GPUBackendTable scripted_table = {
    get_device_count,         get_device_info,          open_prover_context,      open_plotter_context,
    register_host_memory,     unregister_host_memory,   get_free_device_memory,   get_prover_device_index,
    get_prover_total_memory,  get_prover_arena_size,    get_prover_level_mask,    get_prover_unfit_level_mask,
    create_prover_stream,     close_prover_context,     run_prover,               destroy_prover_stream,
    get_plotter_device_index, get_plotter_total_memory, get_plotter_arena_size,   get_plotter_tier_unfit,
    create_plotter_streams,   close_plotter_context,    unpack_and_verify,        generate_first_table,
    run_fused_table_step,     run_table_step,           read_bucket_counts,       pack_table,
    download_entries,         upload_data,              download_items,           sync_download_stream,
    sync_upload_stream,       destroy_plotter_streams,
};

}  // namespace

// Throws if another instance is still alive, which keeps the global pointer unambiguous.
ScriptedBackend::ScriptedBackend()
{
    if (active_script != nullptr)
        throw std::logic_error("another ScriptedBackend is active");
    active_script = this;
}

ScriptedBackend::~ScriptedBackend() { active_script = nullptr; }

const GPUBackendTable* ScriptedBackend::table() const { return &scripted_table; }

ScriptedBackend& ScriptedBackend::active() { return *active_script; }

// Failures queue per slot, first in, first out; each queued text is consumed by exactly one later
// enter on that slot.
void ScriptedBackend::fail_next(GPUSlot slot, const char* text)
{
    std::lock_guard lock(mutex_);
    failures_[slot].push_back(text);
}

// Reads under the same lock that enter takes, so the count is consistent with calls made from
// other threads.
unsigned ScriptedBackend::calls(GPUSlot slot)
{
    std::lock_guard lock(mutex_);
    return calls_[slot];
}

// Counts every call, including those that then fail. It returns the next queued failure for the
// slot, or nullptr when none is queued.
const char* ScriptedBackend::enter(GPUSlot slot)
{
    std::lock_guard lock(mutex_);
    ++calls_[slot];
    auto it = failures_.find(slot);
    if (it == failures_.end() || it->second.empty())
        return nullptr;
    const char* text = it->second.front();
    it->second.pop_front();
    return text;
}

}  // namespace gpu
