#include "pool/update/self_test_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace pool {

namespace {

// Reaps the child; true when it has ended, with its status.
bool reaped(pid_t child, int& status, int flags)
{
    for (;;) {
        const pid_t r = ::waitpid(child, &status, flags);
        if (r == child)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR) {
            status = -1;  // not ours to wait for any more: counts as a failure
            return true;
        }
    }
}

}  // namespace

bool passes_internal_tests(const std::filesystem::path& program, std::chrono::milliseconds limit)
{
    std::string path = program.string();
    std::string option = "--internal-tests";
    char* argv[] = {path.data(), option.data(), nullptr};
    const pid_t parent = ::getpid();

    // vfork, as the spawn functions do, so that a client holding much memory
    // is not copied; the child only sets its death signal and executes.
    const pid_t child = ::vfork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The client ended before the death signal was armed.
        if (::getppid() != parent)
            ::_exit(127);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!reaped(child, status, WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            reaped(child, status, 0);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pool
