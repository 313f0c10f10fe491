// The rules of a planning pass: which temporary files a plot uses, which
// stale file goes, where the next plot is written and what a shortage of
// space looks like.

#include "farm/disks/planning.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "plotformat/plot_header.h"

namespace {

// Nothing is created or deleted in a read-only directory, nor in one whose
// disk is missing or that may not be entered.
bool writable(const DirectoryState& d)
{
    return d.readonly == 0 && d.disk_missing == 0 && d.closed == 0;
}

bool space_known(const DirectoryState& d)
{
    return d.free_bytes != ~uint64_t{0};
}

// For a new plot, or for the plan that decides which temporary files stay: a
// directory where a plot failed lately, or whose free space could not be
// read, takes no new plot, but its temporary files are not stale for that.
enum class Purpose { new_plot, keeping };

bool takes_temp_files(const DirectoryState& d, Purpose purpose = Purpose::new_plot)
{
    return d.temp_allowed != 0 && writable(d) && d.temp_name_taken == 0 &&
           (purpose == Purpose::keeping || (d.write_failed == 0 && space_known(d)));
}

// A temporary file that a plan may reuse: one that may be written.
bool reusable_temp_file(const ScannedFile& f, uint64_t directory)
{
    return f.directory_index == directory && f.file_type == temp_file && f.readonly == 0;
}

bool takes_plots(const DirectoryState& d)
{
    return d.plots_allowed != 0 && writable(d) && d.write_failed == 0 && space_known(d);
}

// The number of temporary files a plot uses here (every writable temporary
// directory, at most 16) and the space each needs.
std::pair<uint64_t, uint64_t> temp_plan_size(std::span<const DirectoryState> directories,
                                             Purpose purpose = Purpose::new_plot)
{
    const uint64_t n = std::min<uint64_t>(
        uint64_t(std::count_if(directories.begin(), directories.end(),
                               [&](const DirectoryState& d) { return takes_temp_files(d, purpose); })),
        plotformat::max_temp_files);
    return {n, n == 0 ? 0 : temp_space_per_file(n)};
}

uint64_t space_still_needed(uint64_t needed, uint64_t file_size)
{
    return file_size >= needed ? 0 : needed - file_size;
}

// The bytes a plan may still put into each directory: its own free bytes,
// and no more than its file system still takes once what the plan put into
// the other directories of that file system is counted.
class SpaceBudget {
public:
    explicit SpaceBudget(std::span<const DirectoryState> directories)
    {
        for (const DirectoryState& d : directories) {
            directory_left_.push_back(d.free_bytes);
            size_t group = file_system_left_.size();
            if (d.file_system != ~uint64_t{0}) {
                const auto [known, fresh] = groups_.try_emplace(d.file_system, group);
                if (fresh)
                    file_system_left_.push_back(d.file_system_free);
                else
                    group = known->second;
            } else {
                file_system_left_.push_back(~uint64_t{0});
            }
            group_of_.push_back(group);
        }
    }

    uint64_t room(uint64_t d) const { return std::min(directory_left_[d], file_system_left_[group_of_[d]]); }
    bool fits(uint64_t d, uint64_t bytes) const { return bytes <= room(d); }
    void take(uint64_t d, uint64_t bytes)
    {
        for (uint64_t* left : {&directory_left_[d], &file_system_left_[group_of_[d]]})
            *left = *left > bytes ? *left - bytes : 0;
    }

private:
    std::vector<uint64_t> directory_left_;
    std::vector<uint64_t> file_system_left_;
    std::vector<size_t> group_of_;
    std::map<uint64_t, size_t> groups_;
};

}  // namespace

uint64_t plot_size_for_level(int32_t level_byte)
{
    if (level_byte < 9 || level_byte > 14) throw std::runtime_error("C383B49A");
    return plot_size_by_level[level_byte - 9];
}

uint64_t temp_space_per_file(uint64_t n)
{
    return plotformat::temp_file_space_needed(uint32_t(n));
}

uint64_t finished_plot_count(std::span<const ScannedFile> files, uint64_t directory)
{
    return uint64_t(std::count_if(files.begin(), files.end(), [&](const ScannedFile& f) {
        return f.directory_index == directory && f.file_type == plot_file && f.header_valid && f.sealed &&
               f.completed;
    }));
}

namespace {

uint64_t plan_temp_files_for(Purpose purpose, std::span<const DirectoryState> directories,
                             std::span<const ScannedFile> files, TempChoices& out)
{
    const auto [n, needed] = temp_plan_size(directories, purpose);
    if (n == 0) return 0;

    uint64_t count = 0;
    std::vector<bool> chosen(directories.size(), false);
    SpaceBudget budget(directories);

    // Existing temporary files first: per directory the one closest to the
    // size a file needs, preferring those that already have it.
    for (uint64_t d = 0; d < directories.size(); ++d) {
        if (!takes_temp_files(directories[d], purpose)) continue;
        std::optional<uint64_t> choice;
        for (uint64_t i = 0; i < files.size(); ++i) {
            const ScannedFile& f = files[i];
            if (!reusable_temp_file(f, d)) continue;
            if (!budget.fits(d, space_still_needed(needed, f.file_size))) continue;
            if (!choice) {
                choice = i;
                continue;
            }
            const uint64_t current = files[*choice].file_size;
            if ((current >= needed && f.file_size < current && f.file_size >= needed) ||
                (current < needed && f.file_size > current))
                choice = i;
        }
        if (choice) {
            out[count++] = int64_t(*choice);
            chosen[d] = true;
            budget.take(d, space_still_needed(needed, files[*choice].file_size));
        }
        if (count == 16) return n == 16 ? 16 : 0;
    }

    // New files where there is room for them.
    for (uint64_t d = 0; d < directories.size() && count < n; ++d) {
        if (!takes_temp_files(directories[d], purpose) || chosen[d]) continue;
        if (!budget.fits(d, needed)) continue;
        out[count++] = ~int64_t(d);
        budget.take(d, needed);
    }
    return count == n ? n : 0;
}

}  // namespace

uint64_t plan_temp_files(std::span<const DirectoryState> directories, std::span<const ScannedFile> files,
                         TempChoices& out)
{
    return plan_temp_files_for(Purpose::new_plot, directories, files, out);
}

bool passes_over_directories(std::span<const DirectoryState> directories)
{
    return std::any_of(directories.begin(), directories.end(), [](const DirectoryState& d) {
        return (d.plots_allowed != 0 || d.temp_allowed != 0) && (d.readonly == 0 || d.held != 0) &&
               (d.disk_missing != 0 || d.write_failed != 0 || d.held != 0 || d.closed != 0);
    });
}

bool waits_for_free_space(std::span<const DirectoryState> directories)
{
    return std::any_of(directories.begin(), directories.end(), [](const DirectoryState& d) {
        return (d.plots_allowed != 0 || d.temp_allowed != 0) && writable(d) && !space_known(d);
    });
}

std::optional<uint64_t> choose_file_to_delete(std::span<const DirectoryState> directories,
                                              std::span<const ScannedFile> files)
{
    TempChoices choices{};
    const uint64_t planned = plan_temp_files_for(Purpose::keeping, directories, files, choices);
    const auto kept = [&](uint64_t index) {
        return std::find(choices.begin(), choices.begin() + planned, int64_t(index)) != choices.begin() + planned;
    };
    for (uint64_t i = 0; i < files.size(); ++i) {
        const ScannedFile& f = files[i];
        if (f.file_type == unknown_file || ((!f.header_valid || f.version != 2) && !f.empty)) continue;
        if (f.directory_index >= directories.size() || !writable(directories[f.directory_index])) continue;
        // Until its free space can be read, which of its files a plan keeps cannot be told.
        if (!space_known(directories[f.directory_index])) continue;
        if (f.readonly) continue;
        if (f.file_type == plot_file && f.sealed && f.completed) continue;
        if (kept(i)) continue;
        return i;
    }
    return std::nullopt;
}

std::optional<uint64_t> choose_output_directory(std::span<const DirectoryState> directories,
                                                std::span<const ScannedFile> files,
                                                std::span<const int64_t> temp_choices, uint64_t temp_space,
                                                int32_t level_byte)
{
    // This plan's temporary files take their space first.
    SpaceBudget budget(directories);
    for (const int64_t choice : temp_choices) {
        if (choice < 0) {
            budget.take(uint64_t(~choice), temp_space);
        } else {
            const ScannedFile& f = files[uint64_t(choice)];
            budget.take(f.directory_index, space_still_needed(temp_space, f.file_size));
        }
    }
    std::optional<uint64_t> best;
    uint64_t best_available = 0;
    for (uint64_t d = 0; d < directories.size(); ++d) {
        const DirectoryState& state = directories[d];
        if (!takes_plots(state)) continue;
        if (finished_plot_count(files, d) >= state.plot_count_limit) continue;
        const uint64_t available = budget.room(d);
        if (plot_size_for_level(level_byte) > available) continue;
        if (!best || available > best_available) {
            best = d;
            best_available = available;
        }
    }
    return best;
}

std::unique_ptr<SpaceShortageDecision> analyse_space_shortage(std::span<const DirectoryState> directories,
                                                              std::span<const ScannedFile> files,
                                                              int32_t level_byte)
{
    const uint64_t plot_size = plot_size_for_level(level_byte);
    const auto [n, needed] = temp_plan_size(directories);
    auto decision = std::make_unique<SpaceShortageDecision>();
    // A directory that holds its plot count limit could not take another
    // plot, whatever its space.
    const auto below_count_limit = [&](uint64_t d) {
        return finished_plot_count(files, d) < directories[d].plot_count_limit;
    };

    if (n == 0) {
        for (uint64_t d = 0; d < directories.size(); ++d)
            if (takes_plots(directories[d]) && directories[d].free_bytes >= plot_size && below_count_limit(d))
                decision->plot_directories.push_back(d);
        if (decision->plot_directories.empty()) return nullptr;
        return decision;
    }

    // Temporary files first, each where there is room for it once the ones
    // before it on the same file system have theirs; then the directories
    // that could take a plot beside them.
    SpaceBudget budget(directories);
    std::vector<bool> short_of_temp(directories.size(), false);
    uint64_t enough = 0;
    for (uint64_t d = 0; d < directories.size(); ++d) {
        if (!takes_temp_files(directories[d])) continue;
        uint64_t temp_needed = needed;
        for (const ScannedFile& f : files)
            if (reusable_temp_file(f, d)) temp_needed = std::min(temp_needed, space_still_needed(needed, f.file_size));
        const uint64_t room = budget.room(d);
        if (room < temp_needed) {
            decision->temp_shortfalls.emplace_back(d, temp_needed - room);
            short_of_temp[d] = true;
            continue;
        }
        budget.take(d, temp_needed);
        if (++enough == n) return nullptr;
    }
    for (uint64_t d = 0; d < directories.size(); ++d)
        if (takes_plots(directories[d]) && !short_of_temp[d] && budget.room(d) >= plot_size && below_count_limit(d))
            decision->plot_directories.push_back(d);
    if (decision->plot_directories.empty()) return nullptr;
    decision->short_temp_directories = n - enough;
    return decision;
}
