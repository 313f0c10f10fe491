// The plot manager's two console reports: the directories summary of the
// first scan and the space-shortage warning of a planning pass.

#include "farm/farm_core.h"
#include "runtime/message_text.h"

namespace {

// The suffix carries its own spaces: plural(1, " plot ", " plots ") gives "1 plot ", and plural(2,
// ...) gives "2 plots ".
std::string plural(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + (n == 1 ? one : many);
}

// "3 plots (1 untested, 2 sparse, C10) with public key 0123456789abcdefgh..."
std::string plot_group_line(const std::string& key, const DirectoryPlotStats& stats)
{
    std::string line = stats.password_needed ? "!!!password needed!!! " : "";
    line += plural(stats.plot_count, " plot ", " plots ");

    std::vector<std::string> items;
    if (stats.untested_count != 0) items.push_back(std::to_string(stats.untested_count) + " untested");
    if (stats.sparse_count != 0) items.push_back(std::to_string(stats.sparse_count) + " sparse");
    // When only one compression level has plots, its count equals the plot count, so only the name
    // is printed. Level_counts with 3 at index 9 gives "C10"; 1 at index 0 and 2 at index 4 gives
    // "1 C1, 2 C5".
    const auto levels = std::count_if(stats.level_counts.begin(), stats.level_counts.end(),
                                      [](uint64_t n) { return n != 0; });
    for (size_t level = 0; level < stats.level_counts.size(); ++level) {
        const uint64_t n = stats.level_counts[level];
        if (n == 0) continue;
        const std::string name = "C" + std::to_string(level + 1);
        items.push_back(levels == 1 ? name : std::to_string(n) + " " + name);
    }
    line += "(";
    // Items are joined with ", "; with none the line still ends in "()".
    for (size_t i = 0; i < items.size(); ++i) line += (i == 0 ? "" : ", ") + items[i];
    line += ")";

    // An empty key prints "without any key", the key "_" adds nothing, and a key over 18
    // characters keeps its first 18 followed by "...".
    if (key.empty())
        line += " without any key";
    else if (key != "_")
        line += " with public key " + (key.size() > 18 ? key.substr(0, 18) + "..." : key);
    return line;
}

}  // namespace

void FarmCore::report_directories()
{
    log("");
    log("Directories summary:");
    for (size_t d = 0; d < directory_specs.size(); ++d) {
        log("");
        log("--- " + quoted_path(directory_specs[d].path) + " ---");
        for (const auto& [key, stats] : directory_stats[d]) log(plot_group_line(key, stats));
        const uint64_t free_bytes = directory_states[d].free_bytes;
        // All bits set marks free space that could not be read, so it is printed as unknown rather
        // than as a huge number.
        log(free_bytes == ~uint64_t{0} ? "(??? GiB available)" : "(" + format_gib(free_bytes) + " GiB available)");
    }
    log("");
    log("Total plots: " + std::to_string(scan_counters.total_plots.load()));
    log("Mineable plots: " + std::to_string(scan_counters.mineable_plot_count.load()));
    log("");

    // The warning block appears only when at least one key needs a password; the key and plot
    // counts come from the scan counters, not from the list size.
    if (password_needed_keys.empty()) return;
    log("!!!WARNING!!!");
    log("");
    log(std::string("Password needed for the following public ") +
        (scan_counters.password_keys.load() == 1 ? "key" : "keys") + ":");
    for (const std::string& key : password_needed_keys) log(key);
    log("");
    log(plural(scan_counters.password_plots.load(), " plot", " plots") + " can not be used until password is specified");
    log("");
}

void FarmCore::report_space_shortage(const SpaceShortageDecision& decision)
{
    log("WARNING: Following directories could contain more plots:");
    for (const uint64_t d : decision.plot_directories) log(quoted_path(directory_specs.at(d).path));
    const char* no_temp_hint =
        "Use --no-temp option if you have 128GiB of RAM or more to disable temp files and plot entirely in RAM";
    // Zero short temp directories is reported as none having been specified: only the no-temp hint
    // follows, and no per-directory shortfall is listed.
    if (decision.short_temp_directories == 0) {
        log("But no temp directories were specified");
        log(no_temp_hint);
        return;
    }
    log("But there is no enough free space for " + plural(decision.short_temp_directories, " temp file", " temp files") +
        " in temp directories:");
    for (const auto& [d, missing] : decision.temp_shortfalls)
        log("Additional " + format_gib(missing) + "GiB of free space required in " +
            quoted_path(directory_specs.at(d).path));
    log("If you want to use less temp files, mark some directories as \"notemp\"");
    log(no_temp_hint);
}
