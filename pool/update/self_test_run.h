#pragma once

#include <chrono>
#include <filesystem>

namespace pool {

// How long a new release may take to test itself. Our own self-tests end in
// seconds; the limit only ends a release that hangs.
inline constexpr std::chrono::milliseconds default_self_test_limit = std::chrono::minutes(10);

// The option under which the client's own program serves as a self-test's
// supervisor; the entry point hands it over before anything else.
inline constexpr const char* self_test_supervisor_option = "--internal-self-test-supervisor";

// Where the client's own program can be started again.
inline constexpr const char* own_program = "/proc/self/exe";

// Starts the program with the single option "--internal-tests" (argument
// vector, no shell) and waits: true only when it exits with status 0 within
// `limit`. The program runs in a process group of its own, with standard input
// from /dev/null and no descriptor of ours beyond 0-2. Everything it starts
// is killed and reaped once it has ended, at the limit, and when the client
// ends, even when the client is killed: a supervisor process stands between
// them and outlives the client long enough to do so. The supervisor is
// `supervisor` (the client's program, or one that hands the option below to
// run_self_test_supervisor) started afresh, so that it shares no memory with
// the client, however much the client holds. It reports the test's group
// and then its verdict over a socket, so that a client that reaps no
// children still learns the verdict, and one whose supervisor was killed
// ends the test's group itself.
bool passes_internal_tests(const std::filesystem::path& program, const std::filesystem::path& supervisor,
                           std::chrono::milliseconds limit = default_self_test_limit);

// The supervisor's side: argv holds the program after the option, and the
// link to the client is descriptor 3. Exits 0 only when the program exited
// with status 0 before the client went or gave up on it.
[[noreturn]] void run_self_test_supervisor(const char* program);

}  // namespace pool
