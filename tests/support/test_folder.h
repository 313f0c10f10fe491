#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace test_support {

// A folder name of the running test's own, directly in the temporary
// directory: prefix, process id, suite and test name. Parameterised names hold
// a "/", which would nest the folder and leave its parent behind.
inline std::filesystem::path test_folder(const std::string& prefix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return std::filesystem::temp_directory_path() / name;
}

}  // namespace test_support
