// What a scan does with each file it has read and classified: plot paths seen
// by the first scan, the keys of complete plots, the first scan's counts,
// lists and statistics, the tester's queue (with the plots whose keys wait
// for a hold on their disk to end), and the inclusion of plots in mining;
// and the lines printed at the end of a scan.

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "crypto/text_encoding.h"
#include "farm/farm_core.h"
#include "lookup/plot_file.h"
#include "pool/plot_keys.h"
#include "runtime/message_text.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t listed_paths = 10;

std::string plural(uint64_t n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

// Whether the tester, given a writable directory, would write resolved keys
// into this complete plot: a delegated plot whose owner's password is
// registered, at a level that can be tested, while testing is on.
bool awaits_key_embedding(const FarmCore& core, const ScannedFile& f)
{
    return !core.settings.no_testing && f.keys_present && f.key_state == delegated_password_known &&
           core.level_supported(f.level);
}

// Whether a file is read-only for this scan only, by a hold on its disk: its
// directory is held, or the file lies on a disk where a read-only
// directory's walk left something unreached (a disk mounted inside a
// writable directory, say). Never in a directory specified as read-only.
bool held_for_this_scan(const FarmCore& core, const ScannedFile& f, const fs::path& path)
{
    if (!f.readonly || core.directory_specs[f.directory_index].readonly) return false;
    if (core.directory_states[f.directory_index].held) return true;
    const auto recorded = core.disk_scan.recorded.find(path);
    if (recorded == core.disk_scan.recorded.end()) return false;
    return core.disk_scan.readonly_ids.holds_device(recorded->second.id.device);
}

// The tester's entry for a plot, with the file and its directory as the scan
// recorded them. The scan's tables stay put while its readers run.
TestQueueEntry test_queue_entry(const ScannedFile& f, const fs::path& path, bool readonly, const DiskScanState& scan)
{
    TestQueueEntry entry{f.directory_index, path, f.version, std::nullopt, uint8_t(readonly)};
    if (const auto recorded = scan.recorded.find(path); recorded != scan.recorded.end())
        entry.recorded = recorded->second;
    return entry;
}

}  // namespace

void FarmCore::account_scanned_file(ScannedFile& f, const fs::path& path, bool usable,
                                    const std::array<uint8_t, plotformat::key_block_bytes>& key_block)
{
    const bool complete = is_complete_plot(f);
    const bool first = first_scan != 0;

    if (f.file_type == plot_file) {
        std::lock_guard lock(scan_mutex);
        if (first) {
            f.seen_at_first_scan = 1;
            first_scan_paths.insert(path);
        } else if (first_scan_paths.count(path) != 0) {
            f.seen_at_first_scan = 1;
        } else if (complete && usable) {
            // Only a plot the scan takes in is new; one whose name makes it
            // ignored is not.
            ++scan_counters.new_plots;
        }
    }

    // The key text groups the statistics: "_" for own and unsupported keys,
    // the delegated public key for delegated ones.
    std::string key_text;
    if (f.file_type == plot_file && f.header_valid && f.check_value_matches && f.version <= 2 && f.keys_present) {
        pool::PlotKeyRecord record = pool::key_record_from_block(key_block.data());
        f.key_state = int32_t(key_provider->classify_keys(f.plot_id.data(), record));
        if (f.key_state == own_keys || f.key_state == unsupported_keys) {
            key_text = "_";
        } else {
            try {
                key_text = key_provider->check_and_describe_keys(f.plot_id.data(), record, f.level);
            } catch (...) {
                log(with_failure_text("ERROR: Invalid plot keys in " + quoted_path(path)));
                f.key_state = not_evaluated;
            }
        }
        pool::clear_key_record(record);
    }

    if (first) {
        if (f.file_type == unknown_file) {
            ++scan_counters.unrelated_files;
            add_under_scan_mutex(
                [&] {
                    if (unrelated_file_list.size() < listed_paths) unrelated_file_list.push_back(path);
                },
                "WARNING: B73E1857");
        } else if (!usable) {
            // Ignored: neither counted nor recorded.
        } else if (f.version > 2) {
            ++scan_counters.unsupported_version_files;
            add_under_scan_mutex(
                [&] {
                    if (unsupported_version_list.size() < listed_paths) unsupported_version_list.push_back(path);
                },
                "WARNING: 1F0B5CD0");
        } else if (complete && !(f.keys_present && f.key_state == not_evaluated)) {
            account_complete_plot(f, path, key_text);
        }
    }

    const bool mineable_keys =
        f.key_state == own_keys || f.key_state == delegated_resolved || f.key_state == delegated_password_known;
    if (usable && complete && f.keys_present && mineable_keys) include_in_mining(f, path);
}

void FarmCore::account_complete_plot(const ScannedFile& f, const fs::path& path, const std::string& key_text)
{
    const bool keys = f.keys_present != 0;
    const int32_t state = f.key_state;
    const bool supported = level_supported(f.level);
    const bool readonly = directory_specs[f.directory_index].readonly != 0 || f.readonly != 0;
    // Read-only for this scan only: its keys wait for the hold to end
    // (settle_held_key_plots), and it was never specified as read-only.
    const bool held = held_for_this_scan(*this, f, path);

    ++scan_counters.total_plots;
    {
        std::lock_guard lock(scan_mutex);
        DirectoryPlotStats& stats = directory_stats[f.directory_index][key_text];
        ++stats.plot_count;
        if (f.level < stats.level_counts.size()) ++stats.level_counts[f.level];
        if (f.sparse) ++stats.sparse_count;
        if (keys && state == delegated_password_known) ++stats.untested_count;
        if (keys && (state == delegated_unknown_key || state == delegated_no_password)) {
            ++stats.untested_count;
            stats.password_needed = 1;
            if (password_needed_keys.insert(key_text).second) ++scan_counters.password_keys;
            ++scan_counters.password_plots;
        }
    }

    if (!settings.no_testing && supported &&
        (settings.check_plots || (keys && state == delegated_password_known && !readonly))) {
        TestQueueEntry entry = test_queue_entry(f, path, readonly, disk_scan);
        std::lock_guard lock(state_mutex);
        testing_queue.push_back(std::move(entry));
    }

    if (!keys) {
        ++scan_counters.keyless_plots;
        add_under_scan_mutex(
            [&] {
                if (keyless_plot_list.size() < listed_paths) keyless_plot_list.push_back(path);
            },
            "WARNING: D5BDEC62");
    } else if (state == unsupported_keys) {
        ++scan_counters.unsupported_key_plots;
        add_under_scan_mutex(
            [&] {
                if (unsupported_key_list.size() < listed_paths) unsupported_key_list.push_back(path);
            },
            "WARNING: B0DCEA17");
    } else if (state == delegated_password_known && readonly && !held) {
        ++scan_counters.readonly_testable_plots;
    }

    if (keys && supported && (state == own_keys || state == delegated_resolved || state == delegated_password_known)) {
        add_under_scan_mutex(
            [&] {
                if (mineable_capable_ids.insert(f.plot_id).second) ++scan_counters.mineable_plot_count;
            },
            "WARNING: 88D5E821");
    }
}

void FarmCore::settle_held_key_plots()
{
    auto reach = std::make_shared<const ReadOnlyReach>(disk_scan.readonly_ids);
    // The first scan notes the plots that only a hold on their disk kept
    // from the tester; a later scan takes those of them it finds writable.
    std::vector<size_t> found;
    for (size_t i = 0; i < scanned_files.size(); ++i) {
        const ScannedFile& f = scanned_files[i];
        if (!is_complete_plot(f) || !awaits_key_embedding(*this, f)) continue;
        if (first_scan ? held_for_this_scan(*this, f, scanned_paths[i]) : !f.readonly) found.push_back(i);
    }
    bool queued = false;
    {
        std::lock_guard lock(state_mutex);
        write_reach = std::move(reach);
        if (first_scan) {
            // A first scan that failed may have noted some already.
            held_key_plots.clear();
            for (const size_t i : found) held_key_plots.insert(scanned_paths[i]);
        } else {
            for (const size_t i : found) {
                const fs::path& path = scanned_paths[i];
                if (held_key_plots.erase(path) == 0) continue;
                TestQueueEntry entry = test_queue_entry(scanned_files[i], path, false, disk_scan);
                // Still waiting since the first scan queued it as read-only
                // ("--check-plots"): it becomes writable where it waits.
                const auto waiting = std::find_if(testing_queue.begin(), testing_queue.end(),
                                                  [&](const TestQueueEntry& e) { return e.path == path; });
                if (waiting != testing_queue.end())
                    *waiting = std::move(entry);
                else
                    testing_queue.push_back(std::move(entry));
                queued = true;
            }
        }
    }
    if (queued) testing_wake.notify_all();
}

void FarmCore::include_in_mining(const ScannedFile& f, const fs::path& path)
{
    if (!level_supported(f.level)) {
        ++scan_counters.unsupported_level_plots;
        return;
    }
    if (settings.no_mining || !engine) return;
    {
        std::lock_guard lock(signage_point_mutex);
        if (mineable_plot_ids.count(f.plot_id) != 0) return;
    }
    std::shared_ptr<PlotFile> plot;
    try {
        plot = engine->open_plot(path, f.directory_index, f.version);
    } catch (...) {
        log(with_failure_text("WARNING: Failed to open plot " + quoted_path(path)));
        return;
    }
    if (!resolve_delegated_plot_keys(*plot) || !add_mineable_plot(plot)) return;
    ++scan_counters.included_plots;
    if (!first_scan) log("Plot \"" + plot_display_path(path) + "\" has been included in mining");
}

void FarmCore::print_first_scan_warnings()
{
    for (const PlotId& id : duplicate_plot_ids) {
        std::vector<fs::path> paths;
        for (size_t i = 0; i < scanned_files.size(); ++i)
            if (is_complete_plot(scanned_files[i]) && scanned_files[i].plot_id == id) paths.push_back(scanned_paths[i]);
        if (paths.size() < 2) continue;
        log("WARNING: Found multiple plots with same plot id \"" + crypto::hex_upper_32(id.data()) + "\":");
        for (const fs::path& path : paths) log(quoted_path(path));
    }

    auto list = [this](uint64_t n, const std::string& head, const std::vector<fs::path>& paths) {
        if (n == 0) return;
        log("WARNING: Found " + std::to_string(n) + " " + head);
        for (const fs::path& path : paths) log(quoted_path(path));
        if (n > paths.size()) log("...");
    };
    const ScanCounters& c = scan_counters;
    list(c.unrelated_files, "unrelated or corrupted " + plural(c.unrelated_files, "file", "files") + ":",
         unrelated_file_list);
    list(c.keyless_plots, plural(c.keyless_plots, "plot", "plots") + " without keys:", keyless_plot_list);
    if (const uint64_t n = c.unsupported_level_plots; n != 0)
        log("WARNING: Found " + std::to_string(n) + " " + plural(n, "plot that is", "plots that are") +
            " unsupported with current GPU configuration");
    list(c.unsupported_version_files,
         plural(c.unsupported_version_files, "file", "files") + " with unsupported version:", unsupported_version_list);
    list(c.unsupported_key_plots, plural(c.unsupported_key_plots, "plot", "plots") + " with unsupported keys:",
         unsupported_key_list);
    if (const uint64_t n = c.readonly_testable_plots; n != 0)
        log("WARNING: Found " + std::to_string(n) + " " + plural(n, "plot", "plots") +
            " applicable for testing but containing directory is specified as readonly");
}

void FarmCore::print_rescan_lines()
{
    const uint64_t found = scan_counters.new_plots;
    const uint64_t included = scan_counters.included_plots;
    if (found > reported_new_plots) {
        reported_new_plots = found;
        if (found > included)
            log("Found " + std::to_string(found) + " new " + plural(found, "plot", "plots") +
                ", restart the client to view report");
    }
    if (included > 0) {
        size_t count = 0;
        {
            std::lock_guard lock(signage_point_mutex);
            count = mineable_plots.size();
        }
        log("Mineable plots: " + std::to_string(count));
    }
}
