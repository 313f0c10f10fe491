// The mineable set: the open plots that the miner filters for every signage
// point, one entry per plot id and per path.

#include <cstring>
#include <new>
#include <system_error>

#include "farm/farm_core.h"
#include "lookup/plot_file.h"
#include "pool/delegated_keys.h"
#include "runtime/message_text.h"

// Adds the plot to the id set, the path set and the plot list under signage_point_mutex; false
// when its id or path is already present or memory runs out, with all three left as they were.
bool FarmCore::add_mineable_plot(const std::shared_ptr<PlotFile>& plot)
{
    PlotId id;
    std::memcpy(id.data(), plot->header.plot_id, id.size());
    std::lock_guard lock(signage_point_mutex);
    // Both duplicate checks come before any insertion, so a rejected plot changes nothing and
    // there is nothing to undo.
    if (mineable_plot_ids.count(id) != 0) return false;
    if (mineable_plot_paths.count(plot->path) != 0) return false;

    // The three insertions are one unit: a failed one undoes the others.
    try {
        mineable_plot_ids.insert(id);
    } catch (const std::bad_alloc&) {
        log("WARNING: 7A81D122");
        return false;
    }
    try {
        mineable_plot_paths.insert(plot->path);
    } catch (const std::bad_alloc&) {
        mineable_plot_ids.erase(id);
        log("WARNING: 20B1F34C");
        return false;
    }
    try {
        mineable_plots.push_back(plot);
    } catch (const std::bad_alloc&) {
        mineable_plot_paths.erase(plot->path);
        mineable_plot_ids.erase(id);
        log("WARNING: 7A81D122");
        return false;
    }
    return true;
}

// Returns true while the plot's path can still be looked at; otherwise takes it out of both sets
// and the list and returns false.
bool FarmCore::drop_inaccessible_plot(PlotFile& plot)
{
    const std::filesystem::path path = plot.path;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!ec) return true;
    // A missing file is dropped without an error message; any other failure to look at the path is
    // logged first.
    if (status.type() != std::filesystem::file_type::not_found) {
        try {
            log("ERROR: Failed to access plot " + quoted_path(path) + ": " + ec.message());
        } catch (const std::exception&) {
            log("ERROR: 5BE86153");
        } catch (...) {
            log("ERROR: A325E077");
        }
    }

    PlotId id;
    std::memcpy(id.data(), plot.header.plot_id, id.size());
    size_t remaining = 0;
    {
        std::lock_guard lock(signage_point_mutex);
        mineable_plot_paths.erase(path);
        mineable_plot_ids.erase(id);
        // Matches by object identity, not by id or path. The last entry is moved into the gap, so
        // the list's order is not kept.
        for (size_t i = 0; i < mineable_plots.size(); ++i) {
            if (mineable_plots[i].get() != &plot) continue;
            mineable_plots[i] = std::move(mineable_plots.back());
            mineable_plots.pop_back();
            break;
        }
        // The count is read while the lock is still held, so the message below reports the size
        // right after this removal.
        remaining = mineable_plots.size();
    }
    try {
        log("Plot \"" + plot_display_path(path) + "\" has been removed from mining");
        log("Mineable plots: " + std::to_string(remaining));
    } catch (...) {
        log("ERROR: 6118524E");
    }
    return false;
}

bool FarmCore::resolve_delegated_plot_keys(PlotFile& plot)
{
    const std::string path_text = plot.path.string();
    bool changed = false;
    const bool usable =
        pool::resolve_delegated_plot_keys({plot.key_mutex, path_text, plot.header, changed}, *key_provider, log);
    // Sets keys_changed only when the resolver reports a change, and takes the plot's key_mutex to
    // do so.
    if (changed) {
        std::lock_guard lock(plot.key_mutex);
        plot.keys_changed = 1;
    }
    return usable;
}
