// Stand-in for the GPU selection and the opening of GPU contexts until they
// exist: the devices are enumerated, but no context is opened, so the lookup
// engine and the plot planning see no GPU and everything runs on the CPU.

#include <exception>

#include "farm/farm_core.h"

void FarmCore::set_up_gpus(const std::vector<GPUSpec>&, const std::optional<GPUSpec>&)
{
    const bool mining_gpus_wanted = engine_needed && !settings.no_gpu_mining;
    const bool plotting_gpu_wanted = !settings.no_plotting && !settings.no_gpu_plotting;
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
        if (backend != nullptr && !gpu_devices.empty())
            log("WARNING: This build does not open GPU contexts yet, mining and plotting use the CPU");
    }
    log("");
}
