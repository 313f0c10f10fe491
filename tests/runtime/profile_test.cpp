/*
 * Exercises the profile directory: its workerid and cache files, the process-wide state they fill
 * (worker id, session token, server list, plot id, DNS cache) and the rules for picking the
 * directory. load_profile creates or reads the files and sets the globals, save_profile writes the
 * globals back, and restore_cache parses a cache text on its own. Each test runs in its own
 * temporary directory, and the globals are cleared before and after it because these functions
 * read and write them directly.
 */
#include "runtime/profile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Reads a whole file in binary, so newlines and sizes compare byte for byte; a missing file reads
// as empty.
std::string read_text(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, const std::string& text)
{
    // Truncates, so a shorter text fully replaces an earlier one.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Clears every global the profile code reads or writes, including the open file handles, so no
// test sees state left by another.
void reset_profile_state()
{
    runtime::profile_cache_file.reset();
    runtime::profile_workerid_file.reset();
    runtime::profile_directory.clear();
    runtime::worker_id = 0;
    runtime::session_token = {};
    runtime::cached_server_list_time = 0;
    runtime::cached_plot_id = {};
    runtime::cached_server_list.clear();
    runtime::dns_cache.clear();
}

const std::string token_hex = "00112233445566778899aabbccddeeff";
const std::string plot_hex = "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff";
// The cache a fresh profile holds: version 2, no servers, a zero-filled token, time 0 and plot id,
// then a count of zero DNS entries.
const std::string empty_cache =
    "2 0 " + std::string(32, '0') + " 0 " + std::string(64, '0') + "\n0\n";

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_profile_state();
        // mkdtemp replaces the X characters in place and creates the directory, so the array holds
        // the real path afterwards.
        char pattern[] = "/tmp/profile_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        dir_ = root_ / "profile";
    }

    void TearDown() override
    {
        reset_profile_state();
        fs::remove_all(root_);
    }

    // Loads the directory after writing the given files (nullptr: absent).
    void load_with(const char* cache, const char* workerid)
    {
        // Writes the chosen files, then clears the globals again before loading, so only the files
        // decide the outcome.
        fs::create_directories(dir_);
        if (cache != nullptr) {
            write_text(dir_ / "cache", cache);
        }
        if (workerid != nullptr) {
            write_text(dir_ / "workerid", workerid);
        }
        reset_profile_state();
        runtime::load_profile(dir_);
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(ProfileTest, NewDirectoryGetsWorkerIdAndEmptyCache)
{
    // A nested path that does not exist yet checks that load_profile creates every missing parent
    // directory.
    const fs::path nested = root_ / "a" / "b" / "c";
    testing::internal::CaptureStdout();
    runtime::load_profile(nested);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // empty new files read silently

    EXPECT_EQ(runtime::profile_directory, nested);
    const std::string workerid = read_text(nested / "workerid");
    ASSERT_EQ(workerid.size(), 16u);
    EXPECT_EQ(workerid.find_first_not_of("0123456789abcdef"), std::string::npos);
    uint64_t expected = 0;
    for (int i = 7; i >= 0; --i) {  // memory order: first two digits are the low byte
        expected = (expected << 8) | std::stoul(workerid.substr(2 * i, 2), nullptr, 16);
    }
    EXPECT_EQ(runtime::worker_id, expected);
    EXPECT_EQ(read_text(nested / "cache"), empty_cache);

    for (const char* name : {"cache", "workerid"}) {
        struct stat info {};
        ASSERT_EQ(stat((nested / name).c_str(), &info), 0);
        // Both files must be readable and writable by their owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(ProfileTest, SaveAndLoadRoundTrip)
{
    runtime::load_profile(dir_);
    // This id is stored byte by byte from its low end, so the file reads efcdab8967452301.
    runtime::worker_id = 0x0123456789abcdefULL;
    runtime::session_token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    runtime::cached_server_list_time = -42;
    runtime::cached_plot_id.fill(0xab);
    runtime::cached_server_list = {"10.0.0.1", "[2001:db8::1]:8708"};
    // The largest 64-bit key checks that keys are written and read as unsigned values. Entries are
    // saved in key order, so key 7 comes first.
    runtime::dns_cache[18446744073709551615ULL] = {1700000000, {"1.2.3.4"}};
    runtime::dns_cache[7] = {5, {}};
    runtime::save_profile();

    EXPECT_EQ(read_text(dir_ / "workerid"), "efcdab8967452301");
    std::string plot_text;
    for (int i = 0; i < 32; ++i) {
        plot_text += "ab";
    }
    // The header holds the version, server count, token hex, time and plot id. Then come one line
    // per server and the entry count, and each entry is its key, time and address count followed
    // by its addresses.
    EXPECT_EQ(read_text(dir_ / "cache"),
              "2 2 0102030405060708090a0b0c0d0e0f10 -42 " + plot_text +
                  "\n10.0.0.1\n[2001:db8::1]:8708\n2\n7 5 0\n18446744073709551615 1700000000 1\n"
                  "1.2.3.4\n");

    const auto saved_token = runtime::session_token;
    const auto saved_plot = runtime::cached_plot_id;
    const auto saved_servers = runtime::cached_server_list;
    reset_profile_state();
    runtime::load_profile(dir_);
    EXPECT_EQ(runtime::worker_id, 0x0123456789abcdefULL);
    EXPECT_EQ(runtime::session_token, saved_token);
    EXPECT_EQ(runtime::cached_server_list_time, -42);
    EXPECT_EQ(runtime::cached_plot_id, saved_plot);
    EXPECT_EQ(runtime::cached_server_list, saved_servers);
    ASSERT_EQ(runtime::dns_cache.size(), 2u);
    EXPECT_EQ(runtime::dns_cache[18446744073709551615ULL].addresses,
              std::vector<std::string>{"1.2.3.4"});
    EXPECT_EQ(runtime::dns_cache[7].time, 5);

    // A shorter save leaves exactly the new content.
    runtime::cached_server_list.clear();
    runtime::dns_cache.clear();
    runtime::session_token = {};
    runtime::cached_plot_id = {};
    runtime::cached_server_list_time = 0;
    runtime::save_profile();
    EXPECT_EQ(read_text(dir_ / "cache"), empty_cache);
}

TEST_F(ProfileTest, CacheTextsAndWhatTheyRestore)
{
    // head is the header after the server count: a valid token, time 77 and a plot id. Each case
    // varies one part of the text.
    const std::string head = token_hex + " 77 " + plot_hex;
    struct Case {
        std::string name;
        std::string text;
        bool token_taken;
        int64_t time;
        bool plot_taken;
        std::vector<std::string> servers;
        std::map<uint64_t, size_t> entries;  // key -> address count
    };
    // Version 1, a short token or a 33rd hex digit discards everything. Upper-case hex and a
    // non-hex mark after 32 digits are accepted. A non-numeric time keeps the token but nothing
    // after it. 33 servers or 33 entries discards that whole part, while a text that ends early
    // keeps whatever was complete. An entry with 33 or a negative address count ends the entry
    // list, keeping only earlier entries. For a repeated key the first entry wins.
    const std::vector<Case> cases = {
        {"complete", "2 2 " + head + "\na\nb\n2\n9 1 2\nx\ny\n3 4 0\n", true, 77, true, {"a", "b"},
         {{9, 2}, {3, 0}}},
        {"upper-case hex", "2 0 " + std::string("00112233445566778899AABBCCDDEEFF") + " 77 " +
                               plot_hex + "\n0\n",
         true, 77, true, {}, {}},
        {"hex followed by a mark", "2 0 " + token_hex + "- 77 " + plot_hex + "\n0\n", true, 77,
         true, {}, {}},
        {"version 1", "1 2 " + head + "\na\nb\n0\n", false, 0, false, {}, {}},
        {"empty", "", false, 0, false, {}, {}},
        {"short token", "2 0 " + token_hex.substr(1) + " 77 " + plot_hex + "\n0\n", false, 0,
         false, {}, {}},
        {"long token", "2 0 " + token_hex + "0 77 " + plot_hex + "\n0\n", false, 0, false, {}, {}},
        {"time not a number", "2 0 " + token_hex + " x7 " + plot_hex + "\n0\n", true, 0, false,
         {}, {}},
        {"33 servers", "2 33 " + head + "\na\n0\n", true, 77, true, {}, {}},
        {"truncated server list", "2 3 " + head + "\na\nb\n", true, 77, true, {"a", "b"}, {}},
        {"33 entries", "2 1 " + head + "\na\n33\n1 1 0\n", true, 77, true, {"a"}, {}},
        {"entry of 33 addresses", "2 1 " + head + "\na\n3\n1 1 1\np\n2 2 33\nq\n3 3 0\n", true,
         77, true, {"a"}, {{1, 1}}},
        {"negative address count", "2 0 " + head + "\n2\n1 1 -1\n2 2 0\n", true, 77, true, {},
         {}},
        {"duplicate key", "2 0 " + head + "\n2\n5 1 1\nfirst\n5 2 2\nsecond\nthird\n", true, 77,
         true, {}, {{5, 1}}},
        {"truncated entry", "2 0 " + head + "\n2\n5 1 1\nfirst\n6 2 2\nsecond\n", true, 77, true,
         {}, {{5, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_profile_state();
        runtime::restore_cache(c.text);
        std::array<uint8_t, 16> token{};
        if (c.token_taken) {
            token = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
        }
        EXPECT_EQ(runtime::session_token, token);
        EXPECT_EQ(runtime::cached_server_list_time, c.time);
        // Only the first plot byte is compared: 0xf0 when the plot id was taken.
        EXPECT_EQ(runtime::cached_plot_id[0], c.plot_taken ? 0xf0 : 0);
        EXPECT_EQ(runtime::cached_server_list, c.servers);
        std::map<uint64_t, size_t> entries;
        for (const auto& [key, entry] : runtime::dns_cache) {
            entries[key] = entry.addresses.size();
        }
        EXPECT_EQ(entries, c.entries);
    }
    reset_profile_state();
    runtime::restore_cache("2 0 " + head + "\n2\n5 1 1\nfirst\n5 2 1\nsecond\n");
    EXPECT_EQ(runtime::dns_cache[5].addresses, std::vector<std::string>{"first"});
    EXPECT_EQ(runtime::dns_cache[5].time, 1);
}

TEST_F(ProfileTest, WorkerIdTexts)
{
    // Surrounding whitespace and upper-case digits are accepted. A 15- or 17-digit text, a non-hex
    // digit or an empty file is replaced by a new id.
    const struct {
        const char* text;
        bool kept;
    } cases[] = {
        {"0123456789abcdef", true},
        {"  0123456789ABCDEF\n", true},
        {"0123456789abcde", false},
        {"0123456789abcdef0", false},
        {"0123456789abcdeg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        load_with(nullptr, c.text);
        const std::string saved = read_text(dir_ / "workerid");
        if (c.kept) {
            EXPECT_EQ(runtime::worker_id, 0xefcdab8967452301ULL);
            // Kept ids are rewritten only at the next save, then in lower case.
            runtime::save_profile();
            EXPECT_EQ(read_text(dir_ / "workerid"), "0123456789abcdef");
        } else {
            EXPECT_EQ(saved.size(), 16u);  // a new id was drawn and saved at once
            EXPECT_NE(saved, "0123456789abcdef");
        }
        fs::remove_all(dir_);
    }
}

TEST_F(ProfileTest, MissingWorkerIdKeepsTheCache)
{
    // Without a workerid file the cache is still read and left byte for byte as it was, and a new
    // id is written beside it.
    const std::string cache = "2 1 " + token_hex + " 77 " + plot_hex + "\nhost\n0\n";
    load_with(cache.c_str(), nullptr);
    EXPECT_EQ(runtime::cached_server_list, std::vector<std::string>{"host"});
    EXPECT_EQ(read_text(dir_ / "cache"), cache);
    EXPECT_EQ(read_text(dir_ / "workerid").size(), 16u);
}

TEST_F(ProfileTest, OversizedCacheIsReportedAndReplaced)
{
    // Padding with spaces after the last line leaves the text valid, so only the size decides. At
    // 65537 bytes the cache is refused and reported, the state stays empty, and the next save
    // writes an empty cache.
    std::string cache = "2 1 " + token_hex + " 77 " + plot_hex + "\nhost\n0\n";
    cache.resize(65537, ' ');
    testing::internal::CaptureStdout();
    load_with(cache.c_str(), "0123456789abcdef");
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Error reading: " + fs::absolute(dir_ / "cache").string()),
              std::string::npos)
        << output;
    EXPECT_TRUE(runtime::cached_server_list.empty());
    EXPECT_EQ(runtime::session_token, (std::array<uint8_t, 16>{}));
    runtime::save_profile();
    EXPECT_EQ(read_text(dir_ / "cache"), empty_cache);

    // Exactly 65536 bytes is still read.
    cache.resize(65536, ' ');
    load_with(cache.c_str(), "0123456789abcdef");
    EXPECT_EQ(runtime::cached_server_list, std::vector<std::string>{"host"});
}

TEST_F(ProfileTest, SecondProcessIsRefused)
{
    runtime::load_profile(dir_);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The child loads the same directory while the parent still holds it. It sends back either
    // "loaded" or the exception text through the pipe.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string message = "loaded";
        try {
            runtime::load_profile(dir_);
        } catch (const std::exception& error) {
            message = error.what();
        }
        [[maybe_unused]] ssize_t n = write(pipe_ends[1], message.data(), message.size());
        // _exit leaves the child without running the test framework's exit handlers.
        _exit(0);
    }
    // Closing the parent's write end lets read return 0 once the child has exited and closed its
    // own copy.
    close(pipe_ends[1]);
    std::string message;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof(buffer))) > 0) {
        message.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(message, "Failed to lock file \"" + fs::absolute(dir_ / "cache").string() +
                           "\": Another instance of the program may be running. Use -s switch to "
                           "run multiple clients in parallel.");
}

TEST_F(ProfileTest, FilesThatCannotBeOpened)
{
    // A directory where the file belongs makes opening fail with the system's reason for that
    // path. load_profile then leaves the file unset and the directory empty.
    fs::create_directories(dir_ / "cache");  // a directory where the file belongs
    try {
        runtime::load_profile(dir_);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Can't open file \"" +
                                                 fs::absolute(dir_ / "cache").string() +
                                                 "\": Is a directory");
    }
    EXPECT_FALSE(runtime::profile_cache_file.has_value());
    EXPECT_TRUE(runtime::profile_directory.empty());
    runtime::save_profile();  // nothing loaded: nothing written, no failure

    // An empty path fails inside the filesystem library, so a filesystem_error escapes instead of
    // a runtime_error.
    EXPECT_THROW(runtime::load_profile(fs::path()), fs::filesystem_error);
}

TEST_F(ProfileTest, DirectoryChoice)
{
    fs::create_directories(root_ / "xdg");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "real" / "bin");
    fs::create_directory_symlink(root_ / "real" / "bin", root_ / "link");
    const std::string xdg = (root_ / "xdg").string();
    const std::string home = (root_ / "home").string();
    const std::string missing = (root_ / "missing").string();

    // Builds a lookup over a copied map; the returned pointers stay valid for as long as the
    // lambda that owns the copy.
    auto environment = [](std::map<std::string, std::string> values) {
        return [values](const char* name) -> const char* {
            const auto found = values.find(name);
            return found == values.end() ? nullptr : found->second.c_str();
        };
    };
    const fs::path program = root_ / "link" / "client";
    auto program_path = [&] { return program; };

    // An explicit directory is returned as given, even when relative. Otherwise an existing
    // XDG_CONFIG_HOME is used, else HOME's .config, each with the program's subdirectory. With
    // neither, the program's own directory with links resolved is used, and a bare program name
    // means the current directory. A missing directory or a throwing lookup yields an empty path.
    EXPECT_EQ(runtime::choose_profile_directory("rel/dir", environment({{"HOME", home}}),
                                                program_path),
              fs::path("rel/dir"));
    EXPECT_EQ(runtime::choose_profile_directory(
                  nullptr, environment({{"XDG_CONFIG_HOME", xdg}, {"HOME", home}}), program_path),
              root_ / "xdg" / "Tarvo");
    EXPECT_EQ(runtime::choose_profile_directory(
                  nullptr, environment({{"XDG_CONFIG_HOME", missing}, {"HOME", home}}),
                  program_path),
              root_ / "home" / ".config" / "Tarvo");
    EXPECT_EQ(runtime::choose_profile_directory(nullptr, environment({{"HOME", missing}}),
                                                program_path),
              fs::canonical(root_ / "real" / "bin"));
    EXPECT_EQ(runtime::choose_profile_directory(nullptr, environment({}),
                                                [] { return fs::path("client"); }),
              fs::current_path());
    EXPECT_EQ(runtime::choose_profile_directory(nullptr, environment({}),
                                                [&] { return root_ / "gone" / "client"; }),
              fs::path());
    EXPECT_EQ(runtime::choose_profile_directory(
                  nullptr, environment({}),
                  []() -> fs::path { throw fs::filesystem_error("read_symlink", {}); }),
              fs::path());
}

TEST(ExecutablePath, NamesThisProgram)
{
    // The test binary's own path must be absolute and end in its build name.
    EXPECT_EQ(runtime::executable_path().filename(), "runtime_tests");
    EXPECT_TRUE(runtime::executable_path().is_absolute());
}

}  // namespace
