#include "farm/disks/mount_table.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <deque>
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

// The folders an overlay's options name as its layers: "lowerdir=" (a list
// split at ':'), "lowerdir+=", "datadir+=" and "upperdir=". The table
// escapes a comma, a space or a backslash in a value as three octal digits;
// the overlay's own escapes (a backslash before ':' or ',', say) are read
// after those. A name that cannot be read is left out. A relative one, which
// the mount took from a working folder we cannot know, comes back empty.
std::vector<fs::path> overlay_layers(const std::string& options)
{
    std::vector<fs::path> layers;
    std::istringstream split(options);
    for (std::string option; std::getline(split, option, ',');) {
        const size_t equals = option.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = option.substr(0, equals);
        if (key != "lowerdir" && key != "lowerdir+" && key != "datadir+" && key != "upperdir") continue;
        const std::optional<std::string> value = unescaped(option.substr(equals + 1));
        if (!value) continue;
        std::vector<std::string> names(1);
        for (size_t i = 0; i < value->size(); ++i) {
            const char c = (*value)[i];
            if (c == '\\' && i + 1 < value->size())
                names.back() += (*value)[++i];
            else if (c == ':' && key == "lowerdir")
                names.emplace_back();
            else
                names.back() += c;
        }
        for (const std::string& name : names)
            if (!name.empty()) layers.push_back(name[0] == '/' ? fs::path(name) : fs::path());
    }
    return layers;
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
        uint64_t id = 0, parent = 0;
        std::string numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) return std::nullopt;
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::istringstream pair(numbers);
        if (!(pair >> major >> colon >> minor) || colon != ':') return std::nullopt;
        const std::optional<std::string> mount_point = unescaped(point);
        if (!mount_point) return std::nullopt;
        mounts.push_back({fs::path(*mount_point).lexically_normal(), uint64_t(makedev(major, minor)), id, parent, {}});
        // ... mount options, optional fields, "-", type, source, the file
        // system's own options.
        std::string field, type, source, options;
        while (fields >> field && field != "-") {
        }
        if (fields >> type >> source >> options && type == "overlay") mounts.back().layers = overlay_layers(options);
    }
    return mounts;
}

std::map<uint64_t, std::set<uint64_t>> overlay_layer_devices(const std::vector<MountedFileSystem>& mounts)
{
    std::map<uint64_t, std::set<uint64_t>> layers;
    for (const MountedFileSystem& mount : mounts) {
        for (const fs::path& layer : mount.layers) {
            struct stat st {};
            if (layer.empty())
                layers[mount.device].insert(any_device);
            else if (::stat(layer.c_str(), &st) == 0 && uint64_t(st.st_dev) != mount.device)
                layers[mount.device].insert(uint64_t(st.st_dev));
        }
    }
    // A layer that is itself an overlay brings its own layers along.
    for (auto& [overlay, under] : layers) {
        std::vector<uint64_t> pending(under.begin(), under.end());
        while (!pending.empty()) {
            const auto inner = layers.find(pending.back());
            pending.pop_back();
            if (inner == layers.end()) continue;
            for (const uint64_t device : inner->second)
                if (device != overlay && under.insert(device).second) pending.push_back(device);
        }
    }
    return layers;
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
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    // The names still to follow; a link's target goes in front of them.
    const fs::path names = absolute.relative_path();
    std::deque<fs::path> rest(names.begin(), names.end());
    fs::path resolved = absolute.root_path();
    int links_followed = 0;
    while (!rest.empty()) {
        const fs::path name = rest.front();
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path next = resolved / name;
        struct stat st {};
        fs::path target;
        if (::lstat(next.c_str(), &st) != 0 ||
            (S_ISLNK(st.st_mode) && (++links_followed > 40 || (target = fs::read_symlink(next, ec), ec)))) {
            // Cannot be looked at (or followed): the rest as written.
            fs::path written = next;
            for (const fs::path& later : rest) written /= later;
            return written.lexically_normal();
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved = next;
            continue;
        }
        if (target.is_absolute()) resolved = target.root_path();
        const fs::path inner = target.relative_path();
        rest.insert(rest.begin(), inner.begin(), inner.end());
    }
    return resolved;
}

std::set<uint64_t> devices_at_or_below(const fs::path& path, const std::vector<MountedFileSystem>& mounts)
{
    std::set<uint64_t> devices;
    size_t deepest = 0;
    for (const MountedFileSystem& mount : mounts) {
        if (at_or_above(path, mount.mount_point)) devices.insert(mount.device);
        if (at_or_above(mount.mount_point, path)) deepest = std::max(deepest, depth(mount.mount_point));
    }
    // Of the mounts at the deepest point above the path, the one on top is
    // the one no other mount there lies on (the table's order need not say:
    // a mount moved onto another one keeps its older, lower number).
    const auto at_deepest = [&](const MountedFileSystem& mount) {
        return at_or_above(mount.mount_point, path) && depth(mount.mount_point) == deepest;
    };
    const MountedFileSystem* holder = nullptr;
    for (const MountedFileSystem& mount : mounts) {
        if (!at_deepest(mount)) continue;
        const bool covered = std::any_of(mounts.begin(), mounts.end(), [&](const MountedFileSystem& other) {
            return &other != &mount && other.parent == mount.id && at_deepest(other);
        });
        if (!covered) holder = &mount;
    }
    if (holder != nullptr) devices.insert(holder->device);
    return devices;
}
