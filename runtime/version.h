/*
 * Program name and major and minor version as compile-time constants.
 */
#pragma once

namespace runtime {
inline constexpr const char* program_name = "Tarvo";
inline constexpr int version_major = 2;
inline constexpr int version_minor = 3;
}  // namespace runtime
