#include "runtime/runtime_assertion.h"

#include <unistd.h>

#include <cstdlib>

namespace runtime {

void fail_runtime_assertion()
{
    static constexpr char text[] = "runtime assertion";
    // One raw write: nothing buffered can be lost by the abort that follows.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, sizeof(text) - 1);
    std::abort();
}

}  // namespace runtime
