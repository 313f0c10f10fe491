// The directory scan: free space of every directory, the enumeration of plot
// and temporary files, and the reading of their headers, in parallel on the
// core's scan workers.

#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>

#include "farm/disks/file_classification.h"
#include "farm/disks/file_headers.h"
#include "farm/farm_core.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t header_batch_files = 32;

std::string in_quotes(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// The space a directory's file system still offers, after following the
// links that name the directory itself. A relative link target counts from
// the link's own directory, and a chain of links is followed only so far.
uint64_t available_space(fs::path path, std::error_code& ec)
{
    for (int links = 0;; ++links) {
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec) return 0;
        if (!fs::is_symlink(status)) break;
        if (links == 40) {
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return 0;
        }
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return 0;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    const fs::space_info space = fs::space(path, ec);
    return ec ? 0 : space.available;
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

    for (size_t d = 0; d < directory_specs.size(); ++d) {
        const DirectorySpec& spec = directory_specs[d];
        std::error_code ec;
        uint64_t free_bytes = available_space(spec.path, ec);
        if (ec) {
            log("WARNING: Failed to retrieve free space of directory " + in_quotes(spec.path) + ": " + ec.message());
            free_bytes = ~uint64_t{0};
        }
        DirectoryState& state = directory_states[d];
        state.free_bytes = free_bytes;
        state.plot_count_limit = uint64_t(spec.plot_count_limit);
        state.temp_allowed = spec.temp_allowed;
        state.plots_allowed = spec.plots_allowed;
        state.readonly = spec.readonly;
        found_paths[d].clear();
        directory_bytes[d] = 0;
    }

    const uint64_t directories = directory_specs.size();
    scan_pool->run([this](uint64_t worker, uint64_t d) { enumerate_directory(worker, d); }, directories);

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
        if (directory_bytes[d] >= uint64_t(limit))
            state.free_bytes = 0;
        else
            state.free_bytes = std::min(state.free_bytes, uint64_t(limit) - directory_bytes[d]);
    }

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
    std::error_code ec;
    fs::recursive_directory_iterator it(
        root, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        log("ERROR: Failed to enumerate files in directory " + in_quotes(root));
        return;
    }
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        fs::file_type type = entry.symlink_status(ec).type();
        if (ec || type == fs::file_type::none || type == fs::file_type::symlink) {
            type = fs::status(entry.path(), ec).type();
            if (ec) type = fs::file_type::none;
        }
        if (ec) {
            log("WARNING: 986A8313");
        } else if (type == fs::file_type::regular) {
            const fs::path& path = entry.path();
            if (has_plot_extension(path) || path.filename() == temp_file_name || settings.verbosity >= 2) {
                std::lock_guard lock(scan_mutex);
                if (failed_deletions.count(path) == 0) found_paths[d].push_back(path);
            }
        }
        it.increment(ec);
        if (ec) throw fs::filesystem_error("Failed to enumerate files", root, ec);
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
    ScannedFile file = read_scanned_file(path, d, key_block);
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
