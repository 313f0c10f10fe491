#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "farm/farm_settings.h"

// Builds one storage directory from the text attached to "-d" (",1TB,p"; none
// or empty for the defaults) and one directory path. Throws
// std::runtime_error with the option's messages.
DirectorySpec parse_directory_spec(std::optional<std::string_view> spec, const std::filesystem::path& path);

// Whether a relative path matches a pattern with '?', '*' (within one path
// component) and "**" (across components); '/' and '\' both separate. In
// partial mode a text that ends early matches when it could still lead to a
// match.
bool match_path_pattern(const char* pattern, const char* path, bool partial);

// Appends the directories that one "-d" word names. Words without wildcards
// are appended as typed; a pattern that matches nothing too. File-system
// errors during the walk are not reported.
void expand_directory_pattern(const std::string& text, std::vector<std::filesystem::path>& list);
