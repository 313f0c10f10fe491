// The whole client as a farmer runs it, against the test pool on loopback.
// Runs for real: the test build of the client (its own entry point, the test
// pool's identity) as a process with its profile and plot directories, a plot
// made by our plotter that holds a real proof, the pool protocol over UDP,
// the update download over BitTorrent from a loopback peer. Stands in: the
// GPU (the CUDA emulator, one device), the pool server
// (tests/support/test_pool.*), the pool thread's wall clock, which stands
// at the hello second so that the plot can prove every hello, and, linked
// into the test client, the two stand-ins the in-process mining tests use for
// a plot this small (tests/support/client_stand_ins/): its pairs are read
// without the group-end search, and a proving run's first table covers only
// the hello proof's x values.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/text_encoding.h"
#include "tests/e2e/client_under_test.h"
#include "tests/e2e/hello_plot.h"
#include "tests/e2e/hostile_datagrams.h"
#include "tests/pool/update/update_fixtures.h"
#include "tests/support/long_tests.h"
#include "tests/support/loopback_seed.h"
#include "tests/support/test_pool.h"

namespace {

using namespace std::chrono_literals;
using e2e::ClientUnderTest;
using e2e::count_of;
namespace fs = std::filesystem;

class ClientScenario : public ::testing::Test {
protected:
    void seed_plot() { ASSERT_FALSE(e2e::make_hello_plot(client.plot_dir()).empty()); }

    // The test pool on the scenario's address, dating everything by the hello
    // second; signage points every 1.5 s, so that each falls into a second of
    // its own and may be acknowledged.
    void start_pool(const test_support::ReplyPlan& reply = {})
    {
        pool = std::make_unique<test_support::TestPool>(pool_address, 8708, [] { return test_support::hello_second(); });
        pool->set_reply(reply);
        pool->start_signage_points(signage_points);
    }

    // Starts the client and waits for its session and `points` signage points.
    void start_farming(const std::vector<std::string>& extra = {}, size_t points = 2, bool benchmark = false)
    {
        std::vector<std::string> options;
        if (!benchmark)
            options.push_back("--no-benchmark");
        options.insert(options.end(), extra.begin(), extra.end());
        client.start(client.farming_arguments(options));
        // The benchmark's proving runs on the emulator come first.
        const std::chrono::seconds limit = benchmark ? hello_wait + 900s : hello_wait;
        ASSERT_TRUE(client.wait_for_output("Connection established", limit)) << client.output() << client.errors();
        ASSERT_TRUE(client.wait_for_output("Signage point ", 30s, points)) << client.output();
    }

    // The output lines of every signage point the pool sent, in order.
    void expect_signage_point_lines(size_t from = 0)
    {
        const std::string output = client.output();
        size_t at = 0;
        const auto sent = pool->sent_signage_points();
        for (size_t i = from; i < sent.size(); ++i) {
            const std::string line = "Signage point " + crypto::short_id_text(sent[i].sp_hash.data()) + "\n";
            const size_t found = output.find(line, at);
            // The last one may still be on its way.
            if (i + 1 < sent.size()) {
                EXPECT_NE(found, std::string::npos) << line;
            }
            if (found != std::string::npos)
                at = found;
        }
    }

    std::string profile_files() const
    {
        return e2e::read_file(client.profile_dir() / "workerid") + "|" + e2e::read_file(client.profile_dir() / "cache");
    }

    // Long enough for a proving run on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::chrono::seconds hello_wait{600};
#else
    static constexpr std::chrono::seconds hello_wait{240};
#endif

    e2e::ScenarioFolder folder;
    std::string pool_address = e2e::scenario_pool_address();
    ClientUnderTest client{folder.path(), pool_address};
    test_support::SignagePointPlan signage_points{.deadline_seconds = 3, .interval = 1500ms};
    std::unique_ptr<test_support::TestPool> pool;
};

// The scenarios with a session: the client proves a hello with the plot, a
// proving run on the emulator each time. Under the sanitizers the hostile
// traffic and the installed update run, which take the pool's packet checks
// and the installer through the whole program; the others run there on
// request, as they repeat the same host code at length.
class SessionScenario : public ClientScenario {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name != "HostileTrafficFromThePoolsAddressIsDropped" && name != "AnAnnouncedReleaseIsInstalledAndStarted" &&
            !test_support::long_tests_requested())
            GTEST_SKIP() << "runs on demand here: CLIENT_LONG_TESTS=1";
#endif
        // Without a hello that the plot can prove no session comes up.
        ASSERT_EQ(test_support::hello_second_choice().failure, "");
    }
};

TEST_F(SessionScenario, Farming)
{
    seed_plot();
    start_pool();
    start_farming({"-v"}, 3, true);
    // Two points of the ring are lost; once their deadline has passed, the
    // next point reports them.
    pool->skip_signage_points(2);
    ASSERT_TRUE(client.wait_for_output("WARNING: Missed 2 signage points\n", 30s)) << client.output();
    ASSERT_TRUE(client.wait_for_output("Signage point ", 30s, 8)) << client.output();
    pool->stop_signage_points();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(client.stop_with(SIGINT), SIGINT);

    const std::string output = client.output();
    EXPECT_EQ(output.rfind("Tarvo version 2.3\nMining on address: " + std::string(e2e::payout_address) + "\nWorker: ", 0), 0u)
        << output;
    EXPECT_NE(output.find(" (auto generated)\n"), std::string::npos);
    EXPECT_NE(output.find("Mining GPUs:\n#1 \"Emulated GPU\""), std::string::npos);
    // The benchmark on the emulated GPU, every level to its end, before the
    // directories are enumerated.
    const size_t benchmark = output.find("\nStarting benchmark\n");
    const size_t ended = output.find("\nBenchmark ended\n");
    ASSERT_NE(benchmark, std::string::npos) << output;
    ASSERT_NE(ended, std::string::npos) << output;
    EXPECT_LT(ended, output.find("Directories summary:"));
    EXPECT_NE(output.find("This PC is capable to mine on:\n", benchmark), std::string::npos);
    for (int level = 1; level <= 15; ++level) {
        if (level <= 5 || level >= 10) {
            EXPECT_NE(output.find("\nC" + std::to_string(level) + ": ", benchmark), std::string::npos) << level;
        }
    }
    EXPECT_EQ(count_of(output, "benchmark failed"), 0u);
    EXPECT_NE(output.find("1 plot (C12)\n"), std::string::npos);
    EXPECT_NE(output.find("\nTotal plots: 1\nMineable plots: 1\n"), std::string::npos);
    EXPECT_EQ(count_of(output, "Connecting to " + pool_address + "\n"), 1u);
    EXPECT_EQ(count_of(output, "Connection established\n"), 1u);
    EXPECT_EQ(count_of(output, "WARNING: Missed"), 1u);
    EXPECT_EQ(count_of(output, "ERROR"), 0u) << output;
    EXPECT_EQ(count_of(output, "processing error"), 0u) << output;
    EXPECT_EQ(count_of(output, "protocol error"), 0u) << output;
    expect_signage_point_lines();
    // Every signage point the core took was mined and retired.
    const size_t started = count_of(output, ": started\n");
    EXPECT_GE(started, 7u);
    EXPECT_GE(count_of(output, ": completed in "), started - 1);

    // The pool's side: every hello proved with the plot's real proof, and every
    // signage point but the first of the process acknowledged exactly once.
    const test_support::PoolCounters counters = pool->counters();
    EXPECT_GE(counters.hellos, 1);
    EXPECT_EQ(counters.hellos_with_valid_proof, counters.hellos);
    EXPECT_EQ(counters.undecryptable, 0);
    const auto sent = pool->sent_signage_points();
    for (size_t i = 0; i < sent.size(); ++i) {
        const auto acknowledged = counters.acknowledged.find(sent[i].sp_hash);
        EXPECT_EQ(acknowledged == counters.acknowledged.end() ? 0 : acknowledged->second, i == 0 ? 0 : 1) << i;
    }
}

TEST_F(SessionScenario, ThePoolFallsSilentAndComesBack)
{
    seed_plot();
    start_pool();
    start_farming();
    const pid_t pid = client.pid();
    pool->set_silent(true);
    // 60 s without a word from the pool; keep-alives every 10 s meanwhile.
    ASSERT_TRUE(client.wait_for_output("Connection lost, reconnecting\n", 90s)) << client.output();
    const int acknowledged_before = pool->counters().acknowledgements;
    pool->set_silent(false);
    ASSERT_TRUE(client.wait_for_output("Connection established\n", hello_wait, 2)) << client.output();
    // Until then the pool went on under the old session, which the client
    // had given up: those points are not mined.
    const size_t since_second_session = pool->sent_signage_points().size();
    ASSERT_TRUE(pool->wait_for([&](const auto& c) { return c.acknowledgements >= acknowledged_before + 2; }, 30s));
    EXPECT_EQ(client.pid(), pid);
    EXPECT_EQ(client.stop_with(SIGTERM), SIGTERM);

    const std::string output = client.output();
    EXPECT_EQ(count_of(output, "Tarvo version"), 1u);
    EXPECT_EQ(count_of(output, "Connection lost, reconnecting\n"), 1u);
    const test_support::PoolCounters counters = pool->counters();
    EXPECT_GE(counters.keep_alives_while_silent, 4);
    EXPECT_EQ(counters.hellos_with_valid_proof, counters.hellos);
    EXPECT_EQ(counters.undecryptable, 0);
    expect_signage_point_lines(since_second_session);
}

TEST_F(SessionScenario, HostileTrafficFromThePoolsAddressIsDropped)
{
    seed_plot();
    start_pool();
    start_farming({"-v"});
    pool->stop_signage_points();
    std::this_thread::sleep_for(2s);
    const std::string profile = profile_files();
    const std::string before = client.output();

    const std::string replayed =
        "Signage point " + crypto::short_id_text(pool->last_sent(2).data() + 33) + "\n";
    const std::vector<std::vector<uint8_t>> hostile = e2e::hostile_datagrams(*pool, signage_points);
    for (const auto& datagram : hostile) {
        ASSERT_TRUE(pool->send_to_client(datagram));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(client.wait_for_output("Server packet processing error: e9cac5dd", 20s)) << client.output();
    pool->start_signage_points(signage_points);
    ASSERT_TRUE(client.wait_for_output("Signage point ", 30s, count_of(before, "Signage point ") + 2)) << client.output();
    EXPECT_EQ(client.stop_with(SIGINT), SIGINT);

    const std::string output = client.output().substr(before.size());
    for (const auto& [line, times] : e2e::hostile_datagram_lines())
        EXPECT_EQ(count_of(output, line + "\n"), times) << line << "\n" << output;
    EXPECT_EQ(count_of(output, "never shown"), 0u);
    EXPECT_EQ(count_of(output, "Connection"), 0u) << output;
    EXPECT_EQ(count_of(output, "UDP protocol error"), 0u) << output;
    // The replayed signage point was acknowledged but not mined again.
    EXPECT_EQ(count_of(client.output(), replayed), 1u);
    EXPECT_EQ(profile_files(), profile);
    EXPECT_EQ(pool->counters().undecryptable, 0);
}

// A release as the pool publishes it: the program, which leaves a marker with
// its arguments when it is started for real, and a data file, below
// "linux_x64"; `extra` joins them.
void write_release(const fs::path& archive, const std::vector<update_fixtures::Entry>& extra = {})
{
    using namespace update_fixtures;
    std::vector<Entry> entries = {
        dir_entry("release/"),
        dir_entry("release/linux_x64/"),
        file_entry("release/linux_x64/client",
                   "#!/bin/sh\n"
                   "[ \"$#\" = 1 ] && [ \"$1\" = --internal-tests ] && exit 0\n"
                   "echo \"$@\" > \"$(dirname \"$0\")/restarted\"\n",
                   0755),
        file_entry("release/linux_x64/data/words.txt", "words 2"),
    };
    entries.insert(entries.end(), extra.begin(), extra.end());
    write_archive(archive, entries);
}

class UpdateScenario : public SessionScenario {
protected:
    // Planning passes every 5 s: a stop asked for after the update takes
    // effect at the next one.
    std::vector<std::string> arguments() const
    {
        return client.farming_arguments({"--no-benchmark", "--rescan-interval", "5"});
    }

    // Announces the release in every session reply and offers it to the
    // client's BitTorrent port until `done`.
    template <typename Done>
    void serve_release(Done done)
    {
        test_support::LoopbackSeed seed(folder.path() / "seed/release-2");
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end && !seed.seeding())
            std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(seed.seeding());
        test_support::ReplyPlan reply;
        reply.update = test_support::UpdatePlan{.info_hash = seed.info_hash()};
        start_pool(reply);
        client.start(arguments());
        ASSERT_TRUE(client.wait_for_output("Found new update, downloading...\n", hello_wait)) << client.output();
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < until && !done()) {
            if (client.running()) {
                for (int port : e2e::listening_tcp_ports(client.pid()))
                    seed.connect_to(port);
            }
            std::this_thread::sleep_for(1s);
        }
    }
};

TEST_F(UpdateScenario, AnAnnouncedReleaseIsInstalledAndStarted)
{
    seed_plot();
    write_release(folder.path() / "seed/release-2/update.zip");
    serve_release([&] { return !client.running(); });
    // The client ended with status 747 and became the new program, which
    // left its marker and ended with status 0.
    EXPECT_EQ(client.wait_for_exit(10s), 0);
    const std::string output = client.output();
    EXPECT_NE(output.find("Connection established\n"), std::string::npos) << output;
    EXPECT_EQ(count_of(output, "Found new update, downloading...\n"), 1u);
    EXPECT_EQ(count_of(output, "Autoupdate error"), 0u) << output;
    EXPECT_NE(output.find("Running the updated version\n"), std::string::npos) << output;
    std::string joined;
    for (const std::string& word : arguments())
        joined += (joined.empty() ? "" : " ") + word;
    EXPECT_EQ(e2e::read_file(client.program_dir() / "restarted"), joined + "\n");
    EXPECT_EQ(e2e::read_file(client.program_dir() / "data/words.txt"), "words 2");
    // The replaced program waits in the backup folder.
    size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(client.program_dir())) {
        if (entry.path().filename().string().rfind("autoupdate_backup_", 0) == 0) {
            ++backups;
            EXPECT_EQ(fs::file_size(entry.path() / "client"), fs::file_size(TEST_CLIENT_BINARY));
        }
    }
    EXPECT_EQ(backups, 1u);
}

TEST_F(UpdateScenario, AReleaseWithALinkOutOfTheProgramsFolderIsRefused)
{
    seed_plot();
    // Inside the unpacked archive, but outside the folder that is installed.
    write_release(folder.path() / "seed/release-2/update.zip",
                  {update_fixtures::file_entry("release/secret", "not for the program folder"),
                   update_fixtures::symlink_entry("release/linux_x64/escape", "../secret")});
    serve_release([&] { return count_of(client.output(), "Autoupdate error: ") > 0; });
    const std::string output = client.output();
    EXPECT_EQ(count_of(output, "Autoupdate error: unsafe link in update archive: "), 1u) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(client.program_dir() / "escape")));
    EXPECT_FALSE(fs::exists(client.program_dir() / "restarted"));
    EXPECT_EQ(fs::file_size(client.program()), fs::file_size(TEST_CLIENT_BINARY));
    // The download stays in the client's temporary folder, the unpacked copy
    // does not.
    std::vector<std::string> stored;
    for (const auto& entry : fs::recursive_directory_iterator(client.temp_dir()))
        stored.push_back(entry.path().lexically_relative(client.temp_dir()).filename().string());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_TRUE(std::binary_search(stored.begin(), stored.end(), "update.zip"));
    // The client farms on with the program it has.
    const size_t points = count_of(output, "Signage point ");
    EXPECT_TRUE(client.wait_for_output("Signage point ", 30s, points + 2)) << client.output();
    EXPECT_EQ(client.stop_with(SIGTERM), SIGTERM);
}

// The stages of a farmer's day, each ended by a signal: the process ends
// with the signal's number, the profile stays whole and the next start
// farms again with the same worker.
TEST_F(SessionScenario, SignalsDuringSessionAndMining)
{
    seed_plot();
    start_pool();
    std::string worker;
    struct Stage {
        const char* reached;
        size_t count;
        int signal;
    };
    const Stage stages[] = {
        {"Connection established\n", 1, SIGTERM},
        {"Signage point ", 2, SIGINT},
        {"Connection established\n", 1, SIGINT},
        {"Signage point ", 1, SIGTERM},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(std::string(stage.reached) + std::to_string(stage.signal));
        client.start(client.farming_arguments({"--no-benchmark"}));
        ASSERT_TRUE(client.wait_for_output(stage.reached, hello_wait, stage.count)) << client.output() << client.errors();
        EXPECT_EQ(client.stop_with(stage.signal), stage.signal);
        const std::string output = client.output();
        const size_t at = output.find("Worker: ");
        ASSERT_NE(at, std::string::npos);
        const std::string line = output.substr(at, output.find('\n', at) - at);
        if (worker.empty())
            worker = line;
        EXPECT_EQ(line, worker);
        EXPECT_EQ(count_of(output, "ERROR"), 0u) << output;
        EXPECT_EQ(client.errors(), "");
    }
}

// Ctrl+C with no plot in progress and the termination signal end the process
// at once with the signal's number, at start-up and during the benchmark; the
// profile written at start-up is intact and the next start reads it back.
TEST_F(ClientScenario, SignalsBeforeThePoolEndTheProcessAndKeepTheProfile)
{
    struct Stage {
        const char* name;
        std::vector<std::string> extra;
        const char* reached;
        int signal;
    };
    const Stage stages[] = {
        {"start-up", {"--no-benchmark"}, "Mining on address: ", SIGINT},
        {"start-up", {"--no-benchmark"}, "Mining on address: ", SIGTERM},
        {"benchmark", {}, "Starting benchmark", SIGINT},
        {"benchmark", {}, "Starting benchmark", SIGTERM},
    };
    std::string worker_line;
    for (const Stage& stage : stages) {
        SCOPED_TRACE(std::string(stage.name) + " " + std::to_string(stage.signal));
        client.start(client.farming_arguments(stage.extra));
        ASSERT_TRUE(client.wait_for_output(stage.reached, 60s)) << client.output() << client.errors();
        EXPECT_EQ(client.stop_with(stage.signal), stage.signal);
        const std::string output = client.output();
        EXPECT_EQ(output.rfind("Tarvo version 2.3\n", 0), 0u) << output;
        const size_t worker = output.find("Worker: ");
        ASSERT_NE(worker, std::string::npos) << output;
        const std::string line = output.substr(worker, output.find('\n', worker) - worker);
        // The worker id is generated once and read back by every later start.
        if (worker_line.empty())
            worker_line = line;
        EXPECT_EQ(line, worker_line);
        EXPECT_EQ(client.errors(), "");
        EXPECT_NE(e2e::read_file(client.profile_dir() / "workerid"), "");
    }
}

}  // namespace
