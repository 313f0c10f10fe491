// One planning pass of the plot manager: honour a stop request, rescan the
// directories, then carry out at most one action: wait for unknown space,
// delete one stale file, start one plot, report a shortage of space, or find
// that nothing is left to do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "farm/disks/file_recheck.h"
#include "farm/farm_core.h"
#include "runtime/message_text.h"

namespace fs = std::filesystem;

namespace {

bool still_empty(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

int64_t FarmCore::plan_next_action()
{
    bool finished = false;
    {
        std::lock_guard lock(state_mutex);
        finished = plotting_finished != 0;
    }
    if (stop_requested) {
        carry_out_stop();
        return 1;
    }
    if (finished && settings.rescan_interval == 0) return 60;
    if (settings.verbosity >= 1) log("Enumerating files");
    try {
        scan_directories();
    } catch (...) {
        log(with_failure_text("ERROR: File enumeration failed"));
        return 5;
    }
    if (stop_requested) {
        carry_out_stop();
        return 1;
    }
    // A finished plot manager only keeps the scan running, which still
    // registers new plots for mining, and puts files that a removal cut short
    // left aside back under their names, where the scan then finds them.
    if (finished) {
        try {
            if (put_back_leftover()) return 1;
        } catch (...) {
            log(with_failure_text("ERROR: Plan failed"));
            return 5;
        }
        return rescan_delay();
    }
    return plan_from_scan();
}

int64_t FarmCore::plan_from_scan()
{
    try {
        // A directory whose free space is unknown costs only itself; the
        // pass waits for it only where nothing else is to be done.
        const bool space_unknown = waits_for_free_space(directory_states);

        if (put_back_leftover()) return 1;
        if (remove_working_twin()) return 1;
        if (const auto stale = choose_file_to_delete(directory_states, scanned_files)) {
            DeleteFileDecision decision;
            decision.file_index = *stale;
            return delete_file(decision);
        }
        if (settings.no_plotting) return space_unknown ? 10 : nothing_left_to_do();

        TempChoices choices{};
        uint64_t temp_count = 0;
        uint64_t temp_space = 0;
        bool plan_complete = true;
        if (!settings.no_temp) {
            temp_count = plan_temp_files(directory_states, scanned_files, choices);
            plan_complete = temp_count != 0;
            if (plan_complete) temp_space = temp_space_per_file(temp_count);
        }
        if (plan_complete) {
            const std::span<const int64_t> planned(choices.data(), temp_count);
            if (const auto output = choose_output_directory(directory_states, scanned_files, planned, temp_space,
                                                            settings.level_byte)) {
                StartPlotDecision decision;
                decision.temp_choices.assign(planned.begin(), planned.end());
                decision.output_choice = ~int64_t(*output);
                try {
                    start_plotting(decision);
                } catch (...) {
                    log(with_failure_text("ERROR: Failed to start plotting"));
                    note_plot_files(decision);
                    pass_over_failed_directories(std::current_exception());
                    return 5;
                }
                note_plot_files(decision);
                return 0;
            }
        }
        // A directory passed over for now may take the plot later: wait for
        // it rather than report a shortage or end the plotting.
        if (space_unknown) return 10;
        if (passes_over_directories(directory_states)) return rescan_delay();

        std::unique_ptr<SpaceShortageDecision> shortage =
            analyse_space_shortage(directory_states, scanned_files, settings.level_byte);
        if (!shortage) return nothing_left_to_do();
        if (last_space_shortage && *last_space_shortage == *shortage) return 20;
        try {
            report_space_shortage(*shortage);
            last_space_shortage = std::move(shortage);
        } catch (...) {
            log(with_failure_text("ERROR: C685854F"));
        }
        return 20;
    } catch (...) {
        log(with_failure_text("ERROR: Plan failed"));
        return 5;
    }
}

int64_t FarmCore::delete_file(const DeleteFileDecision& decision)
{
    try {
        const ScannedFile& file = scanned_files.at(decision.file_index);
        const fs::path path = scanned_paths.at(decision.file_index);
        if (file.file_type == unknown_file) throw std::runtime_error("Unknown file type");
        if (!file.header_valid && !file.empty) throw std::runtime_error("Invalid file header");
        if (file.version > 2) throw std::runtime_error("Unsupported file version");
        if (file.file_type == plot_file && file.sealed && file.completed)
            throw std::runtime_error("File is a completed plot");

        const auto give_up = [&](const std::string& warning) {
            log(warning);
            std::lock_guard lock(scan_mutex);
            failed_deletions.insert(path);
        };
        // The file is opened again through its directory and checked to be
        // the very file the scan recorded, locked, and only then read once
        // more, so that a file that has become a finished plot, that another
        // process uses or is about to use, or that something else now stands
        // in for, stays. The lock holds until the name is gone.
        std::optional<RecheckedFile> target;
        try {
            const auto recorded = disk_scan.recorded.find(path);
            if (recorded == disk_scan.recorded.end()) throw std::runtime_error("Final check before delete failed");
            target.emplace(path, recorded->second, disk_scan.readonly_ids, directory_specs, O_RDWR);
            target->lock(path);
            // An empty file of ours goes only while it is still empty.
            const bool may_delete = file.empty ? still_empty(target->descriptor())
                                               : plotformat::may_delete_file(target->descriptor(), path);
            if (!may_delete) throw std::runtime_error("Final check before delete failed");
            target->remove_and_close(path, plot_file_seams);
        } catch (...) {
            target.reset();
            give_up(with_failure_text("WARNING: Failed to delete file " + quoted_path(path)));
            return 1;
        }
        log("File deleted \"" + plot_display_path(path) + "\"");
        return 1;
    } catch (...) {
        log(with_failure_text("ERROR: Failed to delete file"));
        return 5;
    }
}

bool FarmCore::remove_working_twin()
{
    for (const DiskScanState::WorkingTwin& twin : disk_scan.working_twins) {
        const DirectoryState& state = directory_states.at(twin.directory_index);
        if (state.readonly || state.disk_missing) continue;
        const auto plot = std::find(scanned_paths.begin(), scanned_paths.end(), twin.final_path);
        if (plot == scanned_paths.end()) continue;
        const ScannedFile& file = scanned_files[size_t(plot - scanned_paths.begin())];
        if (file.readonly || !is_complete_plot(file)) continue;

        // The working name is checked through the directory to be still the
        // file the scan found, and locked, as for any removal, so that no one
        // puts the name back while it is on its way out. It goes only while
        // both names lead to that file: the plot stays under its final name
        // whatever happens.
        bool removed = true;
        try {
            RecheckedFile working(twin.path, {twin.id, twin.directory}, disk_scan.readonly_ids, directory_specs,
                                  O_RDWR);
            working.lock(twin.path);
            working.require_unchanged();
            working.remove_and_close(twin.path, plot_file_seams, twin.final_path.filename().string());
        } catch (...) {
            log(with_failure_text("WARNING: Failed to delete file " + quoted_path(twin.path)));
            removed = false;
        }
        if (removed) {
            log("File deleted \"" + plot_display_path(twin.path) + "\"");
        } else {
            std::lock_guard lock(scan_mutex);
            failed_deletions.insert(twin.path);
        }
        return true;
    }
    return false;
}

bool FarmCore::put_back_leftover()
{
    for (const DiskScanState::Leftover& leftover : disk_scan.leftovers) {
        const DirectoryState& state = directory_states.at(leftover.directory_index);
        if (state.readonly || state.disk_missing) continue;
        const auto key = std::pair(leftover.path, leftover.id);
        if (disk_scan.failed_put_backs.count(key) != 0) continue;
        const std::string aside = leftover.path.filename().string();
        const fs::path name = leftover.path.parent_path() / name_before_removal(aside).value();

        // Back under its name, the file is what it was before its removal
        // began: the next pass deletes it again, mines it or removes its
        // working name, as for any other file. One whose lock someone holds
        // is still being removed, by another client most likely, and is
        // left to it: should it stay, a later pass puts it back.
        PutBack outcome = PutBack::gone;
        try {
            const runtime::FileHandle directory = open_rechecked_directory(
                leftover.path.parent_path(), leftover.directory, disk_scan.readonly_ids, directory_specs);
            outcome = put_back_name(directory.descriptor(), aside, leftover.id, plot_file_seams);
        } catch (...) {
            log(with_failure_text("WARNING: Failed to restore file " + quoted_path(name) + " from " +
                                  quoted_path(leftover.path)));
            disk_scan.failed_put_backs.insert(key);
            return true;
        }
        if (outcome == PutBack::held || outcome == PutBack::gone) continue;
        if (outcome == PutBack::name_taken) {
            if (disk_scan.told_leftovers.insert(key).second)
                log("WARNING: Found file " + quoted_path(leftover.path) + " left by an interrupted deletion of " +
                    quoted_path(name) + ", it stays there while that name is taken");
            continue;
        }
        disk_scan.told_leftovers.erase(key);
        log("File restored \"" + plot_display_path(name) + "\"");
        return true;
    }
    return false;
}

void FarmCore::carry_out_stop()
{
    plotter.reset();
    release_plotting_memory();
    std::lock_guard lock(state_mutex);
    stopped = 1;
}

int64_t FarmCore::nothing_left_to_do()
{
    const int64_t rescan = rescan_delay();
    {
        std::lock_guard lock(state_mutex);
        if (!testing_queue.empty() || first_scan_pending || testing_busy) return rescan;
    }
    if (settings.no_stop) {
        log("No plotting or testing required, keep tracking");
        return 10;
    }
    {
        std::lock_guard lock(state_mutex);
        plotting_finished = 1;
    }
    log("No more plotting or testing required");
    plotter.reset();
    release_plotting_memory();
    if (settings.no_mining) request_stop();
    return rescan;
}
