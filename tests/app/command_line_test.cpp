/*
 * Drives parse_command_line with built argv arrays and checks the settings it fills, the global
 * variables it sets, the outcomes for help and self tests, and the exact text of each rejection.
 * The parse helper adds a program name and captures and discards standard error. It also turns
 * runtime_error and UnhandledOption into an error string, so every case is checked the same way.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "runtime/console.h"

namespace {

// Holds the result of one parse; outcome keeps its default of run when an exception ends the parse
// before it returns.
struct Parsed {
    ParseOutcome outcome = ParseOutcome::run;
    CommandLine line;
    std::string error;  // empty when accepted
};

// hardware_threads is passed through to the parser; 8 is the default, and 0 triggers the
// detection-failure message.
Parsed parse(std::vector<std::string> words, unsigned hardware_threads = 8)
{
    // The parser reads options from argv[1], so a program name is put in front.
    words.insert(words.begin(), "client");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // argv ends with a null pointer, as the usual argv layout requires.
    argv.push_back(nullptr);
    Parsed p;
    // The capture is released after the try block, so it is cleared whether parsing returned or
    // threw one of the two caught types.
    testing::internal::CaptureStderr();
    try {
        p.outcome = parse_command_line(int(words.size()), argv.data(), p.line, hardware_threads);
    } catch (const std::runtime_error& e) {
        p.error = e.what();
    } catch (const UnhandledOption&) {
        // UnhandledOption is recorded as a fixed marker string, since it is read here for its type
        // alone.
        p.error = "(unhandled)";
    }
    testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

TEST(CommandLine, RejectsBadOptionsWithTheirMessages)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--p-threads", "0"}, "Thread count must be positive"},
        {{"--m-threads", "-3"}, "Thread count must be positive"},
        {{"--r-threads", "4x"}, "Can't parse thread count"},
        {{"--p-threads", "99999999999"}, "Can't parse thread count"},
        {{"--emulate-filter", "256k"}, "Can't parse plot filter"},
        {{"--emulate-filter", "512"}, "Plot filter can only be 256, 128, 64 or 32"},
        {{"--rescan-interval", "x"}, "Can't parse rescan interval"},
        {{"--rescan-interval", "0"}, "Rescan interval must be a positive number of seconds"},
        {{"--rescan-interval", "99999999999"}, "Can't parse rescan interval"},
        {{"-a", "xch1a", "-a", "xch1b"}, "Only one Chia address can be used"},
        {{"-c", "10x"}, "Wrong compression level"},
        {{"-c", "99999999999"}, "Wrong compression level"},
        {{"-x", "a", "-x", "b"}, "Only one GPU can be selected for plotting"},
        {{"-k", "nonsense"}, "Invalid public key for delegated plotting. Miners do not need the -k option, try to remove it."},
        {{"-m", "64"}, "Can't parse memory limit"},
        {{"-m", "-1G"}, "Can't parse memory limit"},
        {{"-m", "nanG"}, "Can't parse memory limit"},
        {{"-m", "infG"}, "Can't parse memory limit"},
        {{"-m", "9000PB"}, "Can't parse memory limit"},
        {{"-m", "5N"}, "Can't parse memory limit"},
        {{"-u", "5"}, "Update policy is out of range"},
        {{"-u", "-1"}, "Update policy is out of range"},
        {{"-w", "a", "-w", "b"}, "Only one worker name can be defined"},
        {{"-w", "abcdefghijklmnopq"}, "Worker name must be between 1 and 16 characters long"},
        {{"-w", ""}, "Worker name must be between 1 and 16 characters long"},
        {{"/mnt/plots"}, "Invalid option -- '/mnt/plots'"},
        {{"-a", "bogus"}, "Invalid Chia address"},
        {{"-g", "-v"}, "No GPU name given"},
        {{"-g"}, "No GPU name given"},
        {{"-g", ""}, "Empty GPU name"},
        {{"-g,-1G", "2080"}, "GPU memory limit can't be negative"},
        {{"-g,5Q", "2080"}, "Unknown GPU memory limit suffix: Q"},
        {{"-g,5N", "2080"}, "Unknown GPU memory limit suffix: N"},
        {{"-g,5G,6G", "2080"}, "GPU memory limit specified more than once"},
        {{"-d"}, "Empty directory path"},
        {{"-d,x", "/tmp"}, "Unknown directory type: x"},
        {{"-q"}, "(unhandled)"},
        {{"--no-such-option"}, "(unhandled)"},
    };
    // SCOPED_TRACE shows each case's first word, so a failure names the case that broke.
    for (const auto& [words, message] : cases) {
        SCOPED_TRACE(words[0]);
        EXPECT_EQ(parse(words).error, message);
    }
    // With zero hardware threads the parse fails even with --p-threads given, because --m-threads
    // is absent.
    EXPECT_EQ(parse({"--p-threads", "4"}, 0).error,
              "Failed to detect number of processor cores, --p-threads and --m-threads switches are required");
}

TEST(CommandLine, FillsSettingsAndGlobals)
{
    // An empty command line gives the defaults for 8 hardware threads: 8 plotting threads and 4
    // mining threads.
    Parsed p = parse({});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.line.settings.plotting_threads, 8);
    EXPECT_EQ(p.line.settings.mining_threads, 4);
    EXPECT_EQ(p.line.settings.level_byte, 9);
    EXPECT_EQ(p.line.settings.plot_filter, 512);
    EXPECT_EQ(p.line.settings.rescan_interval, -1);
    EXPECT_EQ(p.line.settings.run_benchmark, 1);
    EXPECT_EQ(p.line.settings.no_mining, 1);
    EXPECT_EQ(p.line.settings.no_testing, 1);

    p = parse({"-c", "12", "-m", "1.5g", "--p-threads", "3", "--r-threads", "2", "--emulate-filter", "64",
               "--no-rescan", "--no-benchmark", "--check-plots", "--no-finalizing", "-vv", "-6", "-u", "0",
               "--no-ntp", "--watchdog-mode", "-w", "abcdefghijklmnop"});
    ASSERT_EQ(p.error, "");
    const FarmSettings& s = p.line.settings;
    EXPECT_EQ(configured_level_byte, 11);
    EXPECT_EQ(s.level_byte, 11);
    // 1.5g uses the lower-case G suffix: 1.5 × 1073741824 = 1610612736.
    EXPECT_EQ(s.memory_limit, 1610612736);
    EXPECT_EQ(s.plotting_threads, 3);
    // Mining threads stay at 4 while --p-threads sets plotting to 3, so the mining default does
    // not follow --p-threads.
    EXPECT_EQ(s.mining_threads, 4);
    EXPECT_EQ(s.read_threads, 2);
    // --r-threads sets both read_threads and its copy.
    EXPECT_EQ(s.read_threads_copy, 2);
    EXPECT_EQ(s.plot_filter, 64);
    // --no-rescan gives 0, unlike the default of -1.
    EXPECT_EQ(s.rescan_interval, 0);
    EXPECT_EQ(s.run_benchmark, 0);
    EXPECT_EQ(s.check_plots, 1);
    EXPECT_EQ(s.no_testing, 0);
    // -vv counts two levels, stored both in the settings and in the global.
    EXPECT_EQ(s.verbosity, 2);
    EXPECT_EQ(verbosity, 2);
    // -6 alone gives 10 here; the block below shows -4 alone gives 2, and -4 with -6 gives 0.
    EXPECT_EQ(address_family, 10);
    EXPECT_EQ(update_policy, 0);
    EXPECT_EQ(ntp_check_disabled, 1);
    EXPECT_EQ(watchdog_mode, 1);
    // Sixteen characters is the longest name accepted; the 17-character case above is refused.
    EXPECT_EQ(*p.line.worker, "abcdefghijklmnop");

    // Parsing again starts from the defaults.
    p = parse({"-4", "-6"});
    // With both -4 and -6 given, the family ends at 0.
    EXPECT_EQ(address_family, 0);
    // This parse had no -v, so verbosity falls back to 0; the globals are reset on each parse.
    EXPECT_EQ(verbosity, 0);
    EXPECT_EQ(parse({"-4"}).error, "");
    EXPECT_EQ(address_family, 2);
}

TEST(CommandLine, CollectsDirectoriesGpusAndPasswords)
{
    // Mixes one -d with several bare paths, -d with attached text, GPU names holding commas, and
    // attached and bare -p, including -p with no value after it.
    Parsed p = parse({"-d", "/a", "/b", "-d,t", "/c", "-d,/e", "-g,5G", "2080", "-g", "3070,x", "-g,x7,8G", "3090",
                      "-x", "4090", "-p", "one", "-ptwo", "-p", "-p", "-s", "/prof"});
    ASSERT_EQ(p.error, "");
    // Four directories: /a and /b from the first -d, /c with type t, and the literal ,/e.
    ASSERT_EQ(p.line.directories.size(), 4u);
    EXPECT_EQ(p.line.directories[0].path, "/a");
    EXPECT_EQ(p.line.directories[1].path, "/b");
    // Without a type, plots stay allowed.
    EXPECT_EQ(p.line.directories[1].plots_allowed, 1);
    EXPECT_EQ(p.line.directories[2].path, "/c");
    // Type t allows temporary files and not plots.
    EXPECT_EQ(p.line.directories[2].plots_allowed, 0);
    EXPECT_EQ(p.line.directories[2].temp_allowed, 1);
    // An attached text with no path after it is the path itself.
    EXPECT_EQ(p.line.directories[3].path, ",/e");
    ASSERT_EQ(p.line.mining_gpus.size(), 3u);
    EXPECT_EQ(p.line.mining_gpus[0].name, "2080");
    // 5G attached to -g is 5 × 2^30 bytes.
    EXPECT_EQ(p.line.mining_gpus[0].memory_limit, 5ull << 30);
    EXPECT_EQ(p.line.mining_gpus[1].name, "3070,x");
    // A comma in a separate name argument stays part of the name, and a GPU with no limit gets all
    // bits set.
    EXPECT_EQ(p.line.mining_gpus[1].memory_limit, ~0ull);
    // The third GPU's limit comes from the 8G part of its attached text.
    EXPECT_EQ(p.line.mining_gpus[2].memory_limit, 8ull << 30);
    ASSERT_TRUE(p.line.plotting_gpu);
    EXPECT_EQ(p.line.plotting_gpu->name, "4090");
    EXPECT_EQ(p.line.passwords, (std::vector<std::string>{"one", "two"}));
    // password_count counts all four -p switches, including the two with no value, while passwords
    // keeps only the given texts.
    EXPECT_EQ(p.line.password_count, 4);
    EXPECT_EQ(*p.line.profile_dir, "/prof");
}

TEST(CommandLine, HelpAndSelfTestsEndTheLoop)
{
    // Help is an outcome, not an error.
    EXPECT_EQ(parse({"-h"}).outcome, ParseOutcome::help);
    EXPECT_EQ(parse({"--help"}).outcome, ParseOutcome::help);
    // Options after the self-test switch are not read.
    Parsed p = parse({"--internal-tests", "-u", "9"});
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.outcome, ParseOutcome::internal_tests);
    // An error before it is reported instead.
    EXPECT_EQ(parse({"-u", "9", "--internal-tests"}).error, "Update policy is out of range");
}
