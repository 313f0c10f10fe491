#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pool/update/self_test_run.h"
#include "pool/update/update_download.h"

namespace pool {

enum class UpdateState : int32_t {
    idle = 0,
    downloading = 1,
    ready = 2,               // installed, and seeding has reached its limit
    failed = 3,              // the user must update by hand; the notice was logged
    installed_seeding = 4,
    restart_requested = 5,   // the destructor starts the new executable
};

// The automatic update: downloads an announced release by its info-hash,
// unpacks it, lets the new executable test itself, installs it next to the
// running one with a backup of what it replaces, seeds it for a while, and at
// process exit restarts into it when asked to.
class Updater {
public:
    using SessionFactory = std::function<std::unique_ptr<UpdateTorrentSession>()>;
    using Clock = std::function<int64_t()>;  // system time in seconds
    using LogSink = std::function<void(const std::string&)>;

    struct Environment {
        std::filesystem::path executable;  // the running program
        std::filesystem::path temp_root;   // releases are stored below it
        SessionFactory create_session;
        Clock now;
        LogSink log;
        std::function<std::tm(std::time_t)> local_time;
        // How long the new release may take to test itself, and the program
        // that supervises the test (see passes_internal_tests).
        std::chrono::milliseconds self_test_limit = default_self_test_limit;
        std::filesystem::path self_test_supervisor;
    };

    // The process-wide form: this program's path, the system's temporary
    // directory, libtorrent, the system clock and the console.
    Updater();
    explicit Updater(Environment environment);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // One step: progress report, install when the download is complete,
    // seeding limits, stall and metadata watch. Installation failures are
    // handled here; errors of the torrent library pass to the caller.
    void step();

    // Starts downloading the release with this info-hash unless it is the
    // current one already.
    void start_download(int32_t seed_ratio_limit, int32_t seed_minutes_limit, const InfoHash& info_hash);

    // Ends the BitTorrent activity; a download still running is given up with
    // the manual-update notice.
    void stop_session();

    std::filesystem::path save_path(const InfoHash& info_hash) const;
    void print_manual_update_notice();

    // Program name first; replaces the process image at exit in state
    // restart_requested.
    std::vector<std::string> saved_argv;
    std::atomic<UpdateState> state{UpdateState::idle};

    // The progress text of one status (without "Updating, ").
    std::string progress_text(const UpdateTorrentStatus& status) const;

    const std::filesystem::path& executable() const { return environment_.executable; }

private:
    void restart_session();
    void install();
    void add_current_torrent();

    Environment environment_;
    std::recursive_mutex mutex_;
    int32_t seed_ratio_limit_ = 2;
    int32_t seed_minutes_limit_ = 10;
    int32_t max_progress_ = 0;
    int64_t last_progress_time_ = 0;
    int64_t last_dht_announce_time_ = 0;
    int64_t last_report_time_ = 0;
    InfoHash info_hash_{};
    std::unique_ptr<UpdateTorrentSession> session_;
    std::unique_ptr<TorrentSessionShutdown> shutdown_;
};

// The process-wide updater, built before every other object of the program
// and destroyed after them.
Updater& updater();

// The process-wide updater's step, download start and session stop.
void update_step();
void start_update_download(int32_t seed_ratio_limit, int32_t seed_minutes_limit, const InfoHash& info_hash);
void stop_update_session();

}  // namespace pool
