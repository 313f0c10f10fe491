#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "farm/farm_settings.h"

// Option globals: written while the command line is read, before any other
// thread starts; read by the core and the pool link afterwards.
extern int32_t configured_level_byte;
extern uint8_t plot_filter_bits;
extern uint8_t update_policy;
extern int address_family;
extern std::array<uint8_t, 32> payout_puzzle_hash;
extern std::array<uint8_t, 16> worker_name;
extern std::optional<std::array<uint8_t, 48>> delegated_public_key;
extern int watchdog_mode;
extern int ntp_check_disabled;

// What the command line asked for besides the globals.
struct CommandLine {
    FarmSettings settings{};
    std::vector<DirectorySpec> directories;
    std::vector<GPUSelection> mining_gpus;
    std::optional<GPUSelection> plotting_gpu;
    std::vector<std::string> passwords;  // -p values in order
    int password_count = 0;               // number of -p options, with or without a value
    std::optional<std::string> address;  // -a text
    std::optional<std::string> worker;   // -w text
    std::optional<std::string> profile_dir;  // -s path
};

enum class ParseOutcome {
    run,             // go on with the settings
    help,            // -h: usage printed, end with status 0
    internal_tests,  // run the self-tests and end with their status
};

// Thrown for an option that getopt_long rejected itself (it printed its own
// diagnostic) and for "-q": main prints only the usage text.
struct UnhandledOption {};

// Reads the command line into `out` and the option globals (reset to their
// defaults first, so the parser can run more than once in one process).
// Option errors are std::runtime_error with the texts the user sees.
// With argc <= 1 nothing is checked and the defaults stand.
ParseOutcome parse_command_line(int argc, char** argv, CommandLine& out,
                                unsigned hardware_threads);

// Parses one -g or -x value: the attached spec (",5G") and the name word.
GPUSelection parse_gpu_spec(const char* spec, const char* name);

// The usage text; its one "%s" takes the program path.
extern const char usage_text[];

void print_usage(const char* program);
