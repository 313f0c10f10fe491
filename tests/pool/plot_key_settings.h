// Sets the process-wide inputs of the plot-key provider for one test and
// restores them afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "pool/delegated_keys.h"
#include "pool/pool_settings.h"

namespace plot_key_test {

// Saves configured_level_byte, delegated_public_key and the delegated-key registry on
// construction, then clears the key and registry so each test starts with neither; the destructor
// writes all three back.
class PlotKeySettings {
public:
    PlotKeySettings()
        : level_(configured_level_byte), delegated_(delegated_public_key), registry_(pool::delegated_key_registry)
    {
        // The registry is cleared only after registry_ has copied it, so the saved entries
        // survive.
        pool::delegated_key_registry.clear();
        delegated_public_key.reset();
    }
    // Copying is deleted because each copy would restore the globals again when destroyed.
    PlotKeySettings(const PlotKeySettings&) = delete;
    PlotKeySettings& operator=(const PlotKeySettings&) = delete;
    // Restoring in the destructor undoes changes even when a test fails partway.
    ~PlotKeySettings()
    {
        configured_level_byte = level_;
        delegated_public_key = delegated_;
        pool::delegated_key_registry = registry_;
    }

private:
    int32_t level_;
    std::optional<std::array<uint8_t, 48>> delegated_;
    pool::DelegatedKeyRegistry registry_;
};

}  // namespace plot_key_test
