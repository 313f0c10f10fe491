#include "pool/update/updater.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "pool/pool_settings.h"
#include "pool/update/release_archive.h"
#include "pool/update/release_install.h"
#include "pool/update/self_test_run.h"
#include "pool/update/unpacked_copy.h"
#include "runtime/console.h"
#include "runtime/message_text.h"
#include "runtime/openssl_error.h"
#include "runtime/profile.h"

extern char** environ;

namespace pool {
namespace fs = std::filesystem;

namespace {

constexpr int64_t report_interval = 60;
constexpr int64_t stall_limit = 3630;
constexpr int64_t dht_announce_interval = 60;
constexpr int64_t metadata_limit = 150;
constexpr int upload_limit_after_ratio = 32768;

const char* torrent_state_name(int state)
{
    switch (state) {
    case torrent_checking_files: return "checking files";
    case torrent_downloading_metadata: return "downloading metadata";
    case torrent_downloading: return "downloading";
    case torrent_finished: return "finished";
    case torrent_seeding: return "seeding";
    case torrent_checking_resume_data: return "checking resume data";
    default: return "unknown";
    }
}

Updater::Environment process_environment()
{
    Updater::Environment environment;
    try {
        environment.executable = runtime::executable_path();
    } catch (...) {
        // Without its own path the program cannot install an update; the
        // install step then fails with its own message.
    }
    environment.self_test_supervisor = own_program;
    environment.create_session = [] { return create_torrent_session(default_torrent_session_config(address_family)); };
    environment.now = [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    environment.log = [](const std::string& text) { log_line(text); };
    environment.local_time = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        return local;
    };
    return environment;
}

}  // namespace

Updater::Updater() : Updater(process_environment()) {}

Updater::Updater(Environment environment) : environment_(std::move(environment)) {}

Updater::~Updater()
{
    if (state == UpdateState::restart_requested) {
        std::fputs("Running the updated version\n", stdout);
        std::fflush(stdout);
        std::vector<char*> argv;
        for (std::string& argument : saved_argv)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execve(environment_.executable.c_str(), argv.data(), environ);
        const int error = errno;
        std::fprintf(stderr, "execve: %s\n", std::strerror(error));
    }
    shutdown_.reset();
    session_.reset();
}

std::string Updater::progress_text(const UpdateTorrentStatus& s) const
{
    char text[128];
    if (!s.is_seeding) {
        std::snprintf(text, sizeof(text), "%d%%, %d KiB/s, peers %d, %s", static_cast<int>(s.progress * 50),
                      s.download_rate / 1024, s.num_peers, torrent_state_name(s.state));
        return text;
    }
    // Seeding fills the second half: whichever of time and ratio is nearer
    // its limit. A time limit of 0 counts as reached.
    const int64_t time_limit = int64_t(seed_minutes_limit_) * 60;
    const int64_t by_time = time_limit > 0 ? s.seeding_seconds * 50 / time_limit : 50;
    int64_t by_ratio = s.all_time_upload * 50;
    if (s.total_wanted_done > 0)
        by_ratio /= s.total_wanted_done;
    if (seed_ratio_limit_ > 0)
        by_ratio /= seed_ratio_limit_;
    const int64_t part = std::max(by_time, by_ratio);
    std::snprintf(text, sizeof(text), "%d%%, %d KiB/s, peers %d", part >= 50 ? 100 : static_cast<int>(50 + part),
                  s.upload_rate / 1024, s.num_peers);
    return text;
}

void Updater::step()
{
    std::lock_guard lock(mutex_);
    if (!session_ || !session_->has_torrent())
        return;
    const int64_t now = environment_.now();
    if (now - last_report_time_ > report_interval) {
        const std::optional<UpdateTorrentStatus> s = session_->status();
        environment_.log("Updating, " + (s ? progress_text(*s) : std::string("invalid torrent")));
        last_report_time_ = now;
    }

    const std::optional<UpdateTorrentStatus> s = session_->status();
    if (!s)
        return;
    const int64_t ratio =
        s->total_wanted_done > 0 ? std::min<int64_t>(s->all_time_upload / s->total_wanted_done, INT_MAX) : 0;

    if (s->is_seeding) {
        if (state == UpdateState::downloading) {
            // Every piece has been checked, but the last ones may still wait
            // to be written: the release is read, and its seeding counted
            // against the limits, only once it is in its files.
            if (!session_->files_written())
                return;
            try {
                install();
                state = UpdateState::installed_seeding;
            } catch (const std::exception& e) {
                environment_.log("Autoupdate error: " + failure_text(e));
                print_manual_update_notice();
                state = UpdateState::failed;
            }
        }
        if (ratio >= seed_ratio_limit_ || s->seeding_seconds > int64_t(seed_minutes_limit_) * 60) {
            if (state == UpdateState::installed_seeding)
                state = UpdateState::ready;
            stop_session();
        }
        return;
    }

    if (ratio >= seed_ratio_limit_) {
        if (state != UpdateState::downloading) {
            stop_session();
            return;
        }
        session_->limit_upload(upload_limit_after_ratio);
    }
    if (s->progress_ppm > max_progress_) {
        max_progress_ = s->progress_ppm;
        last_progress_time_ = now;
    } else if (now - last_progress_time_ > stall_limit) {
        stop_session();
        return;
    } else if (now - last_dht_announce_time_ > dht_announce_interval) {
        session_->force_dht_announce();
        last_dht_announce_time_ = now;
    }
    if (s->state == torrent_downloading_metadata && s->active_seconds > metadata_limit)
        restart_session();
}

void Updater::install()
{
    const fs::path save_directory = save_path(info_hash_);

    // Only a file of the torrent itself counts: its content was checked
    // against the announced info-hash piece by piece.
    fs::path archive;
    std::set<std::string> download_names;
    for (const fs::path& file : session_->files()) {
        if (!file.empty())
            download_names.insert(file.begin()->string());
        if (archive.empty() && file.extension() == ".zip" &&
            fs::is_regular_file(fs::symlink_status(save_directory / file)))
            archive = save_directory / file;
    }
    if (archive.empty())
        throw std::runtime_error("no update archive found");

    // Copies that earlier runs could not remove, a client killed during the
    // self-test for one; never the copy another client is still using.
    const SaveFolderUse save_folder_use(save_directory, download_names, environment_.log);

    // A name of its own, never one that exists: the download's folder may
    // carry such a name too.
    std::string unpack_name;
    for (int attempt = 1; unpack_name.empty(); ++attempt) {
        uint8_t random[4];
        if (RAND_bytes(random, sizeof(random)) != 1)
            runtime::throw_openssl_error();
        const std::string name = hex_lower(random, sizeof(random));
        if (::mkdir((save_directory / name).c_str(), 0700) == 0)
            unpack_name = name;
        else if (errno != EEXIST || attempt == 8)
            throw_errno_error(("Failed to create directory " + quoted_path(save_directory / name)).c_str());
    }
    const fs::path unpack_directory = save_directory / unpack_name;
    // The unpacked copy goes whatever the outcome; the download stays.
    struct RemoveUnpacked {
        const fs::path& save_directory;
        const std::string& name;
        const LogSink& log;
        ~RemoveUnpacked()
        {
            try {
                remove_unpacked_copy(save_directory, name, log);
            } catch (...) {
                // Only the report can fail; the next install tries again.
            }
        }
    } remove_unpacked{save_directory, unpack_name, environment_.log};
    unpack_release_archive(archive, unpack_directory);

    const fs::path os_directory = find_os_directory(unpack_directory);
    if (os_directory.empty())
        throw std::runtime_error("Can't find OS specific directory in update");

    const fs::path& executable = environment_.executable;
    if (executable.empty() ||
        !passes_internal_tests(os_directory / executable.filename(), environment_.self_test_supervisor,
                               environment_.self_test_limit))
        throw std::runtime_error("Tests fail");

    const fs::path program_directory = executable.parent_path();
    const std::tm local = environment_.local_time(static_cast<std::time_t>(environment_.now()));
    install_release_files(os_directory, program_directory, program_directory / backup_directory_name(local));
}

// The process-wide object is built before, and destroyed after, every other
// object of the program, so its destructor is the last thing that runs.
Updater process_updater __attribute__((init_priority(101)));

Updater& updater()
{
    return process_updater;
}

void update_step()
{
    process_updater.step();
}

void start_update_download(int32_t seed_ratio_limit, int32_t seed_minutes_limit, const InfoHash& info_hash)
{
    process_updater.start_download(seed_ratio_limit, seed_minutes_limit, info_hash);
}

void stop_update_session()
{
    process_updater.stop_session();
}

}  // namespace pool
