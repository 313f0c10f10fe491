// The farm core's GPU start-up: listing the devices, choosing the mining and
// plotting GPUs, opening their contexts and the report of what opened.

#include <exception>
#include <new>
#include <stdexcept>

#include "farm/farm_core.h"
#include "farm/gpus/gpu_selection.h"
#include "runtime/message_text.h"

namespace {

// Passed as the memory limit when a choice gives none; it equals GPUSelection's all-ones default.
constexpr uint64_t no_memory_limit = ~uint64_t{0};
constexpr int64_t automatic_tier = -1;

// Reads one value through a backend getter slot and passes the slot's result to gpu::check_slot;
// the plotter overload below does the same.
uint64_t query(const char* (*slot)(GPUProverContext*, uint64_t*), GPUProverContext* context)
{
    uint64_t value = 0;
    gpu::check_slot(slot(context, &value));
    return value;
}

uint64_t query(const char* (*slot)(GPUPlotterContext*, uint64_t*), GPUPlotterContext* context)
{
    uint64_t value = 0;
    gpu::check_slot(slot(context, &value));
    return value;
}

std::string gib3(uint64_t bytes) { return format_gib(bytes, 3) + "GiB"; }

// Stores a failure text; when even that fails the failure goes unnamed.
void keep_text(std::string& to, const char* text) noexcept
{
    // Assigning may throw on allocation. Swallowing that leaves the entry empty, and the report
    // then prints a bare "failed to initialize".
    try {
        to = text;
    } catch (...) {
    }
}

}  // namespace

void FarmCore::set_up_gpus(const std::vector<GPUSpec>& mining_gpus, const std::optional<GPUSpec>& plotting_gpu)
{
    const bool mining_gpus_wanted = engine_needed && !settings.no_gpu_mining;
    const bool plotting_gpu_wanted = !settings.no_plotting && !settings.no_gpu_plotting;
    // The backend is created only when some GPU use is wanted. If creating it or listing the
    // devices fails, both the backend and the device list are cleared, and the code below sees no
    // GPUs.
    if (gpu_table_ != nullptr && (mining_gpus_wanted || plotting_gpu_wanted)) {
        try {
            backend = std::make_unique<GPUBackend>(gpu_table_);
            uint64_t count = 0;
            gpu::check_slot(gpu_table_->get_device_count(&count));
            gpu_devices.resize(count);
            for (uint64_t i = 0; i < count; ++i) backend->get_device_info(int(i), &gpu_devices[i]);
        } catch (...) {
            backend.reset();
            gpu_devices.clear();
            log(with_failure_text("WARNING: Failed to initialize GPUs"));
        }
    }
    // Without a backend nothing is selected or opened, and the index and handle members remain as
    // they were.
    if (backend == nullptr) {
        log("");
        return;
    }

    std::vector<std::string> mining_failures;
    if (mining_gpus_wanted) {
        // Without "-g", every listed device mines; three devices give indices 0, 1, 2. With "-g",
        // the indices start at -1 and select_gpus fills one per choice.
        if (mining_gpus.empty()) {
            mining_gpu_indices.resize(gpu_devices.size());
            for (size_t i = 0; i < gpu_devices.size(); ++i) mining_gpu_indices[i] = int32_t(i);
        } else {
            mining_gpu_indices.assign(mining_gpus.size(), -1);
        }
        // prover_handles and mining_failures are sized to the mining list, so entry i of each
        // belongs to mining_gpu_indices[i].
        prover_handles.resize(mining_gpu_indices.size());
        mining_failures.resize(mining_gpu_indices.size());
    }
    // Without "-x", device 0 plots when GPU plotting is enabled and any device is listed.
    if (!settings.no_plotting && !plotting_gpu && !settings.no_gpu_plotting && !gpu_devices.empty())
        plotting_gpu_index = 0;

    // A "-x" is resolved even without plotting, so that a mistyped one is
    // reported.
    const GPUSpec* plotting_spec = plotting_gpu && !settings.no_gpu_plotting ? &*plotting_gpu : nullptr;
    // When mining is not wanted, an empty span is passed and any "-g" is ignored. With no "-g",
    // the empty span likewise leaves the all-devices list untouched.
    select_gpus(mining_gpus_wanted ? std::span<const GPUSpec>(mining_gpus) : std::span<const GPUSpec>(), gpu_devices,
                mining_gpu_indices, plotting_spec, plotting_gpu_index);

    // A plotting GPU chosen with "-x" gets its memory first.
    std::string plotting_failure;
    // Order matters for memory: whichever contexts open first claim video memory before the
    // others.
    if (plotting_gpu && plotting_gpu_wanted) {
        open_plotting_gpu(plotting_spec, plotting_failure);
        if (mining_gpus_wanted) open_mining_gpus(mining_gpus, mining_failures);
    } else {
        if (mining_gpus_wanted) open_mining_gpus(mining_gpus, mining_failures);
        if (plotting_gpu_wanted) open_plotting_gpu(nullptr, plotting_failure);
    }

    if (mining_gpus_wanted) {
        log("");
        report_mining_gpus(mining_failures);
        // open_prover_handles keeps raw pointers to the opened handles only, skipping failed ones,
        // and gpu_load gets one zero entry for each. These are what the GPU monitor watches.
        for (const auto& handle : prover_handles)
            if (handle != nullptr) open_prover_handles.push_back(handle.get());
        gpu_load.assign(open_prover_handles.size(), 0);
    }
    if (plotting_gpu_wanted) report_plotting_gpu(plotting_failure);
    log("");
}

void FarmCore::open_mining_gpus(const std::vector<GPUSpec>& specs, std::vector<std::string>& failures)
{
    const GPUBackendTable* table = backend->table();
    for (size_t i = 0; i < prover_handles.size(); ++i) {
        // Without "-g" there is no per-choice limit, so every device opens unlimited.
        const uint64_t limit = specs.empty() ? no_memory_limit : specs[i].memory_limit;
        GPUProverContext* context = nullptr;
        // A failed open leaves the handle null and keeps the backend's text for the report; the
        // loop then goes on to the next GPU.
        if (const char* error = table->open_prover_context(mining_gpu_indices[i], limit, automatic_tier, &context)) {
            keep_text(failures[i], error);
            continue;
        }
        // The context is wrapped before anything else can throw. If the wrapper cannot be
        // allocated, the context is closed here and bad_alloc propagates out of set_up_gpus.
        auto* handle = new (std::nothrow) GPUProverContextHandle(context, table);
        if (handle == nullptr) {
            table->close_prover_context(context);
            throw std::bad_alloc();
        }
        prover_handles[i].reset(handle);
        uint64_t mask = 0;
        // If the level mask cannot be read, the GPU stays open but adds no levels to
        // supported_level_mask.
        if (const char* error = table->get_prover_level_mask(context, &mask)) {
            keep_text(failures[i], error);
            continue;
        }
        // supported_level_mask is the union over all opened GPUs, and bit n stands for stored
        // level 9 + n, as the benchmark reads it.
        supported_level_mask |= mask;
    }
}

void FarmCore::open_plotting_gpu(const GPUSpec* spec, std::string& failure)
{
    // -1 means no plotting device was chosen, for example when no device is listed.
    if (plotting_gpu_index == -1) return;
    const GPUBackendTable* table = backend->table();
    const uint64_t limit = spec != nullptr ? spec->memory_limit : no_memory_limit;
    GPUPlotterContext* context = nullptr;
    if (const char* error = table->open_plotter_context(plotting_gpu_index, uint8_t(settings.level_byte), limit,
                                                        automatic_tier, &context)) {
        try {
            // If copying the error text itself fails, a fixed line is logged and the failure text
            // stays empty.
            failure = error;
        } catch (...) {
            log("ERROR: 27703DE1");
        }
        return;
    }
    auto* handle = new (std::nothrow) GPUPlotterContextHandle(context, table);
    if (handle == nullptr) {
        table->close_plotter_context(context);
        throw std::bad_alloc();
    }
    plotter_handle.reset(handle);
}

void FarmCore::report_mining_gpus(const std::vector<std::string>& failures)
{
    // select_gpus has already thrown for any "-g" choice that matched nothing, so an empty list
    // here means no device was listed.
    if (prover_handles.empty()) {
        log("No GPU found");
        return;
    }
    log("Mining GPUs:");
    const GPUBackendTable* table = backend->table();
    for (size_t i = 0; i < prover_handles.size(); ++i) {
        const int32_t d = mining_gpu_indices[i];
        const std::string label = gpu_label(uint64_t(d), gpu_devices[size_t(d)]);
        if (prover_handles[i] == nullptr) {
            const std::string& failure = i < failures.size() ? failures[i] : std::string();
            log(failure.empty() ? label + " failed to initialize" : label + " failed to initialize: " + failure);
            continue;
        }
        GPUProverContext* context = prover_handles[i]->context();
        const uint64_t mask = query(table->get_prover_level_mask, context);
        int highest = 0;
        // Only the low six bits are read, and bit n is shown as C(n + 10). Mask 0b010110 gives
        // highest bit 4, printed "up to C14"; a zero mask still prints "up to C10".
        for (int bit = 0; bit < 6; ++bit)
            if ((mask >> bit) & 1) highest = bit;
        const uint64_t total = query(table->get_prover_total_memory, context);
        const uint64_t arena = query(table->get_prover_arena_size, context);
        log(label + ", " + gib3(arena) + " of " + gib3(total) + ", up to C" + std::to_string(highest + 10));
        const uint64_t unfit = query(table->get_prover_unfit_level_mask, context);
        if (unfit == 0) continue;
        std::string levels;
        // Example: unfit bits 1 and 3 give "C11,C13".
        for (int bit = 0; bit < 6; ++bit) {
            if (!((unfit >> bit) & 1)) continue;
            if (!levels.empty()) levels += ",";
            levels += "C" + std::to_string(bit + 10);
        }
        log("HINT: Following compression levels may work faster on this GPU if more video memory is available: " +
            levels);
    }
}

void FarmCore::report_plotting_gpu(const std::string& failure)
{
    log("");
    log("Plotting GPU:");
    if (plotting_gpu_index == -1) {
        log("No GPU found, using CPU plotter");
        return;
    }
    const std::string label = gpu_label(uint64_t(plotting_gpu_index), gpu_devices[size_t(plotting_gpu_index)]);
    // A device was chosen but its context did not open; the hint follows the failure line.
    if (plotter_handle == nullptr) {
        log(failure.empty() ? label + " failed to initialize" : label + " failed to initialize: " + failure);
        log("HINT: If you don't have enough video memory for plotting, you can try to decrease video memory limit "
            "for mining using -g option");
        return;
    }
    const GPUBackendTable* table = backend->table();
    GPUPlotterContext* context = plotter_handle->context();
    const uint64_t total = query(table->get_plotter_total_memory, context);
    const uint64_t arena = query(table->get_plotter_arena_size, context);
    log(label + ", " + gib3(arena) + " of " + gib3(total));
    bool unfit = false;
    gpu::check_slot(table->get_plotter_tier_unfit(context, &unfit));
    if (unfit) log("HINT: Plotting may work slightly faster if more video memory is available");
}
