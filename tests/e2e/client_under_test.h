#pragma once

// The test build of the client run as a farmer runs it, in a folder of its
// own: a copy of the program with an address file that names the test pool's
// loopback address, a profile directory (-s), a plot directory limited to
// 1 GiB, less than one plot, and a temporary folder (TMPDIR), where updates
// are downloaded. The pool thread's wall clock stands at the hello
// second (tests/support/frozen_clock/). Every wait is bounded; a client still
// running at the end is killed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hello_second.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* payout_address = "xch1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqm6ks6e8mvy";

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A scratch folder for one scenario, removed afterwards.
class ScenarioFolder {
public:
    ScenarioFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "client_scenario_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScenarioFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScenarioFolder(const ScenarioFolder&) = delete;
    ScenarioFolder& operator=(const ScenarioFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A loopback address of its own for each scenario's pool, so that scenarios
// of several test runs on one machine do not meet on the pool port.
inline std::string scenario_pool_address()
{
    static int scenario = 0;
    const unsigned pid = unsigned(::getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(pid / 250 % 250) + "." +
           std::to_string(2 + scenario++ % 250);
}

class ClientUnderTest {
public:
    // Sets up program/ (the client and its address file), profile/, plots/
    // and tmp/.
    ClientUnderTest(const fs::path& folder, const std::string& pool_address) : folder_(folder)
    {
        fs::create_directories(program_dir());
        fs::create_directories(profile_dir());
        fs::create_directories(plot_dir());
        fs::create_directories(temp_dir());
        fs::copy_file(TEST_CLIENT_BINARY, program(), fs::copy_options::overwrite_existing);
        std::ofstream(program_dir() / "addresses") << pool_address << "\n";
    }
    ~ClientUnderTest()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ClientUnderTest(const ClientUnderTest&) = delete;
    ClientUnderTest& operator=(const ClientUnderTest&) = delete;

    fs::path program_dir() const { return folder_ / "program"; }
    fs::path program() const { return program_dir() / "client"; }
    fs::path profile_dir() const { return folder_ / "profile"; }
    fs::path plot_dir() const { return folder_ / "plots"; }
    fs::path temp_dir() const { return folder_ / "tmp"; }

    // The farmer's command line; `extra` follows it.
    std::vector<std::string> farming_arguments(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> words = {"-s", profile_dir().string(), "-d1G", plot_dir().string(),
                                          "-a", payout_address,         "--no-ntp"};
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }

    // Starts the client; its output goes to run<N>.out and run<N>.err.
    void start(const std::vector<std::string>& arguments)
    {
        ASSERT_LE(pid_, 0) << "the client is running";
        ++run_;
        out_ = folder_ / ("run" + std::to_string(run_) + ".out");
        err_ = folder_ / ("run" + std::to_string(run_) + ".err");
        const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        // The emulated GPU's seed is chosen here and shown in the test's
        // output, so that the client's standard error holds only its own.
        std::string emu_seed = std::getenv("GPU_EMU_SEED") != nullptr ? std::getenv("GPU_EMU_SEED") : "";
        if (emu_seed.empty())
            emu_seed = std::to_string(std::random_device{}());
        std::printf("client run %d: GPU_EMU_SEED=%s\n", run_, emu_seed.c_str());
        // Chosen before the fork; a scenario without a session needs none.
        const test_support::HelloSecondChoice& hello = test_support::hello_second_choice();
        const std::string hello_second = hello.failure.empty() ? std::to_string(hello.second) : "";
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<std::string> words = {program().string()};
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            ::setenv("LD_PRELOAD", FROZEN_CLOCK_LIBRARY, 1);
            ::setenv("GPU_EMU_SEED", emu_seed.c_str(), 1);
            ::setenv("TMPDIR", temp_dir().c_str(), 1);
            if (!hello_second.empty())
                ::setenv("POOL_THREAD_UNIX_SECONDS", hello_second.c_str(), 1);
            // The preloaded clock comes before the sanitizers' runtime.
            ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
            if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out_.c_str(), "w", stdout) ||
                !std::freopen(err_.c_str(), "w", stderr))
                ::_exit(120);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        ASSERT_GT(pid_, 0);
    }

    std::string output() const { return read_file(out_); }
    std::string errors() const { return read_file(err_); }

    // Waits until the output holds `text` `count` times; false when the
    // client ended or the time ran out first.
    bool wait_for_output(const std::string& text, std::chrono::seconds limit, size_t count = 1)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count_of(output(), text) >= count)
                return true;
            if (ended())
                return count_of(output(), text) >= count;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Sends `signal` and returns the exit status (128 + signal when the
    // signal ended it, -1 when it did not end within `limit`, then killed).
    int stop_with(int signal, std::chrono::seconds limit = 30s)
    {
        if (pid_ > 0)
            ::kill(pid_, signal);
        return wait_for_exit(limit);
    }

    int wait_for_exit(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && !ended()) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return status_;
    }

    pid_t pid() const { return pid_; }
    bool running() { return !ended(); }

private:
    bool ended()
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    fs::path folder_;
    pid_t pid_ = -1;
    int status_ = -1;
    int run_ = 0;
    fs::path out_, err_;
};

}  // namespace e2e

namespace e2e {

// The TCP ports a process listens on, read from /proc: its sockets' inodes
// matched against the kernel's tables of listening sockets.
inline std::vector<int> listening_tcp_ports(pid_t pid)
{
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::vector<int> ports;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(proc / table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
                ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

}  // namespace e2e
