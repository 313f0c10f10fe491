/*
 * Runs the farm core's GPU monitor, a thread that wakes about once a minute. It warns when the
 * plotting GPU or a mining GPU reports zero free video memory, and after the first pass it turns
 * each mining GPU's busy-nanosecond counter into a load percentage. The thread gathers its targets
 * from the core once, then refreshes only the plotter pointer, under plotter_handle_mutex, on each
 * round. It reads stop_flag under state_mutex before it waits on gpu_monitor_wake. Each pass
 * resets the busy counters and moves gpu_monitor_last_pass, so each load covers the time since the
 * previous pass.
 */
#include "farm/gpus/gpu_monitor.h"

#include <exception>
#include <mutex>

#include "farm/farm_core.h"
#include "runtime/message_text.h"

namespace {

using LogCallback = std::function<void(const std::string&)>;

// Tries the line first and then a short fixed line if the sink throws; a second throw is
// swallowed, so logging can never end the monitor thread.
void print_error(const LogCallback& log, const std::string& line) noexcept
{
    try {
        log(line);
    } catch (...) {
        try {
            log("ERROR: 5E8C1147");
        } catch (...) {
        }
    }
}

// "ERROR: " and the text of the exception being handled; call inside a catch.
std::string current_error_line(const char* fallback)
{
    try {
        // Rethrows the exception in flight to read its text; outside a handler this throw would
        // call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return std::string("ERROR: ") + e.what();
    } catch (...) {
        return fallback;
    }
}

uint64_t free_memory(const GPUBackendTable* table, int device)
{
    uint64_t bytes = 0;
    gpu::check_slot(table->get_free_device_memory(device, &bytes));
    return bytes;
}

void check_free_memory(const GPUMonitorTargets& t, const LogCallback& log)
{
    // Only exactly zero free bytes counts as out of memory. A failed query throws out of this
    // function, and the pass then skips the load measurement.
    if (t.plotter != nullptr && free_memory(t.table, t.plotting_gpu_index) == 0)
        log("WARNING: Plotting GPU ran out of video memory, plotting performance can be severely degraded");
    for (GPUProverContextHandle* prover : t.provers) {
        const uint64_t device = prover->device_index();
        if (free_memory(t.table, int(device)) != 0) continue;
        // With one mining GPU the warning names no device; with several, it names each one by its
        // label.
        if (t.provers.size() == 1)
            log("WARNING: Mining GPU ran out of video memory, mining performance can be severely degraded");
        else
            log("WARNING: Mining GPU " + gpu_label(device, t.devices[device]) +
                " ran out of video memory, mining performance can be severely degraded");
    }
}

void measure_load(const GPUMonitorTargets& t, uint64_t elapsed_ns, std::vector<uint64_t>& load,
                  const LogCallback& log)
{
    load.resize(t.provers.size());
    bool high = false;
    for (size_t k = 0; k < t.provers.size(); ++k) {
        // A prover with no matching counter, as happens without a lookup engine, reads as 0 %
        // busy.
        const uint64_t busy = k < t.busy_ns.size() ? t.busy_ns[k]->load() : 0;
        const GPULoad l = gpu_load_of(busy, elapsed_ns);
        load[k] = l.percent;
        high = high || l.high;
    }
    // Printed only at verbosity 1 or more, or when any GPU is high. GPUs are numbered by device
    // index plus one, giving a line such as "GPU load #1:45%, #3:80%".
    if (t.verbosity < 1 && !high) return;
    std::string line = high ? "WARNING: High GPU load " : "GPU load ";
    for (size_t k = 0; k < t.provers.size(); ++k) {
        if (k != 0) line += ", ";
        line += "#" + std::to_string(t.provers[k]->device_index() + 1) + ":" + std::to_string(load[k]) + "%";
    }
    log(line);
}

}  // namespace

GPULoad gpu_load_of(uint64_t busy_ns, uint64_t elapsed_ns)
{
    // In hundredths of a percent, plus half a percent for rounding; wide
    // enough for any counter.
    const unsigned __int128 c = (unsigned __int128)busy_ns * 10000 / elapsed_ns + 50;
    // Example: busy for 59.4 s of 60 s gives c = 9900 + 50 = 9950, so 99 % and high. A busy time
    // 97.5 % of elapsed gives exactly 9800, which rounds to 98 and is high. Any c above 10099,
    // which would show as 101 % or more, is clamped to 100.
    if (c > 10099) return {100, true};
    return {uint64_t(c / 100), c >= 9800};
}

void run_gpu_monitor_pass(const GPUMonitorTargets& targets, bool first, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point& last_pass, std::vector<uint64_t>& load,
                          const LogCallback& log)
{
    bool checked = false;
    try {
        check_free_memory(targets, log);
        checked = true;
    } catch (...) {
        print_error(log, current_error_line("ERROR: F83A7A08"));
    }
    // Load is skipped on the first pass, when the clock has not advanced, when there are no mining
    // GPUs, or when the memory check failed. The counters are still reset below, so busy time from
    // a skipped interval is discarded.
    if (checked && !first && now > last_pass && !targets.provers.empty()) {
        try {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_pass).count();
            measure_load(targets, uint64_t(elapsed), load, log);
        } catch (...) {
            print_error(log, "ERROR: 60643502");
        }
    }
    for (const auto& counter : targets.busy_ns) counter->store(0);
    last_pass = now;
}

void FarmCore::gpu_monitor_thread()
{
    GPUMonitorTargets targets;
    // provers, devices and busy_ns are spans that view the core's vectors rather than copies; only
    // the plotter pointer is read again on each loop.
    targets.table = backend != nullptr ? backend->table() : nullptr;
    targets.plotter = plotter_handle.get();
    targets.plotting_gpu_index = plotting_gpu_index;
    targets.provers = open_prover_handles;
    targets.devices = gpu_devices;
    if (engine) targets.busy_ns = engine->gpu_busy_ns;
    targets.verbosity = settings.verbosity;

    bool first = true;
    for (;;) {
        // The plotting context may be closed while the core keeps running.
        {
            std::lock_guard lock(plotter_handle_mutex);
            targets.plotter = plotter_handle.get();
        }
        // gpu_monitor_clock, when set, supplies the time in place of the steady clock.
        const TimePoint now = gpu_monitor_clock ? gpu_monitor_clock() : std::chrono::steady_clock::now();
        run_gpu_monitor_pass(targets, first, now, gpu_monitor_last_pass, gpu_load, log);
        try {
            std::unique_lock lock(state_mutex);
            // stop_flag is read under state_mutex, and the wait releases that mutex. A notify on
            // gpu_monitor_wake or the 60-second timeout starts the next pass; first is cleared
            // only after one pass has run.
            if (stop_flag) return;
            first = false;
            gpu_monitor_wake.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        } catch (...) {
            print_error(log, current_error_line("ERROR: F83A7A08"));
        }
    }
}
