// The plot tester: the 500-challenge test through scripted and real lookups,
// its failure rules and lines, and the key-block write-back into a plot file.

#include "farm/disks/plot_tester.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "lookup/plot_file.h"
#include "runtime/message_text.h"
#include "tests/farm/disks/private_mounts.h"
#include "tests/farm/disks/steered_lister.h"
#include "tests/farm/farm_test_support.h"
#include "tests/plotformat/plot_file_test_support.h"

using namespace farm_test;

namespace {

// The farm tests' fake provider, with a key check that can be made to fail
// and a resolution that also changes the secret keys.
class CheckedKeyProvider final : public pool::PlotKeyProvider {
public:
    bool make_plot_keys(uint8_t* id, uint8_t& present, pool::PlotKeyRecord& r, pool::PlotKeyStatus& s) const override
    {
        return base.make_plot_keys(id, present, r, s);
    }
    pool::PlotKeyStatus classify_keys(const uint8_t* id, const pool::PlotKeyRecord& r) const override
    {
        return base.classify_keys(id, r);
    }
    bool resolve_delegated_keys(const uint8_t* id, pool::PlotKeyRecord& r, uint8_t level) const override
    {
        for (size_t i = 0; i < sizeof r.secret_key0; ++i) r.secret_key0[i] ^= uint8_t(0xA5 + i);
        return base.resolve_delegated_keys(id, r, level);
    }
    std::string check_and_describe_keys(const uint8_t* id, const pool::PlotKeyRecord& r, uint8_t level) const override
    {
        return base.check_and_describe_keys(id, r, level);
    }
    bool check_keys(const uint8_t*, const pool::PlotKeyRecord&, uint8_t) const override
    {
        ++checks;
        if (check_fails) throw std::runtime_error("Plot keys are inconsistent with plot id (3)");
        return true;
    }

    FakeKeyProvider base;
    bool check_fails = false;
    mutable int checks = 0;
};

// What the scripted lookups answer and what they saw.
struct Script {
    std::function<uint64_t(uint64_t call)> count = [](uint64_t) { return 1; };
    std::function<void(uint64_t call)> on_lookup;
    std::function<void()> on_prove;
    std::vector<TestChallenge> challenges;
    std::vector<std::pair<uint64_t, TestChallenge>> proofs;
    uint64_t releases = 0;
};

class ScriptedLookups final : public PlotTestLookups {
public:
    explicit ScriptedLookups(Script& s) : s_(s) {}
    uint64_t lookup(const TestChallenge& challenge) override
    {
        const uint64_t call = s_.challenges.size();
        s_.challenges.push_back(challenge);
        if (s_.on_lookup) s_.on_lookup(call);
        return s_.count(call);
    }
    void prove(uint64_t index, const TestChallenge& challenge) override
    {
        s_.proofs.push_back({index, challenge});
        if (s_.on_prove) s_.on_prove();
    }
    void release() override { ++s_.releases; }

private:
    Script& s_;
};

// The challenge that the next 32 draws of a copy of the core's generator make.
TestChallenge next_challenge(std::mt19937_64& rng)
{
    TestChallenge c;
    for (uint8_t& b : c) b = uint8_t(rng());
    return c;
}

std::vector<uint8_t> file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PlotTesterTest : public ::testing::Test {
protected:
    void build(FarmSettings s = small_settings(), bool readonly = false)
    {
        build(s, {directory(tree.root, readonly)});
    }
    void build(FarmSettings s, const std::vector<DirectorySpec>& directories)
    {
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.start_plot_manager = false;
        platform.start_testing_thread = false;
        core = std::make_unique<FarmCore>(s, directories, std::vector<GPUSpec>{}, std::nullopt, log.callback(),
                                          platform);
        log.take();
    }

    std::shared_ptr<PlotFile> plot(const PlotSpec& spec, const std::string& name = "plot.fpt")
    {
        write_plot(tree.root / name, spec);
        return core->engine->open_plot(tree.root / name, 0, spec.version);
    }

    PlotTester scripted(Script& script, std::function<PlotTester::Clock::time_point()> now = nullptr)
    {
        PlotTester::Hooks hooks;
        hooks.now = std::move(now);
        hooks.lookups = [&script](PlotFile&) { return std::make_unique<ScriptedLookups>(script); };
        return PlotTester(*core, hooks);
    }

    std::string quoted_display(const fs::path& path) { return "\"" + plot_display_path(path) + "\""; }

    // Keys are embedded at once ("--skip-test") into every complete plot the
    // scan queues ("--check-plots"); nothing is opened for mining.
    static FarmSettings embedding_settings()
    {
        FarmSettings s = small_settings();
        s.skip_test = 1;
        s.no_testing = 0;
        s.check_plots = 1;
        s.no_mining = 1;
        return s;
    }

    // The tester's entry for `path` as a first scan queues it.
    TestQueueEntry queued(const fs::path& path)
    {
        core->scan_directories();
        log.take();
        for (const TestQueueEntry& e : core->testing_queue)
            if (e.path == path) return e;
        ADD_FAILURE() << "not queued: " << path;
        return {};
    }

    TempTree tree;
    FakeLockedMemory memory;
    CheckedKeyProvider keys;
    LogLines log;
    std::unique_ptr<FarmCore> core;
};

}  // namespace

TEST_F(PlotTesterTest, PassingTestDrawsChallengesAndProvesEveryTwentyFifth)
{
    build();
    auto p = plot({});
    std::mt19937_64 replica = core->challenge_rng;
    Script script;
    EXPECT_EQ(scripted(script).test_plot(*p), PlotTestOutcome::passed);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Start testing " + quoted_display(p->path), "Test passed"}));

    // Each challenge is the low bytes of 32 draws; a proof challenge is
    // followed by one more draw that picks the result.
    ASSERT_EQ(script.challenges.size(), 500u);
    ASSERT_EQ(script.proofs.size(), 20u);
    for (uint64_t i = 0; i < 500; ++i) {
        ASSERT_EQ(script.challenges[i], next_challenge(replica)) << i;
        if (i % 25 == 0) {
            replica();
            EXPECT_EQ(script.proofs[i / 25].first, 0u);
            EXPECT_EQ(script.proofs[i / 25].second, script.challenges[i]);
        }
    }
    EXPECT_EQ(script.releases, 500u);
    EXPECT_EQ(keys.checks, 1);
}

TEST_F(PlotTesterTest, TotalResultsDecideAtTwoHundredFifty)
{
    build();
    auto p = plot({});
    for (uint64_t wanted : {249, 250}) {
        SCOPED_TRACE(wanted);
        Script script;
        // Every proof challenge has a result, the others until the total is reached.
        uint64_t given = 0;
        script.count = [&](uint64_t call) -> uint64_t {
            const bool hit = call % 25 == 0 || given < wanted - 20;
            if (hit && call % 25 != 0) ++given;
            return hit;
        };
        const PlotTestOutcome outcome = scripted(script).test_plot(*p);
        const std::vector<std::string> lines = log.take();
        EXPECT_EQ(script.challenges.size(), 500u);
        if (wanted == 249) {
            EXPECT_EQ(outcome, PlotTestOutcome::failed);
            EXPECT_EQ(lines.back(), "ERROR: Test failed: Too few proofs");
        } else {
            EXPECT_EQ(outcome, PlotTestOutcome::passed);
            EXPECT_EQ(lines.back(), "Test passed");
        }
    }
}

TEST_F(PlotTesterTest, ProofChallengeWithoutResultsIsRedrawnUpToAHundredTimes)
{
    build();
    auto p = plot({});
    std::mt19937_64 replica = core->challenge_rng;
    Script script;
    // The first proof challenge and four redraws find nothing, the fifth finds three.
    script.count = [](uint64_t call) -> uint64_t { return call < 5 ? 0 : call == 5 ? 3 : 1; };
    EXPECT_EQ(scripted(script).test_plot(*p), PlotTestOutcome::passed);
    ASSERT_EQ(script.challenges.size(), 505u);
    ASSERT_FALSE(script.proofs.empty());
    for (int i = 0; i < 6; ++i) next_challenge(replica);
    EXPECT_EQ(script.proofs[0].first, replica() % 3);
    EXPECT_EQ(script.proofs[0].second, script.challenges[5]);

    // None of the hundred redraws finds a result.
    Script empty;
    empty.count = [](uint64_t) -> uint64_t { return 0; };
    EXPECT_EQ(scripted(empty).test_plot(*p), PlotTestOutcome::failed);
    EXPECT_EQ(empty.challenges.size(), 101u);
    EXPECT_TRUE(empty.proofs.empty());
    EXPECT_EQ(log.take().back(), "ERROR: Test failed: Too few proofs");
}

TEST_F(PlotTesterTest, FailuresAndTheirLines)
{
    build();
    struct Case {
        const char* name;
        std::function<void(Script&, PlotFile&)> set_up;
        std::string line;
        uint64_t lookups;
    };
    const std::vector<Case> cases = {
        {"plot with counted proof failures", [](Script&, PlotFile& p) { p.failure_count = 1; },
         "ERROR: Test failed: Found invalid proof", 0},
        {"proof that counts a failure",
         [](Script& s, PlotFile& p) { s.on_prove = [&p] { ++p.failure_count; }; },
         "ERROR: Test failed: Found invalid proof", 1},
        {"failing lookup",
         [](Script& s, PlotFile&) {
             s.on_lookup = [](uint64_t call) {
                 if (call == 3) throw std::runtime_error("invalid plot file: 36AFF8D3");
             };
         },
         "ERROR: Test failed: invalid plot file: 36AFF8D3", 4},
        {"failing proof",
         [](Script& s, PlotFile&) {
             s.on_prove = [] { throw std::runtime_error("invalid plot file: 72F8F5E5"); };
         },
         "ERROR: Test failed: invalid plot file: 72F8F5E5", 1},
        {"failure without text",
         [](Script& s, PlotFile&) { s.on_lookup = [](uint64_t) { throw 7; }; }, "ERROR: Test failed", 1},
        {"no keys", [](Script&, PlotFile& p) { p.header.keys_present = 0; },
         "ERROR: Test failed: Plot does not contain keys", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = plot({}, std::string(c.name) + ".fpt");
        Script script;
        c.set_up(script, *p);
        EXPECT_EQ(scripted(script).test_plot(*p), PlotTestOutcome::failed);
        EXPECT_EQ(script.challenges.size(), c.lookups);
        const std::vector<std::string> lines = log.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines.back(), c.line);
    }

    keys.check_fails = true;
    auto p = plot({});
    Script script;
    EXPECT_EQ(scripted(script).test_plot(*p), PlotTestOutcome::failed);
    EXPECT_EQ(log.take().back(), "ERROR: Test failed: Plot keys are inconsistent with plot id (3)");
}

TEST_F(PlotTesterTest, ProgressLinesEveryTenSecondsAtProofChallenges)
{
    build();
    auto p = plot({});
    PlotTester::Clock::time_point now{};
    Script script;
    script.on_lookup = [&](uint64_t) { now += std::chrono::milliseconds(50); };  // 25 s in all
    EXPECT_EQ(scripted(script, [&] { return now; }).test_plot(*p), PlotTestOutcome::passed);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Start testing " + quoted_display(p->path), "Testing, 40%",
                                                    "Testing, 80%", "Test passed"}));

    Script fast;
    fast.on_lookup = [&](uint64_t) { now += std::chrono::milliseconds(19); };  // 9.5 s
    scripted(fast, [&] { return now; }).test_plot(*p);
    EXPECT_EQ(LogLines::count_prefix(log.take(), "Testing, "), 0u);
}

TEST_F(PlotTesterTest, StopFlagCancelsAtTheNextChallenge)
{
    build();
    auto p = plot({});
    Script script;
    script.on_lookup = [&](uint64_t call) {
        if (call != 9) return;
        std::lock_guard lock(core->state_mutex);
        core->stop_flag = 1;
    };
    EXPECT_EQ(scripted(script).test_plot(*p), PlotTestOutcome::cancelled);
    EXPECT_EQ(script.challenges.size(), 10u);
    EXPECT_EQ(log.take().back(), "Test cancelled");
    std::lock_guard lock(core->state_mutex);
    core->stop_flag = 0;
}

// Real lookup jobs on a small version-1 plot whose table 7 holds the f7
// values of chosen test challenges; proofs are scripted.
TEST_F(PlotTesterTest, RealLookupsCountTheResultsOfTheDrawnChallenges)
{
    build();
    constexpr uint64_t n = 1000;  // entries of table 6
    for (uint64_t hits : {249, 250}) {
        SCOPED_TRACE(hits);
        core->challenge_rng.seed(20240607 + hits);
        std::mt19937_64 replica = core->challenge_rng;
        std::vector<uint64_t> table7;
        std::vector<uint64_t> draws_after_proof;
        // All 20 proof challenges have results (the first two), and so
        // have as many others as make up the total.
        uint64_t results = 0;
        uint64_t others = 0;
        for (uint64_t i = 0; i < 500; ++i) {
            const TestChallenge c = next_challenge(replica);
            const uint64_t f7 = uint64_t(c[0]) << 24 | uint64_t(c[1]) << 16 | uint64_t(c[2]) << 8 | c[3];
            if (i % 25 == 0) draws_after_proof.push_back(replica());
            if (i % 25 != 0 && others++ >= hits - 21) continue;
            table7.push_back(f7 * n + i % n);
            ++results;
            if (i == 0) table7.push_back(f7 * n + 999), ++results;
        }
        ASSERT_EQ(results, hits);
        std::sort(table7.begin(), table7.end());

        using namespace plot_file_test;
        PlotImage image(1, 0);
        for (uint32_t d = 0; d < 5; ++d) {
            std::vector<uint64_t> values(d == 4 ? n : 10);
            for (size_t i = 0; i < values.size(); ++i) values[i] = 1000 * i;
            image.put(d, write_v1_table(d, values, 4096));
        }
        image.put(5, write_v1_table(5, table7, 300));
        image.header.keys_present = 1;
        const fs::path path = tree.root / ("v1_" + std::to_string(hits) + ".fpt");
        write_file(path, image.bytes());
        auto p = core->engine->open_plot(path, 0, 1);

        std::vector<uint64_t> proof_indices;
        struct RealLookupsScriptedProofs final : PlotTestLookups {
            RealLookupsScriptedProofs(PlotFile& p, std::vector<uint64_t>& seen) : real(p), seen(seen) {}
            uint64_t lookup(const TestChallenge& c) override { return real.lookup(c); }
            void prove(uint64_t index, const TestChallenge&) override { seen.push_back(index); }
            void release() override { real.release(); }
            PlotJobLookups real;
            std::vector<uint64_t>& seen;
        };
        PlotTester::Hooks hooks;
        hooks.lookups = [&](PlotFile& f) { return std::make_unique<RealLookupsScriptedProofs>(f, proof_indices); };
        const PlotTestOutcome outcome = PlotTester(*core, hooks).test_plot(*p);
        EXPECT_EQ(outcome, hits >= 250 ? PlotTestOutcome::passed : PlotTestOutcome::failed);
        EXPECT_EQ(log.take().back(), hits >= 250 ? "Test passed" : "ERROR: Test failed: Too few proofs");
        ASSERT_EQ(proof_indices.size(), 20u);
        EXPECT_EQ(proof_indices[0], draws_after_proof[0] % 2);
        for (size_t k = 1; k < proof_indices.size(); ++k) EXPECT_EQ(proof_indices[k], 0u);
    }
}

TEST_F(PlotTesterTest, UnsupportedLevelIsNeitherTestedNorEmbedded)
{
    build();
    PlotSpec spec;
    spec.version = 2;
    spec.level = 14;
    spec.key_kind = delegated;
    spec.delegated_case = registered_key;
    auto p = plot(spec, "c15.fpt");
    const std::vector<uint8_t> before = file_bytes(p->path);
    Script script;
    scripted(script).handle_entry({0, p->path, 2, {}, 0});
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Can't test " + quoted_display(p->path) +
                                                    ", (C15 is unsupported with current GPU configuration)"}));
    EXPECT_TRUE(script.challenges.empty());
    EXPECT_EQ(file_bytes(p->path), before);
}

TEST_F(PlotTesterTest, OpenFailureIsAWarning)
{
    build();
    Script script;
    const fs::path missing = tree.root / "missing.fpt";
    scripted(script).handle_entry({0, missing, 1, {}, 0});
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARNING: Failed to open plot \"" + missing.string() + "\": ", 0), 0u) << lines[0];
}

TEST_F(PlotTesterTest, ResolvedKeysAreWrittenIntoTheFileInPlace)
{
    build(embedding_settings());
    PlotSpec spec;
    spec.key_kind = delegated;
    spec.delegated_case = registered_key;
    auto p = plot(spec);
    const std::vector<uint8_t> before = file_bytes(p->path);
    const TestQueueEntry entry = queued(p->path);
    EXPECT_EQ(entry.readonly, 0);
    Script script;
    scripted(script).handle_entry(entry);
    // With "--skip-test" only the embedding line.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Secret key was embedded into " + quoted_display(p->path)}));
    EXPECT_TRUE(script.challenges.empty());

    // Exactly the keys-present byte and the key block now hold the header copy.
    const std::vector<uint8_t> after = file_bytes(p->path);
    ASSERT_EQ(after.size(), before.size());
    std::vector<uint8_t> expected = before;
    expected[36] = 1;
    std::memcpy(expected.data() + 88, p->header.key_block, plotformat::key_block_bytes);
    EXPECT_EQ(after, expected);
    EXPECT_NE(after, before);
    EXPECT_EQ(after[88], resolved);
    EXPECT_EQ(p->header.keys_present, 1);
    EXPECT_EQ(p->keys_changed, 0);

    // The file reads back as a plot with resolved keys.
    const plotformat::PlotHeader reread = plotformat::read_plot_header(p->path);
    EXPECT_EQ(std::memcmp(reread.key_block, p->header.key_block, plotformat::key_block_bytes), 0);

    // Nothing new to write: the file stays as it is.
    scripted(script).embed_keys(*p, entry);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(file_bytes(p->path), after);
}

TEST_F(PlotTesterTest, OwnKeysPassAndWriteNothing)
{
    build();
    auto p = plot({});
    const std::vector<uint8_t> before = file_bytes(p->path);
    Script script;
    scripted(script).handle_entry({0, p->path, 1, {}, 0});
    EXPECT_EQ(log.take().back(), "Test passed");
    EXPECT_EQ(p->keys_changed, 0);
    EXPECT_EQ(file_bytes(p->path), before);
}

TEST_F(PlotTesterTest, ReadOnlyDirectoryLeavesTheKeysPending)
{
    build(embedding_settings(), true);
    PlotSpec spec;
    spec.key_kind = delegated;
    spec.delegated_case = registered_key;
    auto p = plot(spec);
    const std::vector<uint8_t> before = file_bytes(p->path);
    const TestQueueEntry entry = queued(p->path);
    EXPECT_EQ(entry.readonly, 1);
    Script script;
    scripted(script).handle_entry(entry);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Can't embed secret key because directory is readonly"}));
    EXPECT_EQ(file_bytes(p->path), before);
    EXPECT_EQ(p->keys_changed, 1);  // resolved in memory only
}

// A read-only directory's plot hard-linked into a writable directory that is
// named first: the scan records it under the writable name, but by its
// identity it is read-only, and its file is not written.
TEST_F(PlotTesterTest, AReadOnlyPlotHardLinkedIntoAWritableDirectoryIsNotWritten)
{
    const fs::path w = tree.root / "w", r = tree.root / "r";
    fs::create_directories(w);
    fs::create_directories(r);
    build(embedding_settings(), {directory(w), directory(r, true)});
    PlotSpec spec;
    spec.key_kind = delegated;
    spec.delegated_case = registered_key;
    write_plot(r / "plot.fpt", spec);
    fs::create_hard_link(r / "plot.fpt", w / "plot.fpt");
    const std::vector<uint8_t> before = file_bytes(r / "plot.fpt");
    const TestQueueEntry entry = queued(w / "plot.fpt");
    EXPECT_EQ(entry.directory_index, 0u);
    Script script;
    scripted(script).handle_entry(entry);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Can't embed secret key because directory is readonly"}));
    EXPECT_EQ(file_bytes(r / "plot.fpt"), before);
}

// The plot lies in a read-only directory but was reached through a link in
// a writable one: its file is not written either.
TEST_F(PlotTesterTest, AReadOnlyDirectoryReachedThroughALinkIsNotWritten)
{
    FarmSettings s = small_settings();
    s.skip_test = 1;
    const fs::path a = tree.root / "a", b = tree.root / "b";
    fs::create_directories(a);
    build(s, {directory(a), directory(b, true)});
    fs::create_directory_symlink(b, a / "to_b");
    PlotSpec spec;
    spec.key_kind = delegated;
    spec.delegated_case = registered_key;
    write_plot(b / "plot.fpt", spec);
    const fs::path through_link = a / "to_b" / "plot.fpt";
    auto p = core->engine->open_plot(through_link, 0, spec.version);
    const std::vector<uint8_t> before = file_bytes(b / "plot.fpt");
    Script script;
    scripted(script).handle_entry({0, through_link, 1, {}, 0});
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Can't embed secret key because directory is readonly"}));
    EXPECT_EQ(file_bytes(b / "plot.fpt"), before);
    EXPECT_EQ(p->keys_changed, 1);
}

// Keys go only into the file the scan recorded, through a descriptor of that
// file: whatever stands under its name by the time of the write-back, or
// takes its name between the check and the write, is not written, and the
// keys stay pending.
TEST_F(PlotTesterTest, OnlyTheScannedFileTakesTheKeys)
{
    const fs::path w = tree.root / "w", r = tree.root / "r";
    fs::create_directories(w);
    fs::create_directories(r);
    const fs::path path = w / "plot.fpt", other = tree.root / "other.fpt", moved = r / "moved.fpt";
    PlotSpec spec;
    spec.key_kind = delegated;
    spec.delegated_case = registered_key;
    struct Case {
        const char* name;
        std::function<void()> after_scan;  // after the tester opened the plot
        std::function<void()> at_write;    // between the check and the write
        fs::path untouched;                // a file that must keep its bytes
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove(path); }, nullptr, {}},
        {"a pipe", [&] { fs::remove(path), ::mkfifo(path.c_str(), 0600); }, nullptr, {}},
        {"another plot", [&] { fs::rename(other, path); }, nullptr, path},
        {"a link to itself", [&] { fs::rename(path, other), fs::create_symlink(other, path); }, nullptr, other},
        {"moved into a read-only directory at the write", nullptr, [&] { fs::rename(path, moved); }, moved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(w);
        fs::remove_all(r);
        fs::remove(other);
        fs::create_directories(w);
        fs::create_directories(r);
        build(embedding_settings(), {directory(w), directory(r, true)});
        write_plot(path, spec);
        write_plot(other, spec);
        const TestQueueEntry entry = queued(path);
        auto p = core->engine->open_plot(path, 0, spec.version);
        if (c.after_scan) c.after_scan();
        // The file moved at the write is the one under the plot's name now.
        const fs::path source = c.at_write ? path : c.untouched;
        const std::vector<uint8_t> before = source.empty() ? std::vector<uint8_t>{} : file_bytes(source);
        Script script;
        PlotTester::Hooks hooks;
        hooks.lookups = [&script](PlotFile&) { return std::make_unique<ScriptedLookups>(script); };
        hooks.before_key_write = c.at_write;
        PlotTester(*core, hooks).embed_keys(*p, entry);
        EXPECT_EQ(log.take(), (std::vector<std::string>{"ERROR: Failed to embed secret key: Failed to open file for "
                                                        "writing: " +
                                                        quoted_path(p->path)}));
        EXPECT_EQ(p->keys_changed, 1);
        if (!c.untouched.empty()) {
            EXPECT_EQ(file_bytes(c.untouched), before);
        }
        core.reset();
    }
}

// A writable directory `w` on the disk of a read-only directory `r` whose
// subfolder cannot be listed while `hold` is set, with a delegated plot whose
// password is registered.
class HeldPlotTest : public PlotTesterTest {
protected:
    void build_held(bool check_plots)
    {
        fs::create_directories(bad);
        fs::create_directories(w);
        FarmSettings s = embedding_settings();
        s.check_plots = check_plots;
        build(s, {directory(w), directory(r, true)});
        core->disk_scan.lister = &lister;
        PlotSpec spec;
        spec.key_kind = delegated;
        spec.delegated_case = registered_key;
        write_plot(path, spec);
        before = file_bytes(path);
    }
    void hold(bool on)
    {
        lister.failing.clear();
        if (on) lister.failing[bad] = EIO;
    }
    std::vector<TestQueueEntry> queue()
    {
        std::lock_guard lock(core->state_mutex);
        return core->testing_queue;
    }
    // Takes the last queued entry and handles it as the testing thread does.
    std::vector<std::string> handle_next()
    {
        TestQueueEntry entry;
        {
            std::lock_guard lock(core->state_mutex);
            if (core->testing_queue.empty()) return {"nothing queued"};
            entry = core->testing_queue.back();
            core->testing_queue.pop_back();
        }
        Script script;
        scripted(script).handle_entry(entry);
        return log.take();
    }
    std::string embedded() { return "Secret key was embedded into " + quoted_display(path); }

    const fs::path w = tree.root / "w", r = tree.root / "r", bad = r / "bad";
    fs::path path = w / "plot.fpt";
    SteeredLister lister;
    std::vector<uint8_t> before;
};

// A plot left out of the tester's queue at the first scan only because its
// directory was held is queued once the hold ends, once, and takes its keys
// then. With "--check-plots" it was queued at the first scan as read-only:
// handled then, it is queued again; still waiting, it is made writable in
// place.
TEST_F(HeldPlotTest, AHeldDirectoryTakesItsKeysOnceTheHoldEnds)
{
    struct Case {
        const char* name;
        bool check_plots;
        bool handled_while_held;
    };
    for (const Case c : {Case{"delegated keys", false, false}, Case{"--check-plots, handled while held", true, true},
                         Case{"--check-plots, still waiting", true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree.root);
        build_held(c.check_plots);
        hold(true);
        core->scan_directories();
        const std::vector<std::string> first = log.take();
        ASSERT_EQ(core->directory_states[0].held, 1);
        // Nothing says the directory was specified as read-only: it was not.
        EXPECT_EQ(LogLines::count_prefix(first, "WARNING: Found 1 plot applicable for testing"), 0u);
        const size_t waiting = c.check_plots ? 1 : 0;
        ASSERT_EQ(queue().size(), waiting);
        if (c.check_plots) {
            EXPECT_EQ(queue()[0].readonly, 1);
        }
        if (c.handled_while_held) {
            EXPECT_EQ(handle_next(),
                      (std::vector<std::string>{"Can't embed secret key because directory is readonly"}));
        }
        const size_t left = c.handled_while_held ? 0 : waiting;

        core->scan_directories();  // still held
        log.take();
        EXPECT_EQ(queue().size(), left);
        EXPECT_EQ(file_bytes(path), before);

        hold(false);
        core->scan_directories();
        log.take();
        ASSERT_EQ(core->directory_states[0].held, 0);
        ASSERT_EQ(queue().size(), 1u);
        EXPECT_EQ(queue()[0].readonly, 0);
        core->scan_directories();
        log.take();
        EXPECT_EQ(queue().size(), 1u);

        EXPECT_EQ(handle_next(), std::vector<std::string>{embedded()});
        EXPECT_EQ(file_bytes(path)[88], resolved);
        core->scan_directories();
        log.take();
        EXPECT_TRUE(queue().empty());
        core.reset();
    }
}

// The held disk is mounted inside a writable directory that lies on a disk of
// its own: the directory is not held, but the plot on the held disk is
// read-only while the hold lasts, and takes its keys once it ends. Runs only
// where the test may mount.
TEST_F(HeldPlotTest, APlotOnAHeldDiskMountedInAWritableDirectoryTakesItsKeysOnceTheHoldEnds)
{
    const fs::path elsewhere = tree.root / "elsewhere", sub = w / "sub";
    path = sub / "plot.fpt";
    fs::create_directories(elsewhere);
    fs::create_directories(w);
    const std::optional<int> result = in_own_mount_namespace([&] {
        if (!mount_memory_disk(w, "1M")) return cannot_mount;
        if (::mkdir(sub.c_str(), 0700) != 0 ||
            ::mount(elsewhere.c_str(), sub.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return cannot_mount;
        build_held(false);
        ChildChecks check;
        hold(true);
        core->scan_directories();
        const std::vector<std::string> first = log.take();
        check(core->directory_states[0].held == 0, "w is not held");
        check(queue().empty(), "nothing queued while the plot's disk is held");
        check(LogLines::count_prefix(first, "WARNING: Found 1 plot applicable for testing") == 0,
              "not told as specified read-only");
        hold(false);
        core->scan_directories();
        log.take();
        check(queue().size() == 1, "queued once the hold ended");
        check(handle_next() == std::vector<std::string>{embedded()}, "embedded");
        check(file_bytes(path)[88] == resolved, "the file holds the resolved keys");
        core.reset();
        return check.status();
    });
    if (!result) GTEST_SKIP() << "this machine lets no test mount: a held disk in a writable directory was not tried";
    EXPECT_EQ(*result, 0);
}

// A plot queued while its directory could be written, whose directory is
// held by the time the tester comes to write: nothing is written, and the
// keys wait for the scan that finds the hold ended.
TEST_F(HeldPlotTest, AHoldAtTheWriteDefersTheKeys)
{
    build_held(false);
    core->scan_directories();
    log.take();
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue()[0].readonly, 0);

    hold(true);
    core->scan_directories();
    log.take();
    ASSERT_EQ(core->directory_states[0].held, 1);
    EXPECT_EQ(handle_next(), std::vector<std::string>{"Secret key will be embedded into " + quoted_display(path) +
                                                      " once its directory can be written"});
    EXPECT_EQ(file_bytes(path), before);
    core->scan_directories();
    log.take();
    EXPECT_TRUE(queue().empty());

    hold(false);
    core->scan_directories();
    log.take();
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(handle_next(), std::vector<std::string>{embedded()});
    EXPECT_EQ(file_bytes(path)[88], resolved);
}

TEST_F(PlotTesterTest, EndingAnEntryWakesThePlotManagerWhenDue)
{
    build();
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    Script script;
    PlotTester tester = scripted(script);

    core->testing_queue.push_back({0, tree.root / "queued.fpt", 1, {}, 0});
    core->next_pass_time = later;
    core->testing_busy = 1;
    tester.end_entry();
    EXPECT_EQ(core->testing_busy, 0);
    EXPECT_EQ(core->next_pass_time, later);  // more plots to test

    core->stop_requested = 1;
    tester.end_entry();
    EXPECT_LT(core->next_pass_time, later);  // a stop waits for nobody

    core->stop_requested = 0;
    core->testing_queue.clear();
    core->next_pass_time = later;
    core->plotter_state = 2;
    tester.end_entry();
    EXPECT_EQ(core->next_pass_time, later);  // a plot is being made
    core->plotter_state = 0;
    tester.end_entry();
    EXPECT_LT(core->next_pass_time, later);
}

// The thread: the first scan queues the plots ("--check-plots"), the tester
// looks one up through the engine and fails it (its header lists no table-6
// entries); a line that cannot be printed ends in the catch-all and the
// entry still ends.
TEST(PlotTesterThread, TestsQueuedPlotsAndSurvivesPrintFailures)
{
    TempTree tree;
    write_plot(tree.root / hex_name(1, ".fpt"), {});
    write_plot(tree.root / hex_name(2, ".fpt"), PlotSpec{.id_seed = 2});
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    LogLines log;
    std::atomic<int> start_lines{0};
    FarmCorePlatform platform;
    platform.locked_memory = &memory;
    platform.key_provider = &keys;
    FarmSettings s = small_settings();
    s.no_testing = 0;
    s.check_plots = 1;
    s.rescan_interval = 3600;
    auto sink = log.callback();
    auto core = std::make_unique<FarmCore>(
        s, std::vector<DirectorySpec>{directory(tree.root)}, std::vector<GPUSpec>{}, std::nullopt,
        [&](const std::string& line) {
            // The first plot's "Start testing" line cannot be printed.
            if (line.rfind("Start testing", 0) == 0 && start_lines++ == 0) throw std::runtime_error("console gone");
            sink(line);
        },
        platform);
    auto finished = [&] {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(log.mutex);
            lines = log.lines;
        }
        std::lock_guard lock(core->state_mutex);
        return LogLines::count_prefix(lines, "ERROR: Test failed") == 1 && core->testing_queue.empty() &&
               core->testing_busy == 0;
    };
    for (int i = 0; i < 1000 && !finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(finished());
    const std::vector<std::string> lines = log.take();
    EXPECT_TRUE(LogLines::has(lines, "ERROR: 698DFBC1: console gone"));
    EXPECT_TRUE(LogLines::has(lines, "ERROR: Test failed: invalid plot file: 36AFF8D3"));
    EXPECT_EQ(start_lines.load(), 2);
    const auto start = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
