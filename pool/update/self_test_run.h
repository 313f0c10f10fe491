#pragma once

#include <chrono>
#include <filesystem>

namespace pool {

// How long a new release may take to test itself. Our own self-tests end in
// seconds; the limit only ends a release that hangs.
inline constexpr std::chrono::milliseconds default_self_test_limit = std::chrono::minutes(10);

// Starts the program with the single option "--internal-tests" (argument
// vector, no shell) and waits: true only when it exits with status 0 within
// `limit`. Past the limit the program is killed and reaped. It is killed as
// well when the calling thread ends first (the client exits), so it never
// outlives the client.
bool passes_internal_tests(const std::filesystem::path& program,
                           std::chrono::milliseconds limit = default_self_test_limit);

}  // namespace pool
