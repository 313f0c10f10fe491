// Directories that new plots pass over for now.
//
// A disk unmounted under a running client leaves its mount point as an empty
// folder of the disk beneath, often the system disk: a directory that was a
// mount point when the scan first found it and now shares its parent's device
// has lost its disk. Nothing is created or deleted there until the disk is
// back.
//
// A directory that the client may not enter (another owner's folder of mode
// 0700, say) is of no use for anything: it is told once with the system's
// reason, and waited for like the others, never taken for a directory that
// was not given.
//
// A directory where a plot could not be started or written (a read-only
// remount, a full quota, a disk that fails every write) would be chosen again
// by its free space at every pass. It is passed over until the rescan
// interval has passed or the scan finds room made there or its identity
// changed, while the other directories plot as usual.

#include "farm/disks/directory_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "farm/disks/directory_placement.h"
#include "farm/disks/file_recheck.h"
#include "farm/farm_core.h"
#include "runtime/message_text.h"

namespace fs = std::filesystem;

std::optional<bool> on_own_device(const fs::path& directory)
{
    struct stat self {}, parent {};
    if (::stat(directory.c_str(), &self) != 0 || ::stat((directory / "..").c_str(), &parent) != 0) return std::nullopt;
    return self.st_dev != parent.st_dev;
}

namespace {

FarmCore::TimePoint now_of(const DiskScanState& scan)
{
    return scan.clock ? scan.clock() : std::chrono::steady_clock::now();
}

// Room that a directory passed over must gain to be tried again at once.
constexpr uint64_t room_made_bytes = uint64_t(1) << 30;

}  // namespace

void FarmCore::settle_directory_faults()
{
    DiskScanState& scan = disk_scan;
    const size_t n = directory_specs.size();
    scan.first_mount_point.resize(n);
    for (size_t d = 0; d < n; ++d) {
        if (d < scan.same_as.size() && scan.same_as[d]) continue;  // the first naming speaks for it
        const std::optional<bool> mounted = on_own_device(directory_specs[d].path);
        if (!mounted) continue;
        std::optional<bool>& first = scan.first_mount_point[d];
        if (!first) first = *mounted;
        const fs::path& path = directory_specs[d].path;
        if (*first && !*mounted) {
            directory_states[d].disk_missing = 1;
            if (scan.missing_disks.insert(d).second)
                log("WARNING: Directory " + quoted_path(path) +
                    " is no longer a mount point, its disk is missing: nothing will be created there until it "
                    "returns");
        } else if (scan.missing_disks.erase(d) != 0) {
            log("Directory " + quoted_path(path) + " is a mount point again, its disk is back");
        }
    }

    // Only a writable directory whose free space was read is tried: a
    // read-only one is only walked, and one whose free space could not be
    // read was told so with the reason already.
    std::map<uint64_t, std::string> closed;
    for (size_t d = 0; d < n; ++d) {
        DirectoryState& state = directory_states[d];
        if ((d < scan.same_as.size() && scan.same_as[d]) || state.readonly || state.free_bytes == ~uint64_t{0})
            continue;
        const fs::path& path = directory_specs[d].path;
        if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) continue;
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) continue;  // gone since its space was read: the next scan tells
        state.closed = 1;
        const std::string warning = "WARNING: Directory " + quoted_path(path) + " can not be used: " +
                                    error_text(error) +
                                    ", nothing will be created or deleted in it until it can be entered";
        const auto before = scan.told_closed_directories.find(d);
        if (before == scan.told_closed_directories.end() || before->second != warning) log(warning);
        closed.emplace(d, warning);
    }
    scan.told_closed_directories = std::move(closed);

    const TimePoint now = now_of(scan);
    for (auto it = scan.write_failures.begin(); it != scan.write_failures.end();) {
        const uint64_t d = it->first;
        const DiskScanState::WriteFailure& failure = it->second;
        // Free space that other programs' writes move up and down is no
        // change; room made there (a gibibyte or more) is.
        const uint64_t free_now = directory_states[d].file_system_free;
        const bool room_made = failure.free_bytes != ~uint64_t{0} && free_now != ~uint64_t{0} &&
                               free_now >= failure.free_bytes && free_now - failure.free_bytes >= room_made_bytes;
        const bool unchanged = d < n && now - failure.at < std::chrono::seconds(rescan_delay()) && !room_made &&
                               d < scan.roots.size() && scan.roots[d] == failure.root;
        if (!unchanged) {
            it = scan.write_failures.erase(it);
            continue;
        }
        directory_states[d].write_failed = 1;
        ++it;
    }
}

void FarmCore::note_plot_files(const StartPlotDecision& decision)
{
    plot_files.clear();
    for (const int64_t choice : decision.temp_choices) {
        if (choice >= 0) {
            const uint64_t i = uint64_t(choice);
            if (i < scanned_files.size()) plot_files.emplace_back(scanned_files[i].directory_index, scanned_paths[i]);
        } else if (uint64_t(~choice) < directory_specs.size()) {
            plot_files.emplace_back(uint64_t(~choice), directory_specs[uint64_t(~choice)].path / temp_file_name);
        }
    }
    if (decision.output_choice < 0) plot_files.emplace_back(uint64_t(~decision.output_choice), plot_working_path);
}

void FarmCore::pass_over_failed_directories(const std::exception_ptr& failure) noexcept
{
    try {
        std::string text;
        bool in_use = false;
        try {
            std::rethrow_exception(failure);
        } catch (const FileHeldElsewhere&) {
            // Another client's doing, not the directory's: tried again at once.
            return;
        } catch (const FileInUseElsewhere& e) {
            text = e.what();
            in_use = true;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            return;
        }
        // A failure of a file, or of a directory the plot start found
        // unusable, names it in quotes.
        const auto names = [&](const fs::path& path) {
            return text.find(quoted_path(path)) != std::string::npos ||
                   text.find("\"" + path.string() + "\"") != std::string::npos;
        };
        std::map<uint64_t, fs::path> failed;  // with the first file of the plot named there
        for (const auto& [d, path] : plot_files) {
            if (names(path))
                failed.emplace(d, path);
            else if (d < directory_specs.size() && names(directory_specs[d].path))
                failed.emplace(d, fs::path());
        }
        const DiskProbe& probe = disk_scan.probe != nullptr ? *disk_scan.probe : system_disk_probe();
        for (const auto& [d, file] : failed) {
            if (d >= directory_specs.size()) continue;
            const fs::path& path = directory_specs[d].path;
            DiskScanState::WriteFailure mark;
            mark.at = now_of(disk_scan);
            std::error_code ec;
            const DiskSpace space = probe.space(path, ec);
            if (!ec) mark.free_bytes = space.available;
            if (FileIdentity id; identify(path, id)) mark.root = id;
            disk_scan.write_failures[d] = mark;
            const std::string pause = " for " + format_duration(uint64_t(rescan_delay())) + " or until it changes";
            if (in_use && !file.empty())
                log("WARNING: Temporary file " + quoted_path(file) + " is in use by another process, no new plot " +
                    "goes to directory " + quoted_path(path) + pause);
            else
                log("WARNING: A plot could not be written in directory " + quoted_path(path) +
                    ", no new plot goes there" + pause);
        }
    } catch (...) {
        // Without memory to note it, the directory is simply tried again.
    }
}
