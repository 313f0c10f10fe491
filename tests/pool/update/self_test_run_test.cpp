#include "pool/update/self_test_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(SelfTestRun, RunsTheProgramWithOneArgumentAndNoShell)
{
    ScratchDir dir;
    write_text(dir / "good", program_script(0, "1"), 0755);
    write_text(dir / "bad", program_script(1, "1"), 0755);
    write_text(dir / "not executable", program_script(0, "1"), 0644);
    // A name that a shell would split into two commands.
    const fs::path tricky = dir / "client;touch pwned";
    write_text(tricky, program_script(0, "1"), 0755);

    EXPECT_TRUE(pool::passes_internal_tests(dir / "good", CLIENT_BINARY));
    EXPECT_FALSE(pool::passes_internal_tests(dir / "bad", CLIENT_BINARY));
    EXPECT_FALSE(pool::passes_internal_tests(dir / "not executable", CLIENT_BINARY));
    EXPECT_FALSE(pool::passes_internal_tests(dir / "missing", CLIENT_BINARY));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const bool tricky_passed = pool::passes_internal_tests(tricky, CLIENT_BINARY);
    fs::current_path(cwd);
    EXPECT_TRUE(tricky_passed);
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(SelfTestRun, AHangingSelfTestIsKilledAtTheLimit)
{
    ScratchDir dir;
    write_hanging_program(dir / "client", dir / "pid");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool::passes_internal_tests(dir / "client", CLIENT_BINARY, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const int pid = read_pid(dir / "pid", 1s);
    ASSERT_GT(pid, 0);
    // Killed and reaped: no process, not even a zombie, is left.
    EXPECT_NE(::kill(pid, 0), 0);
}

// A process with this id is still there, running or waiting to be reaped.
bool remains(int pid)
{
    return !read_text("/proc/" + std::to_string(pid) + "/stat").empty();
}

// Ends a sleeper that a test found alive, so that a failing test leaves
// nothing running.
struct EndSleeperAtExit {
    int pid = -1;
    ~EndSleeperAtExit()
    {
        if (pid > 0 && remains(pid))
            ::kill(pid, SIGKILL);
    }
};

// Anything a self-test starts ends with it, whatever its outcome: in its
// process group, left by a subshell, or in a session of its own.
TEST(SelfTestRun, WhatASelfTestStartsEndsWithIt)
{
    struct Case {
        const char* what;
        const char* script;  // PIDFILE stands for the sleeper's pid file
        std::chrono::milliseconds limit;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"waited for past the limit", "sleep 100002 & echo $! > PIDFILE; wait", 500ms, false},
        {"left by a passing self-test", "(sleep 100003 & echo $! > PIDFILE); exit 0", 10min, true},
        {"left by a failing self-test", "sleep 100004 & echo $! > PIDFILE; exit 1", 10min, false},
        {"in a session of its own",
         "setsid sh -c 'echo $$ > \"$0\"; exec sleep 100005' PIDFILE &\n"
         "while [ ! -s PIDFILE ]; do sleep 0.01; done; exit 0",
         10min, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string script = c.script;
        for (size_t at; (at = script.find("PIDFILE")) != std::string::npos;)
            script.replace(at, 7, "'" + (dir / "pid").string() + "'");
        write_text(dir / "client", "#!/bin/sh\n" + script + "\n", 0755);
        EXPECT_EQ(pool::passes_internal_tests(dir / "client", CLIENT_BINARY, c.limit), c.passes);
        EndSleeperAtExit sleeper{read_pid(dir / "pid", 1s)};
        ASSERT_GT(sleeper.pid, 0);
        EXPECT_FALSE(remains(sleeper.pid));
    }
}

TEST(SelfTestRun, TheSelfTestGetsNoDescriptorOfTheClient)
{
    ScratchDir dir;
    // A descriptor that the client keeps open for itself, as its sockets.
    const int kept = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(kept, 3);
    write_text(dir / "client", "#!/bin/sh\nLC_ALL=C exec ls -1 /proc/self/fd > '" + (dir / "fds").string() + "'\n",
               0755);
    const bool passed = pool::passes_internal_tests(dir / "client", CLIENT_BINARY);
    ::close(kept);
    EXPECT_TRUE(passed);
    // The standard three and the handle ls lists the folder with.
    EXPECT_EQ(read_text(dir / "fds"), "0\n1\n2\n3\n");
}

// A self-test that writes its own process id to dir/leader, starts the
// command `start` in the background, writes its id to dir/pid and waits for it.
void write_program_with_a_child(const fs::path& dir, const std::string& start)
{
    write_text(dir / "client",
               "#!/bin/sh\necho $$ > '" + (dir / "leader").string() + "'\n" + start + " & echo $! > '" +
                   (dir / "pid").string() + "'\nwait $!\nexit 0\n",
               0755);
}

// The fields of /proc/<pid>/stat after the name ("S 1234 ..."), empty when
// it cannot be read.
std::string stat_after_name(int pid)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}

// The parent process id, -1 when it cannot be read.
int parent_of(int pid)
{
    const std::string fields = stat_after_name(pid);
    return fields.size() < 3 ? -1 : std::stoi(fields.substr(2));
}

// The process runs or sleeps: it has neither ended nor awaits its reaping.
bool running(int pid)
{
    const std::string fields = stat_after_name(pid);
    return !fields.empty() && fields[0] != 'Z';
}

TEST(SelfTestRun, TheSelfTestEndsWithTheClient)
{
    ScratchDir dir;
    write_program_with_a_child(dir.path(), "sleep 100006");
    // A stand-in for the client that waits for the self-test, killed meanwhile.
    const pid_t client = ::fork();
    if (client == 0) {
        pool::passes_internal_tests(dir / "client", CLIENT_BINARY, 10min);
        ::_exit(0);
    }
    ASSERT_GT(client, 0);
    EndSleeperAtExit sleeper{read_pid(dir / "pid", 10s)};
    const int leader = read_pid(dir / "leader", 1s);
    ::kill(client, SIGKILL);
    int status = 0;
    ::waitpid(client, &status, 0);
    ASSERT_GT(sleeper.pid, 0);
    ASSERT_GT(leader, 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((remains(sleeper.pid) || remains(leader)) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(remains(sleeper.pid));
    EXPECT_FALSE(remains(leader));
    if (remains(leader))
        ::kill(leader, SIGKILL);
}

// The self-test's first process moves itself into the supervisor's group,
// out of reach of a signal to its own, and starts a child there: once the
// client is gone, or at the limit, both end all the same.
TEST(SelfTestRun, AFirstProcessThatLeftItsGroupEndsWithTheTest)
{
    for (const bool kill_client : {true, false}) {
        SCOPED_TRACE(kill_client ? "the client killed" : "at the limit");
        ScratchDir dir;
        write_text(dir / "client",
                   "#!/bin/sh\necho $$ > '" + (dir / "leader").string() +
                       "'\nexec perl -e 'setpgrp(0, getppid()) or exit 3; my $c = fork(); "
                       "if ($c == 0) { exec \"sleep\", \"100014\"; } open(my $f, \">\", $ARGV[0]) or exit 4; "
                       "print $f \"$c\\n\"; close $f; sleep 600' '" +
                       (dir / "pid").string() + "'\n",
                   0755);
        const pid_t client = ::fork();
        if (client == 0) {
            pool::passes_internal_tests(dir / "client", CLIENT_BINARY, kill_client ? 10min : 2s);
            ::_exit(0);
        }
        ASSERT_GT(client, 0);
        EndSleeperAtExit sleeper{read_pid(dir / "pid", 10s)};
        EndSleeperAtExit leader{read_pid(dir / "leader", 1s)};
        EndSleeperAtExit supervisor{leader.pid > 0 ? parent_of(leader.pid) : -1};
        if (kill_client)
            ::kill(client, SIGKILL);
        int status = 0;
        ::waitpid(client, &status, 0);
        ASSERT_GT(sleeper.pid, 0);
        ASSERT_GT(leader.pid, 0);
        ASSERT_GT(supervisor.pid, 1);
        const auto end = std::chrono::steady_clock::now() + 10s;
        // The supervisor, orphaned with the client, may be left unreaped by
        // whatever adopts it; the processes it looked after are reaped by it.
        while ((remains(sleeper.pid) || remains(leader.pid) || running(supervisor.pid)) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(remains(sleeper.pid));
        EXPECT_FALSE(remains(leader.pid));
        EXPECT_FALSE(running(supervisor.pid));
    }
}

// The supervisor killed (by a user, the memory killer, or the self-test
// itself): the client ends what the test started in its place, in the
// test's group or in a session of its own, and fails the test.
TEST(SelfTestRun, AKilledSupervisorTakesTheTestWithIt)
{
    for (const char* start : {"sleep 100007", "setsid sleep 100009"}) {
        SCOPED_TRACE(start);
        ScratchDir dir;
        write_program_with_a_child(dir.path(), start);
        bool passed = true;
        std::thread client([&] { passed = pool::passes_internal_tests(dir / "client", CLIENT_BINARY, 10min); });
        EndSleeperAtExit sleeper{read_pid(dir / "pid", 10s)};
        const int leader = read_pid(dir / "leader", 1s);
        const int supervisor = leader > 0 ? parent_of(leader) : -1;
        if (supervisor > 1)
            ::kill(supervisor, SIGKILL);
        client.join();
        ASSERT_GT(sleeper.pid, 0);
        ASSERT_GT(supervisor, 1);
        EXPECT_FALSE(passed);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while ((remains(sleeper.pid) || remains(leader)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(remains(sleeper.pid));
        EXPECT_FALSE(remains(leader));
    }
}

// Kills the supervisor of the self-test whose leader wrote dir/leader.
bool kill_supervisor_of(const fs::path& dir)
{
    const int leader = read_pid(dir / "leader", 10s);
    const int supervisor = leader > 0 ? parent_of(leader) : -1;
    return supervisor > 1 && ::kill(supervisor, SIGKILL) == 0;
}

// A client process may have children it did not start: a logger a wrapper
// script left to it before exec'ing the client (`exec > >(tee -a log)`), or
// whatever it had before it restarted itself. A killed supervisor must not
// take those with it.
TEST(SelfTestRun, AKilledSupervisorLeavesTheClientsOwnChildrenAlone)
{
    ScratchDir dir;
    write_program_with_a_child(dir.path(), "sleep 100011");
    const std::string found = run_in_child([&]() -> std::string {
        const pid_t logger = ::fork();
        if (logger == 0) {
            ::execlp("sleep", "sleep", "100010", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::thread client([&] { pool::passes_internal_tests(dir / "client", CLIENT_BINARY, 10min); });
        const bool killed = kill_supervisor_of(dir.path());
        client.join();
        EndSleeperAtExit sleeper{read_pid(dir / "pid", 1s)};
        int status = 0;
        const bool logger_alive = ::waitpid(logger, &status, WNOHANG) == 0;
        ::kill(logger, SIGKILL);
        ::waitpid(logger, &status, 0);
        if (!killed)
            return "the supervisor could not be found";
        return logger_alive ? "" : "the client's own child was killed";
    });
    EXPECT_EQ(found, "");
}

// A client with SIGCHLD ignored is not kept waiting by what a killed
// supervisor leaves: here a process in a session of its own whose child is
// still running comes to the client only once its parent has been killed.
TEST(SelfTestRun, AClientThatIgnoresChildSignalsIsNotKeptWaitingByAKilledSupervisor)
{
    ScratchDir dir;
    write_text(dir / "client",
               "#!/bin/sh\nsetsid sh -c 'sleep 100013 & echo $! > \"$0\"; wait' '" + (dir / "pid").string() +
                   "' &\nwhile [ ! -s '" + (dir / "pid").string() + "' ]; do sleep 0.01; done\necho $$ > '" +
                   (dir / "leader").string() + "'\nsleep 100012 & wait\n",
               0755);
    const std::string found = run_in_child([&]() -> std::string {
        ::signal(SIGCHLD, SIG_IGN);
        std::atomic<bool> returned = false;
        std::thread client([&] {
            pool::passes_internal_tests(dir / "client", CLIENT_BINARY, 10min);
            returned = true;
        });
        const bool killed = kill_supervisor_of(dir.path());
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        const bool kept_waiting = !returned;
        // Let a client that is still waiting go.
        EndSleeperAtExit sleeper{read_pid(dir / "pid", 1s)};
        if (sleeper.pid > 0)
            ::kill(sleeper.pid, SIGKILL);
        client.join();
        if (!killed)
            return "the supervisor could not be found";
        return kept_waiting ? "the client was still waiting 10 s after the supervisor was killed" : "";
    });
    EXPECT_EQ(found, "");
}

// A client started with SIGCHLD ignored (inherited from whatever started it)
// reaps no children: the verdict still reaches it, pass and fail alike.
TEST(SelfTestRun, TheVerdictReachesAClientThatIgnoresChildSignals)
{
    ScratchDir dir;
    write_text(dir / "good", program_script(0, "1"), 0755);
    write_text(dir / "bad", program_script(1, "1"), 0755);
    const std::string found = run_in_child([&]() -> std::string {
        ::signal(SIGCHLD, SIG_IGN);
        std::string wrong;
        if (!pool::passes_internal_tests(dir / "good", CLIENT_BINARY, 10s))
            wrong += "a passing self-test failed; ";
        if (pool::passes_internal_tests(dir / "bad", CLIENT_BINARY, 10s))
            wrong += "a failing self-test passed; ";
        return wrong;
    });
    EXPECT_EQ(found, "");
}

}  // namespace
