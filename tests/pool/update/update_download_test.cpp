#include "pool/update/update_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "pool/update/updater.h"
#include "tests/pool/update/update_fixtures.h"

namespace {

using namespace update_fixtures;
using pool::UpdateState;

// A seeding session on the loopback interface for a torrent made from one
// directory of the test.
class LoopbackSeed {
public:
    explicit LoopbackSeed(const fs::path& content)
    {
        lt::file_storage files;
        lt::add_files(files, content.string());
        lt::create_torrent maker(files, 16384, lt::create_torrent::v1_only);
        lt::set_piece_hashes(maker, content.parent_path().string());
        std::vector<char> encoded;
        lt::bencode(std::back_inserter(encoded), maker.generate());
        info_ = std::make_shared<lt::torrent_info>(encoded, lt::from_span);

        lt::settings_pack pack;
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
    pool::InfoHash info_hash() const
    {
        pool::InfoHash hash{};
        const lt::sha1_hash v1 = info_->info_hashes().v1;
        std::copy(v1.begin(), v1.end(), hash.begin());
        return hash;
    }

private:
    std::shared_ptr<lt::torrent_info> info_;
    std::unique_ptr<lt::session> session_;
    lt::torrent_handle handle_;
};

template <typename Predicate>
bool wait_for(Predicate done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The whole road on one machine: the release is fetched by its info-hash
// alone (metadata from the peer), unpacked, self-tested and installed.
TEST(UpdateDownload, ReleaseFetchedByInfoHashFromALoopbackPeerIsInstalled)
{
    ScratchDir scratch;
    write_release(scratch / "seed/release-2/update.zip", "client", 0);
    write_text(scratch / "seed/release-2/notes.txt", std::string(40000, 'n'));
    LoopbackSeed seed(scratch / "seed/release-2");
    ASSERT_TRUE(wait_for([&] { return seed.seeding(); }, std::chrono::seconds(20)));

    write_text(scratch / "program/client", program_script(0, "1"), 0755);
    fs::create_directories(scratch / "tmp");
    std::vector<std::string> log;
    pool::Updater::Environment e;
    e.executable = scratch / "program/client";
    e.temp_root = scratch / "tmp";
    e.create_session = [&] {
        pool::TorrentSessionConfig config;
        config.listen_interfaces = "127.0.0.1:0";
        config.fallback_interfaces = "127.0.0.1:0";
        config.local_only = true;
        config.known_peers = {{"127.0.0.1", seed.port()}};
        return pool::create_torrent_session(config);
    };
    e.now = [] { return int64_t(0); };
    e.log = [&](const std::string& line) { log.push_back(line); };
    e.local_time = [](std::time_t) { return std::tm{}; };
    pool::Updater u(std::move(e));

    u.start_download(2, 10, seed.info_hash());
    ASSERT_EQ(u.state, UpdateState::downloading);
    EXPECT_TRUE(wait_for(
        [&] {
            u.step();
            return u.state != UpdateState::downloading;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
    for (const auto& line : log)
        ADD_FAILURE() << line;
    EXPECT_EQ(read_text(scratch / "program/client"), program_script(0, "2"));
    EXPECT_EQ(read_text(scratch / "program/data/words.txt"), "words 2");
    EXPECT_EQ(read_text(u.save_path(seed.info_hash()) / "release-2/notes.txt"), std::string(40000, 'n'));
    u.stop_session();
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
}

}  // namespace
