#pragma once

// Turning the "-g" and "-x" choices into device indices against the devices
// the GPU backend listed. A choice is a 1-based device index, or a text found
// (ignoring case) in a device's name or ID.

#include <cstdint>
#include <span>

#include "farm/farm_settings.h"
#include "runtime/gpu_device_info.h"

// With mining specs (one per "-g" item, none when the span is empty), fills
// mining_indices[j] with the device chosen for spec j; the two spans must be
// of equal length. With a plotting spec, stores its device in plotting_index;
// without one, plotting_index is left as it is. A device may both mine and
// plot. Throws std::runtime_error with the text the user sees when a choice
// matches no device, more than one device, or a device another "-g" item took;
// the output may be partly filled then.
void select_gpus(std::span<const GPUSpec> mining_specs, std::span<const GPUDeviceInfo> devices,
                 std::span<int32_t> mining_indices, const GPUSpec* plotting_spec, int32_t& plotting_index);
