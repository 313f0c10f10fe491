/*
 * Resolves the "-g" mining choices and the "-x" plotting choice against the listed GPU devices.
 * Each choice is tried first as a 1-based index; otherwise it is matched, ignoring case, as a
 * substring of a device's name or ID, using upper-cased copies of every device built once. An
 * owner table records which mining choice took each device, so two mining choices never share one.
 * The plotting choice is matched without that table. Each failure is thrown as a runtime_error
 * whose text names the device labels.
 */
#include "farm/gpus/gpu_selection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/message_text.h"

namespace {

std::string upper(std::string text)
{
    // Casting through unsigned char keeps toupper defined for bytes above 127.
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The device a name denotes as a 1-based index, when it is one: digits only,
// within the 32-bit range and within the device count.
std::optional<size_t> as_index(const std::string& name, size_t device_count)
{
    // The digits-only test rules out signs and spaces before from_chars runs, and from_chars fails
    // on values beyond the int32 range. For example, "0", or "5" with four devices, gives nullopt,
    // and the text is then matched as a substring instead.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    if (value < 1 || uint64_t(value) > device_count) return std::nullopt;
    // Example: "2" gives index 1.
    return size_t(value) - 1;
}

struct UpperDevice {
    std::string name;
    std::string id;
};

// An empty text is found in every device.
bool matches(const std::string& upper_spec, const UpperDevice& device)
{
    return device.name.find(upper_spec) != std::string::npos || device.id.find(upper_spec) != std::string::npos;
}

[[noreturn]] void throw_no_match(const std::string& name, std::span<const GPUDeviceInfo> devices)
{
    std::string text = "ERROR: No GPU matches " + quoted(name);
    if (!devices.empty()) {
        text += ". Available GPUs: ";
        for (size_t k = 0; k < devices.size(); ++k) {
            if (k != 0) text += ", ";
            text += gpu_label(k, devices[k]);
        }
    }
    throw std::runtime_error(text);
}

[[noreturn]] void throw_several(const std::string& name, std::span<const GPUDeviceInfo> devices, size_t earlier,
                                size_t later, const char* advice)
{
    throw std::runtime_error("ERROR: More than one GPU match " + quoted(name) + ": \"" +
                             gpu_label(earlier, devices[earlier]) + ", " + gpu_label(later, devices[later]) + ". " +
                             advice);
}

[[noreturn]] void throw_matches_both(std::span<const GPUDeviceInfo> devices, size_t device, const std::string& spec,
                                     const std::string& owner)
{
    throw std::runtime_error("ERROR: GPU " + gpu_label(device, devices[device]) + " matches both " + quoted(spec) +
                             " and " + quoted(owner));
}

}  // namespace

void select_gpus(std::span<const GPUSpec> mining_specs, std::span<const GPUDeviceInfo> devices,
                 std::span<int32_t> mining_indices, const GPUSpec* plotting_spec, int32_t& plotting_index)
{
    if (!mining_specs.empty()) {
        // A length mismatch throws before anything is written to the output.
        if (mining_specs.size() != mining_indices.size()) throw std::runtime_error("89C18EB2");
        std::fill(mining_indices.begin(), mining_indices.end(), -1);
    }
    std::vector<int64_t> owner(devices.size(), -1);

    // Duplicates are compared exactly, so "gtx" and "GTX" pass this check. If both match the same
    // device, the later one then fails as matching both.
    for (size_t i = 0; i < mining_specs.size(); ++i)
        for (size_t j = i + 1; j < mining_specs.size(); ++j)
            if (mining_specs[i].name == mining_specs[j].name)
                throw std::runtime_error("ERROR: " + quoted(mining_specs[i].name) + " specified more than once");

    std::vector<UpperDevice> upper_devices;
    upper_devices.reserve(devices.size());
    // The name is cut at its first NUL within the fixed array, but the whole uuid array is kept,
    // zero bytes included.
    for (const GPUDeviceInfo& d : devices)
        upper_devices.push_back({upper(std::string(d.name, strnlen(d.name, sizeof d.name))),
                                 upper(std::string(d.uuid, sizeof d.uuid))});

    for (size_t j = 0; j < mining_specs.size(); ++j) {
        const std::string& name = mining_specs[j].name;
        // An index choice takes its device directly, even when its digits also appear in some
        // device's name or ID.
        if (const auto k = as_index(name, devices.size())) {
            if (owner[*k] != -1) throw_matches_both(devices, *k, name, mining_specs[size_t(owner[*k])].name);
            mining_indices[j] = int32_t(*k);
            owner[*k] = int64_t(j);
            continue;
        }
        const std::string wanted = upper(name);
        // Every device is scanned, not just up to the first hit. A device already owned throws
        // first; otherwise a second hit for the same text throws and names both devices.
        for (size_t k = 0; k < devices.size(); ++k) {
            if (!matches(wanted, upper_devices[k])) continue;
            if (owner[k] != -1) throw_matches_both(devices, k, name, mining_specs[size_t(owner[k])].name);
            if (mining_indices[j] != -1)
                throw_several(name, devices, size_t(mining_indices[j]), k,
                              "You can specify part of id instead of name to distinguish them");
            mining_indices[j] = int32_t(k);
            owner[k] = int64_t(j);
        }
        // mining_indices was reset to -1 above, so -1 here means that no device matched.
        if (mining_indices[j] == -1) throw_no_match(name, devices);
    }

    if (plotting_spec == nullptr) return;
    const std::string& name = plotting_spec->name;
    // An index plotting choice skips the owner table, so it may name a device that a mining choice
    // holds.
    if (const auto k = as_index(name, devices.size())) {
        plotting_index = int32_t(*k);
        return;
    }
    const std::string wanted = upper(name);
    std::optional<size_t> chosen;
    // As with mining, a text that matches two devices throws rather than picking the first one.
    for (size_t k = 0; k < devices.size(); ++k) {
        if (!matches(wanted, upper_devices[k])) continue;
        if (chosen)
            throw_several(name, devices, *chosen, k,
                          "You can specify gpu index, part of name or part of id to distinguish them");
        chosen = k;
    }
    if (!chosen) throw_no_match(name, devices);
    plotting_index = int32_t(*chosen);
}
