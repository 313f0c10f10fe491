#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pool {

// The 20-byte BitTorrent v1 info-hash of a release, as the signed update
// announcement carries it.
using InfoHash = std::array<uint8_t, 20>;

// Torrent states as the progress lines name them.
enum TorrentState : int {
    torrent_checking_files = 1,
    torrent_downloading_metadata = 2,
    torrent_downloading = 3,
    torrent_finished = 4,
    torrent_seeding = 5,
    torrent_checking_resume_data = 7,
};

// What the updater reads of its torrent.
struct UpdateTorrentStatus {
    int state = 0;
    bool is_seeding = false;  // every piece is here and checked
    float progress = 0;       // 0 to 1
    int progress_ppm = 0;
    int download_rate = 0;  // bytes per second
    int upload_rate = 0;
    int num_peers = 0;
    int64_t seeding_seconds = 0;
    int64_t active_seconds = 0;
    int64_t all_time_upload = 0;
    int64_t total_wanted_done = 0;
};

// Kept after a session was aborted; destroying it waits until that session
// has shut down.
class TorrentSessionShutdown {
public:
    virtual ~TorrentSessionShutdown() = default;
};

// A BitTorrent session with at most one torrent, the release being updated
// to. The real one runs over libtorrent; tests drive the updater with a fake.
class UpdateTorrentSession {
public:
    virtual ~UpdateTorrentSession() = default;
    // Adds the torrent by its v1 info-hash, without metadata or trackers, and
    // makes it the session's torrent.
    virtual void add_torrent(const InfoHash& info_hash, const std::filesystem::path& save_path) = 0;
    // The torrent exists and is in this session.
    virtual bool has_torrent() = 0;
    // Removes the torrent; its files stay.
    virtual void remove_torrent() = 0;
    // Nothing when the torrent is gone.
    virtual std::optional<UpdateTorrentStatus> status() = 0;
    // Whether the pieces of a complete download are in its files. The library
    // reports a torrent as seeding once every piece has passed its hash check,
    // which it may compute from blocks still waiting to be written; the first
    // call asks it to write out everything it holds for the torrent, and later
    // calls answer true once it has confirmed that.
    virtual bool files_written() = 0;
    // The regular files of the torrent (relative to its save path), as its
    // verified metadata lists them; empty before the metadata is known.
    virtual std::vector<std::filesystem::path> files() = 0;
    virtual void limit_upload(int bytes_per_second) = 0;
    virtual void force_dht_announce() = 0;
    // Starts the shutdown without waiting; the session is unusable afterwards.
    virtual std::unique_ptr<TorrentSessionShutdown> abort() = 0;
};

struct TorrentSessionConfig {
    std::string listen_interfaces;
    std::string fallback_interfaces;  // used when the first are not listening
    std::string dht_bootstrap_nodes;
    // Only the given peers: no DHT, local discovery or port mapping (tests on
    // one machine).
    bool local_only = false;
    std::vector<std::pair<std::string, int>> known_peers;
};

// Listening on 6881 for the address family (2 IPv4 only, 10 IPv6 only,
// anything else both), port 0 as fallback, public DHT routers.
TorrentSessionConfig default_torrent_session_config(int address_family);

// A libtorrent session with the config's listen interfaces and bootstrap
// nodes, switched to the fallback interfaces when it is not listening.
std::unique_ptr<UpdateTorrentSession> create_torrent_session(const TorrentSessionConfig& config);

// Where a release is stored: temp root / the info-hash in 40 lower-case hex
// digits.
std::filesystem::path update_save_path(const std::filesystem::path& temp_root, const InfoHash& info_hash);

// Lower-case hex of bytes in memory order.
std::string hex_lower(const uint8_t* bytes, size_t count);

// "magnet:?xt=urn:btih:" and the info-hash in lower-case hex.
std::string magnet_link(const InfoHash& info_hash);

// Creates the directory (mode 0700) when missing and checks that it is a real
// directory of this user that nobody else may write; throws
// std::runtime_error otherwise. Downloaded code is stored there.
void prepare_private_directory(const std::filesystem::path& directory);

}  // namespace pool
