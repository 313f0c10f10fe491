#pragma once

namespace runtime {

// A known-answer check failed: writes "runtime assertion" (no line end) to
// standard error and aborts the process.
[[noreturn]] void fail_runtime_assertion();

// Calls fail_runtime_assertion when the condition does not hold.
inline void check_runtime_assertion(bool condition)
{
    if (!condition) {
        fail_runtime_assertion();
    }
}

}  // namespace runtime
