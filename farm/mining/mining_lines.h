#pragma once

// How the miner prints its lines: a line that cannot be built or printed is
// replaced by a fixed line, and a failure never leaves the printing call.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "farm/farm_core.h"

// Prints the line `build` returns; when building or printing it fails,
// prints `fallback` instead.
template <typename Build>
void log_line_or(const FarmCore::LogCallback& log, Build&& build, const char* fallback) noexcept
{
    try {
        log(build());
    } catch (...) {
        try {
            log(fallback);
        } catch (...) {
        }
    }
}

// The failure line of `failure`: prefix + separator + the text of a
// std::exception (fallback `fallback`), or `bare` for any other exception
// (fallback `bare_fallback`).
struct FailureLine {
    std::string prefix;
    const char* fallback;
    std::string bare;
    const char* bare_fallback;
    const char* separator = ": ";
};
void log_failure(const FarmCore::LogCallback& log, const std::exception_ptr& failure, const FailureLine& line) noexcept;

// The common case: prefix + ": " + text, or the prefix alone, with one
// fallback for both.
void log_failure(const FarmCore::LogCallback& log, const std::exception_ptr& failure, const std::string& prefix,
                 const char* fallback) noexcept;

// Nanoseconds of the monotonic clock.
inline int64_t monotonic_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
