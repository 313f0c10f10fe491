// Runs the client as a separate process and checks what a user sees:
// output streams and exit statuses. Its plot directories are limited to 1 GiB,
// less than one plot, so it never starts a real plot.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal when killed
    std::string out;
    std::string err;
};

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fixture that gives each test a fresh temporary directory with an empty profile directory and a
// plots directory. Its helpers fork the client, send its output streams to files named by a tag,
// and collect its exit status.
class ClientProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name together keep concurrent runs and different tests
        // apart; remove_all clears anything left by an earlier run.
        dir = fs::temp_directory_path() / ("client_process_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "profile");
        fs::create_directories(dir / "plots");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts the client with standard input from /dev/null; returns its pid.
    pid_t start(const std::vector<std::string>& args, const std::string& tag)
    {
        // Only the child redirects its streams, after the fork. It leaves with _exit, 120 when a
        // redirection fails and 121 when execv returns, so it does not run the parent's exit
        // handlers.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // argv[0] is CLIENT_BINARY, which the tests expect to see echoed at the start of usage
            // and error text.
            std::vector<std::string> words = {CLIENT_BINARY};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // The char pointers point into words, which is not changed after this loop, so they
            // stay valid until execv.
            for (auto& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            if (!freopen("/dev/null", "r", stdin) || !freopen((dir / (tag + ".out")).c_str(), "w", stdout) ||
                !freopen((dir / (tag + ".err")).c_str(), "w", stderr))
                _exit(120);
            ::execv(CLIENT_BINARY, argv.data());
            _exit(121);
        }
        return pid;
    }

    ProcessResult finish(pid_t pid, const std::string& tag)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ProcessResult r;
        // A death by signal is stored as 128 plus the signal number, so an exit status and a
        // signal share one field.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir / (tag + ".out"));
        r.err = slurp(dir / (tag + ".err"));
        return r;
    }

    // Always uses the tag run; the files are opened for writing, so each call truncates the output
    // of the one before.
    ProcessResult run(const std::vector<std::string>& args) { return finish(start(args, "run"), "run"); }

    // Waits until the client has printed its banner (it then has its profile).
    void wait_for_output(const std::string& tag, const std::string& text)
    {
        // Polls up to 200 times at 25 ms, about five seconds, re-reading the whole file each time.
        for (int i = 0; i < 200; ++i) {
            if (slurp(dir / (tag + ".out")).find(text) != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // FAIL returns only from this helper, so the calling test goes on after a timeout.
        FAIL() << "no " << text;
    }

    fs::path dir;
};

}  // namespace

TEST_F(ClientProcess, HelpPrintsUsageOnStandardError)
{
    const ProcessResult r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 succeeds only if the text starts with the given prefix.
    EXPECT_EQ(r.err.rfind("\nUsage\n  " CLIENT_BINARY " -d <path>", 0), 0u);
    EXPECT_NE(r.err.find("104-120 GB RAM \n"), std::string::npos);
}

TEST_F(ClientProcess, OptionErrorsEndWithStatusOne)
{
    ProcessResult r = run({"-u", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(CLIENT_BINARY ": Update policy is out of range\n\nUsage\n", 0), 0u);

    r = run({"-q"});  // accepted by the option string, handled by nothing
    EXPECT_EQ(r.status, 1);
    // An option without a handler still prints the usage, with no message line before it.
    EXPECT_EQ(r.err.rfind("\nUsage\n", 0), 0u);
}

TEST_F(ClientProcess, SelfTestsPassSilently)
{
    // The unknown second argument is never parsed, as the clean exit and empty streams show.
    const ProcessResult r = run({"--internal-tests", "--this-is-never-read"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ClientProcess, CoreErrorsAreReportedAfterTheBanner)
{
    // -d1G attaches a 1G limit to the plots directory; -c 5 asks for a level the client refuses
    // after printing its banner.
    const ProcessResult r = run({"-s", (dir / "profile").string(), "-d1G", (dir / "plots").string(), "-c", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Tarvo version 2.3\n", 0), 0u);
    EXPECT_NE(r.out.find(" ERROR: This version of client software can't produce plots with compression levels 1-5\n"),
              std::string::npos);
}

TEST_F(ClientProcess, PasswordPromptAtEndOfInputIsAMismatch)
{
    const ProcessResult r = run({"-s", (dir / "profile").string(), "-p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Password mismatch\n");
}

TEST_F(ClientProcess, DelegatedPasswordsPrintTheirPublicKeys)
{
    const ProcessResult r = run({"-s", (dir / "profile").string(), "-p", "one", "-ptwo", "-c", "5"});
    EXPECT_EQ(r.status, 1);  // the level error comes after the passwords
    // The second search starts past the first match, so two keys must appear for the test to pass.
    size_t first = r.out.find("Public key for delegated plotting: g1");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Public key for delegated plotting: g1", first + 1), std::string::npos);
    EXPECT_NE(r.out.find(" Give this key to the person who will make plots\n"), std::string::npos);
}

TEST_F(ClientProcess, SignalsEndTheProcessWithTheirNumber)
{
    const std::vector<std::string> args = {"-s", (dir / "profile").string(), "-d1G", (dir / "plots").string()};
    pid_t pid = start(args, "term");
    wait_for_output("term", "Tarvo version");
    ::kill(pid, SIGTERM);
    // The expected status is the bare signal number, not 128 plus it, so the client must catch
    // SIGTERM and exit normally with that number.
    EXPECT_EQ(finish(pid, "term").status, SIGTERM);

    // Ctrl+C with no plot in progress ends at once.
    pid = start(args, "int");
    wait_for_output("int", "Tarvo version");
    // SIGINT goes out after a further 200 ms, and again the status must equal the signal number.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGINT);
    EXPECT_EQ(finish(pid, "int").status, SIGINT);
}

TEST_F(ClientProcess, SecondClientOnOneProfileIsRefused)
{
    const std::vector<std::string> args = {"-s", (dir / "profile").string(), "-d1G", (dir / "plots").string()};
    const pid_t first = start(args, "first");
    wait_for_output("first", "Tarvo version");
    // The first client keeps running while the second one starts on the same profile, which is why
    // the second must report the lock failure on the profile's cache file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcessResult second = finish(start(args, "second"), "second");
    ::kill(first, SIGTERM);
    finish(first, "first");
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("ERROR: Failed to lock file \"" + (dir / "profile" / "cache").string() +
                              "\": Another instance of the program may be running."),
              std::string::npos)
        << second.out;
}
