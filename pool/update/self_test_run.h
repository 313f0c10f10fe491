#pragma once

#include <chrono>
#include <filesystem>

namespace pool {

// How long a new release may take to test itself. Our own self-tests end in
// seconds; the limit only ends a release that hangs.
inline constexpr std::chrono::milliseconds default_self_test_limit = std::chrono::minutes(10);

// Starts the program with the single option "--internal-tests" (argument
// vector, no shell) and waits: true only when it exits with status 0 within
// `limit`. The program runs in a process group of its own, with standard input
// from /dev/null and no descriptor of ours beyond 0-2. Everything it starts
// is killed and reaped once it has ended, at the limit, and when the client
// ends, even when the client is killed: a small supervisor process stands
// between them and outlives the client long enough to do so.
bool passes_internal_tests(const std::filesystem::path& program,
                           std::chrono::milliseconds limit = default_self_test_limit);

}  // namespace pool
