#pragma once

#include <array>
#include <cstdint>
#include <optional>

// Option globals of the pool link: written while the command line is read,
// before any other thread starts; read by the core and the pool link afterwards.
extern int32_t configured_level_byte;
extern uint8_t plot_filter_bits;
extern uint8_t update_policy;
extern int address_family;
extern std::array<uint8_t, 32> payout_puzzle_hash;
extern std::array<uint8_t, 16> worker_name;
extern std::optional<std::array<uint8_t, 48>> delegated_public_key;
extern int watchdog_mode;
extern int ntp_check_disabled;
