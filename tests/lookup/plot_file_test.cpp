#include "lookup/plot_file.h"

#include "lookup/plot_lookup_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "tests/lookup/lookup_fixture.h"
#include "tests/plotformat/plot_file_test_support.h"

using namespace plot_file_test;
using lookup_test::LogLines;
using lookup_test::PlotDirectory;
using park_test::TableEntries;
using park_test::WidthCase;

namespace {

using lookup_test::error_of;

// Level 9: the tuple table (table 4) at descriptor 2, back pointers at 3 and 4.
const WidthCase tuple_case{52, 41, 7, 9};
const WidthCase pointer_case{42, 31, 1, 0};

// Entries in runs as a stored table's groups lie: within a run the values
// rise; a new run starts with a value below the previous one (for back
// pointers: a smaller high part). Stretches of short runs (2 or 3) alternate
// with stretches of long ones (up to 512). `starts` receives where each run
// begins, as made.
TableEntries make_runs(uint32_t width, size_t n, std::mt19937_64& rng, std::vector<size_t>& starts) {
    TableEntries t(width);
    const unsigned __int128 top = (unsigned __int128)1 << width;
    const unsigned __int128 floor = width == 42 ? (unsigned __int128)1 << 32 : top >> 8;
    starts.clear();
    while (t.size() < n) {
        const bool short_runs = (t.size() / 1500) % 2 == 0;
        const size_t len = std::min<size_t>(n - t.size(), short_runs ? 2 + rng() % 2 : 2 + rng() % 511);
        starts.push_back(t.size());
        t.push(rng() % static_cast<uint64_t>(floor));  // high part 0 / a small code
        std::vector<unsigned __int128> rest;
        for (size_t i = 1; i < len; ++i) rest.push_back(floor + (unsigned __int128)rng() % (top - floor));
        std::sort(rest.begin(), rest.end());
        for (auto v : rest) t.push(v);
    }
    return t;
}

bool starts_run(const std::vector<size_t>& starts, size_t i) {
    return std::binary_search(starts.begin(), starts.end(), i);
}

// The pair of the entry at c with offset d, from the runs as they were made,
// or which of the walk's two steps runs off the end.
struct Expected {
    std::optional<std::pair<park_test::Value, park_test::Value>> pair;
    int failed_step = 0;  // 1: looking for the next run, 2: stepping to the partner
};

Expected expected_pair(const TableEntries& t, const std::vector<size_t>& starts, size_t c, uint16_t d) {
    const size_t h = d < 512 ? 511 - d : d - 512;
    const auto next = std::upper_bound(starts.begin(), starts.end(), c);
    if (next == starts.end()) return {std::nullopt, 1};
    const size_t i = *next;
    if (i + h >= t.size()) return {std::nullopt, 2};
    if (d >= 512) return {std::make_pair(t.at(c), t.at(i + h)), 0};
    return {std::make_pair(t.at(i + h), t.at(c)), 0};
}

class PlotFileTest : public ::testing::Test {
protected:
    void SetUp() override { engine = lookup_test::make_engine(lookup_test::engine_config(1), log); }

    std::shared_ptr<PlotFile> open(const std::string& name, const std::vector<uint8_t>& bytes, uint8_t version) {
        const auto path = plots.path / name;
        write_file(path, bytes);
        return engine->open_plot(path, 0, version);
    }

    PlotDirectory plots;
    LogLines log;
    std::unique_ptr<LookupEngine> engine;
};

// A level-9 plot with a tuple table and a back-pointer table in runs, and a
// small table 6; table 7 is empty. The seed is chosen so that one run of
// each table ends exactly at the end of a park.
struct RunPlot {
    TableEntries tuples{52};
    TableEntries pointers{42};
    std::vector<size_t> tuple_starts, pointer_starts;
    StoredTable tuple_table, pointer_table;
    std::vector<uint8_t> bytes;
};

bool run_ends_at_park_end(const std::vector<size_t>& starts, const StoredTable& s) {
    for (size_t p = 1; p < s.ranges.size(); ++p)
        if (starts_run(starts, s.ranges[p].first)) return true;
    return false;
}

const RunPlot& run_plot() {
    static const RunPlot plot = [] {
        RunPlot r;
        for (uint64_t seed = 1;; ++seed) {
            std::mt19937_64 rng(seed);
            r.tuples = make_runs(52, 9000, rng, r.tuple_starts);
            r.pointers = make_runs(42, 9000, rng, r.pointer_starts);
            r.tuple_table = write_v2_table(tuple_case, r.tuples);
            r.pointer_table = write_v2_table(pointer_case, r.pointers);
            if (run_ends_at_park_end(r.tuple_starts, r.tuple_table) &&
                run_ends_at_park_end(r.pointer_starts, r.pointer_table))
                break;
        }
        PlotImage image(2, 9);
        image.put(2, r.tuple_table);
        image.put(3, r.pointer_table);
        TableEntries small(42);
        for (uint64_t v = 0; v < 100; ++v) small.push(v * 1000);
        image.put(4, write_v2_table(pointer_case, small));
        // Table 7: f7 values 0, 3, 6, ... four entries each.
        TableEntries table7(74);
        for (uint64_t i = 0; i < 4000; ++i) table7.push(((unsigned __int128)(i / 4 * 3) << 42) | (i % 4) * 12345);
        image.put(5, write_v2_table({74, 39, 0, 0}, table7));
        r.bytes = image.bytes();
        return r;
    }();
    return plot;
}

TEST_F(PlotFileTest, ParkRangesCoverEveryParkByItsKeysAndClampToTheLastPark) {
    const RunPlot& r = run_plot();
    auto plot = open("a.fpt", r.bytes, 2);
    const auto& ranges = r.pointer_table.ranges;
    ASSERT_GE(ranges.size(), 3u);
    for (size_t p = 0; p < ranges.size(); ++p) {
        for (uint64_t key : {ranges[p].first, ranges[p].last}) {
            const ParkSpan span = plot->park_range_for(3, key);
            EXPECT_TRUE(span.first <= p && p <= span.last) << "park " << p << " key " << key;
        }
    }
    const ParkSpan beyond = plot->park_range_for(3, ~uint64_t{0});
    EXPECT_EQ(beyond.last, ranges.size() - 1);
    EXPECT_LE(beyond.first, beyond.last);
    // Descriptor 0 is not stored at this level: no parks.
    EXPECT_TRUE(plot->park_range_for(0, 123).empty());
    EXPECT_EQ(plot->park_range_for(0, 123).first, 1u);
    EXPECT_EQ(plot->park_range_for(0, 123).last, 0u);
}

// Short and long runs, and runs that end exactly where a park ends; the
// partners follow from the runs as they were made. (Runs at the density of a
// real table, made by the plotter's step: dense_pair_walk_test.cpp.)
TEST_F(PlotFileTest, PairWalksFindTheRunsAsMadeAcrossParkEnds) {
    const RunPlot& r = run_plot();
    auto plot = open("a.fpt", r.bytes, 2);
    std::mt19937_64 rng(5);
    const uint16_t offsets[] = {0, 1, 300, 511, 512, 513, 900, 1023};
    int park_end_runs = 0, failures_seen = 0;
    auto check = [&](const TableEntries& t, const std::vector<size_t>& starts, const StoredTable& s, uint32_t table) {
        // Positions: random ones, the last ones of the table, and every
        // position of the runs that end where a park ends.
        std::vector<size_t> positions;
        for (int i = 0; i < 120; ++i) positions.push_back(rng() % t.size());
        for (size_t c = t.size() - 600; c < t.size(); c += 37) positions.push_back(c);
        positions.push_back(t.size() - 1);
        for (size_t p = 1; p < s.ranges.size(); ++p) {
            const size_t b = s.ranges[p].first;
            if (!starts_run(starts, b)) continue;
            ++park_end_runs;
            for (size_t c = b - 1; c > 0; --c) {
                positions.push_back(c);
                if (starts_run(starts, c)) break;
            }
        }
        for (size_t c : positions) {
            const uint16_t d = offsets[rng() % std::size(offsets)];
            SCOPED_TRACE(::testing::Message() << "table " << table << " position " << c << " offset " << d);
            const Expected e = expected_pair(t, starts, c, d);
            std::optional<std::pair<park_test::Value, park_test::Value>> got;
            const std::string error = error_of([&] {
                if (t.width == 42) {
                    const PairEntries42 p = plot->read_pair_entries42(static_cast<uint32_t>(c), d, 0, table);
                    got = {park_test::value_of(p.entries[0]), park_test::value_of(p.entries[1])};
                } else {
                    const PairEntries64 p = plot->read_pair_entries64(static_cast<uint32_t>(c), d, 0, table);
                    got = {p.entries[0], p.entries[1]};
                }
            });
            if (e.pair) {
                ASSERT_EQ(error, "");
                EXPECT_TRUE(got == e.pair);
                continue;
            }
            ++failures_seen;
            const char* run_code = t.width == 42 ? "invalid plot file: 03774BAA" : "invalid plot file: E951D7E3";
            const char* partner_code = t.width == 42 ? "invalid plot file: 39715376" : "invalid plot file: 823EA4C8";
            EXPECT_EQ(error, e.failed_step == 1 ? run_code : partner_code);
        }
    };
    check(r.pointers, r.pointer_starts, r.pointer_table, 3);
    check(r.tuples, r.tuple_starts, r.tuple_table, 2);
    EXPECT_GE(park_end_runs, 2);
    EXPECT_GT(failures_seen, 0);
}

TEST_F(PlotFileTest, PairWalkFailuresOutsideTheTable) {
    const RunPlot& r = run_plot();
    auto plot = open("a.fpt", r.bytes, 2);
    const auto past_end = static_cast<uint32_t>(r.pointers.size() + 3);
    EXPECT_EQ(error_of([&] { plot->read_pair_entries42(past_end, 0, 0, 3); }), "invalid plot file: 9BA3D4B5");
    EXPECT_EQ(error_of([&] { plot->read_pair_entries64(past_end, 0, 0, 2); }), "invalid plot file: 2C0EF196");
    // A table without parks.
    EXPECT_EQ(error_of([&] { plot->read_pair_entries42(0, 0, 0, 0); }), "invalid plot file: 9BA3D4B5");
    EXPECT_EQ(error_of([&] { plot->read_pair_entries64(0, 0, 0, 0); }), "invalid plot file: 2C0EF196");
}

TEST_F(PlotFileTest, ReadsParksAndReportsFileErrors) {
    const RunPlot& r = run_plot();
    auto plot = open("a.fpt", r.bytes, 2);
    const auto& d = plot->header.tables[3];
    plot->read_parks(3, 1, d.park_count - 1, 0, plotformat::park_bytes_v2);
    const uint8_t* buffer = engine->read_slots[0]->read_buffer();
    EXPECT_EQ(0, std::memcmp(buffer, r.bytes.data() + d.first_park_offset + plotformat::park_bytes_v2,
                             (d.park_count - 1) * plotformat::park_bytes_v2));
    EXPECT_FALSE(plot->stream.is_open());  // no job holds it open

    // 33 parks are refused before the file is touched.
    std::filesystem::remove(plot->path);
    EXPECT_EQ(error_of([&] { plot->read_parks(3, 0, 32, 0, plotformat::park_bytes_v2); }),
              "invalid plot file: 0EBFD8B2");
    EXPECT_EQ(error_of([&] { plot->read_parks(3, 0, 0, 0, plotformat::park_bytes_v2); }),
              "Failed to open file: \"" + plot->path.string() + "\"");

    // A file cut short after opening fails the read and keeps the stream as it was.
    std::vector<uint8_t> cut(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(d.first_park_offset) + 100);
    write_file(plot->path, cut);
    EXPECT_EQ(error_of([&] { plot->read_parks(3, 0, 0, 0, plotformat::park_bytes_v2); }),
              "Failed to read file: \"" + plot->path.string() + "\"");
    EXPECT_FALSE(plot->stream.is_open());
}

TEST_F(PlotFileTest, TheStreamStaysOpenWhileJobsLiveAndReadThreadsUseTheirOwn) {
    const RunPlot& r = run_plot();
    auto plot = open("a.fpt", r.bytes, 2);
    auto job = lookup_test::list<lookup_test::FakeJob>(*engine, plot, 0, nullptr);
    plot->read_parks(3, 0, 0, 0, plotformat::park_bytes_v2);
    EXPECT_TRUE(plot->stream.is_open());
    job->finish();
    {
        std::lock_guard lock(engine->mutex);
        engine->drop_finished_jobs();
    }
    job.reset();
    EXPECT_FALSE(plot->stream.is_open());  // the last job closed it

    // With read threads for every directory each read opens its own stream.
    engine.reset();
    engine = lookup_test::make_engine(lookup_test::engine_config(1, 2), log);
    auto shared = open("b.fpt", r.bytes, 2);
    auto job2 = lookup_test::list<lookup_test::FakeJob>(*engine, shared, 0, nullptr);
    shared->read_parks(3, 0, 1, 1, plotformat::park_bytes_v2);
    EXPECT_FALSE(shared->stream.is_open());
    EXPECT_EQ(0, std::memcmp(engine->read_slots[1]->read_buffer(),
                             r.bytes.data() + shared->header.tables[3].first_park_offset,
                             2 * plotformat::park_bytes_v2));
    job2->finish();
}

// A version-1 plot: descriptors 0 to 4 with heads, descriptor 5 without.
struct V1Plot {
    std::vector<std::vector<uint64_t>> tables;
    std::vector<uint8_t> bytes;
};

V1Plot make_v1_plot(uint64_t seed) {
    std::mt19937_64 rng(seed);
    V1Plot v;
    PlotImage image(1, 2);
    for (uint32_t d = 0; d < 6; ++d) {
        std::vector<uint64_t> values(d == 3 ? 0 : 500 + 131 * d);
        uint64_t at = rng() >> 4;
        for (auto& x : values) x = at += rng() % (uint64_t{1} << 38);
        image.put(d, write_v1_table(d, values, 170));
        v.tables.push_back(values);
    }
    v.bytes = image.bytes();
    return v;
}

TEST_F(PlotFileTest, VersionOneEntriesByPosition) {
    const V1Plot v = make_v1_plot(3);
    auto plot = open("v1.fpt", v.bytes, 1);
    auto* file = dynamic_cast<PlotFileV1*>(plot.get());
    ASSERT_NE(file, nullptr);
    for (uint32_t d : {0u, 1u, 4u}) {
        const auto& values = v.tables[d];
        for (uint64_t p = 0; p < values.size(); p += d == 0 ? 1 : 13) {
            ASSERT_EQ(file->read_entry_at(d, p, 0), values[p]) << "descriptor " << d << " position " << p;
        }
        EXPECT_EQ(error_of([&] { file->read_entry_at(d, values.size(), 0); }), "invalid plot file: 49A47CDA");
    }
    EXPECT_EQ(error_of([&] { file->read_entry_at(3, 0, 0); }), "invalid plot file: 49A47CDA");  // no parks
    EXPECT_EQ(error_of([&] { file->read_entry_at(5, 0, 0); }), "invalid plot file: 49A47CDA");  // no heads
}

// Damaged plots end in an error, never in a crash or a read out of bounds:
// random bytes of the parks and the descriptors are replaced and the file is
// sometimes cut short; every operation must succeed or fail with one of the
// plot's error texts.
TEST_F(PlotFileTest, DamagedFilesEndInPlotErrors) {
    const RunPlot& r = run_plot();
    const V1Plot v = make_v1_plot(4);
    std::mt19937_64 rng(11);
    auto allowed = [](const std::string& e) {
        return e.empty() || e.rfind("invalid plot file", 0) == 0 || e.rfind("unsupported plot file", 0) == 0 ||
               e.rfind("Failed to ", 0) == 0;
    };
    int opened = 0;
    for (int round = 0; round < 160; ++round) {
        const bool v1 = round % 2 == 1;
        std::vector<uint8_t> bytes = v1 ? v.bytes : r.bytes;
        const int changes = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < changes; ++i) {
            size_t at;
            if (rng() % 3 == 0) {
                at = 600 + rng() % (plotformat::plot_header_bytes - 600);  // the descriptors
            } else {
                at = PlotImage::data_start + rng() % (bytes.size() - PlotImage::data_start);
            }
            bytes[at] = static_cast<uint8_t>(rng());
        }
        if (rng() % 10 == 0) bytes.resize(bytes.size() - rng() % 40000);
        const std::string name = "m" + std::to_string(round) + ".fpt";
        std::shared_ptr<PlotFile> plot;
        std::string e = error_of([&] { plot = open(name, bytes, v1 ? 1 : 2); });
        ASSERT_TRUE(allowed(e)) << e;
        if (!plot) continue;
        ++opened;
        for (int q = 0; q < 4; ++q) {
            const auto c = static_cast<uint32_t>(rng() % 10000);
            const auto d = static_cast<uint16_t>(rng() % 1024);
            if (v1) {
                auto* file = static_cast<PlotFileV1*>(plot.get());
                e = error_of([&] { file->read_entry_at(static_cast<uint32_t>(rng() % 5), c, 0); });
            } else {
                e = error_of([&] { plot->read_pair_entries42(c, d, 0, 3); });
                ASSERT_TRUE(allowed(e)) << e;
                e = error_of([&] { plot->read_pair_entries64(c, d, 0, 2); });
            }
            ASSERT_TRUE(allowed(e)) << e;
        }
        // The read worker reads table 7 for a lookup job; the test's own
        // reads above are done, so the read buffer is the worker's alone.
        for (uint32_t f7 : {uint32_t{0}, uint32_t{300}, uint32_t{2997}, static_cast<uint32_t>(rng())}) {
            std::array<uint8_t, 32> challenge{};
            for (int b = 0; b < 4; ++b) challenge[b] = static_cast<uint8_t>(f7 >> (24 - 8 * b));
            std::shared_ptr<PlotLookupJob> job;
            e = error_of([&] { job = plot->create_lookup_job(challenge, 0, nullptr, nullptr); });
            ASSERT_EQ(e, "");
            e = error_of([&] { job->result_count(); });
            ASSERT_TRUE(allowed(e)) << e;
        }
    }
    EXPECT_GT(opened, 40);
}

}  // namespace
