/*
 * Builds a v1-only torrent of one file or directory and seeds it from a private libtorrent session
 * that listens on 127.0.0.1. The constructor does all the work: it hashes the content, makes the
 * session and adds the torrent with the content's parent as save path. seeding() reports once the
 * session holds all pieces, port() and info_hash() say where and what to fetch, and connect_to()
 * dials a peer directly. DHT, local discovery, UPnP and NAT-PMP are off, so the seed meets only
 * peers it is told about.
 */
#pragma once

// A BitTorrent peer on the loopback interface that seeds one directory of a
// test: the source of an update release.

#include <libtorrent/address.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

namespace test_support {

class LoopbackSeed {
public:
    explicit LoopbackSeed(const std::filesystem::path& content)
    {
        lt::file_storage files;
        lt::add_files(files, content.string());
        lt::create_torrent maker(files, 16384, lt::create_torrent::v1_only);
        // Piece hashes are read from the content relative to its parent directory; save_path below
        // names the same directory, so the session finds the data already complete.
        lt::set_piece_hashes(maker, content.parent_path().string());
        std::vector<char> encoded;
        lt::bencode(std::back_inserter(encoded), maker.generate());
        info_ = std::make_shared<lt::torrent_info>(encoded, lt::from_span);

        lt::settings_pack pack;
        // Port 0 lets the system pick a free port, which port() reads back.
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_upnp, false);
        pack.set_bool(lt::settings_pack::enable_natpmp, false);
        session_ = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
        lt::add_torrent_params params;
        params.ti = info_;
        params.save_path = content.parent_path().string();
        handle_ = session_->add_torrent(std::move(params));
    }

    bool seeding() const { return handle_.status().is_seeding; }
    int port() const { return session_->listen_port(); }
    std::array<uint8_t, 20> info_hash() const
    {
        std::array<uint8_t, 20> hash{};
        // The torrent is made v1_only, so its v1 hash is the whole 20-byte SHA-1 info-hash.
        const lt::sha1_hash v1 = info_->info_hashes().v1;
        std::copy(v1.begin(), v1.end(), hash.begin());
        return hash;
    }
    // Offers the release to a peer that listens on this machine.
    void connect_to(int port)
    {
        handle_.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }

private:
    // Also handed to the session as the torrent's metadata. Members are destroyed in reverse
    // order: the handle first, then the session, then the metadata.
    std::shared_ptr<lt::torrent_info> info_;
    std::unique_ptr<lt::session> session_;
    lt::torrent_handle handle_;
};

}  // namespace test_support
