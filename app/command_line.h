#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "farm/farm_settings.h"
#include "pool/pool_settings.h"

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
