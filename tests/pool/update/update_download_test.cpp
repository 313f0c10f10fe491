/*
 * Runs the updater end to end on one machine, with a real torrent session and a loopback seed. A
 * release folder is seeded, and an Updater whose sessions know only that seed is given the
 * info-hash. step() is then polled until the updater leaves the downloading state. The second test
 * reruns the first in a spawned copy of this binary, with a preloaded library that delays the
 * archive's write, and checks the copy's output for that library's mark and a pass.
 */
#include "pool/update/update_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pool/update/updater.h"
#include "tests/pool/update/update_fixtures.h"
#include "tests/support/loopback_seed.h"

namespace {

using namespace update_fixtures;
using pool::UpdateState;
using test_support::LoopbackSeed;

// Polls done every 50 ms until it returns true or limit has passed. done is always called at least
// once, and the deadline is checked only after a false result, so a true result that comes late
// still counts.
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
    // The seed shares the release-2 folder, so the downloaded files land below a release-2 folder
    // in the updater's save path, where the last checks read them.
    LoopbackSeed seed(scratch / "seed/release-2");
    ASSERT_TRUE(wait_for([&] { return seed.seeding(); }, std::chrono::seconds(20)));

    write_text(scratch / "program/client", program_script(0, "1"), 0755);
    fs::create_directories(scratch / "tmp");
    std::vector<std::string> log;
    pool::Updater::Environment e;
    e.executable = scratch / "program/client";
    e.temp_root = scratch / "tmp";
    e.self_test_supervisor = CLIENT_BINARY;
    // Each session the updater asks for listens on loopback only, on a port the system picks, and
    // has the seed as its one known peer, so metadata and pieces can come from nowhere else.
    e.create_session = [&] {
        pool::TorrentSessionConfig config;
        config.listen_interfaces = "127.0.0.1:0";
        config.fallback_interfaces = "127.0.0.1:0";
        config.local_only = true;
        config.known_peers = {{"127.0.0.1", seed.port()}};
        return pool::create_torrent_session(config);
    };
    // The clock stands still at 0, so no time-based progress line is logged and the log stays
    // empty unless something fails.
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
    // Every line the updater logged, error or progress, is reported as a failure of its own.
    for (const auto& line : log)
        ADD_FAILURE() << line;
    EXPECT_EQ(read_text(scratch / "program/client"), program_script(0, "2"));
    EXPECT_EQ(read_text(scratch / "program/data/words.txt"), "words 2");
    // The notes file is not installed; reading it in full from the save path shows that the whole
    // torrent arrived, not only the archive.
    EXPECT_EQ(read_text(u.save_path(seed.info_hash()) / "release-2/notes.txt"), std::string(40000, 'n'));
    u.stop_session();
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
}

extern "C" char** environ;

// The same road in a child process whose BitTorrent library writes the
// archive half a second after its pieces passed their checks and the torrent
// began to seed: the release is installed all the same, from its written file.
TEST(UpdateDownload, ReleaseWrittenAfterTheTorrentSeedsIsInstalledOnceWritten)
{
    ScratchDir scratch;
    const fs::path output = scratch / "child.txt";
    std::vector<std::string> words = {"/proc/self/exe",
                                      "--gtest_filter=UpdateDownload.ReleaseFetchedByInfoHashFromALoopbackPeerIsInstalled"};
    std::vector<std::string> settings = {std::string("LD_PRELOAD=") + LATE_RELEASE_WRITE_LIBRARY};
    // The preloaded library comes before the sanitizers' runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
    // Inherited LD_PRELOAD and ASAN_OPTIONS entries are dropped, so only the two set above reach
    // the child.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            settings.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : settings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to child.txt, truncated first, and its standard error is
    // made a copy of that descriptor, so both streams end up in the one file read after the wait.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    const int started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(started, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = read_text(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("late_release_write: holding back "), std::string::npos) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

}  // namespace
