/*
 * Turns argv into a CommandLine and a set of option globals: parse_command_line resets the
 * globals, walks the options with getopt_long, and hands value parsing to local helpers, to
 * parse_gpu_spec and to the directory functions for -d. Options that take separate words after an
 * attached spec (-d, -g, -x, -p) advance optind themselves past the non-option words that follow.
 * Checks that involve several options (address decoding, address family, thread counts) run after
 * the loop. A FarmSettings is then built from the collected values and flags.
 */
#include "app/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "app/directory_spec.h"
#include "crypto/text_encoding.h"
#include "runtime/console.h"
#include "runtime/unit_suffix.h"

// The text is passed to fprintf as its format, so it must hold exactly one "%s", for the program
// path, and no other conversion; a literal percent sign would need doubling.
const char usage_text[] = R"usage(
Usage
  %s -d <path> [-d <path>] [-a <address>] [other options]

Main options:
  -a <address>    chia address for reward, can be omitted to disable mining
  -d <path>       directory where plots and temporary files will be stored (required),
                  optionally includes size, plot count and file type limitations
                    -d[,<size>][,<count>N][,[~]<types>][,r] <path>
                  where <size> should be specified with one of the following suffixes:
                    B, KB, MB, GB, TB (bytes, kibibytes, mebibytes, etc)
                  <types> is a set of letters defining file types that are allowed
                  or disallowed (if ~ is used) in this directory:
                    t - temporary files
                    p - plots
                  [,r] - to define read-only directory for mining only
                  option -d can be used multiple times:
                    -d,t <path1> -d,4TB <path2> -d,1TB,p <path3> -d,r <path4>
  -c <level>      compression level (10-15) for new plots (default is 10)
  -m <size>       amount of RAM to use during plotting or finalization
  -w <name>       worker name displayed on the website
  -v, -vv. -vvv   enable verbose program output
  -s <path>       directory to store profile and settings
                  specify current directory "." to make client portable
                  you can run the client from readonly or nonpersistent file system
                  but profile should always be located in
                  a writable persistent directory
                  (default is $XDG_CONFIG_HOME/Tarvo)
  -g <gpu_card_index> or <gpu_card_name>
                  set mining GPU
  -x <gpu_card_index> or <gpu_card_name>
                  set plotting GPU
                  <gpu_card_name> can be any part of a name or a serial number,
                  optionally includes memory size limit,
                    -g[,<size>] <name>
                  where <size> can be specified with one of the following suffixes:
                    KB, MB, GB, TB (kibibytes, mebibytes, etc)
                  option -x can only be used once, -g can be used multiple times:
                    -g,5G 2080 -g,8G 3070 -x 4090
  --no-mining
                  disable mining, has the same effect as omitting -a option
  --no-plotting
                  do not make new plots
  --no-gpu-mining
                  disable GPU mining
  --no-gpu-plotting
                  disable GPU plotting
  --no-stop
                  do not stop plotter when run out of space
                  and continue plotting as soon as empty space freed up

Maintenance and benchmark:
  --check-plots
                  test all plots for errors on startup
  --no-benchmark
                  do not run benchmark on startup
  --emulate-filter <256 or 128 or 64 or 32>
                  emulate smaller plot filter to test performance,
                  this option also change benchmark estimations

Fine performance tuning:
  --no-temp
                  do not use temp files, this mode requires 104-120 GB RAM 
  --no-rescan
                  do not scan directories for new plots after startup
  --rescan-interval <seconds>
                  set interval between directories scanning to this value
  --low-priority
                  lower mining threads priority
  --p-threads <count>
                  number of plotting and finalization threads
  --m-threads <count>
                  number of mining threads
  --r-threads <count>
                  number of read threads, increase it for a high latency storage

Network protocol and updates:
  -u <policy>     automatic update policy:
                    0 - turn automatic updates off
                    1 - critical updates only (protocol changes, etc)
                    2 - security updates
                    3 - performance improvements
                    4 - any new version (default)
  -4 -6           use IPv4 or IPv6 (by default both are used)
  --no-ntp
                  do not check system clock

Delegated plotting:
  -p [password]   password used for delegated plotting
                  if "-p" is specified without password,
                  it will be asked at program startup
  -k <publickey>  public key used for delegated plotting
                  new plots will be generated for this public key
  --skip-test
                  embed secret keys into plots with public keys without testing

Example:
  ./client -d,1TB /mnt/plot_storage1 -d /mnt/plot_storage2 -a xch1...ejh
  ./client -d,t /tmp -d,~t /mnt/plot_storage -a xch1...ejh

)usage";

void print_usage(const char* program)
{
    std::fprintf(stderr, usage_text, program);
}

namespace {

// Letters followed by "::" take an optional argument that GNU getopt accepts only when attached
// ("-d,1TB"), so a separate word after them is left for the case code to read; ':' marks a
// required argument, attached or as the next word. 'q' is listed but has no case, so it ends in
// UnhandledOption.
constexpr const char short_options[] = "hva:q46s:c:d::g::x::p::k:w:u:m:";
// Upper bound on the -w text length in bytes, as counted by strlen.
constexpr size_t max_worker_name = 16;

// Values for long options without a short letter start at 1000 so they stay clear of every
// character getopt_long can return for a short option.
enum LongValue : int {
    opt_internal_tests = 1000,
    opt_p_threads,
    opt_m_threads,
    opt_r_threads,
    opt_emulate_filter,
    opt_rescan_interval,
};

// Flags of the long options that have no global of their own.
struct LongFlags {
    // getopt_long writes 1 into a field through the flag pointer in the long option table and
    // returns 0; a field stays 0 when its option is absent.
    int no_finalizing = 0, no_mining = 0, no_plotting = 0, no_stop = 0, no_temp = 0, no_gpu_plotting = 0,
        no_gpu_mining = 0, no_rescan = 0, no_benchmark = 0, skip_test = 0, check_plots = 0, low_priority = 0;
};

// A whole number in base 10 that uses all of the text and fits a long;
// the empty text reads as 0.
bool parse_whole(const char* text, long& value)
{
    char* end = nullptr;
    // errno must be cleared first because strtol only sets it on overflow; the end check rejects
    // trailing text such as "12x", where end is left pointing at "x".
    errno = 0;
    value = std::strtol(text, &end, 10);
    return end == text + std::strlen(text) && errno != ERANGE;
}

// A word counts as an option only by its leading '-', so a lone "-" or a negative number also ends
// the word-taking loops below.
bool starts_option(const char* word) { return word[0] == '-'; }

// The globals outlive a call, so the ones the parser writes are restored here before any option is
// read; configured_level_byte 9 matches "-c 10" (stored as level minus one), and plot_filter_bits
// 9 gives a default plot_filter of 1 << 9 = 512.
void reset_globals()
{
    configured_level_byte = 9;
    plot_filter_bits = 9;
    update_policy = 4;
    address_family = 0;
    payout_puzzle_hash.fill(0);
    worker_name.fill(0);
    delegated_public_key.reset();
    watchdog_mode = 0;
    ntp_check_disabled = 0;
    verbosity = 0;
}

// The sign check runs before the parse result is looked at, so "0", "-3" and text that strtol
// reads as 0 get the positive-count message, while "4x" or a value above INT32_MAX gets the parse
// message; "8" returns 8.
int32_t parse_thread_count(const char* text)
{
    long n = 0;
    const bool whole = parse_whole(text, n);
    if (n < 1)
        throw std::runtime_error("Thread count must be positive");
    if (!whole || n > INT32_MAX)
        throw std::runtime_error("Can't parse thread count");
    return int32_t(n);
}

// Any exception from the decoder is caught and treated like a false result, so the user sees the
// single -k message in both cases.
std::array<uint8_t, 48> parse_public_key(const char* text)
{
    const char* const message =
        "Invalid public key for delegated plotting. Miners do not need the -k option, try to remove it.";
    std::array<uint8_t, 48> key{};
    bool ok = false;
    try {
        ok = crypto::decode_public_key_text(text, key.data());
    } catch (...) {
    }
    if (!ok)
        throw std::runtime_error(message);
    return key;
}

}  // namespace

GPUSelection parse_gpu_spec(const char* spec, const char* name)
{
    GPUSelection out;
    // All ones stays as the limit when the spec gives no size.
    out.memory_limit = ~uint64_t(0);
    // name is the word after the option: null means no word remained, and a word starting with '-'
    // is another option.
    if (name == nullptr || starts_option(name))
        throw std::runtime_error("No GPU name given");
    // For "-g,5G 2080" the spec is ",5G": the empty item before the first comma is skipped, and
    // "5G" is read as 5 with the suffix "G", upper-cased for the lookup in unit_suffix_map, then
    // turned into bytes by scale_size.
    if (spec != nullptr && *spec != 0) {
        bool limit_seen = false;
        std::string_view rest(spec);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string item(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (item.empty())
                continue;
            const char first = item[0];
            // Items that do not start like a number are skipped without an error.
            if (!((first >= '0' && first <= '9') || first == '-' || first == '.'))
                continue;
            char* end = nullptr;
            const double value = std::strtod(item.c_str(), &end);
            if (value < 0)
                throw std::runtime_error("GPU memory limit can't be negative");
            const std::string typed(end);
            const auto found = unit_suffix_map.find(upper_ascii(typed));
            // A count ("N") is no amount of memory.
            if (found == unit_suffix_map.end() || found->second < 0)
                throw std::runtime_error("Unknown GPU memory limit suffix: " + typed);
            if (limit_seen)
                throw std::runtime_error("GPU memory limit specified more than once");
            limit_seen = true;
            uint64_t bytes = 0;
            if (!scale_size(value, found->second, bytes))
                throw std::runtime_error("Invalid GPU memory limit: " + item);
            out.memory_limit = bytes;
        }
    }
    out.name = name;
    // An empty word such as "" passes the option check above and is caught here.
    if (out.name.empty())
        throw std::runtime_error("Empty GPU name");
    return out;
}

ParseOutcome parse_command_line(int argc, char** argv, CommandLine& out, unsigned hardware_threads)
{
    reset_globals();
    out = CommandLine{};

    // Plotting defaults to every hardware thread, clamped to int32, and mining to half of it
    // rounded up, e.g. 8 gives 8 and 4, 7 gives 7 and 4; zero hardware threads leaves both at 0,
    // which is an error only when options are given.
    int32_t plotting_threads = int32_t(std::min<unsigned>(hardware_threads, INT32_MAX));
    int32_t mining_threads = int32_t((int64_t(plotting_threads) + 1) / 2);
    int32_t read_threads = 0;
    // -1 stands for no --rescan-interval; --no-rescan turns the final value into 0.
    int32_t rescan_interval = -1;
    int64_t memory_limit = 0;
    LongFlags flags;

    // With no arguments the option loop and the checks after it are skipped, and the settings
    // below are built from the defaults.
    if (argc > 1) {
        // The table lives inside the function because its flag pointers address the local flags;
        // those entries come back from getopt_long as 0 and are handled by case 0.
        const option long_options[] = {
            {"help", no_argument, nullptr, 'h'},
            {"verbose", no_argument, nullptr, 'v'},
            {"internal-tests", no_argument, nullptr, opt_internal_tests},
            {"p-threads", required_argument, nullptr, opt_p_threads},
            {"m-threads", required_argument, nullptr, opt_m_threads},
            {"r-threads", required_argument, nullptr, opt_r_threads},
            {"emulate-filter", required_argument, nullptr, opt_emulate_filter},
            {"rescan-interval", required_argument, nullptr, opt_rescan_interval},
            {"watchdog-mode", no_argument, &watchdog_mode, 1},
            {"no-finalizing", no_argument, &flags.no_finalizing, 1},
            {"no-mining", no_argument, &flags.no_mining, 1},
            {"no-plotting", no_argument, &flags.no_plotting, 1},
            {"no-stop", no_argument, &flags.no_stop, 1},
            {"no-temp", no_argument, &flags.no_temp, 1},
            {"no-gpu-plotting", no_argument, &flags.no_gpu_plotting, 1},
            {"no-gpu-mining", no_argument, &flags.no_gpu_mining, 1},
            {"no-rescan", no_argument, &flags.no_rescan, 1},
            {"no-benchmark", no_argument, &flags.no_benchmark, 1},
            {"no-ntp", no_argument, &ntp_check_disabled, 1},
            {"skip-test", no_argument, &flags.skip_test, 1},
            {"check-plots", no_argument, &flags.check_plots, 1},
            {"low-priority", no_argument, &flags.low_priority, 1},
            {nullptr, 0, nullptr, 0},
        };
        bool ipv4 = false, ipv6 = false;
        optind = 0;  // full re-initialisation of getopt, so parsing can run again
        for (;;) {
            const int result = getopt_long(argc, argv, short_options, long_options, nullptr);
            if (result == -1)
                break;
            switch (result) {
            // Usage is printed before returning, so the caller only has to end.
            case 'h':
                print_usage(argv[0]);
                return ParseOutcome::help;
            case 'v':
                // Each -v or --verbose adds one, so "-vvv" gives 3.
                ++verbosity;
                break;
            case opt_internal_tests:
                return ParseOutcome::internal_tests;
            case opt_p_threads:
                plotting_threads = parse_thread_count(optarg);
                break;
            case opt_m_threads:
                mining_threads = parse_thread_count(optarg);
                break;
            case opt_r_threads:
                read_threads = parse_thread_count(optarg);
                break;
            case opt_emulate_filter: {
                long n = 0;
                if (!parse_whole(optarg, n))
                    throw std::runtime_error("Can't parse plot filter");
                // Only the four sizes are accepted, each stored as its power-of-two exponent, e.g.
                // 64 becomes 6 since 1 << 6 = 64.
                switch (n) {
                case 256: plot_filter_bits = 8; break;
                case 128: plot_filter_bits = 7; break;
                case 64: plot_filter_bits = 6; break;
                case 32: plot_filter_bits = 5; break;
                default: throw std::runtime_error("Plot filter can only be 256, 128, 64 or 32");
                }
                break;
            }
            case opt_rescan_interval: {
                long n = 0;
                if (!parse_whole(optarg, n) || n > INT32_MAX)
                    throw std::runtime_error("Can't parse rescan interval");
                if (n <= 0)
                    throw std::runtime_error("Rescan interval must be a positive number of seconds");
                rescan_interval = int32_t(n);
                break;
            }
            case '4':
                ipv4 = true;
                break;
            case '6':
                ipv6 = true;
                break;
            case 'a':
                // A second -a is refused; the text is checked as an address only after all options
                // are read.
                if (out.address)
                    throw std::runtime_error("Only one Chia address can be used");
                out.address = optarg;
                break;
            case 'c': {
                long n = 0;
                // The level is stored minus one, so "-c 15" gives 14; the bounds only keep n - 1
                // inside int32_t.
                if (!parse_whole(optarg, n) || n <= long(INT32_MIN) || n > long(INT32_MAX))
                    throw std::runtime_error("Wrong compression level");
                configured_level_byte = int32_t(n - 1);
                break;
            }
            case 'd': {
                // optarg is only the attached part, e.g. ",1TB" for "-d,1TB /mnt/a /mnt/b"; every
                // following word up to the next option is a path, expanded for wildcards and given
                // the same spec.
                const char* spec = optarg;
                std::vector<std::filesystem::path> paths;
                while (optind < argc && !starts_option(argv[optind]))
                    expand_directory_pattern(argv[optind++], paths);
                if (!paths.empty()) {
                    for (const auto& path : paths)
                        out.directories.push_back(parse_directory_spec(spec ? std::optional<std::string_view>(spec) : std::nullopt, path));
                } else if (spec != nullptr) {
                    out.directories.push_back(parse_directory_spec(std::nullopt, spec));
                } else {
                    // A bare "-d" with nothing after it passes an empty path, which
                    // parse_directory_spec rejects.
                    out.directories.push_back(parse_directory_spec(std::nullopt, std::filesystem::path()));
                }
                break;
            }
            case 'g':
            case 'x': {
                // -x may appear once; -g may repeat, each adding one mining GPU.
                if (result == 'x' && out.plotting_gpu)
                    throw std::runtime_error("Only one GPU can be selected for plotting");
                const char* spec = optarg;
                const char* name = nullptr;
                // Only one word is taken as the name; parse_gpu_spec throws when it is missing.
                if (optind < argc && !starts_option(argv[optind]))
                    name = argv[optind++];
                GPUSelection selection = parse_gpu_spec(spec, name);
                if (result == 'g')
                    out.mining_gpus.push_back(std::move(selection));
                else
                    out.plotting_gpu = std::move(selection);
                break;
            }
            case 'k':
                if (delegated_public_key)
                    throw std::runtime_error("Only one public key can be used");
                delegated_public_key = parse_public_key(optarg);
                break;
            case 'm': {
                char* end = nullptr;
                // The number and its suffix share one word, e.g. "-m 64GB" reads 64 and looks up
                // "GB"; the byte count is stored as int64_t.
                const double value = std::strtod(optarg, &end);
                const auto found = unit_suffix_map.find(upper_ascii(end));
                uint64_t bytes = 0;
                // A count ("N") is no amount of memory, and the product must fit.
                if (found == unit_suffix_map.end() || !scale_size(value, found->second, bytes))
                    throw std::runtime_error("Can't parse memory limit");
                memory_limit = int64_t(bytes);
                break;
            }
            case 'p':
                // An attached password ("-psecret") or else the next non-option word is stored; a
                // bare -p followed by an option stores nothing but still counts, so password_count
                // can exceed the size of passwords.
                if (optarg != nullptr)
                    out.passwords.emplace_back(optarg);
                else if (optind < argc && !starts_option(argv[optind]))
                    out.passwords.emplace_back(argv[optind++]);
                ++out.password_count;
                break;
            case 's':
                out.profile_dir = optarg;
                break;
            case 'u': {
                long n = 0;
                // The range 0 to 4 matches the policies listed in the usage text.
                if (!parse_whole(optarg, n) || n < 0 || n > 4)
                    throw std::runtime_error("Update policy is out of range");
                update_policy = uint8_t(n);
                break;
            }
            case 'w': {
                if (out.worker)
                    throw std::runtime_error("Only one worker name can be defined");
                const size_t length = std::strlen(optarg);
                // The length is in bytes, as strlen counts it.
                if (length < 1 || length > max_worker_name)
                    throw std::runtime_error("Worker name must be between 1 and " + std::to_string(max_worker_name) +
                                             " characters long");
                out.worker = optarg;
                break;
            }
            // A long option with a flag pointer has already stored its 1.
            case 0:
                break;
            default:
                // Options getopt_long rejects (it returns '?') and -q both reach here.
                throw UnhandledOption{};
            }
        }

        // Words no option took remain from optind on; the first one is reported.
        if (optind < argc)
            throw std::runtime_error("Invalid option -- '" + std::string(argv[optind]) + "'");
        // Giving both -4 and -6, or neither, leaves the reset value 0.
        if (ipv6 && !ipv4)
            address_family = 10;
        else if (ipv4 && !ipv6)
            address_family = 2;
        // A failed decode of the -a text into payout_puzzle_hash is an error.
        if (out.address && !crypto::decode_address(*out.address, payout_puzzle_hash.data()))
            throw std::runtime_error("Invalid Chia address");
        // Reached only when hardware_threads was 0 and the matching count was not given, since
        // parse_thread_count never returns 0.
        if (plotting_threads == 0 || mining_threads == 0)
            throw std::runtime_error(
                "Failed to detect number of processor cores, --p-threads and --m-threads switches are required");
    }

    FarmSettings& s = out.settings;
    s = FarmSettings{};
    s.level_byte = configured_level_byte;
    s.plotting_threads = plotting_threads;
    s.mining_threads = mining_threads;
    s.read_threads = read_threads;
    s.read_threads_copy = read_threads;
    s.memory_limit = memory_limit;
    // E.g. --emulate-filter 128 sets 7 bits, giving 128; without it 512.
    s.plot_filter = int32_t(1) << plot_filter_bits;
    s.verbosity = verbosity;
    // --no-rescan wins over any --rescan-interval; otherwise -1 remains when no interval was
    // given.
    s.rescan_interval = flags.no_rescan ? 0 : rescan_interval;
    s.no_plotting = uint8_t(flags.no_plotting);
    s.run_benchmark = flags.no_benchmark ? 0 : 1;
    // Mining is off without an address even when --no-mining is absent.
    s.no_mining = uint8_t(flags.no_mining || !out.address);
    // Testing is skipped only when no -p was given and --check-plots is absent.
    s.no_testing = uint8_t(out.password_count == 0 && !flags.check_plots);
    s.skip_test = uint8_t(flags.skip_test);
    s.low_priority = uint8_t(flags.low_priority);
    s.check_plots = uint8_t(flags.check_plots);
    s.no_temp = uint8_t(flags.no_temp);
    s.no_gpu_mining = uint8_t(flags.no_gpu_mining);
    s.no_gpu_plotting = uint8_t(flags.no_gpu_plotting);
    s.no_stop = uint8_t(flags.no_stop);
    return ParseOutcome::run;
}
