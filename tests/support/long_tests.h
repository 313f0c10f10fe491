#pragma once

#include <cstdlib>

namespace test_support {

// The cases too slow for every run (whole proving runs and plotting steps on
// the CUDA emulator at the higher levels, every proof's full proof) run when
// CLIENT_LONG_TESTS is set to anything but "" or "0".
inline bool long_tests_requested()
{
    const char* value = std::getenv("CLIENT_LONG_TESTS");
    return value != nullptr && *value != '\0' && !(value[0] == '0' && value[1] == '\0');
}

}  // namespace test_support
