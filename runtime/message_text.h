#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/gpu_device_info.h"

// A byte count in GiB, fixed notation with the given number of decimals and a
// point as separator, whatever the locale. The caller appends "GiB".
std::string format_gib(uint64_t bytes, int decimals = 2);

// A text as a console line may show it: control characters (a newline in a
// file name, a terminal escape) become "\n", "\r", "\t" or "\xHH", so a
// name can never start a line of its own or steer the terminal.
std::string printable_text(std::string_view text);

// A text between double quotes, its control characters shown as above and
// a quote or a backslash inside it escaped (/x/W"q is shown as "/x/W\"q").
std::string quoted_text(std::string_view text);

// A path as quoted_text shows it.
std::string quoted_path(const std::filesystem::path& path);

// The text of a failure for a message. A file-system error carries its paths
// raw in its own text, so it is told by its error and its paths as
// quoted_path shows them ("Permission denied: \"/a/b\""); any other
// exception by its own text.
std::string failure_text(const std::exception& failure);

// A plot path as it is shown between double quotes: a long stem shortened
// to its first 4 characters, "..." and its last 4 ("/d1/0123...cdef.fpt"),
// directory and extension whole, and the text escaped as quoted_text does
// inside its quotes.
std::string plot_display_path(std::filesystem::path path);

// How messages name a GPU: #index+1 "name" (ID:32 hex digits).
std::string gpu_label(uint64_t index, const GPUDeviceInfo& device);

// The system's text of an error number.
std::string error_text(int error_number);

// The system's text of the calling thread's errno.
std::string last_error_text();

// Throws std::runtime_error "name: error text" for the current errno, or the
// bare error text when name is null.
[[noreturn]] void throw_errno_error(const char* name);

// Logs "name: error text" for the current errno.
void log_errno(const char* name);
