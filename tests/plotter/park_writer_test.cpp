#include "plotter/park_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plotformat/park_decoder.h"
#include "plotter/marking.h"
#include "plotter/table_records.h"
#include "runtime/thread_pool.h"
#include "tests/plotformat/park_test_support.h"

using namespace plotformat;
using namespace park_test;
using plotter::ParkWriter;
using plotter::slices_per_step;

namespace {

constexpr uint32_t slice_entries = 1000;
constexpr uint32_t ring_slots = 512;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Data shapes: mostly small steps; boundaries of the escape (quotients 253
// and 254), large gaps, decreasing pairs and, for table 7, high parts that
// jump; or values with no order at all.
enum class Shape { dense, mixed, scattered };

TableEntries make_entries(const WidthCase& c, Shape shape, size_t n, std::mt19937_64& rng) {
    TableEntries t(c.width);
    const Value limit = Value{1} << c.width;
    const Value unit = Value{1} << c.low_bits;
    Value v = Value(rng()) % (limit / 2);
    for (size_t i = 0; i < n; ++i) {
        t.push(v);
        Value next = v;
        switch (shape) {
            case Shape::dense:
                next = v + Value(rng() % (uint64_t{3} << c.low_bits));
                break;
            case Shape::mixed:
                switch (rng() % 8) {
                    case 0: next = v + 253 * unit + (unit - 1); break;  // the last ordinary quotient
                    case 1: next = v + 254 * unit; break;               // the first escape
                    case 2: next = v + unit * 100000; break;            // a large gap
                    case 3: next = v - Value(rng() % 1000); break;      // decreasing (or equal)
                    case 4: next = v + (Value{2} << 64); break;         // table 7: the high part jumps
                    default: next = v + Value(rng() % (uint64_t{2} << c.low_bits)); break;
                }
                break;
            case Shape::scattered:
                next = Value(rng());
                break;
        }
        v = next % limit;
    }
    return t;
}

struct WrittenTable {
    std::vector<uint8_t> bytes;
    std::vector<ParkRange> ranges;
    uint64_t entries = 0;
    uint64_t scale = 0;
    std::vector<ParkIndexCorrection> corrections;
};

// Starts a table whose parks collect in `out`; pieces never cross a park
// boundary. `on_park` runs on the emitter after each complete park.
void start_table(ParkWriter& writer, const WidthCase& c, WrittenTable& out,
                 std::function<void()> on_park = nullptr) {
    auto filled = std::make_shared<size_t>(0);
    writer.start_park_table(plot_descriptor(c), c.width == 42 ? 6 : c.width == 74 ? 10 : 8,
                            ParkEncoder::encoder_for_width(c.width), ParkEncoder::cutter_for_width(c.width),
                            c.width != 74, [&out, filled, on_park](const uint8_t* bytes, size_t length) {
                                EXPECT_LE(*filled + length, park_bytes_v2);
                                out.bytes.insert(out.bytes.end(), bytes, bytes + length);
                                *filled += length;
                                if (*filled == park_bytes_v2) {
                                    *filled = 0;
                                    if (on_park) on_park();
                                }
                            });
}

void finish_table(ParkWriter& writer, WrittenTable& out) {
    writer.finish_table();
    out.ranges.assign(writer.park_ranges, writer.park_ranges + writer.park_count());
    out.entries = writer.entries_emitted();
    out.scale = writer.index_scale;
    out.corrections.assign(std::begin(writer.index_corrections), std::end(writer.index_corrections));
}

// Writes the entries through the park writer in slices of the given sizes
// (cycled), 256 to a step, each step's slices submitted from a thread pool
// in any order.
WrittenTable write_table(ParkWriter& writer, runtime::ThreadPool& pool, const WidthCase& c, const TableEntries& t,
                         const std::vector<uint32_t>& slice_sizes) {
    std::vector<std::pair<size_t, uint32_t>> slices;  // first entry, count
    for (size_t at = 0, i = 0; at < t.size(); ++i) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(slice_sizes[i % slice_sizes.size()], t.size() - at));
        slices.push_back({at, count});
        at += count;
    }
    WrittenTable out;
    start_table(writer, c, out);
    const auto* base = static_cast<const uint8_t*>(t.data());
    for (size_t first = 0; first < slices.size(); first += slices_per_step) {
        writer.acquire_slices();
        const size_t step = std::min<size_t>(slices_per_step, slices.size() - first);
        pool.run([&](uint64_t, uint64_t i) {
            const auto& s = slices[first + i];
            writer.submit_slice(i, base + s.first * t.cell_bytes(), s.second);
        }, step);
        writer.commit_slices();
    }
    finish_table(writer, out);
    return out;
}

// The same with the table cut into steps of step_entries entries, each
// sliced evenly by slice_task.
WrittenTable write_table_by_steps(ParkWriter& writer, runtime::ThreadPool& pool, const WidthCase& c,
                                  const TableEntries& t, size_t step_entries) {
    WrittenTable out;
    start_table(writer, c, out);
    const auto* base = static_cast<const uint8_t*>(t.data());
    for (size_t first = 0; first < t.size(); first += step_entries) {
        const auto d = static_cast<uint32_t>(std::min(step_entries, t.size() - first));
        writer.acquire_slices();
        pool.parallel_for_256([&](uint64_t, uint64_t b) {
            plotter::slice_task(writer, base + first * t.cell_bytes(), d, b);
        });
        writer.commit_slices();
    }
    finish_table(writer, out);
    return out;
}

// The reader's use of the park index: the parks that may hold a key.
std::pair<uint64_t, uint64_t> parks_for(const WrittenTable& w, uint64_t key) {
    const uint64_t count = w.ranges.size();
    uint64_t p = static_cast<uint64_t>((static_cast<unsigned __int128>(key) * w.scale) >> 64);
    p = std::min(p, count - 1);
    const ParkIndexCorrection c = w.corrections[p * 256 / count];
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(p) + c.min);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(count) - 1, static_cast<int64_t>(p) + c.max);
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(last)};
}

// Decodes every park and compares it with the table, entry for entry; checks
// heads, park records and that the index finds every park by its keys.
void check_table(const WrittenTable& w, const WidthCase& c, const TableEntries& t) {
    ASSERT_EQ(w.bytes.size(), w.ranges.size() * park_bytes_v2);
    ASSERT_EQ(w.entries, t.size());
    ParkDecodeSlot slot;
    const PlotTableDescriptor d = plot_descriptor(c);
    size_t at = 0;
    for (size_t p = 0; p < w.ranges.size(); ++p) {
        uint64_t head = 0;
        const auto decoded = decode_one(slot, w.bytes.data() + p * park_bytes_v2, d, c, &head);
        ASSERT_FALSE(decoded.empty());
        ASSERT_LE(at + decoded.size(), t.size());
        for (size_t i = 0; i < decoded.size(); ++i) ASSERT_TRUE(decoded[i] == t.at(at + i)) << "park " << p << " entry " << i;
        if (c.width != 74) {
            EXPECT_EQ(head, at);
            EXPECT_EQ(w.ranges[p].first, at);
            EXPECT_EQ(w.ranges[p].last, at + decoded.size() - 1);
        }
        at += decoded.size();
        // Every park whose keys rise can be found through the index by its
        // first and last key (tables are sorted; scattered test data is not).
        if (w.ranges[p].first > w.ranges[p].last) continue;
        for (uint64_t key : {w.ranges[p].first, w.ranges[p].last}) {
            const auto [first, last] = parks_for(w, key);
            EXPECT_TRUE(first <= p && p <= last) << "park " << p << " key " << key;
        }
    }
    EXPECT_EQ(at, t.size());
}

class ParkWriterRoundTrip : public ::testing::Test {
protected:
    void SetUp() override { pool.start(2, runtime::heap_allocator(), 0); }
    ParkWriter writer{runtime::heap_allocator(), slice_entries * 11 + 16, slice_entries, ring_slots, park_bytes_v2,
                      100000, 0};
    runtime::ThreadPool pool;
};

TEST_F(ParkWriterRoundTrip, EveryWidthShapeAndSliceSize) {
    // Slice sizes 1, 2 and 7 put a park across at most two slices (single
    // entries, second runs, finished next slices); empty slices are stepped
    // over; 1,000 makes parks that end inside slices. The pattern with empty
    // slices runs over several steps and around the ring.
    struct Pattern {
        std::vector<uint32_t> sizes;
        size_t entries;
    };
    const std::vector<Pattern> patterns = {
        {{1}, 60}, {{2, 0, 2}, 1400}, {{7}, 420}, {{1000, 0, 1, 1000, 2}, 12000}};
    std::mt19937_64 rng(77);
    for (const WidthCase& c : width_cases()) {
        for (Shape shape : {Shape::dense, Shape::mixed, Shape::scattered}) {
            for (const Pattern& pattern : patterns) {
                SCOPED_TRACE(::testing::Message() << "width " << c.width << " shape " << int(shape) << " first size "
                                                  << pattern.sizes[0]);
                const TableEntries t = make_entries(c, shape, pattern.entries, rng);
                check_table(write_table(writer, pool, c, t, pattern.sizes), c, t);
            }
        }
    }
}

TEST_F(ParkWriterRoundTrip, SmallLowBitsAndASingleEntryTable) {
    // k = 8 is the smallest k with which every step leaves the decoder at
    // least 8 bits to see that entries remain.
    WidthCase c{42, 8, 1, 0};
    std::mt19937_64 rng(1);
    const TableEntries t = make_entries(c, Shape::mixed, 3000, rng);
    check_table(write_table(writer, pool, c, t, {300, 1}), c, t);

    const WidthCase& bp = width_cases()[6];
    TableEntries one(42);
    one.push(12345);
    const WrittenTable w = write_table(writer, pool, bp, one, {1});
    check_table(w, bp, one);
    EXPECT_EQ(w.scale, 0u);
    for (const auto& corr : w.corrections) EXPECT_TRUE(corr.min == 0 && corr.max == 0);
}

TEST(StepSlices, SizesAddUpAndDifferByAtMostOne) {
    for (uint32_t d : {0u, 1u, 255u, 256u, 257u, 1000u, 33554432u, 4294967295u}) {
        uint64_t next = 0;
        uint32_t smallest = UINT32_MAX, largest = 0;
        for (uint64_t b = 0; b < slices_per_step; ++b) {
            const auto [first, count] = plotter::step_slice_range(b, d);
            ASSERT_EQ(first, next) << d;
            next += count;
            smallest = std::min(smallest, count);
            largest = std::max(largest, count);
        }
        EXPECT_EQ(next, d);
        EXPECT_LE(largest - smallest, 1u) << d;
    }
}

TEST_F(ParkWriterRoundTrip, Table7InEvenSlicesOfSteps) {
    // Table 7 keys are the entries' top 32 bits: most of the table sits at
    // small keys and its last entries far above, so the index scale (set by
    // the last park) predicts park 0 for nearly every key.
    const WidthCase& c = width_cases()[7];
    std::mt19937_64 rng(9);
    TableEntries t(74);
    Value v = 0;
    for (int i = 0; i < 60000; ++i) {
        if (i == 59000) v = Value{0x3F} << 64;  // the top 32 bits jump to 0x0FC00000
        t.push(v);
        v += Value(rng() % (uint64_t{1} << 40));
    }
    check_table(write_table_by_steps(writer, pool, c, t, 17000), c, t);
}

TEST_F(ParkWriterRoundTrip, ParkIndexOfTwoEntryParks) {
    // Slices of one entry make parks of exactly two entries (a raw entry and
    // a single-entry run). Ten parks: scale 2^63 predicts park p for both
    // keys of park p, so only index slot floor(p * 256 / 10) is touched, with
    // (0, 0); the slots no estimate reaches read the estimated park alone, a
    // range the plot reader accepts.
    const WidthCase& c = width_cases()[6];
    std::mt19937_64 rng(3);
    const TableEntries t = make_entries(c, Shape::dense, 20, rng);
    const WrittenTable w = write_table(writer, pool, c, t, {1});
    check_table(w, c, t);
    ASSERT_EQ(w.ranges.size(), 10u);
    EXPECT_EQ(w.scale, uint64_t{1} << 63);
    for (uint32_t s = 0; s < 256; ++s)
        EXPECT_TRUE(w.corrections[s].min == 0 && w.corrections[s].max == 0) << "slot " << s;
}

// A stored table fed the way the plotting steps feed it: per step, acquire,
// compaction of 256 sub-buckets straight into the caller's slice buffers at
// the writer's ring slots, commit. The compaction fixture holds 38-bit tuple
// codes (table 4 at level_byte 10), one group of at most 500 records per
// group slot, some records left unmarked.
class CompactedSteps {
public:
    static constexpr uint32_t record_size = 16;
    static constexpr uint32_t items_per_slice = 3000;
    static constexpr uint64_t stride = items_per_slice * 8;

    CompactedSteps()
        : records_(uint64_t{plotter::sub_bucket_count} * items_per_slice * record_size),
          slice_buffers_(uint64_t{ring_slots} * stride),
          group_starts_(plotter::group_slot_count),
          group_counts_(plotter::group_slot_count),
          kept_counts_(plotter::group_slot_count),
          mark_bitmap_(plotter::group_slot_count * plotter::mark_row_words) {
        for (uint32_t b = 0; b < plotter::sub_bucket_count; ++b) {
            arrays_.subbucket_spans[b] = {records_.data() + uint64_t{b} * items_per_slice * record_size,
                                          items_per_slice * record_size};
        }
        arrays_.capacity = items_per_slice;
    }

    // Fills the 256 sub-buckets of step s with increasing codes continuing
    // the table, appending the marked ones to `expected`.
    void fill_step(uint32_t s, std::mt19937_64& rng, TableEntries& expected) {
        std::fill(group_counts_.begin(), group_counts_.end(), 0);
        std::fill(mark_bitmap_.begin(), mark_bitmap_.end(), 0);
        for (uint32_t b = 0; b < plotter::sub_bucket_count; ++b) {
            // Mostly a few records; some sub-buckets empty or with one; one
            // per step large enough to fill parks inside the slice.
            uint32_t n = static_cast<uint32_t>(rng() % 24);
            if (b % 50 == 3) n = 0;
            if (b % 50 == 4) n = 1;
            if (b == (s * 37 + 11) % 256) n = items_per_slice;
            uint8_t* records = arrays_.records(b);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t j = i / 500, k = i % 500;
                const uint64_t g = uint64_t{plotter::groups_per_sub_bucket} * b + j;
                if (k == 0) group_starts_[g] = i;
                ++group_counts_[g];
                next_code_ += rng() % 8 == 0 ? (uint64_t{300} << 27) : rng() % (uint64_t{3} << 27);
                const uint64_t code = next_code_ & ((uint64_t{1} << 38) - 1);
                plotter::store_u64(records + uint64_t{i} * record_size + 4, code << 26 | (rng() & 0x3FFFFFF));
                if (rng() % 5 != 0 || n == 1) {
                    mark_bitmap_[g * plotter::mark_row_words + k / 64] |= uint64_t{1} << (k % 64);
                    expected.push(code);
                }
            }
        }
    }

    void compact_step(ParkWriter& writer, runtime::ThreadPool& pool) {
        const plotter::Compaction compaction{&arrays_,
                                             {group_starts_.data(), group_counts_.data()},
                                             {nullptr, nullptr, mark_bitmap_.data(), kept_counts_.data(), nullptr},
                                             record_size,
                                             plotter::park_item_kind(4, 10, 0),
                                             writer.step_slices(slice_buffers_.data(), stride),
                                             writer.slice_submitter()};
        pool.parallel_for_256([&](uint64_t w, uint64_t b) { plotter::compact_entries_task(compaction, w, b); });
    }

private:
    std::vector<uint8_t> records_;
    std::vector<uint8_t> slice_buffers_;
    plotter::SubBucketArrays arrays_;
    std::vector<uint64_t> group_starts_, group_counts_, kept_counts_, mark_bitmap_;
    uint64_t next_code_ = 0;
};

// Opens and closes the emitter's way: the sink waits at the gate while it is
// shut.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(ParkWriterSteps, CompactedStepsWaitForTheirSlotsToBeCut) {
    const WidthCase& c = width_cases()[1];  // 38 bits, k = 27
    ParkWriter writer(runtime::heap_allocator(), CompactedSteps::items_per_slice * 11 + 16,
                      CompactedSteps::items_per_slice, ring_slots, park_bytes_v2, 100000);
    runtime::ThreadPool pool;
    pool.start(3, runtime::heap_allocator(), 0);
    CompactedSteps fixture;
    std::mt19937_64 rng(5);

    // The emitter is held at the first park, then slowed down.
    Gate gate;
    std::atomic<int> emitter_nice{-100};
    std::atomic<uint64_t> parks{0};
    WrittenTable out;
    start_table(writer, c, out, [&] {
        if (parks++ == 0) {
            emitter_nice = getpriority(PRIO_PROCESS, 0);
            gate.wait();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });

    constexpr uint32_t steps = 6;
    TableEntries expected(38);
    std::atomic<uint32_t> acquiring{0}, acquired{0};
    std::atomic<bool> done{false};
    std::string producer_error;
    std::thread producer([&] {
        try {
            for (uint32_t s = 0; s < steps; ++s) {
                fixture.fill_step(s, rng, expected);
                acquiring = s + 1;
                writer.acquire_slices();
                acquired = s + 1;
                EXPECT_EQ(writer.tail(), (s * slices_per_step) % ring_slots);
                fixture.compact_step(writer, pool);
                writer.commit_slices();
            }
            writer.finish_table();
        } catch (const std::exception& e) {
            producer_error = e.what();
        }
        done = true;
    });
    // Steps 0 and 1 take the two halves of the ring; step 2 needs the slots
    // of step 0 and must wait while the emitter is held.
    while (acquiring < 3 && !done) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(acquired.load(), 2u);
    gate.release();
    producer.join();
    ASSERT_EQ(producer_error, "");
    EXPECT_EQ(emitter_nice.load(), 19);

    out.ranges.assign(writer.park_ranges, writer.park_ranges + writer.park_count());
    out.entries = writer.entries_emitted();
    out.scale = writer.index_scale;
    out.corrections.assign(std::begin(writer.index_corrections), std::end(writer.index_corrections));
    EXPECT_GT(expected.size(), steps * 4000u);
    check_table(out, c, expected);
    PlotTableDescriptor d{};
    writer.store_table_index(d);
    EXPECT_EQ(d.entry_count, expected.size());
    EXPECT_EQ(d.park_count, out.ranges.size());
    EXPECT_EQ(d.park_index_scale, out.scale);
    EXPECT_EQ(d.park_index_corrections[100].min, out.corrections[100].min);
}

// Failures of a table: each ends the table with the stored error, however
// far the plotting thread has got, and the writer serves the next table.
TEST(ParkWriterFailures, EndTheTableWithTheStoredErrorAndLeaveTheWriterUsable) {
    struct Case {
        const char* name;
        uint64_t slice_bytes;        // a small stream makes the encoder fail
        bool with_head;              // a back-pointer cutter refuses tables without a head
        int failing_piece;           // the sink fails at this piece (-1: never)
        const char* error;
    };
    const Case cases[] = {
        {"sink", slice_entries * 11 + 16, true, 0, "sink refused"},
        {"later sink", slice_entries * 11 + 16, true, 100, "sink refused"},
        {"cutter", slice_entries * 11 + 16, false, -1, "E5DD8229"},
        {"encoder", 64, true, -1, "DB5D2C99"},
    };
    const WidthCase& c = width_cases()[6];  // 42 bits
    std::mt19937_64 rng(4);
    const TableEntries t = make_entries(c, Shape::scattered, 600 * 100, rng);
    runtime::ThreadPool pool;
    pool.start(2, runtime::heap_allocator(), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ParkWriter writer(runtime::heap_allocator(), k.slice_bytes, slice_entries, 300, park_bytes_v2, 100000, 0);
        int pieces = 0;
        writer.start_park_table(plot_descriptor(c), 6, ParkEncoder::encoder_for_width(42),
                                ParkEncoder::cutter_for_width(42), k.with_head, [&](const uint8_t*, size_t) {
                                    if (pieces++ == k.failing_piece) throw std::runtime_error("sink refused");
                                });
        // Steps of 100-entry slices until something fails; a failure must
        // reach the plotting thread within a few steps, never hang it.
        std::string first_error;
        for (int s = 0; s < 20 && first_error.empty(); ++s) {
            first_error = error_of([&] {
                writer.acquire_slices();
                pool.parallel_for_256([&](uint64_t, uint64_t b) {
                    const uint64_t slice = (uint64_t(s) * 256 + b) % 600;
                    writer.submit_slice(b, static_cast<const uint8_t*>(t.data()) + slice * 100 * 6, 100);
                });
                writer.commit_slices();
            });
        }
        EXPECT_EQ(first_error, k.error);
        EXPECT_EQ(error_of([&] { writer.finish_table(); }), k.error);
        EXPECT_EQ(writer.state(), ParkWriter::idle);

        // Slices of 5 entries fit even the small streams.
        WrittenTable w;
        start_table(writer, c, w);
        writer.acquire_slices();
        for (uint64_t b = 0; b < 200; ++b)
            writer.submit_slice(b, static_cast<const uint8_t*>(t.data()) + b * 5 * 6, 5);
        writer.commit_slices();
        finish_table(writer, w);
        TableEntries first(42);
        for (size_t i = 0; i < 1000; ++i) first.push(t.at(i));
        check_table(w, c, first);
    }
}

TEST(ParkWriterFailures, AFailureWhileAcquireWaitsWakesIt) {
    // The sink fails only once steps 0 and 1 hold the whole ring, so the
    // acquire of step 2 is already waiting for slots that will never be cut.
    const WidthCase& c = width_cases()[6];
    std::mt19937_64 rng(8);
    const TableEntries t = make_entries(c, Shape::dense, 256 * 10, rng);
    ParkWriter writer(runtime::heap_allocator(), slice_entries * 11 + 16, slice_entries, ring_slots, park_bytes_v2,
                      100000, 0);
    Gate gate;
    writer.start_park_table(plot_descriptor(c), 6, ParkEncoder::encoder_for_width(42),
                            ParkEncoder::cutter_for_width(42), true, [&](const uint8_t*, size_t) {
                                gate.wait();
                                throw std::runtime_error("disk full");
                            });
    for (int s = 0; s < 2; ++s) {
        writer.acquire_slices();
        for (uint64_t b = 0; b < slices_per_step; ++b)
            writer.submit_slice(b, static_cast<const uint8_t*>(t.data()) + b * 10 * 6, 10);
        writer.commit_slices();
    }
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
    });
    EXPECT_EQ(error_of([&] { writer.acquire_slices(); }), "disk full");
    opener.join();
    EXPECT_EQ(error_of([&] { writer.commit_slices(); }), "disk full");
    EXPECT_EQ(error_of([&] { writer.finish_table(); }), "disk full");
    EXPECT_EQ(error_of([&] { writer.finish_table(); }), "84A3448F");
}

TEST(ParkWriter, RefusesCallsOutOfOrderAndOversizedSlices) {
    EXPECT_EQ(error_of([] { ParkWriter huge(runtime::heap_allocator(), uint64_t{1} << 29, 64, 2, park_bytes_v2, 16); }),
              "965C9646");
    const WidthCase& c = width_cases()[6];
    const std::vector<uint64_t> cells(100, 0);
    const auto sink = [](const uint8_t*, size_t) {};
    const auto start = [&](ParkWriter& w) {
        w.start_park_table(plot_descriptor(c), 6, ParkEncoder::encoder_for_width(42),
                           ParkEncoder::cutter_for_width(42), true, sink);
    };

    // A ring of one step's slots cannot take a step while the last one is
    // being cut.
    ParkWriter small(runtime::heap_allocator(), 1024, 64, 256, park_bytes_v2, 16, 0);
    start(small);
    EXPECT_EQ(error_of([&] { small.acquire_slices(); }), "968109BB");
    EXPECT_EQ(error_of([&] { small.commit_slices(); }), "DBEA6433");

    ParkWriter writer(runtime::heap_allocator(), 1024, 64, 257, park_bytes_v2, 16, 0);
    EXPECT_EQ(error_of([&] { writer.finish_table(); }), "84A3448F");
    EXPECT_EQ(error_of([&] { writer.acquire_slices(); }), "872EEEE9");
    start(writer);
    EXPECT_EQ(error_of([&] { start(writer); }), "4E2C1646");
    EXPECT_EQ(error_of([&] { writer.commit_slices(); }), "D08F332B");
    writer.acquire_slices();
    EXPECT_EQ(error_of([&] { writer.acquire_slices(); }), "872EEEE9");
    EXPECT_EQ(error_of([&] { writer.finish_table(); }), "84A3448F");
    EXPECT_EQ(error_of([&] { writer.submit_slice(256, cells.data(), 1); }), "ACD85A90");
    EXPECT_EQ(error_of([&] { writer.submit_slice(0, cells.data(), 65); }), "155E7855");
    writer.submit_slice(255, cells.data(), 64);
    writer.commit_slices();
    // Ring of 257 slots: the next step starts at slot 256 and wraps; it needs
    // only the slots of the step before but its last one.
    EXPECT_EQ(writer.tail(), 256u);
    writer.acquire_slices();
    writer.submit_slice(1, cells.data(), 10);
    writer.commit_slices();
    writer.finish_table();
    EXPECT_EQ(writer.entries_emitted(), 74u);
    EXPECT_EQ(writer.state(), ParkWriter::idle);
}

}  // namespace
