/*
 * Connects the updater to libtorrent. LibtorrentSession wraps one lt::session that holds at most
 * one torrent handle; default_torrent_session_config and create_torrent_session build it, and
 * small helpers derive the save path and magnet link from the info-hash. Updater's start_download,
 * stop_session and restart_session drive the session, each under mutex_. start_download replaces
 * the torrent, resets the timing state, and adds the torrent only once its save folder has passed
 * prepare_private_directory. Aborting a session returns a shutdown object that is kept in
 * shutdown_ until it is replaced or reset.
 */
#include "pool/update/update_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "pool/update/updater.h"
#include "runtime/hex_text.h"
#include "runtime/message_text.h"

namespace pool {
namespace {

// Public DHT routers that a session without peers starts from.
constexpr const char* dht_routers =
    "dht.libtorrent.org:25401,router.bittorrent.com:6881,router.utorrent.com:6881,"
    "dht.transmissionbt.com:6881,router.bitcomet.com:6881,dht.aelitis.com:6881";

// Holds the session_proxy that lt::session::abort returns; destroying the proxy is what waits for
// the aborted session to finish shutting down.
class LibtorrentShutdown : public TorrentSessionShutdown {
public:
    explicit LibtorrentShutdown(lt::session_proxy proxy) : proxy_(std::move(proxy)) {}

private:
    lt::session_proxy proxy_;
};

class LibtorrentSession : public UpdateTorrentSession {
public:
    // The peers are copied so that every later add_torrent can hand them to the new torrent.
    explicit LibtorrentSession(const TorrentSessionConfig& config) : known_peers_(config.known_peers)
    {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, config.listen_interfaces);
        pack.set_str(lt::settings_pack::dht_bootstrap_nodes, config.dht_bootstrap_nodes);
        // Errors as by default, and the storage alerts that confirm a flush.
        pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::storage);
        // Only the known peers remain reachable: no DHT, local discovery or port mapping.
        if (config.local_only) {
            pack.set_bool(lt::settings_pack::enable_dht, false);
            pack.set_bool(lt::settings_pack::enable_lsd, false);
            pack.set_bool(lt::settings_pack::enable_upnp, false);
            pack.set_bool(lt::settings_pack::enable_natpmp, false);
        }
        session_ = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
        // When the listen interfaces cannot be bound (port 6881 taken, say), the fallback uses
        // port 0 so the system picks a free port.
        if (!session_->is_listening()) {
            lt::settings_pack fallback;
            fallback.set_str(lt::settings_pack::listen_interfaces, config.fallback_interfaces);
            session_->apply_settings(std::move(fallback));
        }
    }

    void add_torrent(const InfoHash& info_hash, const std::filesystem::path& save_path) override
    {
        lt::add_torrent_params params;
        // The 20 bytes are read as a raw SHA-1 digest; with no metadata given, the torrent first
        // fetches it from peers.
        params.info_hashes = lt::info_hash_t(lt::sha1_hash(reinterpret_cast<const char*>(info_hash.data())));
        params.save_path = save_path.string();
        // The port is cast to uint16_t, so a value above 65535 wraps.
        for (const auto& [address, port] : known_peers_)
            params.peers.emplace_back(lt::make_address(address), static_cast<uint16_t>(port));
        handle_ = session_->add_torrent(std::move(params));
        // A new torrent starts a new flush handshake, so flags left by the previous torrent cannot
        // answer for it.
        flush_requested_ = false;
        flushed_ = false;
    }

    bool has_torrent() override { return handle_.is_valid(); }

    void remove_torrent() override
    {
        if (handle_.is_valid())
            session_->remove_torrent(handle_);
        // An invalid handle makes has_torrent, status and files report no torrent at once.
        handle_ = lt::torrent_handle();
        flush_requested_ = false;
        flushed_ = false;
    }

    std::optional<UpdateTorrentStatus> status() override
    {
        if (!handle_.is_valid())
            return std::nullopt;
        const lt::torrent_status s = handle_.status();
        UpdateTorrentStatus out;
        // The library's state enum is passed as its integer, the values TorrentState names.
        out.state = static_cast<int>(s.state);
        out.is_seeding = s.is_seeding;
        out.progress = s.progress;
        out.progress_ppm = s.progress_ppm;
        out.download_rate = s.download_rate;
        out.upload_rate = s.upload_rate;
        out.num_peers = s.num_peers;
        out.seeding_seconds = s.seeding_duration.count();
        out.active_seconds = s.active_duration.count();
        out.all_time_upload = s.all_time_upload;
        out.total_wanted_done = s.total_wanted_done;
        return out;
    }

    bool files_written() override
    {
        if (!handle_.is_valid())
            return false;
        // The alerts are taken on every call, so the queue never fills up and
        // drops the confirmation.
        std::vector<lt::alert*> alerts;
        session_->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            const auto* flushed = lt::alert_cast<lt::cache_flushed_alert>(a);
            // Only a confirmation for this handle that arrives after the request counts. Trace:
            // the first call pops nothing, requests the flush and returns false; a later call
            // finds the alert and returns true, as will every call after it.
            if (flushed && flush_requested_ && flushed->handle == handle_)
                flushed_ = true;
        }
        if (!flush_requested_) {
            // The library writes out everything it held when this was asked,
            // behind all writes already queued, and then posts the alert.
            handle_.flush_cache();
            flush_requested_ = true;
        }
        return flushed_;
    }

    std::vector<std::filesystem::path> files() override
    {
        std::vector<std::filesystem::path> out;
        if (!handle_.is_valid())
            return out;
        // Null until the metadata has arrived from peers, and then the list stays empty.
        const std::shared_ptr<const lt::torrent_info> info = handle_.torrent_file();
        if (!info)
            return out;
        const lt::file_storage& storage = info->files();
        for (const lt::file_index_t i : storage.file_range()) {
            // Pad files and symlinks are skipped, so only regular files are returned, as paths
            // relative to the save path.
            if (storage.pad_file_at(i) || (storage.file_flags(i) & lt::file_storage::flag_symlink))
                continue;
            out.emplace_back(storage.file_path(i));
        }
        return out;
    }

    void limit_upload(int bytes_per_second) override { handle_.set_upload_limit(bytes_per_second); }

    void force_dht_announce() override { handle_.force_dht_announce(); }

    std::unique_ptr<TorrentSessionShutdown> abort() override
    {
        // The handle is cleared before the session goes, so has_torrent is false afterwards.
        handle_ = lt::torrent_handle();
        auto shutdown = std::make_unique<LibtorrentShutdown>(session_->abort());
        session_.reset();
        return shutdown;
    }

private:
    std::vector<std::pair<std::string, int>> known_peers_;
    std::unique_ptr<lt::session> session_;
    lt::torrent_handle handle_;
    bool flush_requested_ = false;
    bool flushed_ = false;
};

}  // namespace

TorrentSessionConfig default_torrent_session_config(int address_family)
{
    TorrentSessionConfig config;
    // 2 selects IPv4 only and 10 IPv6 only, as the header states; anything else listens on both.
    if (address_family == 2) {
        config.listen_interfaces = "0.0.0.0:6881";
        config.fallback_interfaces = "0.0.0.0:0";
    } else if (address_family == 10) {
        config.listen_interfaces = "[::]:6881";
        config.fallback_interfaces = "[::]:0";
    } else {
        config.listen_interfaces = "0.0.0.0:6881,[::]:6881";
        config.fallback_interfaces = "0.0.0.0:0,[::]:0";
    }
    config.dht_bootstrap_nodes = dht_routers;
    return config;
}

std::unique_ptr<UpdateTorrentSession> create_torrent_session(const TorrentSessionConfig& config)
{
    return std::make_unique<LibtorrentSession>(config);
}

std::string hex_lower(const uint8_t* bytes, size_t count)
{
    return runtime::hex_text(bytes, count);
}

std::filesystem::path update_save_path(const std::filesystem::path& temp_root, const InfoHash& info_hash)
{
    // For example temp_root "/tmp" gives "/tmp/" followed by the 40 hex digits of the hash.
    return temp_root / hex_lower(info_hash.data(), info_hash.size());
}

std::string magnet_link(const InfoHash& info_hash)
{
    return "magnet:?xt=urn:btih:" + hex_lower(info_hash.data(), info_hash.size());
}

void prepare_private_directory(const std::filesystem::path& directory)
{
    // EEXIST is accepted, so an existing entry must then pass the checks below.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno_error(("Failed to create directory " + quoted_path(directory)).c_str());
    struct stat info {};
    // lstat does not follow links, so a symlink, even one to a directory, fails S_ISDIR and is
    // rejected.
    if (::lstat(directory.c_str(), &info) != 0)
        throw_errno_error(("Failed to create directory " + quoted_path(directory)).c_str());
    // The owner must be the effective user, and neither group nor others may write; the read bits
    // are not checked.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("update directory " + quoted_path(directory) +
                                 " is not a private directory of this user");
}

// The Updater's side of the session: start, stop, restart, the notice.

std::filesystem::path Updater::save_path(const InfoHash& info_hash) const
{
    // An empty temp_root means the system's temporary directory.
    const std::filesystem::path root =
        environment_.temp_root.empty() ? std::filesystem::temp_directory_path() : environment_.temp_root;
    return update_save_path(root, info_hash);
}

void Updater::print_manual_update_notice()
{
    environment_.log("Automatic update failed, please download this torrent and update manually:");
    environment_.log(magnet_link(info_hash_));
}

void Updater::add_current_torrent()
{
    session_->add_torrent(info_hash_, save_path(info_hash_));
}

void Updater::start_download(int32_t seed_ratio_limit, int32_t seed_minutes_limit, const InfoHash& info_hash)
{
    std::lock_guard lock(mutex_);
    // The same hash returns at once, whatever the state. This includes failed: info_hash_ is set
    // before the folder check, so a release whose folder was refused is not retried by announcing
    // it again.
    if (info_hash == info_hash_)
        return;
    if (session_ && session_->has_torrent())
        session_->remove_torrent();
    if (!session_) {
        // Dropping the old shutdown object first waits for the previously aborted session to end
        // before a new one is made.
        shutdown_.reset();
        session_ = environment_.create_session();
    }
    seed_ratio_limit_ = seed_ratio_limit;
    seed_minutes_limit_ = seed_minutes_limit;
    info_hash_ = info_hash;
    // Progress and every timer start over from now, so time limits run from this download's start.
    max_progress_ = 0;
    const int64_t now = environment_.now();
    last_report_time_ = now;
    last_progress_time_ = now;
    last_dht_announce_time_ = now;
    try {
        // The release is code that will run: it is stored only where no
        // other user can change it between its check and its start.
        prepare_private_directory(save_path(info_hash_));
    } catch (const std::exception& e) {
        environment_.log("Autoupdate error: " + failure_text(e));
        print_manual_update_notice();
        state = UpdateState::failed;
        return;
    }
    add_current_torrent();
    state = UpdateState::downloading;
}

void Updater::stop_session()
{
    std::lock_guard lock(mutex_);
    if (session_ && session_->has_torrent())
        session_->remove_torrent();
    if (session_) {
        // Assigning destroys any earlier shutdown object, waiting for that older session, while
        // this abort itself returns without waiting.
        shutdown_ = session_->abort();
        session_.reset();
    }
    // Only a download in progress becomes failed and prints the manual notice; other states stay
    // as they were.
    if (state == UpdateState::downloading) {
        print_manual_update_notice();
        state = UpdateState::failed;
    }
}

void Updater::restart_session()
{
    std::lock_guard lock(mutex_);
    if (session_) {
        // Any state is restarted; the current torrent is re-added to the fresh session without
        // checking its folder again.
        shutdown_ = session_->abort();
        session_.reset();
    }
    session_ = environment_.create_session();
    add_current_torrent();
}

}  // namespace pool
