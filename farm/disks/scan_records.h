#pragma once

// What a directory scan learns about the storage directories and the files in
// them: one record per usable file, one state per directory, and the
// statistics and queue entries that the first scan gathers.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "farm/disks/directory_listing.h"
#include "farm/disks/disk_space.h"

// Every temporary file of a plot has this name in its temporary directory.
inline constexpr const char* temp_file_name = "Tarvo.tmp";

// How the keys of a complete plot stand. The first six are the results of
// PlotKeyProvider::classify_keys.
enum PlotKeyState : int32_t {
    own_keys = 0,
    delegated_resolved = 1,
    delegated_unknown_key = 2,
    delegated_no_password = 3,
    delegated_password_known = 4,
    unsupported_keys = 5,
    not_evaluated = 6,
};

enum ScannedFileType : int32_t {
    unknown_file = 0,
    plot_file = 1,  // magic "TRVOPLOT"
    temp_file = 2,  // magic "TRVOTEMP"
};

// One file found by a scan. Flags hold 0 or 1; fields a header does not carry
// stay 0.
struct ScannedFile {
    uint64_t directory_index = 0;
    uint64_t file_size = 0;
    int32_t file_type = unknown_file;
    uint8_t header_valid = 0;
    uint8_t check_value_matches = 0;
    uint8_t version = 0;
    uint8_t sealed = 0;
    uint8_t completed = 0;
    uint8_t level = 0;
    uint8_t sparse = 0;
    uint8_t keys_present = 0;
    uint8_t temp_file_count = 0;
    uint8_t temp_file_index = 0;
    uint64_t link_value = 0;
    std::array<uint8_t, 32> plot_id{};
    int32_t key_state = not_evaluated;
    uint8_t seen_at_first_scan = 0;
    // Found under a read-only directory, or lying in one: never written,
    // reused or deleted.
    uint8_t readonly = 0;
    // Empty, under the temporary file's name or a working plot's name: what a
    // plot start leaves when the client ends before the plotter wrote the
    // file's first bytes. It holds nothing and is ours: a stale temporary or
    // working file, reused or deleted like one.
    uint8_t empty = 0;
};

// A finished plot that can be mined: a plot file of a known version whose
// header and check value are in place and that was completed and sealed.
inline bool is_complete_plot(const ScannedFile& f)
{
    return f.file_type == plot_file && f.version <= 2 && f.header_valid && f.check_value_matches && f.sealed &&
           f.completed;
}

// What a scan found out about one storage directory.
struct DirectoryState {
    uint64_t free_bytes = ~uint64_t{0};        // all ones: unknown
    uint64_t plot_count_limit = ~uint64_t{0};  // all ones: no limit
    uint8_t temp_allowed = 0;
    uint8_t plots_allowed = 0;
    uint8_t readonly = 0;
    // Read-only for this scan only, though not read-only by itself: a
    // read-only directory whose walk left something unreached may lead to
    // files on its disk. It waits like a directory passed over, and the
    // first scan that no longer holds it may plot there.
    uint8_t held = 0;
    // The file system the directory lies on and the bytes that file system
    // still takes: directories on one file system share those bytes. All
    // ones: unknown, the directory shares with no other.
    uint64_t file_system = ~uint64_t{0};
    uint64_t file_system_free = ~uint64_t{0};
    // Something that is not a temporary file of ours holds the temporary
    // file's name here, so no temporary file is placed in this directory.
    uint8_t temp_name_taken = 0;
    // The directory's disk is missing: it was a mount point when first found
    // and is now a plain folder of the disk beneath. Nothing is created or
    // deleted in it until its disk returns.
    uint8_t disk_missing = 0;
    // The client may not enter the directory (the system refuses to search
    // it): nothing can be created, found or deleted in it, so it takes no
    // plot and no temporary file until it can be entered.
    uint8_t closed = 0;
    // A plot could not be started or written here lately: new plots pass it
    // over for now.
    uint8_t write_failed = 0;
};

// A file or directory as the system knows it, whatever path leads to it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// A device number that stands for every device: a walk left something
// unreached and the mount table, which tells what is mounted beneath it,
// could not be read.
inline constexpr uint64_t every_device = ~uint64_t{0};

// What the read-only directories' walks put out of reach of any writing, by
// any path: every file and directory they reached, and every device on which
// a walk left something unreached (a subtree it could not list, the
// directory itself when it cannot be reached) or that is mounted beneath
// what it left unreached, since a file there may have another name
// elsewhere.
struct ReadOnlyReach {
    std::set<FileIdentity> ids;
    std::set<uint64_t> devices;
    // The disks beneath an overlay that a read-only directory's walk went
    // through, with the overlays that led there: the overlay shows their
    // files on devices of its own, so a second name of one of them on those
    // disks cannot be told.
    std::map<uint64_t, std::set<uint64_t>> behind_overlays;
    // The disks each overlay's layers lie on, by the overlay's device: where
    // one of them is held, so is the overlay, whose files show other numbers,
    // unless only that very overlay holds it.
    std::map<uint64_t, std::set<uint64_t>> layers;
    bool holds_device(uint64_t device) const
    {
        if (devices.count(device) != 0 || devices.count(every_device) != 0 || behind_overlays.count(device) != 0 ||
            behind_overlays.count(every_device) != 0)
            return true;
        const auto overlay = layers.find(device);
        if (overlay == layers.end()) return false;
        for (const uint64_t layer : overlay->second) {
            if (devices.count(layer) != 0) return true;
            const auto behind = behind_overlays.find(layer);
            if (behind != behind_overlays.end() &&
                std::any_of(behind->second.begin(), behind->second.end(), [&](uint64_t o) { return o != device; }))
                return true;
        }
        return false;
    }
    bool covers(const FileIdentity& id) const { return ids.count(id) != 0 || holds_device(id.device); }
};

// A candidate file that a directory's walk found, and the directory that
// held it as the walk went.
struct FoundFile {
    std::filesystem::path path;
    FileIdentity id;
    FileIdentity directory;
};

// What the scan keeps beside the tables above: how it asks for free space,
// the candidates of each directory's walk, the found files that must not be
// written, and the paths already warned about (unreadable, or in the
// temporary file's way), which are warned about once a run.
//
// Directories and files are known by identity: each storage directory's
// identity at the last scan (none when it could not be found), the earlier
// directory that a directory is a second name of, everything a read-only
// directory's walk reached, and the identities of every recorded file, which
// a deletion or reuse checks again.
struct DiskScanState {
    const DiskProbe* probe = nullptr;  // null: the system's
    std::vector<std::vector<FoundFile>> found;
    // How the walks list directories (null: the system's), and what they
    // could not follow (a subtree they could not list, an entry whose status
    // they could not read): per directory, the warning line for each such
    // path. A line is printed when its path first fails or fails otherwise
    // than at the last scan; a path that is fine again is forgotten.
    const DirectoryLister* lister = nullptr;
    std::vector<std::vector<std::pair<std::filesystem::path, std::string>>> walk_faults;
    std::map<std::filesystem::path, std::string> told_walk_faults;
    std::set<std::filesystem::path> readonly_paths;
    std::set<std::filesystem::path> reported_paths;

    std::vector<std::optional<FileIdentity>> roots;
    std::vector<std::optional<uint64_t>> same_as;
    std::set<uint64_t> reported_second_names;
    std::vector<std::set<FileIdentity>> reached;
    // Per directory, what its read-only walk left unreached: the path, the
    // system's text for why, and the device of the folder it lies in when
    // the walk knew it; or an overlay the walk went through, by its mount
    // point, which holds the disks beneath it for as long as the walk goes
    // through it. Then the devices at or below those paths, each with the
    // first of them that lies there, a path the walk could not read before
    // an overlay (every_device when the mounts cannot be told); and for each
    // writable directory held on such a device, the warning it was last
    // told, until it is no longer held.
    struct Unreached {
        std::filesystem::path path;
        std::string reason;
        std::optional<uint64_t> device;
        bool overlay = false;
    };
    std::vector<std::vector<Unreached>> unreached;
    std::vector<std::map<uint64_t, size_t>> unreached_devices;
    std::map<uint64_t, std::string> told_unreached_disks;
    // The free-space warning each directory was last told, until its free
    // space can be read again.
    std::map<uint64_t, std::string> told_space_faults;
    ReadOnlyReach readonly_ids;
    struct Recorded {
        FileIdentity id;
        FileIdentity directory;
    };
    std::map<std::filesystem::path, Recorded> recorded;
    // A working name found beside the final name of the same file in one
    // directory: the plot is taken by its final name, and the working name
    // is removed while it still names that file.
    struct WorkingTwin {
        uint64_t directory_index = 0;
        std::filesystem::path path;
        std::filesystem::path final_path;
        FileIdentity id;
        FileIdentity directory;
    };
    std::vector<WorkingTwin> working_twins;
    // A regular file under the private name of a removal cut short
    // (name_moves.h), which the scan neither reads nor counts: what each
    // walk found, then those in directories that may be written, each file
    // once. Each is put back under the name it was moved aside from. Those
    // found with that name taken by another file, by private name and
    // identity, warned about once until they go back; and those whose put-back
    // failed, not tried again while that private name leads to that file.
    std::vector<std::vector<FoundFile>> found_leftovers;
    struct Leftover {
        uint64_t directory_index = 0;
        std::filesystem::path path;
        FileIdentity id;
        FileIdentity directory;
    };
    std::vector<Leftover> leftovers;
    std::set<std::pair<std::filesystem::path, FileIdentity>> told_leftovers;
    std::set<std::pair<std::filesystem::path, FileIdentity>> failed_put_backs;

    // Per storage directory, whether it was a mount point when the scan first
    // could tell (unset until then), and the directories warned about as
    // missing their disk, until the disk returns.
    std::vector<std::optional<bool>> first_mount_point;
    std::set<uint64_t> missing_disks;
    // The warning each directory that may not be entered was last told,
    // until it can be entered again.
    std::map<uint64_t, std::string> told_closed_directories;

    // Directories where a plot could not be started or written, by index:
    // when, and the free bytes and identity the directory had then. New
    // plots pass such a directory over until the rescan interval has passed
    // or a scan finds either changed.
    struct WriteFailure {
        std::chrono::steady_clock::time_point at;
        uint64_t free_bytes = ~uint64_t{0};
        std::optional<FileIdentity> root;
    };
    std::map<uint64_t, WriteFailure> write_failures;
    std::function<std::chrono::steady_clock::time_point()> clock;  // null: the steady clock
};

// The complete plots of one directory that share one key text.
struct DirectoryPlotStats {
    uint64_t plot_count = 0;
    std::array<uint64_t, 15> level_counts{};  // by level byte 0 to 14
    uint64_t sparse_count = 0;
    uint64_t untested_count = 0;
    uint8_t password_needed = 0;
};

// One plot waiting for the tester, with what the scan that queued it found
// it to be: the file and its directory by identity (none: not recorded), and
// whether it may not be written, by any path that leads to it.
struct TestQueueEntry {
    uint64_t directory_index = 0;
    std::filesystem::path path;
    uint8_t version = 0;
    std::optional<DiskScanState::Recorded> recorded;
    uint8_t readonly = 0;
};

// The counters of one scan, reset when it starts and counted by the header
// readers from several threads.
struct ScanCounters {
    std::atomic<uint64_t> new_plots{0};
    std::atomic<uint64_t> unrelated_files{0};
    std::atomic<uint64_t> unsupported_version_files{0};
    std::atomic<uint64_t> unsupported_key_plots{0};
    std::atomic<uint64_t> readonly_testable_plots{0};
    std::atomic<uint64_t> keyless_plots{0};
    std::atomic<uint64_t> included_plots{0};
    std::atomic<uint64_t> unsupported_level_plots{0};
    std::atomic<uint64_t> password_keys{0};
    std::atomic<uint64_t> password_plots{0};
    std::atomic<uint64_t> total_plots{0};
    std::atomic<uint64_t> mineable_plot_count{0};

    void reset()
    {
        for (std::atomic<uint64_t>* c : {&new_plots, &unrelated_files, &unsupported_version_files,
                                         &unsupported_key_plots, &readonly_testable_plots, &keyless_plots,
                                         &included_plots, &unsupported_level_plots, &password_keys, &password_plots,
                                         &total_plots, &mineable_plot_count})
            c->store(0);
    }
};

// Whether the whole path text ends with one of the four plot extensions.
bool has_plot_extension(const std::filesystem::path& path);
bool path_ends_with(const std::filesystem::path& path, std::string_view ending);
