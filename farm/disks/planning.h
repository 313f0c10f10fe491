#pragma once

// What one planning pass may decide, and the rules that choose it from the
// last scan's directory states and files. The rules read nothing else, so
// they can be tried on any table of directories and files.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "farm/disks/scan_records.h"

// The one action of a planning pass.
class PlanDecision {
public:
    virtual ~PlanDecision() = default;
    // 0 start a plot, 1 delete a file, 2 report a space shortage.
    virtual int32_t kind() const = 0;
};

class StartPlotDecision final : public PlanDecision {
public:
    int32_t kind() const override { return 0; }

    // One per temporary file of the plot: an index into the scanned files
    // (reuse that temporary file) or the bitwise not of a directory index
    // (create a new temporary file there).
    std::vector<int64_t> temp_choices;
    // The bitwise not of the output directory's index.
    int64_t output_choice = -1;
};

class DeleteFileDecision final : public PlanDecision {
public:
    int32_t kind() const override { return 1; }

    uint64_t file_index = 0;  // into the scanned files
};

// A plot would fit into each of `plot_directories`, but
// `short_temp_directories` temporary directories lack the space listed in
// `temp_shortfalls`; 0 with no shortfalls means there is no temporary
// directory at all.
class SpaceShortageDecision final : public PlanDecision {
public:
    int32_t kind() const override { return 2; }

    uint64_t short_temp_directories = 0;
    std::vector<uint64_t> plot_directories;
    std::vector<std::pair<uint64_t, uint64_t>> temp_shortfalls;  // directory index, missing bytes

    bool operator==(const SpaceShortageDecision& other) const
    {
        return short_temp_directories == other.short_temp_directories && temp_shortfalls == other.temp_shortfalls &&
               plot_directories == other.plot_directories;
    }
};

// Bytes one finished plot takes, by level byte 9 to 14 (C10 to C15).
inline constexpr uint64_t plot_size_by_level[6] = {76160000000, 69860000000, 65320000000,
                                                   61610000000, 57840000000, 54090000000};

// The plot size of a level byte; "C383B49A" outside 9 to 14.
uint64_t plot_size_for_level(int32_t level_byte);

// Space one temporary file needs when a plot uses n (1 to 16) of them.
uint64_t temp_space_per_file(uint64_t n);

// Number of finished plots (sealed and completed) of one directory.
uint64_t finished_plot_count(std::span<const ScannedFile> files, uint64_t directory);

using TempChoices = std::array<int64_t, 16>;

// Picks one temporary file per writable temporary directory (at most 16),
// passing over those where a plot failed lately, reusing existing files where
// they fit. Returns the number planned, 0 when no plan uses every such
// directory.
uint64_t plan_temp_files(std::span<const DirectoryState> directories, std::span<const ScannedFile> files,
                         TempChoices& out);

// Whether a directory that could take part in a plot is passed over for now:
// its disk is missing, it may not be entered, a plot failed there lately, or
// it is held read-only for a read-only directory that could not be read in
// full.
bool passes_over_directories(std::span<const DirectoryState> directories);

// Whether a writable directory that could take part in a plot has a free
// space that could not be read. It takes no plot and no temporary file, and
// none of its stale files is deleted, until it can be read; the others go on.
bool waits_for_free_space(std::span<const DirectoryState> directories);

// The stale file a pass deletes: the first version-2 file in a writable
// directory that is not a finished plot and not a temporary file that the
// temporary-file plan keeps.
std::optional<uint64_t> choose_file_to_delete(std::span<const DirectoryState> directories,
                                              std::span<const ScannedFile> files);

// The writable plot directory below its plot count limit, and not passed over
// for a failed plot, with the most space left once this plan's temporary
// files (each `temp_space` bytes) are put in place, if a plot of the level
// fits there.
std::optional<uint64_t> choose_output_directory(std::span<const DirectoryState> directories,
                                                std::span<const ScannedFile> files,
                                                std::span<const int64_t> temp_choices, uint64_t temp_space,
                                                int32_t level_byte);

// The space shortage to report when no plot can start, or null when there is
// nothing to report (every disk is full).
std::unique_ptr<SpaceShortageDecision> analyse_space_shortage(std::span<const DirectoryState> directories,
                                                              std::span<const ScannedFile> files,
                                                              int32_t level_byte);
