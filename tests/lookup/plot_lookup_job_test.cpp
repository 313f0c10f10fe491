/*
 * Tests lookup jobs on small plot files built in memory and written to a temporary directory. Each
 * test opens the file through a fresh engine, creates a job for a challenge whose first four bytes
 * carry the target f7, and compares the job's results with a scan of the entries the test wrote.
 * Version-2 jobs yield table-7 park entries and version-1 jobs yield positions. The tests also
 * check the match caps, out-of-range proof starts, cancellation, creation after the plot's self
 * pointer is cleared, and that releasing the last job closes the plot stream.
 */
#include "lookup/plot_lookup_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>

#include "lookup/plot_file.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/plotformat/plot_file_test_support.h"

using namespace plot_file_test;
using lookup_test::LogLines;
using lookup_test::PlotDirectory;
using park_test::TableEntries;
using park_test::WidthCase;
using plotformat::ParkEntry74;

namespace {

using lookup_test::error_of;

// Writes f7 big-endian into bytes 0 to 3, so challenge_for(0x01020304) starts 01 02 03 04.
std::array<uint8_t, 32> challenge_for(uint32_t f7) {
    std::array<uint8_t, 32> c{};
    c[0] = static_cast<uint8_t>(f7 >> 24);
    c[1] = static_cast<uint8_t>(f7 >> 16);
    c[2] = static_cast<uint8_t>(f7 >> 8);
    c[3] = static_cast<uint8_t>(f7);
    c[17] = 0x5A;  // the rest of the challenge does not matter
    return c;
}

// table7_case builds the 74-bit table-7 entries, and pointer_case builds the 42-bit table placed
// at index 4 of a version-2 image.
const WidthCase table7_case{74, 39, 0, 0};
const WidthCase pointer_case{42, 31, 1, 0};

// Reverses the packing in table7_entries, where f7 sits above a 42-bit link. For f7 = 1000, low >>
// 42 gives 1000 and high is 0.
uint64_t f7_of(const ParkEntry74& e) { return (uint64_t{e.high} << 22) | (e.low >> 42); }

// Table-7 entries: for each listed f7 value `repeat` entries with rising
// links, in table order.
TableEntries table7_entries(const std::vector<uint32_t>& f7s, size_t repeat, std::mt19937_64& rng) {
    TableEntries t(74);
    for (uint32_t f7 : f7s) {
        std::vector<uint64_t> links(repeat);
        // Links are masked to 42 bits so they never spill into f7. Sorting keeps one f7's entries
        // rising, and callers pass f7s in ascending order so the whole table stays sorted.
        for (auto& l : links) l = rng() & ((uint64_t{1} << 42) - 1);
        std::sort(links.begin(), links.end());
        for (uint64_t l : links) t.push(((unsigned __int128)f7 << 42) | l);
    }
    return t;
}

// A level-9 plot whose table 7 holds the entries.
std::vector<uint8_t> v2_plot(const TableEntries& table7, StoredTable* stored = nullptr) {
    // Builds a version-2, level-9 image: 50 spaced values in the 42-bit table at index 4, and the
    // given entries at index 5. When asked, it also returns the stored table so tests can see its
    // park f7 ranges.
    PlotImage image(2, 9);
    TableEntries small(42);
    for (uint64_t v = 0; v < 50; ++v) small.push(v * 977);
    image.put(4, write_v2_table(pointer_case, small));
    StoredTable t7 = write_v2_table(table7_case, table7);
    image.put(5, t7);
    if (stored != nullptr) *stored = t7;
    return image.bytes();
}

class PlotLookupJobTest : public ::testing::Test {
protected:
    // Each test gets its own engine with config 1, logging into `log`.
    void SetUp() override { engine = lookup_test::make_engine(lookup_test::engine_config(1), log); }

    // Writes the bytes under the test's plot directory and opens them with the given directory
    // index and format version.
    std::shared_ptr<PlotFile> open(const std::string& name, const std::vector<uint8_t>& bytes, uint8_t version,
                                   uint64_t directory = 0) {
        const auto path = plots.path / name;
        write_file(path, bytes);
        return engine->open_plot(path, directory, version);
    }

    PlotDirectory plots;
    LogLines log;
    std::unique_ptr<LookupEngine> engine;
};

TEST_F(PlotLookupJobTest, VersionTwoListsTheEntriesOfTheChallenge) {
    std::mt19937_64 rng(21);
    std::vector<uint32_t> f7s;
    for (uint32_t i = 0; i < 500; ++i) f7s.push_back(1000 + 2 * i);
    const TableEntries t = table7_entries(f7s, 20, rng);
    StoredTable stored;
    auto plot = open("a.fpt", v2_plot(t, &stored), 2);
    ASSERT_GE(stored.ranges.size(), 3u);
    // An f7 value that ends one park and begins the next: matches come from both.
    uint32_t boundary = 0;
    // Zero serves as "not found", which is safe here because every f7 written is at least 1000.
    // The loop stops at the first park whose last f7 equals the next park's first.
    for (size_t p = 0; p + 1 < stored.ranges.size() && boundary == 0; ++p)
        if (stored.ranges[p].last == stored.ranges[p + 1].first) boundary = static_cast<uint32_t>(stored.ranges[p].last);

    ASSERT_NE(boundary, 0u);

    // Besides the boundary, the targets include values that have no entries: below the table (5),
    // between stored values (the odd 1001), just past the end, and 0xFFFFFFFF. These must give
    // zero results. Ten random stored values are added as well.
    std::vector<uint32_t> targets = {boundary, 5, 1001, f7s.back(), f7s.back() + 1, f7s[0], 0xFFFFFFFFu};
    for (int i = 0; i < 10; ++i) targets.push_back(f7s[rng() % f7s.size()]);
    for (uint32_t target : targets) {
        SCOPED_TRACE(target);
        std::vector<ParkEntry74> expected;
        for (const ParkEntry74& e : t.table7)
            if (f7_of(e) == target) expected.push_back(e);
        auto job = plot->create_lookup_job(challenge_for(target), 0, nullptr, nullptr);
        EXPECT_EQ(job->kind(), plot_lookup_job_kind);
        ASSERT_EQ(job->result_count(), expected.size());
        // Results must match the scan in table order, not just as a set.
        auto* v2 = dynamic_cast<PlotLookupJobV2*>(job.get());
        ASSERT_NE(v2, nullptr);
        for (size_t i = 0; i < expected.size(); ++i) {
            // Cells are packed: compare copies.
            EXPECT_TRUE(park_test::value_of(v2->results[i]) == park_test::value_of(expected[i])) << i;
        }
        // Out of range and not yet built.
        EXPECT_EQ(error_of([&] { job->start_proof_job(expected.size(), {}, 0, nullptr, nullptr, 1, 1, 0); }),
                  "D4F58266");
    }
}

TEST_F(PlotLookupJobTest, VersionTwoTakes128MatchesAndRefusesMore) {
    // Each size gets its own seed. 128 matches are accepted; 129 raise the error.
    for (size_t n : {128u, 129u}) {
        std::mt19937_64 rng(n);
        TableEntries t = table7_entries({10, 20}, 3, rng);
        const TableEntries many = table7_entries({777}, n, rng);
        // The f7s go in as 10, 20, 777, 900, so the table stays ascending and the 777 run sits
        // between other values.
        for (const auto& e : many.table7) t.table7.push_back(e);
        const TableEntries after = table7_entries({900}, 3, rng);
        for (const auto& e : after.table7) t.table7.push_back(e);
        auto plot = open("p" + std::to_string(n) + ".fpt", v2_plot(t), 2);
        auto job = plot->create_lookup_job(challenge_for(777), 0, nullptr, nullptr);
        if (n == 128) {
            EXPECT_EQ(job->result_count(), 128u);
        } else {
            // The limit shows when the results are read, not when the job is created.
            EXPECT_EQ(error_of([&] { job->result_count(); }), "invalid plot file: BAFC259B");
        }
    }
}

// Version 1: table 7 holds f7 * N + p, N the entry count of table 6.
std::vector<uint8_t> v1_plot(const std::vector<uint64_t>& table7, uint64_t n) {
    PlotImage image(1, 0);
    // Tables 0 to 3 get 10 values each. Table 4 gets n values, which gives table 7 its divisor N.
    for (uint32_t d = 0; d < 5; ++d) {
        std::vector<uint64_t> values(d == 4 ? n : 10);
        for (size_t i = 0; i < values.size(); ++i) values[i] = 1000 * i;
        image.put(d, write_v1_table(d, values, 4096));
    }
    // Table 7 is written with 300 entries per park, which is why values[299] closes the first park
    // below.
    image.put(5, write_v1_table(5, table7, 300));
    return image.bytes();
}

TEST_F(PlotLookupJobTest, VersionOneListsThePositionsOfTheChallenge) {
    constexpr uint64_t n = 1000;
    std::mt19937_64 rng(8);
    std::vector<uint64_t> values;
    // The f7s run 50, 53, ..., 797, each with 1 to 5 sorted positions below n. Stored values are
    // f7 * n + p, so dividing by n gives back f7 and the remainder gives p.
    for (uint64_t f7 = 50; f7 < 800; f7 += 3) {
        const size_t repeat = 1 + rng() % 5;
        std::vector<uint64_t> ps;
        for (size_t i = 0; i < repeat; ++i) ps.push_back(rng() % n);
        std::sort(ps.begin(), ps.end());
        for (uint64_t p : ps) values.push_back(f7 * n + p);
    }
    auto plot = open("v1.fpt", v1_plot(values, n), 1);
    // The f7 that ends the first park.
    const uint64_t boundary = values[299] / n;
    // Targets 1 and 51 have no entries, 50 and 797 are the first and last f7, and 5000 lies past
    // every stored value.
    for (uint64_t target : {boundary, uint64_t{1}, uint64_t{51}, uint64_t{50}, uint64_t{797}, uint64_t{5000},
                            values[rng() % values.size()] / n}) {
        SCOPED_TRACE(target);
        std::vector<uint64_t> expected;
        for (uint64_t v : values)
            if (v / n == target) expected.push_back(v % n);
        auto job = plot->create_lookup_job(challenge_for(static_cast<uint32_t>(target)), 0, nullptr, nullptr);
        ASSERT_EQ(job->result_count(), expected.size());
        auto* v1 = dynamic_cast<PlotLookupJobV1*>(job.get());
        ASSERT_NE(v1, nullptr);
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(v1->results[i], expected[i]);
        EXPECT_EQ(error_of([&] { job->start_proof_job(expected.size(), {}, 0, nullptr, nullptr, 1, 1, 0); }),
                  "CAD5DE2D");
    }
}

TEST_F(PlotLookupJobTest, VersionOneRefusesTooManyMatchesAndF7AboveThirtyTwoBits) {
    constexpr uint64_t n = 100;
    std::vector<uint64_t> many;
    // There are 129 entries with f7 7: positions 0 to 99, then 0 to 28. After sorting, this is one
    // run just over the 128 cap.
    for (uint64_t p = 0; p < 129; ++p) many.push_back(7 * n + (p % n));
    std::sort(many.begin(), many.end());
    auto plot = open("many.fpt", v1_plot(many, n), 1);
    auto job = plot->create_lookup_job(challenge_for(7), 0, nullptr, nullptr);
    EXPECT_EQ(error_of([&] { job->result_count(); }), "invalid plot file: 52ADDDEC");

    // The second value has f7 = 2^32, which no 32-bit challenge can name. A lookup for 0xFFFFFFFF
    // reaches it, and so does the walk from f7 5, because it is the entry that ends that walk.
    const std::vector<uint64_t> wide = {5 * n, (uint64_t{1} << 32) * n + 3};
    auto plot2 = open("wide.fpt", v1_plot(wide, n), 1);
    auto job2 = plot2->create_lookup_job(challenge_for(0xFFFFFFFFu), 0, nullptr, nullptr);
    EXPECT_EQ(error_of([&] { job2->result_count(); }), "invalid plot file: 36AFF8D3");
    // The entry that ends a walk is checked as well.
    auto job3 = plot2->create_lookup_job(challenge_for(5), 0, nullptr, nullptr);
    EXPECT_EQ(error_of([&] { job3->result_count(); }), "invalid plot file: 36AFF8D3");
}

TEST_F(PlotLookupJobTest, CreationAndProofStartRules) {
    constexpr uint64_t n = 100;
    // Directory 3 has no read worker here: its jobs stay unread.
    auto plot = open("v1.fpt", v1_plot({5 * n + 1}, n), 1, 3);
    auto job = plot->create_lookup_job(challenge_for(5), 0, nullptr, nullptr);
    {
        // The engine's job list and the job's read state are read under the engine mutex.
        std::lock_guard lock(engine->mutex);
        ASSERT_EQ(engine->jobs.size(), 1u);
        EXPECT_EQ(engine->jobs[0], job);
        EXPECT_TRUE(job->ready_for_read());
    }
    EXPECT_EQ(plot->open_jobs, 1u);
    // Without a full proof a version-1 proof job is refused before waiting.
    EXPECT_EQ(error_of([&] { job->start_proof_job(0, {}, 0, nullptr, nullptr, 1, 0, 0); }), "1724C463");
    job->cancel();
    EXPECT_FALSE(job->ready_for_read());
    EXPECT_THROW(job->result_count(), OperationCancelled);

    // Once the plot's self reference is cleared, creating a new job is refused.
    plot->self.reset();
    EXPECT_EQ(error_of([&] { plot->create_lookup_job(challenge_for(5), 0, nullptr, nullptr); }), "AEF5B81D");
}

TEST_F(PlotLookupJobTest, TheLastJobClosesThePlotStream) {
    std::mt19937_64 rng(2);
    auto plot = open("a.fpt", v2_plot(table7_entries({100, 200, 300}, 4, rng)), 2);
    auto job = plot->create_lookup_job(challenge_for(200), 0, nullptr, nullptr);
    EXPECT_EQ(job->result_count(), 4u);
    {
        std::lock_guard lock(plot->stream_mutex);
        EXPECT_TRUE(plot->stream.is_open());
    }
    {
        std::lock_guard lock(engine->mutex);
        // Removes the engine's own reference to the finished job, leaving the test's handle and
        // possibly the read worker's.
        engine->drop_finished_jobs();
    }
    // The read worker lets go of the job right after reporting its read.
    for (int i = 0; i < 5000 && job.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waits up to about 5 seconds. If the count is still above 1, the worker held on to the job
    // and the check below would be meaningless.
    ASSERT_EQ(job.use_count(), 1);
    // Dropping the last reference must close the stream and bring open_jobs back to zero.
    job.reset();
    std::lock_guard lock(plot->stream_mutex);
    EXPECT_FALSE(plot->stream.is_open());
    EXPECT_EQ(plot->open_jobs, 0u);
}

}  // namespace
