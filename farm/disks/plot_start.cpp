// Starting a plot: the temporary files and the output directory of the
// planning pass's decision become paths, the key provider gives a plot id no
// complete plot has, the plotting memory is reserved and the plotter built on
// the first plot, and the plotter starts.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <system_error>

#include "crypto/text_encoding.h"
#include "farm/disks/file_recheck.h"
#include "farm/farm_core.h"
#include "pool/plot_keys.h"
#include "runtime/message_text.h"

namespace fs = std::filesystem;

namespace {

// Whether anything at all is at `path`, a link that leads nowhere included;
// a failing query throws.
bool anything_at(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("status", path, ec);
    return status.type() != fs::file_type::not_found;
}

void refuse_existing(const fs::path& path)
{
    if (anything_at(path)) throw std::runtime_error("output file already exists: " + quoted_path(path));
}

// The key record and the 512-byte key block hold secret keys: both are wiped
// when the plot has started or failed to start.
struct NewPlotKeys {
    PlotId id{};
    uint8_t keys_present = 0;
    pool::PlotKeyRecord record{};
    pool::PlotKeyStatus status = pool::PlotKeyStatus::own;
    std::array<uint8_t, plotformat::key_block_bytes> block{};

    ~NewPlotKeys()
    {
        pool::clear_key_record(record);
        OPENSSL_cleanse(block.data(), block.size());
    }
};

// A new file goes only into a directory that is still the one the scan
// found under its path, named once, on its own disk, not read-only now, and
// writable.
void require_scanned_directory(const FarmCore& core, uint64_t d, const char* role)
{
    const DiskScanState& disk_scan = core.disk_scan;
    const fs::path& directory = core.directory_specs.at(d).path;
    try {
        const std::optional<FileIdentity> recorded =
            d < disk_scan.roots.size() ? disk_scan.roots[d] : std::optional<FileIdentity>{};
        if (d < disk_scan.same_as.size() && disk_scan.same_as[d])
            throw std::runtime_error("the directory is specified twice");
        if (d < core.directory_states.size() && core.directory_states[d].disk_missing)
            throw std::runtime_error("its disk is missing");
        recheck_directory(directory, recorded, disk_scan.readonly_ids, core.directory_specs);
        // A disk remounted read-only is found before any file of the plot is
        // made, so a failed start leaves no empty file in the other directories.
        if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0)
            throw std::runtime_error(last_error_text());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(role) + " directory " + quoted_path(directory) + " can not be used: " +
                                 e.what());
    }
}

}  // namespace

void FarmCore::start_plotting(const StartPlotDecision& decision)
{
    std::vector<fs::path> temp_paths;
    for (const int64_t choice : decision.temp_choices) {
        if (choice >= 0) {
            const fs::path& path = scanned_paths.at(uint64_t(choice));
            // Reused only while its name still leads to the file the scan
            // recorded, and only when that file may be written.
            try {
                const auto recorded = disk_scan.recorded.find(path);
                if (recorded == disk_scan.recorded.end() || scanned_files.at(uint64_t(choice)).readonly)
                    throw std::runtime_error("the file is readonly");
                RecheckedFile(path, recorded->second, disk_scan.readonly_ids, directory_specs, O_RDWR);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error("temp file " + quoted_path(path) + " can not be reused: " + e.what());
            }
            temp_paths.push_back(path);
            continue;
        }
        const uint64_t temp_directory = uint64_t(~choice);
        require_scanned_directory(*this, temp_directory, "temp");
        fs::path path = directory_specs.at(temp_directory).path / temp_file_name;
        {
            std::lock_guard lock(signage_point_mutex);
            if (mineable_plot_paths.count(path) != 0)
                throw std::runtime_error("temp file with name " + quoted_path(path) +
                                         " already exists and is being used as a plot");
        }
        // A new temporary file is opened without truncation: whatever holds
        // its name, unless the scan found it to be a temporary file of ours
        // that may be written, is not ours to write over.
        if (anything_at(path)) {
            bool ours = false;
            for (size_t i = 0; i < scanned_files.size() && !ours; ++i)
                ours = scanned_paths[i] == path && scanned_files[i].file_type == temp_file && !scanned_files[i].readonly;
            if (!ours) throw std::runtime_error("temp file already exists: " + quoted_path(path));
        }
        if (std::find(temp_paths.begin(), temp_paths.end(), path) != temp_paths.end())
            throw std::runtime_error("temp file " + quoted_path(path) + " chosen twice");
        temp_paths.push_back(std::move(path));
    }
    if (decision.output_choice >= 0) throw std::runtime_error("C841C5BD");
    const uint64_t output = uint64_t(~decision.output_choice);
    require_scanned_directory(*this, output, "output");
    const fs::path& output_directory = directory_specs.at(output).path;

    existing_plot_ids.clear();
    for (const ScannedFile& f : scanned_files)
        if (is_complete_plot(f)) existing_plot_ids.insert(f.plot_id);

    NewPlotKeys keys;
    do {
        if (!key_provider->make_plot_keys(keys.id.data(), keys.keys_present, keys.record, keys.status))
            throw std::runtime_error("no available plot id");
    } while (existing_plot_ids.count(keys.id) != 0);

    plot_working_path = output_directory / (crypto::hex_upper_32(keys.id.data()) + ".fpt_part");
    plot_final_path = plot_working_path;
    plot_final_path.replace_extension(".fpt");
    {
        std::lock_guard lock(signage_point_mutex);
        if (mineable_plot_paths.count(plot_final_path) != 0)
            throw std::runtime_error("output file with name " + quoted_path(plot_final_path) +
                                     " already exists and is being used as a plot");
    }

    using pool::PlotKeyStatus;
    plot_keys_usable = keys.keys_present != 0 && (keys.status == PlotKeyStatus::own ||
                                                  keys.status == PlotKeyStatus::resolved ||
                                                  keys.status == PlotKeyStatus::registered);
    plot_level_minable = level_supported(plotter_config.level_byte);
    plot_include_in_mining = plot_keys_usable && plot_level_minable;
    plot_output_directory = output;

    {
        std::lock_guard lock(activity_mutex);
        const bool active = live_lookup_jobs.load() != 0;
        writer_pause = active ? 0xffff : 0;
        mining_active = active;
        plotter_pause = active;
    }

    // Neither name may be taken: the working file would be emptied and the
    // finished plot's name is where this plot ends up.
    refuse_existing(plot_working_path);
    refuse_existing(plot_final_path);

    try {
        if (!plotter) {
            if (plotting_arena.block_size() == 0) reserve_plotting_memory();
            if (stop_requested) return;
            plotter_config.memory_budget = plotting_arena.block_size();
            void* room = plotting_arena.allocate(sizeof(plotter::Plotter), 16);
            if (room == nullptr) throw std::bad_alloc();
            plotter::Plotter* created = nullptr;
            try {
                created = new (room) plotter::Plotter(plotter_config, plotting_arena, log, &writer_pause,
                                                      &plotter_pause, backend.get(), plotter_handle.get(),
                                                      [this] { wake_plot_manager(); }, plotter_geometry, plot_phases);
            } catch (...) {
                plotting_arena.free(room);
                throw;
            }
            plotter.adopt(created, &plotting_arena);
        }
        if (keys.keys_present) pool::store_key_record(keys.record, keys.block.data());
        plotter->start_plot(temp_paths, plot_working_path, keys.id.data(),
                            keys.keys_present ? keys.block.data() : nullptr);
    } catch (...) {
        plotter.reset();
        throw;
    }

    // Every plot's progress is timed from its own first reading.
    plot_progress = PlotProgressTracker{};
    plot_progress.phase_start = std::chrono::steady_clock::now();
    try {
        log("Start plotting \"" + plot_display_path(plot_final_path) + "\"");
    } catch (...) {
        log("ERROR: 4594BC0D");
    }
    plotter_state = temp_paths.empty() ? 2 : 1;
}

void FarmCore::reserve_plotting_memory()
{
    log("Allocating memory...");
    // A reservation that kept nothing still counts as made; it is dropped
    // before the next one.
    if (plotting_arena.block_size() == 0) plotting_arena.release();
    const bool exact = settings.memory_limit != 0 || settings.no_temp;
    plotting_arena.reserve(int64_t(plotting_memory), &stop_requested, exact, true);
    if (stop_requested) {
        plotting_arena.release();
        return;
    }
    const uint64_t size = plotting_arena.block_size();
    const uint64_t other = mining_memory;
    if (settings.no_temp) {
        if (size < plotting_memory) {
            plotting_arena.release();
            throw std::runtime_error("Failed to allocate enough memory, at least " + format_gib(other + plotting_memory) +
                                     "GiB required when temporary files are disabled, but only " +
                                     format_gib(size + other) + "GiB allocated");
        }
    } else if (size < min_plotting_memory) {
        plotting_arena.release();
        throw std::runtime_error("Failed to allocate enough memory, at least " +
                                 format_gib(other + min_plotting_memory) + "GiB required, but only " +
                                 format_gib(size + other) + "GiB allocated");
    }
    if (settings.memory_limit != 0 && double(size) < 0.99 * double(plotting_memory))
        log("WARNING: " + format_gib(uint64_t(settings.memory_limit)) + "GiB of memory requested, but only " +
            format_gib(size + other) + "GiB allocated, performance will be degraded");
    log(format_gib(size) + "GiB of memory allocated");
}
