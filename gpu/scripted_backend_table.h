#pragma once

// A scripted GPUBackendTable for tests of the backend's callers (lookup engine,
// farm core, plotter): it answers from a script instead of running kernels,
// keeps the table's rules (one stream object per context, out values written
// only on success) and records every call. One script is active at a time.
// Slot calls from several threads are counted safely; the script's own fields
// are set up before the callers start.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "gpu/backend_table.h"

namespace gpu {

class ScriptedBackend {
public:
    struct Device {
        GPUDeviceInfo info{};
        uint64_t free_memory = 0;
        // What an opened prover context reports.
        uint64_t prover_arena_size = 1ull << 30;
        uint64_t level_mask = 0x3F;
        uint64_t unfit_level_mask = 0;
        // What an opened plotter context reports.
        uint64_t plotter_arena_size = 1ull << 30;
        bool tier_unfit = false;
    };

    struct ProverAnswer {
        const char* error = nullptr;
        std::vector<GPUProverOutput> records;
        std::array<uint8_t, 32> check_value{};
        bool writes_check_value = false;
        uint32_t found = 0;
        uint32_t passed = 0;
        uint32_t result_kind = 0;
    };

    ScriptedBackend();  // becomes the active script
    ~ScriptedBackend();
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;

    const GPUBackendTable* table() const;

    // The next call of slot fails with text (texts queue per slot).
    void fail_next(GPUSlot slot, const char* text);

    std::vector<Device> devices;
    const char* device_count_error = nullptr;  // slot 0 fails with this while set
    std::deque<ProverAnswer> prover_answers;    // slot 14 takes the front; none left fails "scripted: no answer"
    std::array<uint32_t, 128> bucket_counts{};  // slot 26 reports these
    uint32_t item_counter = 0;

    // Observations.
    unsigned calls(GPUSlot slot);
    int open_prover_contexts = 0;
    int open_plotter_contexts = 0;
    int live_prover_streams = 0;
    int live_plotter_streams = 0;
    std::map<void*, uint64_t> registered;  // pinned host ranges
    std::vector<std::pair<const void*, unsigned>> uploads;
    std::vector<std::pair<int, unsigned>> download_capacities;  // (table, capacity) of slot 28

    // Used by the table's functions.
    static ScriptedBackend& active();
    const char* enter(GPUSlot slot);

private:
    std::mutex mutex_;
    std::array<unsigned, slot_count> calls_{};
    std::map<unsigned, std::deque<const char*>> failures_;
};

}  // namespace gpu
