#include "pool/update/update_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pool/update/updater.h"
#include "tests/pool/update/update_fixtures.h"
#include "tests/support/loopback_seed.h"

namespace {

using namespace update_fixtures;
using pool::UpdateState;
using test_support::LoopbackSeed;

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
