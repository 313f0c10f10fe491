// The directory scan: free space of every directory, the enumeration of plot
// and temporary files, and the reading of their headers, in parallel on the
// core's scan workers.

#include <linux/magic.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "farm/disks/directory_placement.h"
#include "farm/disks/file_classification.h"
#include "farm/disks/file_headers.h"
#include "farm/disks/mount_table.h"
#include "farm/disks/name_moves.h"
#include "farm/farm_core.h"
#include "runtime/message_text.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t header_batch_files = 32;

// File systems that only show the kernel's or the processes' state: their
// trees are endless (every task's working directory, every device) and never
// hold a plot, so the walk does not enter them.
bool pseudo_file_system(const fs::path& directory)
{
    struct statfs fs_info {};
    if (::statfs(directory.c_str(), &fs_info) != 0) return false;
    switch (static_cast<uint64_t>(fs_info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
    case SELINUX_MAGIC:
    case NSFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
        return true;
    default:
        return false;
    }
}

// The device file system mounted at /dev shares its type with ordinary
// memory file systems, so it is known by its device instead.
std::optional<uint64_t> device_file_system()
{
    struct stat dev {}, root {};
    if (::stat("/dev", &dev) != 0 || ::stat("/", &root) != 0 || dev.st_dev == root.st_dev) return std::nullopt;
    return uint64_t(dev.st_dev);
}

// Whether `path` is the working name of a plot whose final name is `final_path`,
// in the same folder.
bool working_name_of(const fs::path& path, const fs::path& final_path)
{
    return path_ends_with(final_path, ".fpt") && path.native() == final_path.native() + "_part";
}

// Each file once, whatever paths lead to it: a file that several walks found
// stays with the directory that really holds it, else with the first
// directory that found it. Within one directory a plot found under its final
// name and its working name (a finish cut short between the two names) is
// taken by its final name, and the working name is noted for removal. A file
// is read-only when a read-only directory's walk reached it by any path, it
// was found under a read-only directory, a read-only directory really holds
// it, or where it really lies can no longer be found.
void settle_found_files(const std::vector<std::vector<FoundFile>>& found, const std::vector<DirectoryState>& states,
                        DirectoryPlacement& placement, std::vector<std::vector<fs::path>>& found_paths,
                        DiskScanState& scan)
{
    struct Claim {
        uint64_t directory;
        size_t order;
        bool at_home;
    };
    std::map<FileIdentity, Claim> owners;
    std::vector<std::vector<DirectoryPlacement::Place>> places(found.size());
    for (uint64_t d = 0; d < found.size(); ++d) {
        for (size_t i = 0; i < found[d].size(); ++i) {
            const DirectoryPlacement::Place place = placement.of_file(found[d][i].path);
            places[d].push_back(place);
            const bool at_home = place.home == d;
            const auto [owner, fresh] = owners.try_emplace(found[d][i].id, Claim{d, i, at_home});
            if (fresh) continue;
            Claim& claim = owner->second;
            if (at_home && !claim.at_home)
                claim = {d, i, true};
            else if (claim.directory == d && working_name_of(found[d][claim.order].path, found[d][i].path))
                claim = {d, i, at_home};
        }
    }
    scan.recorded.clear();
    scan.working_twins.clear();
    for (uint64_t d = 0; d < found.size(); ++d) {
        for (size_t i = 0; i < found[d].size(); ++i) {
            const FoundFile& file = found[d][i];
            const Claim& owner = owners.at(file.id);
            if (owner.directory == d && owner.order != i && working_name_of(file.path, found[d][owner.order].path))
                scan.working_twins.push_back({d, file.path, found[d][owner.order].path, file.id, file.directory});
            if (owner.directory != d || owner.order != i) continue;
            found_paths[d].push_back(file.path);
            scan.recorded[file.path] = {file.id, file.directory};
            const DirectoryPlacement::Place& place = places[d][i];
            if (place.readonly || !place.located || states[d].readonly || scan.readonly_ids.covers(file.id) ||
                scan.readonly_ids.covers(file.directory))
                scan.readonly_paths.insert(file.path);
        }
    }
}

// Files left under a private name by a removal cut short, each file once: in
// the directory that really holds it where a walk found it there, else with
// the first directory that found it. One that a read-only directory holds or
// reached, or that lies where a directory may not be written, is left alone.
void settle_leftovers(const std::vector<DirectoryState>& states, DirectoryPlacement& placement,
                      DiskScanState& scan)
{
    scan.leftovers.clear();
    std::map<FileIdentity, std::pair<size_t, bool>> taken;  // where in leftovers, and whether at home
    for (uint64_t d = 0; d < scan.found_leftovers.size(); ++d) {
        if (states[d].readonly) continue;
        for (const FoundFile& file : scan.found_leftovers[d]) {
            if (scan.readonly_ids.covers(file.id) || scan.readonly_ids.covers(file.directory)) continue;
            const DirectoryPlacement::Place place = placement.of_file(file.path);
            if (place.readonly || !place.located) continue;
            const bool at_home = place.home == d;
            const DiskScanState::Leftover leftover{d, file.path, file.id, file.directory};
            const auto [found, fresh] = taken.try_emplace(file.id, scan.leftovers.size(), at_home);
            if (fresh) {
                scan.leftovers.push_back(leftover);
            } else if (at_home && !found->second.second) {
                scan.leftovers[found->second.first] = leftover;
                found->second.second = true;
            }
        }
    }
}

// A directory named a second time, by the same path or another one that
// leads to it, is the earlier naming's: it is reported once a run and takes
// no part in planning. A read-only second naming still makes the directory
// read-only.
void settle_second_names(FarmCore& core)
{
    DiskScanState& scan = core.disk_scan;
    const size_t n = core.directory_specs.size();
    scan.roots.assign(n, std::nullopt);
    scan.same_as.assign(n, std::nullopt);
    for (size_t d = 0; d < n; ++d) {
        if (FileIdentity id; identify(core.directory_specs[d].path, id)) scan.roots[d] = id;
        for (size_t e = 0; e < d && scan.roots[d]; ++e) {
            if (scan.roots[e] != scan.roots[d] || scan.same_as[e]) continue;
            scan.same_as[d] = e;
            break;
        }
    }
}

void warn_once(FarmCore& core, const fs::path& path, const std::string& warning)
{
    {
        std::lock_guard lock(core.scan_mutex);
        if (!core.disk_scan.reported_paths.insert(path).second) return;
    }
    core.log(warning);
}

// Where a read-only directory's walk left a path unreached, the file system
// holding that path and every file system mounted at or below it are
// read-only for this scan: what lies there may have another name elsewhere.
// The mount table tells which file systems those are (an overlay's layers
// with it); without it, every device is.
void note_unreached_devices(FarmCore& core, const std::optional<std::vector<MountedFileSystem>>& mounts)
{
    DiskScanState& scan = core.disk_scan;
    const std::map<uint64_t, std::set<uint64_t>>& overlays = scan.readonly_ids.layers;
    for (uint64_t d = 0; d < scan.unreached.size(); ++d) {
        if (!core.directory_states[d].readonly) continue;
        const size_t unreached_paths = scan.unreached[d].size();
        for (size_t i = 0; i < unreached_paths; ++i) {
            const DiskScanState::Unreached& unreached = scan.unreached[d][i];
            std::set<uint64_t> devices = {every_device};
            if (mounts) devices = devices_at_or_below(resolved_as_far_as_possible(unreached.path), *mounts);
            if (unreached.device) devices.insert(*unreached.device);
            for (const uint64_t device : std::set<uint64_t>(devices)) {
                const auto layers = overlays.find(device);
                if (layers != overlays.end()) devices.insert(layers->second.begin(), layers->second.end());
            }
            for (const uint64_t device : devices) {
                scan.unreached_devices[d].emplace(device, i);
                scan.readonly_ids.devices.insert(device);
            }
        }
        // An overlay the walk went through shows its files on devices of its
        // own, so a second name of one of them on the disks beneath it cannot
        // be told: those disks are held, the overlay itself is not. A disk
        // that something unread holds as well is told by that.
        if (mounts && !overlays.empty()) {
            std::set<uint64_t> crossed;
            for (const FileIdentity& id : scan.reached[d])
                if (overlays.count(id.device) != 0) crossed.insert(id.device);
            for (const MountedFileSystem& mount : *mounts) {
                if (crossed.erase(mount.device) == 0) continue;
                const size_t i = scan.unreached[d].size();
                scan.unreached[d].push_back({mount.mount_point, {}, std::nullopt, true});
                for (const uint64_t layer : overlays.at(mount.device)) {
                    scan.unreached_devices[d].emplace(layer, i);
                    scan.readonly_ids.behind_overlays[layer].insert(mount.device);
                }
            }
        }
    }
}

// A writable directory on a device where a read-only directory's walk left
// something unreached takes no plot and loses no file while that lasts; told
// with what could not be read and why, or with the overlay the walk went
// through, once until that changes or ends.
void tell_unreached_disks(FarmCore& core)
{
    DiskScanState& scan = core.disk_scan;
    std::map<uint64_t, std::string> told;
    for (uint64_t d = 0; d < core.directory_specs.size(); ++d) {
        const std::optional<FileIdentity>& root = scan.roots[d];
        if (!root || core.directory_specs[d].readonly || scan.same_as[d] || !core.directory_states[d].held) continue;
        for (uint64_t r = 0; r < core.directory_specs.size(); ++r) {
            if (!core.directory_states[r].readonly) continue;
            const std::map<uint64_t, size_t>& devices = scan.unreached_devices[r];
            auto cause = devices.find(root->device);
            // A writable overlay lies on the disks of its layers.
            if (const auto overlay = scan.readonly_ids.layers.find(root->device);
                cause == devices.end() && overlay != scan.readonly_ids.layers.end())
                for (const uint64_t layer : overlay->second)
                    if (cause = devices.find(layer); cause != devices.end()) break;
            if (cause == devices.end()) cause = devices.find(every_device);
            if (cause == devices.end()) continue;
            const DiskScanState::Unreached& unreached = scan.unreached[r][cause->second];
            const std::string directory = quoted_path(core.directory_specs[d].path);
            const std::string readonly = quoted_path(core.directory_specs[r].path);
            const std::string line =
                unreached.overlay
                    ? "WARNING: Directory " + directory + " lies on a disk beneath the overlay " +
                          quoted_path(unreached.path) + " through which readonly directory " + readonly +
                          " is read, and the overlay's files cannot be told from those of that disk: nothing will "
                          "be written or deleted in it as long as that lasts"
                    : "WARNING: Directory " + directory + " lies on the disk of readonly directory " + readonly +
                          ", which could not be read in full (" + quoted_path(unreached.path) + ": " +
                          unreached.reason + "): nothing will be written or deleted in it until it can";
            const auto before = scan.told_unreached_disks.find(d);
            if (before == scan.told_unreached_disks.end() || before->second != line) core.log(line);
            told.emplace(d, line);
            break;
        }
    }
    scan.told_unreached_disks = std::move(told);
}

// What the walks could not follow, each path once whichever walks met it:
// told when it first fails or fails otherwise than at the last scan.
void report_walk_faults(FarmCore& core)
{
    DiskScanState& scan = core.disk_scan;
    std::map<fs::path, std::string> faults;
    for (const auto& directory_faults : scan.walk_faults) {
        for (const auto& [path, line] : directory_faults) {
            if (!faults.emplace(path, line).second) continue;
            const auto told = scan.told_walk_faults.find(path);
            if (told == scan.told_walk_faults.end() || told->second != line) core.log(line);
        }
    }
    scan.told_walk_faults = std::move(faults);
}

// The temporary file of a new plot takes the name temp_file_name in its
// directory; a directory where that name is held by anything but a recorded
// temporary file of its own that may be written takes no temporary file.
void mark_taken_temp_names(FarmCore& core)
{
    for (size_t d = 0; d < core.directory_specs.size(); ++d) {
        DirectoryState& state = core.directory_states[d];
        // One that may not be entered was told so already.
        if (!state.temp_allowed || state.readonly || state.closed) continue;
        const fs::path name = core.directory_specs[d].path / temp_file_name;
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(name, ec).type();
        if (type == fs::file_type::not_found) continue;
        // Whether anything holds the name cannot be told (the directory's
        // own inode is damaged, say): no temporary file goes there, and the
        // warning says why.
        if (ec) {
            state.temp_name_taken = 1;
            warn_once(core, name, "WARNING: Failed to read status of temporary file name " + quoted_path(name) +
                                      ": " + ec.message() + ", no temporary file will be placed in this directory");
            continue;
        }
        bool ours = false;
        for (size_t i = 0; i < core.scanned_files.size() && !ours; ++i) {
            const ScannedFile& f = core.scanned_files[i];
            ours = f.directory_index == d && f.file_type == temp_file && !f.readonly && core.scanned_paths[i] == name;
        }
        if (ours) continue;
        state.temp_name_taken = 1;
        warn_once(core, name, "WARNING: Found unrelated file with temporary file name " + quoted_path(name) +
                            ", no temporary file will be placed in this directory");
    }
}

}  // namespace

bool FarmCore::classify_file(const ScannedFile& file, const fs::path& path, bool first) const
{
    return ::classify_file(file, path, first, log);
}

void FarmCore::add_under_scan_mutex(const std::function<void()>& add, const char* warning)
{
    try {
        std::lock_guard lock(scan_mutex);
        add();
    } catch (const std::bad_alloc&) {
        log(warning);
    }
}

void FarmCore::scan_directories()
{
    scan_counters.reset();
    unrelated_file_list.clear();
    unsupported_version_list.clear();
    unsupported_key_list.clear();
    keyless_plot_list.clear();
    complete_plot_ids.clear();
    duplicate_plot_ids.clear();
    mineable_capable_ids.clear();
    password_needed_keys.clear();
    scanned_files.clear();
    scanned_paths.clear();
    for (auto& stats : directory_stats) stats.clear();
    if (first_scan) {
        // Only a first scan queues plots for the tester; an earlier first scan
        // that failed may have queued some of them already.
        std::lock_guard lock(state_mutex);
        testing_queue.clear();
    }

    const DiskProbe& probe = disk_scan.probe != nullptr ? *disk_scan.probe : system_disk_probe();
    DirectoryPlacement placement(directory_specs);
    disk_scan.found.resize(directory_specs.size());
    disk_scan.found_leftovers.resize(directory_specs.size());
    disk_scan.readonly_paths.clear();
    settle_second_names(*this);
    disk_scan.reached.assign(directory_specs.size(), {});
    disk_scan.unreached.assign(directory_specs.size(), {});
    disk_scan.unreached_devices.assign(directory_specs.size(), {});
    std::map<uint64_t, std::string> space_faults;
    disk_scan.walk_faults.assign(directory_specs.size(), {});
    for (size_t d = 0; d < directory_specs.size(); ++d) {
        const DirectorySpec& spec = directory_specs[d];
        std::error_code ec;
        const DiskSpace space = probe.space(spec.path, ec);
        DirectoryState& state = directory_states[d];
        state = DirectoryState{};
        if (ec) {
            // Told once until it fails otherwise or its free space is read.
            const std::string warning =
                "WARNING: Failed to retrieve free space of directory " + quoted_path(spec.path) + ": " + ec.message();
            const auto before = disk_scan.told_space_faults.find(d);
            if (before == disk_scan.told_space_faults.end() || before->second != warning) log(warning);
            space_faults.emplace(d, warning);
        } else {
            state.free_bytes = space.available;
            state.file_system = space.device;
            state.file_system_free = space.available;
        }
        state.plot_count_limit = uint64_t(spec.plot_count_limit);
        state.temp_allowed = spec.temp_allowed;
        state.plots_allowed = spec.plots_allowed;
        // A directory that a read-only directory really holds is read-only
        // too, whatever path names it.
        state.readonly = spec.readonly || placement.of_directory(spec.path).readonly;
        if (const std::optional<uint64_t> first = disk_scan.same_as[d]) {
            state.temp_allowed = 0;
            state.plots_allowed = 0;
            if (state.readonly) directory_states[*first].readonly = 1;
            state.readonly = directory_states[*first].readonly;
            // The same text twice (a trailing separator is dropped from
            // "A/") names no other directory to compare with.
            const fs::path& earlier = directory_specs[*first].path;
            if (disk_scan.reported_second_names.insert(d).second)
                log("WARNING: Found directory " + quoted_path(spec.path) + " specified twice" +
                    (earlier == spec.path ? "" : ", same as " + quoted_path(earlier)) + ", it will be ignored");
        }
        found_paths[d].clear();
        disk_scan.found[d].clear();
        disk_scan.found_leftovers[d].clear();
        directory_bytes[d] = 0;
    }
    disk_scan.told_space_faults = std::move(space_faults);
    settle_directory_faults();

    const uint64_t directories = directory_specs.size();
    scan_pool->run([this](uint64_t worker, uint64_t d) { enumerate_directory(worker, d); }, directories);
    report_walk_faults(*this);
    // Whatever a read-only directory's walk reached is read-only, by any path
    // (a bind mount, a hard link); so is a storage directory it reached. Where
    // the walk could not reach everything, the rest of those disks is
    // read-only for this scan, and a storage directory there is held.
    disk_scan.readonly_ids = {};
    std::optional<std::vector<MountedFileSystem>> mounts;
    bool mounts_read = false;
    for (uint64_t d = 0; d < directories; ++d) {
        if (!directory_states[d].readonly) continue;
        if (!mounts_read) {
            mounts = read_mount_table();
            if (mounts) disk_scan.readonly_ids.layers = overlay_layer_devices(*mounts);
            mounts_read = true;
        }
        const std::set<FileIdentity>& reached = disk_scan.reached[d];
        disk_scan.readonly_ids.ids.insert(reached.begin(), reached.end());
    }
    note_unreached_devices(*this, mounts);
    for (uint64_t d = 0; d < directories; ++d) {
        const std::optional<FileIdentity>& root = disk_scan.roots[d];
        if (!root || !disk_scan.readonly_ids.covers(*root)) continue;
        DirectoryState& state = directory_states[d];
        if (!state.readonly && disk_scan.readonly_ids.ids.count(*root) == 0) state.held = 1;
        state.readonly = 1;
    }
    tell_unreached_disks(*this);
    settle_found_files(disk_scan.found, directory_states, placement, found_paths, disk_scan);
    settle_leftovers(directory_states, placement, disk_scan);

    if (settings.read_threads_copy == 0) {
        scan_pool->run([this](uint64_t worker, uint64_t d) { read_file_headers(worker, d); }, directories);
    } else {
        header_batches.clear();
        for (uint64_t d = 0; d < directories; ++d)
            for (const fs::path& path : found_paths[d]) header_batches.emplace_back(d, path);
        std::shuffle(header_batches.begin(), header_batches.end(), scan_shuffle_rng);
        const uint64_t batches = (header_batches.size() + header_batch_files - 1) / header_batch_files;
        scan_pool->run([this](uint64_t worker, uint64_t b) { read_file_headers(worker, b); }, batches);
    }

    for (size_t d = 0; d < directory_specs.size(); ++d) {
        const int64_t limit = directory_specs[d].size_limit;
        if (limit == -1) continue;
        DirectoryState& state = directory_states[d];
        // Unknown free space stays unknown: a missing disk under a limit
        // takes nothing and is waited for, as without one.
        if (state.free_bytes == ~uint64_t{0}) continue;
        if (directory_bytes[d] >= uint64_t(limit))
            state.free_bytes = 0;
        else
            state.free_bytes = std::min(state.free_bytes, uint64_t(limit) - directory_bytes[d]);
    }

    mark_taken_temp_names(*this);
    settle_held_key_plots();

    if (first_scan) {
        print_first_scan_warnings();
        report_directories();
        {
            std::lock_guard lock(state_mutex);
            first_scan_pending = false;
        }
        first_scan = 0;
        testing_wake.notify_all();
    } else {
        print_rescan_lines();
    }
}

void FarmCore::enumerate_directory(uint64_t, uint64_t d)
{
    const fs::path& root = directory_specs[d].path;
    std::vector<FoundFile>& found = disk_scan.found[d];
    std::vector<FoundFile>& leftovers = disk_scan.found_leftovers[d];
    std::vector<std::pair<fs::path, std::string>>& faults = disk_scan.walk_faults[d];
    // A second name of an earlier directory: that one's walk covers it.
    if (disk_scan.same_as[d]) return;
    // A read-only directory's walk notes every directory and file it reaches.
    std::set<FileIdentity>* reached = directory_states[d].readonly ? &disk_scan.reached[d] : nullptr;
    // ... and what it leaves unreached: a directory it may not enter or
    // cannot list, an entry whose status it cannot read, the directory itself
    // when it cannot be reached; with why, and the device of the folder it
    // lies in when known.
    const auto unreached_at = [&](const fs::path& path, const std::string& reason, std::optional<uint64_t> device) {
        if (reached) disk_scan.unreached[d].push_back({path, reason, device});
    };
    const std::optional<uint64_t> device_files = device_file_system();
    const auto pseudo = [&](const fs::path& directory, const FileIdentity& id) {
        return (device_files && id.device == *device_files) || pseudo_file_system(directory);
    };
    const DirectoryLister& lister = disk_scan.lister != nullptr ? *disk_scan.lister : system_directory_lister();
    // An entry's identity; false when it is gone by now, or when its status
    // cannot be read, which is told when `tell` is set.
    const auto identify_entry = [&](const fs::path& path, const FileIdentity& parent, FileIdentity& id, bool tell) {
        if (identify(path, id)) return true;
        const int error = errno;  // of the one status call identify makes
        if (error == ENOENT || error == ENOTDIR) return false;
        unreached_at(path, error_text(error), parent.device);
        if (tell) faults.emplace_back(path, "WARNING: 986A8313: " + quoted_path(path) + ": " + error_text(error));
        return false;
    };
    std::error_code ec;
    // Directories are known by device and inode, so a link back up the tree
    // or a second link to one place is walked once.
    std::set<FileIdentity> walked;
    FileIdentity root_id;
    const bool root_known = identify(root, root_id);
    const int root_error = root_known ? 0 : errno;
    if (root_known && pseudo(root, root_id)) return;
    // Each directory is listed whole and closed before the walk goes down
    // into it, so however deep the tree, one directory is open at a time;
    // the entries are still visited as a depth-first walk meets them.
    struct Listed {
        std::vector<DirectoryLister::Entry> entries;
        size_t next = 0;
        FileIdentity id;
    };
    std::vector<Listed> open;
    open.push_back({lister.list(root, ec), 0, root_id});
    // A directory that cannot be reached at all (a folder above it may not
    // be entered) may still lead to files on its disk; one that is not there
    // leads nowhere.
    if (!root_known && root_error != ENOENT && root_error != ENOTDIR && root_error != ELOOP)
        unreached_at(root, error_text(root_error), std::nullopt);
    else if (ec && root_known)
        unreached_at(root, ec.message(), root_id.device);
    if (ec && ec != std::errc::permission_denied) {
        log("ERROR: Failed to enumerate files in directory " + quoted_path(root));
        return;
    }
    if (root_known) {
        walked.insert(root_id);
        if (reached) reached->insert(root_id);
    }

    while (!open.empty()) {
        Listed& listed = open.back();
        if (listed.next == listed.entries.size()) {
            open.pop_back();
            continue;
        }
        const FileIdentity parent = listed.id;
        const DirectoryLister::Entry entry = std::move(listed.entries[listed.next++]);

        const fs::path& path = entry.path;
        fs::file_type type = entry.type;
        // A file left under a private name by a removal cut short is noted
        // to be put back, never read or counted under that name, whatever it
        // holds; a link under such a name is not followed to it.
        const bool left_over = name_before_removal(path.filename().string()).has_value();
        if (left_over) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                leftovers.push_back({path, {uint64_t(st.st_dev), uint64_t(st.st_ino)}, parent});
        }
        if (type == fs::file_type::none || type == fs::file_type::symlink) {
            type = fs::status(path, ec).type();
            if (ec) {
                if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
                    ec != std::errc::too_many_symbolic_link_levels)
                    unreached_at(path, ec.message(), parent.device);
                faults.emplace_back(path, "WARNING: 986A8313: " + quoted_path(path) + ": " + ec.message());
                continue;
            }
        }
        FileIdentity id;
        if (type == fs::file_type::directory) {
            // A directory that is gone by now, or whose status cannot be
            // read, is not walked; nor is a view of the kernel's state, which
            // only a crossing into another file system can lead to.
            if (!identify_entry(path, parent, id, true) || !walked.insert(id).second) continue;
            if (id.device != parent.device && pseudo(path, id)) continue;
            if (reached) reached->insert(id);
            std::vector<DirectoryLister::Entry> entries = lister.list(path, ec);
            // Gone or no longer a directory since it was met (the next scan
            // sees what stands there now), or not to be entered: passed over
            // quietly.
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
            if (ec) unreached_at(path, ec.message(), id.device);
            if (ec == std::errc::permission_denied) continue;
            // One subtree that cannot be read costs only itself.
            if (ec) {
                faults.emplace_back(path, "WARNING: Failed to enumerate files in directory " + quoted_path(path) +
                                              ": " + ec.message() + ", files in it will be ignored");
                continue;
            }
            open.push_back({std::move(entries), 0, id});
            continue;
        }
        if (type != fs::file_type::regular) continue;
        const bool candidate =
            !left_over && (has_plot_extension(path) || path.filename() == temp_file_name || settings.verbosity >= 2);
        if (!candidate && !reached) continue;
        const bool known = identify_entry(path, parent, id, candidate);  // false: gone since it was listed
        if (known && reached) reached->insert(id);
        if (!candidate || !known) continue;
        {
            std::lock_guard lock(scan_mutex);
            if (failed_deletions.count(path) != 0) continue;
        }
        found.push_back({path, id, parent});
    }
}

void FarmCore::read_file_headers(uint64_t, uint64_t task)
{
    if (settings.read_threads_copy == 0) {
        for (const fs::path& path : found_paths[task]) read_found_file(task, path);
        return;
    }
    const uint64_t first = task * header_batch_files;
    const uint64_t last = std::min<uint64_t>(first + header_batch_files, header_batches.size());
    for (uint64_t i = first; i < last; ++i) read_found_file(header_batches[i].first, header_batches[i].second);
}

void FarmCore::read_found_file(uint64_t d, const fs::path& path)
{
    std::array<uint8_t, plotformat::key_block_bytes> key_block{};
    ScannedFile file;
    try {
        file = read_scanned_file(path, d, key_block);
    } catch (const std::runtime_error& e) {
        // One file that cannot be read (gone, locked away, not a file at
        // all) stays out of this scan; the rest goes on.
        OPENSSL_cleanse(key_block.data(), key_block.size());
        warn_once(*this, path, "WARNING: " + failure_text(e));
        return;
    }
    file.readonly = disk_scan.readonly_paths.count(path) != 0;
    take_empty_file_as_ours(file, path);
    bool usable = false;
    try {
        usable = classify_file(file, path, first_scan);
    } catch (...) {
        log(with_failure_text("WARNING: D0E54289"));
        usable = false;
    }

    account_scanned_file(file, path, usable, key_block);
    OPENSSL_cleanse(key_block.data(), key_block.size());
    if (!usable) return;

    std::lock_guard lock(scan_mutex);
    directory_bytes[d] += file.file_size;
    scanned_files.push_back(file);
    scanned_paths.push_back(path);
    if (is_complete_plot(file)) {
        try {
            if (complete_plot_ids.count(file.plot_id) != 0) duplicate_plot_ids.insert(file.plot_id);
        } catch (const std::bad_alloc&) {
            log("WARNING: 8781B0F8");
        }
        try {
            complete_plot_ids.insert(file.plot_id);
        } catch (const std::bad_alloc&) {
            log("WARNING: 1CAD0C20");
        }
    }
}
