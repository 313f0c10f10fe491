// Starting a plot: the temporary files and the output directory of the
// planning pass's decision become paths, the key provider gives a plot id no
// complete plot has, the plotting memory is reserved and the plotter built on
// the first plot, and the plotter starts.

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Whether anything at all, a link that leads nowhere included, holds the
// name of `path` in the directory open as `directory`; a failing query
// throws.
bool anything_at(const runtime::FileHandle& directory, const fs::path& path)
{
    struct stat st {};
    if (::fstatat(directory.descriptor(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw fs::filesystem_error("status", path, std::error_code(errno, std::generic_category()));
}

void refuse_existing(const runtime::FileHandle& directory, const fs::path& path)
{
    if (anything_at(directory, path)) throw std::runtime_error("output file already exists: " + quoted_path(path));
}

// Creates the new file `path` in the directory open as `directory`: never
// through a link and never over anything already there. On failure the
// handle is empty and `error` holds the reason.
runtime::FileHandle create_new_file(const runtime::FileHandle& directory, const fs::path& path, int& error)
{
    const int fd = ::openat(directory.descriptor(), path.filename().c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return runtime::FileHandle(fd, path);
}

[[noreturn]] void fail_to_create(const fs::path& path, int error)
{
    throw std::runtime_error("Failed to open or create file " + quoted_path(path) + ": " + error_text(error));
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

// Opens a chosen directory once: a new file goes only into a directory that
// is still the one the scan found under its path, named once, on its own
// disk, not read-only now, and writable. The plot's files are created through
// the returned handle.
runtime::FileHandle open_scanned_directory(const FarmCore& core, uint64_t d, const char* role)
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
        runtime::FileHandle handle =
            open_rechecked_directory(directory, recorded, disk_scan.readonly_ids, core.directory_specs);
        // A disk remounted read-only is found before any file of the plot is
        // made, so a failed start leaves no empty file in the other directories.
        if (::faccessat(handle.descriptor(), ".", W_OK, AT_EACCESS) != 0) throw std::runtime_error(last_error_text());
        return handle;
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(role) + " directory " + quoted_path(directory) + " can not be used: " +
                                 e.what());
    }
}

// A temporary file the scan recorded is reused only while its name still
// leads to that very file, and only when it may be written. It is locked
// before it is looked at: one that another process holds, or is about to,
// stays with it. An empty one must still be empty. It is then written
// through the descriptor that was checked, under that lock.
runtime::FileHandle reopen_scanned_temp_file(const FarmCore& core, const fs::path& path, const ScannedFile& scanned)
{
    try {
        const auto recorded = core.disk_scan.recorded.find(path);
        if (recorded == core.disk_scan.recorded.end() || scanned.readonly)
            throw std::runtime_error("the file is readonly");
        RecheckedFile file(path, recorded->second, core.disk_scan.readonly_ids, core.directory_specs, O_RDWR);
        file.lock(path);
        struct stat st {};
        if (scanned.empty && (::fstat(file.descriptor(), &st) != 0 || st.st_size != 0))
            throw std::runtime_error("the file has changed since it was scanned");
        file.require_unchanged();
        return file.take_file(path);
    } catch (const FileHeldElsewhere& e) {
        // Another client plots with it, likely for hours: its directory is
        // passed over for a while, though through no fault of its own.
        throw FileInUseElsewhere(e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("temp file " + quoted_path(path) + " can not be reused: " + e.what());
    }
}

// The temporary file of ours that the scan found under `path` and that may
// be written, if any: a new temporary file may take its place as it is.
const ScannedFile* scanned_as_our_temp_file(const FarmCore& core, const fs::path& path)
{
    for (size_t i = 0; i < core.scanned_files.size(); ++i)
        if (core.scanned_paths[i] == path && core.scanned_files[i].file_type == temp_file &&
            !core.scanned_files[i].readonly)
            return &core.scanned_files[i];
    return nullptr;
}

// One temporary file of the plot: a reused one is open from the start, a new
// one is created in its checked directory once everything else is ready.
struct ChosenTempFile {
    fs::path path;
    runtime::FileHandle file;
    runtime::FileHandle directory;
    bool created = false;
};

// The files this start made new. They are locked a moment after they were
// made, and must then still be under their names: in that moment another
// client may have taken them for stale files of its own. A start that fails
// after making them takes them away again (an empty file left under the
// temporary file's name would keep later plots out of its directory, and one
// under a working file's name is no plot), but only those it holds locked,
// or can lock still, and only while their names still lead to them. A copy
// of each descriptor keeps the lock until then, whatever the plotter closes.
class NewFiles {
public:
    void note(const runtime::FileHandle& directory, const runtime::FileHandle& file)
    {
        struct stat st {};
        const int copy = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0 || ::fstat(file.descriptor(), &st) != 0) {
            const int error = errno;
            if (copy >= 0) ::close(copy);
            throw std::runtime_error("Failed to open or create file " + quoted_path(file.path()) + ": " +
                                     error_text(error));
        }
        made_.push_back({directory.descriptor(), runtime::FileHandle(copy, file.path()),
                         {uint64_t(st.st_dev), uint64_t(st.st_ino)}, false});
    }
    // Locks every file made; throws the first failure once all were tried.
    // Then each name must still lead to its file.
    void lock()
    {
        std::exception_ptr failure;
        for (Made& m : made_) {
            try {
                lock_file_of(m.file.descriptor(), m.file.path());
                m.locked = true;
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        for (const Made& m : made_) {
            struct stat st {};
            if (::fstatat(m.directory, m.file.path().filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)} != m.id)
                throw FileHeldElsewhere("file " + quoted_path(m.file.path()) +
                                        " was removed or replaced before it could be locked");
        }
    }
    // The directories' handles must still be open.
    void remove(const NameMoveSeams& seams) noexcept
    {
        for (const Made& m : made_) {
            try {
                if (!m.locked) lock_file_of(m.file.descriptor(), m.file.path());
                remove_checked_name(m.directory, m.file.path(), m.id, seams);
            } catch (...) {
                // Held by someone else, gone already, or someone else's by now.
            }
        }
        made_.clear();
    }
    // The plot has started: its own descriptors hold the locks now.
    void keep() noexcept { made_.clear(); }

private:
    struct Made {
        int directory;
        runtime::FileHandle file;
        FileIdentity id;
        bool locked;
    };
    std::vector<Made> made_;
};

// Creates the new temporary file of `temp` in its checked directory. A name
// already taken is refused, unless the scan found a temporary file of ours
// there: that file is then taken over through a checked descriptor.
void create_temp_file(const FarmCore& core, ChosenTempFile& temp)
{
    int error = 0;
    runtime::FileHandle file = create_new_file(temp.directory, temp.path, error);
    temp.created = bool(file);
    if (!file) {
        if (error != EEXIST) fail_to_create(temp.path, error);
        const ScannedFile* scanned = scanned_as_our_temp_file(core, temp.path);
        // Made since the scan, by another client most likely: its directory
        // is tried again at the next pass, which sees what holds the name.
        if (scanned == nullptr) throw FileHeldElsewhere("temp file already exists: " + quoted_path(temp.path));
        file = reopen_scanned_temp_file(core, temp.path, *scanned);
    }
    temp.file = std::move(file);
}

}  // namespace

void FarmCore::start_plotting(const StartPlotDecision& decision)
{
    std::vector<ChosenTempFile> temps;
    for (const int64_t choice : decision.temp_choices) {
        if (choice >= 0) {
            const fs::path& path = scanned_paths.at(uint64_t(choice));
            temps.push_back({path, reopen_scanned_temp_file(*this, path, scanned_files.at(uint64_t(choice))), {}});
            continue;
        }
        const uint64_t temp_directory = uint64_t(~choice);
        runtime::FileHandle directory = open_scanned_directory(*this, temp_directory, "temp");
        fs::path path = directory_specs.at(temp_directory).path / temp_file_name;
        {
            std::lock_guard lock(signage_point_mutex);
            if (mineable_plot_paths.count(path) != 0)
                throw std::runtime_error("temp file with name " + quoted_path(path) +
                                         " already exists and is being used as a plot");
        }
        // A new temporary file is created where nothing holds its name,
        // unless the scan found a temporary file of ours there that may be
        // written.
        if (anything_at(directory, path) && !scanned_as_our_temp_file(*this, path))
            throw FileHeldElsewhere("temp file already exists: " + quoted_path(path));
        for (const ChosenTempFile& chosen : temps)
            if (chosen.path == path) throw std::runtime_error("temp file " + quoted_path(path) + " chosen twice");
        temps.push_back({std::move(path), {}, std::move(directory)});
    }
    if (decision.output_choice >= 0) throw std::runtime_error("C841C5BD");
    const uint64_t output = uint64_t(~decision.output_choice);
    runtime::FileHandle output_directory_handle = open_scanned_directory(*this, output, "output");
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

    // Neither name may be taken: the working file is made new and the
    // finished plot's name is where this plot ends up.
    refuse_existing(output_directory_handle, plot_working_path);
    refuse_existing(output_directory_handle, plot_final_path);

    NewFiles new_files;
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
        // The files are created in, or were opened through, the directories
        // checked above, whatever their paths lead to by now.
        if (plot_file_seams.before_create) plot_file_seams.before_create();
        std::vector<runtime::FileHandle> temp_files;
        for (ChosenTempFile& temp : temps) {
            if (!temp.file) {
                create_temp_file(*this, temp);
                if (temp.created) new_files.note(temp.directory, temp.file);
            }
            temp_files.push_back(std::move(temp.file));
        }
        int error = 0;
        runtime::FileHandle working_file = create_new_file(output_directory_handle, plot_working_path, error);
        if (error == EEXIST) throw std::runtime_error("output file already exists: " + quoted_path(plot_working_path));
        if (!working_file) fail_to_create(plot_working_path, error);
        new_files.note(output_directory_handle, working_file);
        if (plot_file_seams.before_lock) plot_file_seams.before_lock();
        new_files.lock();
        if (keys.keys_present) pool::store_key_record(keys.record, keys.block.data());
        plotter->start_plot(std::move(temp_files), std::move(working_file), keys.id.data(),
                            keys.keys_present ? keys.block.data() : nullptr);
    } catch (...) {
        plotter.reset();
        new_files.remove(plot_file_seams);
        throw;
    }
    new_files.keep();

    // Every plot's progress is timed from its own first reading.
    plot_progress = PlotProgressTracker{};
    plot_progress.phase_start = std::chrono::steady_clock::now();
    try {
        log("Start plotting \"" + plot_display_path(plot_final_path) + "\"");
    } catch (...) {
        log("ERROR: 4594BC0D");
    }
    plot_output_directory_handle = std::move(output_directory_handle);
    plotter_state = temps.empty() ? 2 : 1;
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
