#include "pool/update/self_test_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/pool/update/update_fixtures.h"

namespace {

using namespace update_fixtures;
using namespace std::chrono_literals;

// A self-test that writes its process id and then sleeps for ten minutes.
void write_hanging_program(const fs::path& program, const fs::path& pid_file)
{
    write_text(program, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n", 0755);
}

int read_pid(const fs::path& pid_file, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = read_text(pid_file);
        if (!text.empty() && text.back() == '\n')
            return std::stoi(text);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Gone, or ended and waiting only to be reaped by whoever adopted it.
bool has_ended(int pid)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST(SelfTestRun, RunsTheProgramWithOneArgumentAndNoShell)
{
    ScratchDir dir;
    write_text(dir / "good", program_script(0, "1"), 0755);
    write_text(dir / "bad", program_script(1, "1"), 0755);
    write_text(dir / "not executable", program_script(0, "1"), 0644);
    // A name that a shell would split into two commands.
    const fs::path tricky = dir / "client;touch pwned";
    write_text(tricky, program_script(0, "1"), 0755);

    EXPECT_TRUE(pool::passes_internal_tests(dir / "good"));
    EXPECT_FALSE(pool::passes_internal_tests(dir / "bad"));
    EXPECT_FALSE(pool::passes_internal_tests(dir / "not executable"));
    EXPECT_FALSE(pool::passes_internal_tests(dir / "missing"));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const bool tricky_passed = pool::passes_internal_tests(tricky);
    fs::current_path(cwd);
    EXPECT_TRUE(tricky_passed);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(SelfTestRun, AHangingSelfTestIsKilledAtTheLimit)
{
    ScratchDir dir;
    write_hanging_program(dir / "client", dir / "pid");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool::passes_internal_tests(dir / "client", 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const int pid = read_pid(dir / "pid", 1s);
    ASSERT_GT(pid, 0);
    // Killed and reaped: no process, not even a zombie, is left.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SelfTestRun, TheSelfTestEndsWithTheClient)
{
    ScratchDir dir;
    write_hanging_program(dir / "client", dir / "pid");
    // A stand-in for the client that waits for the self-test, killed meanwhile.
    const pid_t client = ::fork();
    if (client == 0) {
        pool::passes_internal_tests(dir / "client", 10min);
        ::_exit(0);
    }
    ASSERT_GT(client, 0);
    const int test_pid = read_pid(dir / "pid", 10s);
    ::kill(client, SIGKILL);
    int status = 0;
    ::waitpid(client, &status, 0);
    ASSERT_GT(test_pid, 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!has_ended(test_pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(has_ended(test_pid));
    if (!has_ended(test_pid))
        ::kill(test_pid, SIGKILL);
}

}  // namespace
