#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

// One profile file held open and locked (lockf) for the life of the process.
// Closing the descriptor releases the lock.
class LockedFile {
public:
    LockedFile() = default;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    // Opens (creating with mode 0600) and locks the file. Throws
    // std::runtime_error "Can't open file ..." or "Failed to lock file ...";
    // the holder is then closed.
    void open(const std::filesystem::path& path);

    int descriptor() const { return descriptor_; }
    const std::string& path() const { return path_; }

private:
    int descriptor_ = -1;
    std::string path_;
};

// One resolution of a host name kept in the cache.
struct DnsCacheEntry {
    int64_t time = 0;  // seconds since 1970
    std::vector<std::string> addresses;
};

// Where the profile lives; empty until load_profile has opened both files.
extern std::filesystem::path profile_directory;
extern std::optional<LockedFile> profile_cache_file;
extern std::optional<LockedFile> profile_workerid_file;

// The values kept in the profile. The pool link owns their meaning, changes
// them on its own thread only and calls save_profile after each change.
extern uint64_t worker_id;
extern std::array<uint8_t, 16> session_token;
extern int64_t cached_server_list_time;
extern std::array<uint8_t, 32> cached_plot_id;
extern std::vector<std::string> cached_server_list;
extern std::map<uint64_t, DnsCacheEntry> dns_cache;

// The running program's path, read once from "/proc/self/exe". A failure
// throws the file-system error and the next call tries again.
std::filesystem::path executable_path();

using EnvironmentLookup = std::function<const char*(const char*)>;
using PathSource = std::function<std::filesystem::path()>;

// The profile directory: the "-s" value when given (option_s not null), else
// "Tarvo" under $XDG_CONFIG_HOME, else under $HOME/.config, else the
// executable's directory. Empty when the choice itself fails.
std::filesystem::path choose_profile_directory(
    const char* option_s,
    const EnvironmentLookup& environment = [](const char* name) { return std::getenv(name); },
    const PathSource& program_path = executable_path);

// Creates the directory, opens and locks "cache" and "workerid", and restores
// the values. Throws when the directory or a file cannot be had.
void load_profile(const std::filesystem::path& directory);

// Rewrites both files from the current values. Never throws; failures are
// logged as "Error writing: " and the path.
void save_profile();

// The whole content of a profile file, or empty text after logging
// "Error reading: " and the path (also for files over 65536 bytes).
std::string read_profile_file(const LockedFile& file);

// The "cache" text of the current values.
std::string compose_cache_text();

// Restores the cache values from a "cache" text; reading stops at the first
// field that is out of bounds, keeping what was taken before it.
void restore_cache(const std::string& text);

}  // namespace runtime
