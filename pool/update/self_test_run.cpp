#include "pool/update/self_test_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace pool {

namespace {

// Everything below up to run_self_test_supervisor runs in the supervisor, a
// program of its own; it keeps to system calls all the same, and its child
// between vfork and execve does so by necessity.

// The supervisor keeps its end of the link to the client at this number.
constexpr int link_descriptor = 3;

void ignore_signal(int) {}

// What the supervisor tells the client over the link: the test's group (its
// leader's process id, 4 bytes), then one verdict byte once every process
// of the test has ended.
constexpr char pass_verdict = 'P';
constexpr char fail_verdict = 'F';

void tell_client(const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(link_descriptor, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;  // the client is gone or stopped listening
        bytes += sent;
        size -= size_t(sent);
    }
}

// Closes every descriptor from `first` on.
void close_from(int first)
{
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
    struct rlimit limit {};
    int end = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX)
        end = static_cast<int>(limit.rlim_cur);
    for (int descriptor = first; descriptor < end; ++descriptor)
        ::close(descriptor);
}

// Waits until the child has ended, leaving it unreaped so that its process
// and group ids stay taken; false when the link to the client reports that
// the client is gone or gives up waiting (it closed its end).
bool wait_unreaped(pid_t child, siginfo_t& info, const sigset_t& while_waiting)
{
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
            return true;  // not waitable: nothing left to wait for
        if (info.si_pid == child)
            return true;
        struct pollfd link {link_descriptor, POLLIN, 0};
        // Child ends wake this up through SIGCHLD, unblocked only here.
        const int ready = ::ppoll(&link, 1, nullptr, &while_waiting);
        if (ready > 0)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Parses a decimal number; -1 when the text holds none.
long parse_number(const char* text, const char* end)
{
    long value = -1;
    for (; text < end && *text >= '0' && *text <= '9'; ++text)
        value = (value < 0 ? 0 : value * 10) + (*text - '0');
    return value;
}

// Lists the processes whose parent is this one, found through /proc, into
// `found` (the first `capacity` of them); returns how many there are. A
// child stays ours until it is reaped, so its id cannot meanwhile name
// another process.
size_t list_own_children(pid_t* found, size_t capacity)
{
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    const long self = ::getpid();
    size_t count = 0;
    alignas(8) char entries[4096];
    for (long got; (got = ::syscall(SYS_getdents64, proc, entries, sizeof(entries))) > 0;) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            const char* name_end = name;
            while (*name_end != '\0')
                ++name_end;
            const long pid = parse_number(name, name_end);
            if (pid <= 0 || pid == self)
                continue;
            // "<pid>/stat", relative to /proc.
            char stat_name[32];
            size_t used = size_t(name_end - name);
            if (used + 6 > sizeof(stat_name))
                continue;
            for (size_t i = 0; i < used; ++i)
                stat_name[i] = name[i];
            for (const char* suffix = "/stat"; *suffix != '\0'; ++suffix)
                stat_name[used++] = *suffix;
            stat_name[used] = '\0';
            const int stat_file = ::openat(proc, stat_name, O_RDONLY | O_CLOEXEC);
            if (stat_file < 0)
                continue;
            char stat[512];
            const ssize_t length = ::read(stat_file, stat, sizeof(stat));
            ::close(stat_file);
            if (length <= 0)
                continue;
            // "pid (name) state ppid ...": the name may hold anything, so the
            // fields are found after its last ')'.
            const char* close_paren = nullptr;
            for (ssize_t i = 0; i < length; ++i)
                if (stat[i] == ')')
                    close_paren = stat + i;
            if (close_paren == nullptr || close_paren + 4 >= stat + length)
                continue;
            if (parse_number(close_paren + 4, stat + length) == self) {
                if (count < capacity)
                    found[count] = static_cast<pid_t>(pid);
                ++count;
            }
        }
    }
    ::close(proc);
    return count;
}

constexpr size_t children_at_a_look = 256;

// Kills the children of this process but those in `spared`; returns how many
// got the signal. The descendants that lost their own parent come here, as
// this process is their subreaper. One that may not be killed (it took other
// user ids) is left to the system rather than waited for; without /proc none
// can be found.
size_t kill_own_children(const pid_t* spared, size_t spared_count)
{
    pid_t children[children_at_a_look];
    const size_t listed = std::min(list_own_children(children, children_at_a_look), children_at_a_look);
    size_t killed = 0;
    for (size_t i = 0; i < listed; ++i) {
        bool spare = false;
        for (size_t k = 0; k < spared_count; ++k)
            spare = spare || spared[k] == children[i];
        if (!spare && ::kill(children[i], SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

long monotonic_milliseconds()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Kills and reaps every child of this process until none is left; as a
// subreaper, it is the parent of every descendant that lost its own. A
// child that does not end within a few seconds of all (stuck in the kernel)
// is left with its kill pending; whatever it started comes to the system.
void end_own_children()
{
    const long give_up = monotonic_milliseconds() + 5000;
    int status = 0;
    for (;;) {
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD)
            return;
        // Children left: kill them, then wait for one before looking again.
        if (kill_own_children(nullptr, 0) == 0)
            return;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) == 0 || (reaped < 0 && errno == EINTR)) {
            if (monotonic_milliseconds() >= give_up)
                return;
            const struct timespec pause {0, 5000000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// Kills and reaps every descendant: the test's group, the first process
// wherever it moved itself (another group of the session, this one's
// included), then whatever left them and came to this subreaper. No single
// process is waited for by name: one that got away from a signal meant for
// its group would keep the supervisor waiting for ever.
void end_all_descendants(pid_t leader)
{
    // The leader is not reaped yet, so the group id is still its own and
    // its process id names no other process.
    ::kill(-leader, SIGKILL);
    ::kill(leader, SIGKILL);
    end_own_children();
}

[[noreturn]] void supervise(char* const argv[], char* const envp[])
{
    // Out of reach of signals sent to the client's group, and the parent of
    // every orphan below it. Signals that would end it are caught instead, so
    // that it always cleans up; the test gets them back at their default as
    // caught signals are reset by execve.
    ::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction caught {};
    caught.sa_handler = ignore_signal;
    ::sigemptyset(&caught.sa_mask);
    for (int signal_number : {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
        ::sigaction(signal_number, &caught, nullptr);
    sigset_t child_signal;
    ::sigemptyset(&child_signal);
    ::sigaddset(&child_signal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
    sigset_t none;
    ::sigemptyset(&none);

    close_from(link_descriptor + 1);

    // vfork: the supervisor waits until the test has started; the child only
    // sets itself up with system calls and executes.
    const pid_t leader = ::vfork();
    if (leader < 0)
        ::_exit(1);
    if (leader == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        close_from(link_descriptor);
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing > 0) {
            ::dup2(nothing, 0);
            ::close(nothing);
        }
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }

    // The client learns the test's group, so that it can end the group
    // itself should this supervisor be killed.
    const int32_t group = leader;
    tell_client(&group, sizeof group);

    siginfo_t info {};
    const bool ended = wait_unreaped(leader, info, none);
    const bool passed = ended && info.si_pid == leader && info.si_code == CLD_EXITED && info.si_status == 0;
    end_all_descendants(leader);
    // The verdict travels over the link too: a client that cannot wait for
    // its children (SIGCHLD ignored) still has it.
    const char verdict = passed ? pass_verdict : fail_verdict;
    tell_client(&verdict, 1);
    ::_exit(passed ? 0 : 1);
}

// Kills and reaps the children of the client that it did not have
// (`before`) when the test began: what a killed supervisor looked after
// comes to the client, its subreaper meanwhile. Each is waited for before
// the next look, so that what it looked after has come here too; one that
// cannot end (stuck in the kernel) is given a few seconds in all, then left
// to the system.
void end_children_since(const std::vector<pid_t>& before)
{
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pid_t children[children_at_a_look];
        const size_t listed = std::min(list_own_children(children, children_at_a_look), children_at_a_look);
        std::vector<pid_t> killed;
        for (size_t i = 0; i < listed; ++i)
            if (std::find(before.begin(), before.end(), children[i]) == before.end() &&
                ::kill(children[i], SIGKILL) == 0)
                killed.push_back(children[i]);
        if (killed.empty())
            return;
        for (const pid_t child : killed) {
            // Where SIGCHLD is ignored, a child goes by itself once it ends.
            int status = 0;
            for (pid_t reaped; (reaped = ::waitpid(child, &status, WNOHANG)) != child;) {
                if (reaped < 0 && errno != EINTR)
                    break;
                if (std::chrono::steady_clock::now() >= patience)
                    return;
                ::usleep(10000);
            }
        }
    }
}

// Reaps the supervisor, which ends on its own at once once the link is
// closed; one that does not within a few seconds is killed. Where the client
// reaps no children (SIGCHLD ignored), there is nothing to wait for.
void end_supervisor(pid_t supervisor)
{
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(supervisor, &status, WNOHANG);
        if (reaped == supervisor || (reaped < 0 && errno != EINTR))
            return;
        if (std::chrono::steady_clock::now() >= patience)
            break;
        ::usleep(10000);
    }
    ::kill(supervisor, SIGKILL);
    while (::waitpid(supervisor, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

[[noreturn]] void run_self_test_supervisor(const char* program)
{
    std::string path = program;
    std::string option = "--internal-tests";
    char* argv[] = {path.data(), option.data(), nullptr};
    supervise(argv, environ);
}

bool passes_internal_tests(const std::filesystem::path& program, const std::filesystem::path& supervisor,
                           std::chrono::milliseconds limit)
{
    std::string supervisor_path = supervisor.string();
    std::string option = self_test_supervisor_option;
    std::string path = program.string();
    char* argv[] = {supervisor_path.data(), option.data(), path.data(), nullptr};

    // While the test runs, the client is a subreaper too: should the
    // supervisor be killed, what it looked after comes here to be ended. The
    // client starts no other process.
    struct SubreaperWhileTesting {
        int before = 0;
        SubreaperWhileTesting()
        {
            ::prctl(PR_GET_CHILD_SUBREAPER, &before);
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        }
        ~SubreaperWhileTesting() { ::prctl(PR_SET_CHILD_SUBREAPER, before); }
    } subreaper;
    // The children the client had before the test (a logger the program that
    // started it left to it, say) are none of the test's.
    std::vector<pid_t> before(children_at_a_look);
    before.resize(std::min(list_own_children(before.data(), before.size()), before.size()));

    // The client holds one end, the supervisor the other: the supervisor's
    // end reports end of file once the client is gone, however it ended, or
    // closes its end at the limit; the client's end does the same once the
    // supervisor has ended the test and everything it started.
    int link[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
        return false;
    // The supervisor's end goes to descriptor 3, and must not be there now.
    if (link[1] == link_descriptor) {
        const int moved = ::fcntl(link[1], F_DUPFD_CLOEXEC, link_descriptor + 1);
        ::close(link[1]);
        link[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn, not fork: a client holding many gigabytes locked for its
    // plotter has them neither copied nor shared with the supervisor.
    pid_t supervisor_id = -1;
    const int spawned =
        link[1] < 0 || ::posix_spawn_file_actions_adddup2(&actions, link[1], link_descriptor) != 0
            ? -1
            : ::posix_spawn(&supervisor_id, argv[0], &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (link[1] >= 0)
        ::close(link[1]);
    if (spawned != 0) {
        ::close(link[0]);
        return false;
    }
    // The supervisor's messages, up to the end of the link: it closes once
    // the supervisor has ended, however it ended.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string told;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd end_of_test {link[0], POLLIN, 0};
        const int ready =
            ::poll(&end_of_test, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char bytes[16];
        const ssize_t got = ::recv(link[0], bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0)
            told.append(bytes, size_t(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            ended = true;
    }
    // Past the limit this tells the supervisor to end the test.
    ::close(link[0]);
    end_supervisor(supervisor_id);

    int32_t group = 0;
    if (told.size() >= sizeof group)
        std::memcpy(&group, told.data(), sizeof group);
    const bool verdict_given = told.size() == sizeof group + 1;
    // A supervisor that was killed before it ended the test leaves that to
    // us: the test's group, then whatever left it and came here.
    if (!verdict_given) {
        if (group > 1)
            ::kill(-group, SIGKILL);
        end_children_since(before);
    }
    return ended && verdict_given && told.back() == pass_verdict;
}

}  // namespace pool
