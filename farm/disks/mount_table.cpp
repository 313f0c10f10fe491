#include "farm/disks/mount_table.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The table writes a space, a tab, a line break and a backslash in a path
// as a backslash and three octal digits.
std::optional<std::string> unescaped(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        int value = 0;
        for (size_t k = 1; k <= 3; ++k) {
            if (i + k >= field.size()) return std::nullopt;
            const char c = field[i + k];
            if (c < '0' || c > '7') return std::nullopt;
            value = value * 8 + (c - '0');
        }
        out += char(value);
        i += 3;
    }
    return out;
}

// Whether `prefix` is `path` or one of the folders above it, compared by
// whole components.
bool at_or_above(const fs::path& prefix, const fs::path& path)
{
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;  // the trailing separator of "/a/"
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

size_t depth(const fs::path& path)
{
    return size_t(std::distance(path.begin(), path.end()));
}

}  // namespace

std::optional<std::vector<MountedFileSystem>> parse_mount_table(const std::string& text)
{
    std::vector<MountedFileSystem> mounts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // mount id, parent id, major:minor, root in its file system, mount point, ...
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) return std::nullopt;
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::istringstream pair(numbers);
        if (!(pair >> major >> colon >> minor) || colon != ':') return std::nullopt;
        const std::optional<std::string> mount_point = unescaped(point);
        if (!mount_point) return std::nullopt;
        mounts.push_back({fs::path(*mount_point).lexically_normal(), uint64_t(makedev(major, minor))});
    }
    return mounts;
}

std::optional<std::vector<MountedFileSystem>> read_mount_table()
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || text.empty()) return std::nullopt;
    return parse_mount_table(text);
}

fs::path resolved_as_far_as_possible(const fs::path& path)
{
    std::error_code ec;
    fs::path normal = fs::absolute(path, ec).lexically_normal();
    if (ec) normal = path.lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    std::vector<fs::path> rest;
    for (fs::path prefix = normal;; prefix = prefix.parent_path()) {
        fs::path real = fs::canonical(prefix, ec);
        if (!ec) {
            for (auto part = rest.rbegin(); part != rest.rend(); ++part) real /= *part;
            return real;
        }
        if (!prefix.has_relative_path()) return normal;
        rest.push_back(prefix.filename());
    }
}

std::set<uint64_t> devices_at_or_below(const fs::path& path, const std::vector<MountedFileSystem>& mounts)
{
    std::set<uint64_t> devices;
    const MountedFileSystem* holder = nullptr;
    for (const MountedFileSystem& mount : mounts) {
        if (at_or_above(path, mount.mount_point)) devices.insert(mount.device);
        // The last of equally deep mounts is the one on top.
        if (at_or_above(mount.mount_point, path) &&
            (holder == nullptr || depth(mount.mount_point) >= depth(holder->mount_point)))
            holder = &mount;
    }
    if (holder != nullptr) devices.insert(holder->device);
    return devices;
}
