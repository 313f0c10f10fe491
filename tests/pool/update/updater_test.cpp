/*
 * Drives pool::Updater through a fake torrent session whose answers and counters live in one
 * shared FakeTorrent record. The fixture gives each Updater an environment with a settable clock,
 * a fixed local time and a captured log. Tests set the fake's status and files and the clock, call
 * start_download and then step, and check the state, the log and the files on disk. Further tests
 * cover removal of unpacked copies, session settings and restart.
 */
#include "pool/update/updater.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pool/update/unpacked_copy.h"
#include "tests/pool/update/update_fixtures.h"
#include "tests/support/test_folder.h"

namespace {

using namespace update_fixtures;
using pool::InfoHash;
using pool::UpdateState;
using pool::UpdateTorrentStatus;

// What the fake torrent session was asked and what it answers; shared by
// every session the factory makes.
struct FakeTorrent {
    // Returned by status() while a torrent is present and its session is not aborted; tests change
    // it between steps.
    UpdateTorrentStatus status;
    // The torrent's file paths relative to the save path, as files() returns them.
    std::vector<fs::path> files;
    int sessions_created = 0;
    int sessions_aborted = 0;
    int shutdowns_finished = 0;
    // The hash and save path of each add_torrent call, in order.
    std::vector<std::pair<InfoHash, fs::path>> added;
    int removed = 0;
    int dht_announces = 0;
    int upload_limit = -1;
    // Set by add_torrent and cleared by remove_torrent and abort; has_torrent() and status() read
    // it.
    bool present = false;
    bool written = true;  // the library has confirmed the files are written
};

class FakeShutdown : public pool::TorrentSessionShutdown {
public:
    explicit FakeShutdown(FakeTorrent& t) : t_(t) {}
    // A shutdown counts as finished when the updater destroys the handle that abort returned.
    ~FakeShutdown() override { ++t_.shutdowns_finished; }

private:
    FakeTorrent& t_;
};

// Forwards every call to the shared FakeTorrent, so the sessions the updater makes and replaces
// all write into one record.
class FakeSession : public pool::UpdateTorrentSession {
public:
    explicit FakeSession(FakeTorrent& t) : t_(t) { ++t_.sessions_created; }
    void add_torrent(const InfoHash& hash, const fs::path& save_path) override
    {
        t_.added.emplace_back(hash, save_path);
        t_.present = true;
    }
    // An aborted session reports no torrent, even after a later session sets present again in the
    // shared record.
    bool has_torrent() override { return t_.present && !aborted_; }
    void remove_torrent() override
    {
        ++t_.removed;
        t_.present = false;
    }
    std::optional<UpdateTorrentStatus> status() override
    {
        if (!has_torrent())
            return std::nullopt;
        return t_.status;
    }
    bool files_written() override { return t_.written; }
    std::vector<fs::path> files() override { return t_.files; }
    void limit_upload(int bytes) override { t_.upload_limit = bytes; }
    void force_dht_announce() override { ++t_.dht_announces; }
    // Marks this session aborted and the torrent gone, and hands back a shutdown whose destruction
    // is counted.
    std::unique_ptr<pool::TorrentSessionShutdown> abort() override
    {
        aborted_ = true;
        t_.present = false;
        ++t_.sessions_aborted;
        return std::make_unique<FakeShutdown>(t_);
    }

private:
    FakeTorrent& t_;
    bool aborted_ = false;
};

// A hash whose bytes count up from first: hash_of(0) holds 0x00 to 0x13, which appears as
// 000102…13 in the save path and the magnet line.
InfoHash hash_of(uint8_t first)
{
    InfoHash h{};
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<uint8_t>(first + i);
    return h;
}

class UpdaterTest : public testing::Test {
protected:
    UpdaterTest()
    {
        // Every test starts with version 1 of the program and its data file in scratch/program.
        write_text(program_dir() / "client", program_script(0, "1"), 0755);
        write_text(program_dir() / "data/words.txt", "words 1");
        fs::create_directories(scratch / "tmp");
    }

    pool::Updater::Environment environment()
    {
        pool::Updater::Environment e;
        e.executable = program_dir() / "client";
        e.temp_root = scratch / "tmp";
        e.self_test_supervisor = CLIENT_BINARY;
        // Each session the updater asks for is a new FakeSession on the one shared record.
        e.create_session = [this] { return std::make_unique<FakeSession>(torrent); };
        // The updater reads the fixture's now, which tests set before each step.
        e.now = [this] { return now; };
        e.log = [this](const std::string& line) { log.push_back(line); };
        // A fixed local time; backup_dir() holds the folder name the updater gives an install at
        // this time.
        e.local_time = [](std::time_t) {
            std::tm t{};
            t.tm_year = 124;
            t.tm_mon = 0;
            t.tm_mday = 2;
            t.tm_hour = 15;
            t.tm_min = 4;
            t.tm_sec = 5;
            return t;
        };
        return e;
    }

    fs::path program_dir() const { return scratch / "program"; }
    fs::path backup_dir() const { return program_dir() / "autoupdate_backup_240102030405"; }

    // The download is complete: the release lies in the save directory as
    // the torrent's one file.
    void complete_download(pool::Updater& u, const InfoHash& hash, int self_test_status,
                           const std::string& archive = "rel/update.zip")
    {
        // Writes a release whose self-test ends with self_test_status into the save path, and
        // reports the torrent as fully downloaded and seeding with 1000 bytes done, the base of
        // the upload ratios below.
        write_release(u.save_path(hash) / archive, "client", self_test_status);
        torrent.files = {archive};
        torrent.status.is_seeding = true;
        torrent.status.state = pool::torrent_seeding;
        torrent.status.progress = 1;
        torrent.status.progress_ppm = 1000000;
        torrent.status.total_wanted_done = 1000;
    }

    // The logged lines that begin with prefix, in log order.
    std::vector<std::string> lines_starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    ScratchDir scratch;
    FakeTorrent torrent;
    int64_t now = 1000000;
    std::vector<std::string> log;
};

// The two lines the updater logs when it gives up on hash_of(0): a request to update by hand, then
// the magnet link of the hash.
const std::vector<std::string> notice_of_hash_0_to_19 = {
    "Automatic update failed, please download this torrent and update manually:",
    "magnet:?xt=urn:btih:000102030405060708090a0b0c0d0e0f10111213",
};

TEST_F(UpdaterTest, RepeatedAnnouncementStartsOneDownloadANewOneReplacesIt)
{
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    // A second announcement of the same hash, even with other limits, adds no second torrent.
    u.start_download(5, 50, hash_of(0));
    ASSERT_EQ(torrent.added.size(), 1u);
    EXPECT_EQ(torrent.added[0].second, scratch / "tmp/000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(u.state, UpdateState::downloading);
    struct stat info {};
    ASSERT_EQ(::lstat(torrent.added[0].second.c_str(), &info), 0);
    // The save folder is created for its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A new hash reuses the session: the old torrent is removed and the new one is added.
    u.start_download(2, 10, hash_of(1));
    EXPECT_EQ(torrent.sessions_created, 1);
    EXPECT_EQ(torrent.removed, 1);
    ASSERT_EQ(torrent.added.size(), 2u);
    EXPECT_EQ(torrent.added[1].first, hash_of(1));
}

TEST_F(UpdaterTest, SaveDirectoryThatOthersControlIsRefused)
{
    pool::Updater u(environment());
    fs::create_directories(scratch / "elsewhere");
    // The save path is a symlink to a folder elsewhere, so the updater adds no torrent and logs
    // one error and the magnet line.
    fs::create_symlink(scratch / "elsewhere", u.save_path(hash_of(0)));
    u.start_download(2, 10, hash_of(0));
    EXPECT_TRUE(torrent.added.empty());
    EXPECT_EQ(u.state, UpdateState::failed);
    ASSERT_EQ(lines_starting("Autoupdate error: ").size(), 1u);
    EXPECT_EQ(lines_starting("magnet:"), std::vector<std::string>{notice_of_hash_0_to_19[1]});

    // A folder that others may write to is refused as well.
    fs::create_directories(scratch / "tmp/open");
    ::chmod((scratch / "tmp/open").c_str(), 0777);
    EXPECT_THROW(pool::prepare_private_directory(scratch / "tmp/open"), std::runtime_error);
}

TEST_F(UpdaterTest, ProgressIsReportedOncePerMinuteAfterTheFirst)
{
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    torrent.status.state = pool::torrent_downloading;
    torrent.status.progress = 0.5f;
    torrent.status.progress_ppm = 500000;
    torrent.status.download_rate = 2047;
    torrent.status.num_peers = 3;
    // Steps at 0, 20, 40 and 60 seconds after start_download log nothing; a line needs more than
    // 60 seconds to pass.
    for (int t = 0; t <= 60; t += 20) {
        now = 1000000 + t;
        u.step();
    }
    EXPECT_TRUE(lines_starting("Updating, ").empty());
    now = 1000061;
    u.step();
    // Half the download shows as 25% because downloading fills the first half of the scale, and
    // 2047 B/s shows as 1 KiB/s, rounded down.
    EXPECT_EQ(lines_starting("Updating, "), std::vector<std::string>{"Updating, 25%, 1 KiB/s, peers 3, downloading"});
    // 121 is only 60 seconds after the report at 61, so no line is logged; 122 is 61 seconds after
    // it, so a second line is.
    now = 1000121;
    u.step();
    EXPECT_EQ(lines_starting("Updating, ").size(), 1u);
    now = 1000122;
    u.step();
    EXPECT_EQ(lines_starting("Updating, ").size(), 2u);
}

TEST_F(UpdaterTest, SeedingPercentageRunsFromFiftyToHundred)
{
    struct Case {
        int ratio_limit, minutes_limit;
        int64_t seeding_seconds, uploaded, done;
        const char* expected;
    };
    // Seeding fills 50% to 100% by whichever limit is nearer. 300 of 600 seconds gives 75%. 1000
    // bytes uploaded over 1000 done is half of ratio 2, also 75%. 599 seconds rounds down to 99%.
    // A ratio of 5 is capped at 100%. Limits of zero count as met.
    const std::vector<Case> cases = {
        {2, 10, 0, 0, 1000, "50%, 3 KiB/s, peers 4"},
        {2, 10, 300, 0, 1000, "75%, 3 KiB/s, peers 4"},
        {2, 10, 60, 1000, 1000, "75%, 3 KiB/s, peers 4"},
        {2, 10, 599, 0, 1000, "99%, 3 KiB/s, peers 4"},
        {2, 10, 600, 0, 1000, "100%, 3 KiB/s, peers 4"},
        {2, 10, 0, 5000, 1000, "100%, 3 KiB/s, peers 4"},
        {0, 0, 0, 0, 0, "100%, 3 KiB/s, peers 4"},
    };
    for (const Case& c : cases) {
        pool::Updater u(environment());
        u.start_download(c.ratio_limit, c.minutes_limit, hash_of(0));
        UpdateTorrentStatus s;
        s.is_seeding = true;
        // 3 KiB plus 1000 bytes per second shows as 3 KiB/s.
        s.upload_rate = 3 * 1024 + 1000;
        s.num_peers = 4;
        s.seeding_seconds = c.seeding_seconds;
        s.all_time_upload = c.uploaded;
        s.total_wanted_done = c.done;
        EXPECT_EQ(u.progress_text(s), c.expected) << c.seeding_seconds << " " << c.uploaded;
    }
    pool::Updater u(environment());
    UpdateTorrentStatus s;
    s.state = pool::torrent_downloading_metadata;
    s.progress = 0.999f;
    // Progress 0.999 while fetching metadata is 49.95% of the scale, shown as 49%.
    EXPECT_EQ(u.progress_text(s), "49%, 0 KiB/s, peers 0, downloading metadata");
}

TEST_F(UpdaterTest, StalledDownloadAnnouncesThenGivesUpWithTheNotice)
{
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    torrent.status.state = pool::torrent_downloading;
    torrent.status.progress_ppm = 10;
    u.step();  // progress seen at the start
    // Steps come 61 seconds apart with progress_ppm unchanged. Each one forces a DHT announce, 59
    // in all for t = 61 to 3599, and the download goes on.
    for (int t = 61; t <= 3630; t += 61) {
        now = 1000000 + t;
        u.step();
    }
    EXPECT_EQ(torrent.dht_announces, 3630 / 61);
    EXPECT_EQ(u.state, UpdateState::downloading);
    // At 3631 seconds without progress, the updater aborts the session, fails and logs the magnet
    // line.
    now = 1000000 + 3631;
    u.step();
    EXPECT_EQ(u.state, UpdateState::failed);
    EXPECT_EQ(torrent.sessions_aborted, 1);
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), notice_of_hash_0_to_19);
    u.step();  // no session any more: nothing happens
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), notice_of_hash_0_to_19);
}

TEST_F(UpdaterTest, TorrentStuckInMetadataGetsAFreshSession)
{
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    torrent.status.state = pool::torrent_downloading_metadata;
    // 150 seconds spent on metadata keep the session. At 151 it is aborted and a new one made,
    // which adds the same hash with the same save path.
    torrent.status.active_seconds = 150;
    u.step();
    EXPECT_EQ(torrent.sessions_created, 1);
    torrent.status.active_seconds = 151;
    u.step();
    EXPECT_EQ(torrent.sessions_created, 2);
    EXPECT_EQ(torrent.sessions_aborted, 1);
    ASSERT_EQ(torrent.added.size(), 2u);
    EXPECT_EQ(torrent.added[1], torrent.added[0]);
    EXPECT_EQ(u.state, UpdateState::downloading);
}

TEST_F(UpdaterTest, RatioReachedDuringDownloadLimitsUpload)
{
    pool::Updater u(environment());
    // With ratio limit 1, 500 uploaded over 400 done is 1.25, so upload is throttled to 32768
    // while the download goes on.
    u.start_download(1, 10, hash_of(0));
    torrent.status.state = pool::torrent_downloading;
    torrent.status.all_time_upload = 500;
    torrent.status.total_wanted_done = 400;
    u.step();
    EXPECT_EQ(torrent.upload_limit, 32768);
    EXPECT_EQ(u.state, UpdateState::downloading);
}

TEST_F(UpdaterTest, CompleteDownloadIsInstalledSeededThenReady)
{
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    complete_download(u, hash_of(0), 0);
    // A stray archive next to the torrent's own file is never taken.
    write_text(u.save_path(hash_of(0)) / "aaa.zip", "not from the torrent");

    // One step installs. The program and its data are replaced, the old ones go into backup_dir(),
    // and the release's windows file is not installed.
    u.step();
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
    EXPECT_EQ(read_text(program_dir() / "client"), program_script(0, "2"));
    EXPECT_EQ(read_text(program_dir() / "data/words.txt"), "words 2");
    EXPECT_EQ(read_text(backup_dir() / "client"), program_script(0, "1"));
    EXPECT_EQ(read_text(backup_dir() / "data/words.txt"), "words 1");
    EXPECT_FALSE(fs::exists(program_dir() / "client.exe"));
    // Only the download remains in the save directory.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(u.save_path(hash_of(0))))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"aaa.zip", "rel"}));

    // The minutes limit of 10 is 600 seconds: at 600 the updater keeps seeding, and at 601 it
    // stops, aborting the session with no notice.
    torrent.status.seeding_seconds = 600;
    u.step();
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
    torrent.status.seeding_seconds = 601;
    u.step();
    EXPECT_EQ(u.state, UpdateState::ready);
    EXPECT_EQ(torrent.sessions_aborted, 1);
    EXPECT_TRUE(lines_starting("magnet:").empty());
    EXPECT_TRUE(lines_starting("Autoupdate error").empty());
}

// The library calls a torrent seeding once its pieces pass their hash checks,
// which may be before they are written: until it confirms the writes, the
// archive may be missing or all zeros, and neither the install nor the seeding
// limits may act on it.
TEST_F(UpdaterTest, CompleteDownloadWaitsUntilItsFilesAreWritten)
{
    pool::Updater u(environment());
    u.start_download(0, 0, hash_of(0));  // both limits reached as soon as it seeds
    complete_download(u, hash_of(0), 0);
    const fs::path archive = u.save_path(hash_of(0)) / "rel/update.zip";
    const std::string release = read_text(archive);
    // The archive has the right size but is all zeros, as it may be before the library writes it.
    write_text(archive, std::string(release.size(), '\0'));
    torrent.written = false;
    torrent.status.seeding_seconds = 1;
    // Although both limits are met, neither step acts while files_written is false: no install, no
    // abort and nothing logged.
    u.step();
    u.step();
    EXPECT_EQ(u.state, UpdateState::downloading);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(torrent.sessions_aborted, 0);
    EXPECT_EQ(read_text(program_dir() / "client"), program_script(0, "1"));

    write_text(archive, release);
    torrent.written = true;
    // Once the files are written, one step both installs and, with its limits already met, stops
    // seeding.
    u.step();
    EXPECT_EQ(u.state, UpdateState::ready);
    EXPECT_EQ(read_text(program_dir() / "client"), program_script(0, "2"));
    EXPECT_EQ(torrent.sessions_aborted, 1);
    EXPECT_TRUE(log.empty());
}

TEST_F(UpdaterTest, InstallFailuresKeepTheRunningFiles)
{
    struct Case {
        const char* what;
        int self_test_status;
        bool archive_in_torrent;
        const char* error;
    };
    // A hanging self-test is cut off by the 300 ms self_test_limit set below and counts as
    // failing. In the third case the torrent lists only a readme, so the update.zip on disk is
    // never used.
    const std::vector<Case> cases = {
        {"self-tests fail", 1, true, "Autoupdate error: Tests fail"},
        {"self-tests never end", self_test_hangs, true, "Autoupdate error: Tests fail"},
        {"archive not in the torrent", 0, false, "Autoupdate error: no update archive found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        torrent = FakeTorrent{};
        pool::Updater::Environment e = environment();
        e.self_test_limit = std::chrono::milliseconds(300);
        pool::Updater u(std::move(e));
        u.start_download(2, 10, hash_of(0));
        complete_download(u, hash_of(0), c.self_test_status);
        if (!c.archive_in_torrent)
            torrent.files = {"rel/readme.txt"};
        u.step();
        EXPECT_EQ(u.state, UpdateState::failed);
        // Three lines: the error, then the two lines of the notice.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], c.error);
        EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), notice_of_hash_0_to_19);
        EXPECT_EQ(read_text(program_dir() / "client"), program_script(0, "1"));
        EXPECT_FALSE(fs::exists(backup_dir()));
        // The download stays, the unpacked copy does not.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(u.save_path(hash_of(0))))
            left.push_back(entry.path().filename());
        // Only the torrent's rel folder stays in the save path.
        EXPECT_EQ(left, std::vector<fs::path>{"rel"});

        // Seeds on to its limit, then stops without a second notice.
        torrent.status.all_time_upload = 2000;
        // 2000 uploaded over 1000 done meets ratio 2, so this step aborts the session without
        // logging again.
        u.step();
        EXPECT_EQ(u.state, UpdateState::failed);
        EXPECT_EQ(torrent.sessions_aborted, 1);
        EXPECT_EQ(log.size(), 3u);
        // Each case gets a fresh temp root, since every case reuses the save path of hash_of(0).
        fs::remove_all(scratch / "tmp");
        fs::create_directories(scratch / "tmp");
    }
}

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A client killed during the self-test leaves its unpacked copy: the next
// install removes it, and only folders named as unpacked copies are.
TEST_F(UpdaterTest, UnpackedCopiesOfEarlierRunsAreRemoved)
{
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    // The download's own folder may be named like an unpacked copy.
    complete_download(u, hash_of(0), 0, "cafebabe/update.zip");
    const fs::path save = u.save_path(hash_of(0));
    // 0123abcd has the form of an unpacked copy and holds a read-only folder; it must still go.
    write_release(save / "0123abcd/rel/update.zip", "client", 0);
    write_text(save / "0123abcd/release/linux_x64/client", program_script(0, "2"), 0755);
    write_text(save / "0123abcd/release/docs/readme.txt", "read me");
    fs::permissions(save / "0123abcd/release/docs", fs::perms(0555));
    // Upper-case names, seven- and nine-character names and the plain file fedcba98 do not match
    // that form, so they stay.
    for (const char* other : {"0123ABCD", "0123abc", "0123abcde"})
        write_text(save / other / "keep.txt", "keep");
    write_text(save / "fedcba98", "a file");
    write_text(scratch / "elsewhere/keep.txt", "keep");
    // A symlink with a copy's name stays, and the folder it points to is left untouched.
    fs::create_directory_symlink(scratch / "elsewhere", save / "89abcdef");

    u.step();
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
    EXPECT_EQ(names_in(save),
              (std::vector<std::string>{"0123ABCD", "0123abc", "0123abcde", "89abcdef", "cafebabe", "fedcba98"}));
    EXPECT_EQ(names_in(save / "cafebabe"), std::vector<std::string>{"update.zip"});
    EXPECT_EQ(read_text(scratch / "elsewhere/keep.txt"), "keep");
    EXPECT_EQ(read_text(save / "0123abcde/keep.txt"), "keep");
    EXPECT_TRUE(lines_starting("WARNING").empty());
}

// Runs body in a child process as the unprivileged user 65534, with the
// working folder `working` (changed into before the user is), and returns
// what it found (empty when nothing), or "skip: " and the reason when the
// system refuses the change of user.
std::string run_as_nobody(const fs::path& working, const std::function<std::string()>& body)
{
    return run_in_child([&]() -> std::string {
        if (::chdir(working.c_str()) != 0)
            return "cannot enter " + working.string() + ": " + std::strerror(errno);
        // Supplementary groups go first, then the group, then the user, because once the user ID
        // changes the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return "skip: cannot become the unprivileged user 65534 (" + std::string(std::strerror(errno)) + ")";
        return body();
    });
}

// As a normal user, a read-only folder in an unpacked copy is made writable
// and removed with it; what cannot be removed even so is reported by name.
// The install works whether or not that user may enter the folder it was
// started from. The user gets a copy of the supervisor in the test's own
// folder, so that the test passes from a checkout others cannot enter.
TEST_F(UpdaterTest, ReadOnlyFoldersOfUnpackedCopiesGoWhatCannotGoIsReported)
{
    const fs::path base = test_support::test_folder("updater_nobody_");
    struct RemoveAtEnd {
        fs::path folder;
        ~RemoveAtEnd()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove_at_end{base};
    // The working folder is either program, which is handed to the user, or root_only, which stays
    // with the runner and is closed to others.
    for (const bool enterable : {true, false}) {
        SCOPED_TRACE(enterable ? "started from a folder it may enter" : "started from a folder it may not enter");
        std::error_code ignored;
        fs::remove_all(base, ignored);
        fs::create_directories(base / "tmp");
        fs::create_directories(base / "program");
        fs::create_directories(base / "supervisor");
        // The supervisor is copied into base, so user 65534 can reach it whatever the permissions
        // of the build tree.
        fs::copy_file(CLIENT_BINARY, base / "supervisor/client");
        fs::permissions(base / "supervisor/client", fs::perms(0755));
        // The folder the client is started from: its own, or one of root's.
        const fs::path working = base / (enterable ? "program" : "root_only");
        fs::create_directories(working);
        fs::permissions(working, fs::perms(0700));
        // A copy left by an earlier run with a folder of another user's inside.
        const fs::path save = pool::update_save_path(base / "tmp", hash_of(0));
        const fs::path stuck = save / "0badf00d";
        // locked is not among the folders handed to user 65534, so that user cannot remove its
        // file, and the updater must name the copy in a warning.
        write_text(stuck / "locked/file", "not ours to remove");
        fs::permissions(save, fs::perms(0700));
        // A runner that cannot change owners skips the test.
        for (const fs::path& own : {base, base / "tmp", base / "program", save, stuck})
            if (::chown(own.c_str(), 65534, 65534) != 0)
                GTEST_SKIP() << "cannot hand a folder to the unprivileged user 65534: " << std::strerror(errno);

        const std::string found = run_as_nobody(working, [&]() -> std::string {
            write_text(base / "program/client", program_script(0, "1"), 0755);
            pool::Updater::Environment e = environment();
            e.executable = base / "program/client";
            e.temp_root = base / "tmp";
            e.self_test_supervisor = base / "supervisor/client";
            pool::Updater u(std::move(e));
            u.start_download(2, 10, hash_of(0));
            complete_download(u, hash_of(0), 0);
            // The release gets a 0555 docs folder with a 0444 file in it, so the copy this install
            // unpacks holds a read-only folder that must be made writable before it can be
            // removed.
            write_archive(save / "rel/update.zip",
                          {
                              dir_entry("release/"),
                              dir_entry("release/linux_x64/"),
                              file_entry("release/linux_x64/client", program_script(0, "2"), 0755),
                              Entry{"release/docs/", AE_IFDIR, {}, 0555, {}, {}},
                              file_entry("release/docs/readme.txt", "read me", 0444),
                          });
            u.step();
            std::string failures;
            if (u.state != UpdateState::installed_seeding)
                failures += "not installed; ";
            if (read_text(base / "program/client") != program_script(0, "2"))
                failures += "program not replaced; ";
            // The stuck copy stays next to rel, and the copy this install unpacked is gone.
            if (names_in(save) != std::vector<std::string>{"0badf00d", "rel"})
                failures += "unpacked copies left; ";
            const std::string warning =
                "WARNING: Failed to remove unpacked update \"" + stuck.string() + "\": Permission denied";
            if (log != std::vector<std::string>{warning})
                failures += "log: " + (log.empty() ? std::string("nothing") : log.front());
            return failures;
        });
        // The child's skip reason, without its "skip: " prefix, becomes the reason for skipping
        // the test.
        if (found.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << found.substr(6);
        EXPECT_EQ(found, "");
    }
}

// Two clients of one user on one machine share the save folder of an
// announced release and install it at about the same time: the one that
// installs second leaves the copy the first is still testing alone.
TEST_F(UpdaterTest, AnInstallLeavesTheCopyAnotherClientIsTesting)
{
    const fs::path second_program = scratch / "second";
    write_text(second_program / "client", program_script(0, "1"), 0755);
    std::vector<std::string> first_log;
    pool::Updater::Environment e1 = environment();
    e1.log = [&](const std::string& line) { first_log.push_back(line); };
    pool::Updater::Environment e2 = environment();
    e2.executable = second_program / "client";
    pool::Updater first(std::move(e1));
    pool::Updater second(std::move(e2));
    first.start_download(2, 10, hash_of(0));
    second.start_download(2, 10, hash_of(0));
    complete_download(first, hash_of(0), 0);
    // A self-test that takes a second, as a real one may on a busy machine.
    write_archive(first.save_path(hash_of(0)) / "rel/update.zip",
                  {dir_entry("release/"), dir_entry("release/linux/"),
                   file_entry("release/linux/client",
                              "#!/bin/sh\n[ \"$1\" = --internal-tests ] && { sleep 1; exit 0; }\nexit 0\n", 0755)});
    // The first client's self-test sleeps one second, so its copy is still in use when the second
    // client, started 300 ms later, installs from the same save folder.
    std::thread first_install([&] { first.step(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second.step();
    first_install.join();
    EXPECT_EQ(second.state, UpdateState::installed_seeding);
    EXPECT_EQ(first.state, UpdateState::installed_seeding);
    // The first client logs nothing, so its copy was not removed under it.
    EXPECT_EQ(first_log, std::vector<std::string>{});
}

// Where the save folder has no locks, only copies unchanged for long enough
// go: a copy another client has just made stays.
TEST(UnpackedCopies, OnlyCopiesUntouchedLongEnoughGoWhenAsked)
{
    ScratchDir dir;
    const fs::path save = dir / "save";
    write_text(save / "0000aaaa/release/linux/client", "old");
    write_text(save / "0000bbbb/release/linux/client", "in use");
    // Both times of 0000aaaa are set two hours back, while 0000bbbb keeps the times of its
    // creation.
    const struct timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (save / "0000aaaa").c_str(), two_hours_ago, 0), 0);
    std::string logged;
    // With no locks and a minimum age of one hour, only the two-hour-old copy goes.
    pool::remove_unpacked_copies(
        save, {}, [&](const std::string& text) { logged += text; }, std::chrono::hours(1));
    EXPECT_EQ(logged, "");
    EXPECT_FALSE(fs::exists(save / "0000aaaa"));
    EXPECT_EQ(read_text(save / "0000bbbb/release/linux/client"), "in use");
}

// An unpacked copy 600 folders deep, left by an earlier run, goes under the
// usual limit of 1,024 descriptors.
TEST(UnpackedCopies, ADeepCopyIsRemoved)
{
    ScratchDir dir;
    const fs::path save = dir / "save";
    fs::path deep = save / "0badf00d";
    for (int level = 0; level < 600; ++level)
        deep /= "a";
    fs::create_directories(deep);
    write_text(deep / "f", "deep");
    const std::string found = run_in_child([&]() -> std::string {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The child caps open descriptors at 1024, or at the hard limit if that is lower, and the
        // 600-level copy must still be removed with nothing logged.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::string logged;
        pool::remove_unpacked_copies(save, {}, [&](const std::string& text) { logged += text + "; "; });
        return logged;
    });
    EXPECT_EQ(found, "");
    EXPECT_FALSE(fs::exists(save / "0badf00d"));
}

TEST_F(UpdaterTest, StopWhileDownloadingGivesTheNoticeAfterInstallItDoesNot)
{
    {
        pool::Updater u(environment());
        u.start_download(2, 10, hash_of(0));
        // Stopping before an install ends the torrent and the session and logs the notice, since
        // the update never happened.
        u.stop_session();
        EXPECT_EQ(u.state, UpdateState::failed);
        EXPECT_EQ(log, notice_of_hash_0_to_19);
        EXPECT_EQ(torrent.removed, 1);
        EXPECT_EQ(torrent.sessions_aborted, 1);
        // A later announcement creates a new session once the old one has
        // finished shutting down.
        u.start_download(2, 10, hash_of(1));
        EXPECT_EQ(torrent.shutdowns_finished, 1);
        EXPECT_EQ(torrent.sessions_created, 2);
    }
    log.clear();
    torrent = FakeTorrent{};
    pool::Updater u(environment());
    u.start_download(2, 10, hash_of(0));
    complete_download(u, hash_of(0), 0);
    u.step();
    ASSERT_EQ(u.state, UpdateState::installed_seeding);
    u.stop_session();
    EXPECT_EQ(u.state, UpdateState::installed_seeding);
    EXPECT_TRUE(log.empty());
}

TEST_F(UpdaterTest, ListenInterfacesFollowTheAddressFamily)
{
    // Family 2 listens on IPv4 only, 10 on IPv6 only and 0 on both. The fallback lists use port 0,
    // so the system picks the port.
    EXPECT_EQ(pool::default_torrent_session_config(2).listen_interfaces, "0.0.0.0:6881");
    EXPECT_EQ(pool::default_torrent_session_config(2).fallback_interfaces, "0.0.0.0:0");
    EXPECT_EQ(pool::default_torrent_session_config(10).listen_interfaces, "[::]:6881");
    EXPECT_EQ(pool::default_torrent_session_config(10).fallback_interfaces, "[::]:0");
    EXPECT_EQ(pool::default_torrent_session_config(0).listen_interfaces, "0.0.0.0:6881,[::]:6881");
    EXPECT_EQ(pool::default_torrent_session_config(0).fallback_interfaces, "0.0.0.0:0,[::]:0");
}

using UpdaterRestartDeathTest = UpdaterTest;

TEST_F(UpdaterRestartDeathTest, RestartReplacesTheProcessWithTheSavedArguments)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again in a scratch folder of its
    // own and then becomes the new program or exits, so the fixture's
    // destructor never removes that folder: the new program and the exit path
    // remove it themselves. The new program ends with 42 only when it got
    // exactly "one" and "two words".
    write_text(program_dir() / "client",
               "#!/bin/sh\nrm -rf '" + scratch.path().string() +
                   "'\n[ \"$#\" = 2 ] && [ \"$1\" = one ] && [ \"$2\" = \"two words\" ] && exit 42\nexit 1\n",
               0755);
    // Nothing is called on u after its state is set, so the restart comes as u is destroyed at the
    // end of the lambda, replacing the process with saved_argv.
    const auto restart = [this](std::vector<std::string> argv) {
        pool::Updater u(environment());
        u.saved_argv = std::move(argv);
        u.state = UpdateState::restart_requested;
    };
    const std::vector<std::string> argv = {(program_dir() / "client").string(), "one", "two words"};
    // The new program exits with 42 only if it got exactly the two saved arguments, one of which
    // holds a space.
    EXPECT_EXIT(restart(argv), testing::ExitedWithCode(42), "");

    fs::remove(program_dir() / "client");
    // With the program removed, execve fails and its error is printed, and control comes back to
    // the body, which removes the scratch folder and exits with 7.
    EXPECT_EXIT(
        {
            restart(argv);
            fs::remove_all(scratch.path());
            std::exit(7);
        },
        testing::ExitedWithCode(7), "execve: No such file or directory");
}

}  // namespace
