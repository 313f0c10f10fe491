/*
 * Defines the pool link's option globals and their starting values, which stay in force until the
 * command line overwrites them.
 */
#include "pool/pool_settings.h"

int32_t configured_level_byte = 9;
uint8_t plot_filter_bits = 9;
uint8_t update_policy = 4;
int address_family = 0;
std::array<uint8_t, 32> payout_puzzle_hash{};
std::array<uint8_t, 16> worker_name{};
std::optional<std::array<uint8_t, 48>> delegated_public_key;
int watchdog_mode = 0;
int ntp_check_disabled = 0;
