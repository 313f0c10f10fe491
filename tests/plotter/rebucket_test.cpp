/*
 * Checks the re-bucketing step, which files packed-y records into sub-buckets that split the
 * groups at multiples of 556. A test source feeds records to rebucket through StepBuffers. The
 * filled sub-buckets are then compared, ignoring order, with a reference built by hand. Records of
 * most tables carry group << 14 | position in their first four bytes, and the step rewrites that
 * word to the group within the sub-bucket. Table 7's nine-byte records are filed by their last
 * byte and left untouched. Further tests cover how shares are split, rejection of out-of-range
 * packed values, the start state the writers must be in, and when the staging writer hands slots
 * over.
 */
#include "plotter/rebucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/plotter/bucket_test_support.h"
#include "tests/plotter/cpu_step_support.h"

namespace plotter {
namespace {

using plotter_test::CaptureSink;
using plotter_test::error_of;
using plotter_test::StepBuffers;
using plotter_test::VectorSource;

// Puts the group above a 14-bit position, so packed(1, 7) is 16391. The position is not masked, so
// callers must keep it below 16384.
uint32_t packed(uint32_t group, uint32_t position) { return group << 14 | position; }

std::vector<uint8_t> random_records(std::mt19937_64& rng, uint64_t count, uint32_t size) {
    std::vector<uint8_t> out(count * size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    // Every byte is random at first. The first word is then overwritten with a packed value whose
    // group is below pos::groups_per_bucket and whose position is below pos::kbc, so records of
    // the non-nine-byte tables pass the step's checks.
    for (uint64_t i = 0; i < count; ++i)
        store_u32(out.data() + i * size, packed(rng() % pos::groups_per_bucket, rng() % pos::kbc));
    return out;
}

// Sorted records of each sub-bucket as the re-bucketing should leave them.
std::vector<std::vector<std::vector<uint8_t>>> expected_sub_buckets(const std::vector<uint8_t>& in, uint32_t size,
                                                                    bool nine_byte) {
    std::vector<std::vector<std::vector<uint8_t>>> out(sub_bucket_count);
    for (size_t at = 0; at < in.size(); at += size) {
        std::vector<uint8_t> r(in.begin() + at, in.begin() + at + size);
        uint32_t sub;
        // Table 7's records are placed by their ninth byte and keep every byte. The others take
        // their sub-bucket from the packed value, and that word is rewritten into the sub-bucket
        // form.
        if (nine_byte) {
            sub = r[8];
        } else {
            const uint32_t v = load_u32(r.data());
            sub = SubBucketPackedY::sub_bucket_of(v);
            store_u32(r.data(), SubBucketPackedY::from_packed_y(v).value);
        }
        out[sub].push_back(r);
    }
    // Sorting both sides makes the comparison ignore the order in which the step files its
    // records.
    for (auto& s : out) std::sort(s.begin(), s.end());
    return out;
}

std::vector<std::vector<uint8_t>> actual_sub_bucket(const StepBuffers& buffers, uint32_t k, uint32_t size) {
    std::vector<std::vector<uint8_t>> out;
    const uint8_t* p = buffers.arrays.records(k);
    // Only the first subbucket_fill[k] records of sub-bucket k count as filled.
    for (uint64_t i = 0; i < buffers.arrays.subbucket_fill[k]; ++i) out.emplace_back(p + i * size, p + (i + 1) * size);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SubBucketPackedY, SplitsTheGroupAtMultiplesOf556) {
    // 142095 is 255 * 556 + 315, so it lands in sub-bucket 255 as group 315.
    EXPECT_EQ(SubBucketPackedY::sub_bucket_of(packed(142095, 15112)), 255u);
    EXPECT_EQ(SubBucketPackedY::from_packed_y(packed(142095, 15112)).value, 315u * 16384 + 15112);
    // Group 555 is the last group of sub-bucket 0 and keeps its value; group 556 opens sub-bucket
    // 1 as group 0.
    EXPECT_EQ(SubBucketPackedY::sub_bucket_of(packed(555, 7)), 0u);
    EXPECT_EQ(SubBucketPackedY::from_packed_y(packed(555, 7)).value, packed(555, 7));
    EXPECT_EQ(SubBucketPackedY::sub_bucket_of(packed(556, 7)), 1u);
    EXPECT_EQ(SubBucketPackedY::from_packed_y(packed(556, 7)).value, 7u);
}

TEST(Rebucket, SharesAddUpToTheRecordCount) {
    // The counts cover zero, fewer than 256, exactly 256, just above 256 and a 40-bit total.
    for (uint64_t c : {0ull, 1ull, 255ull, 256ull, 257ull, 33619968ull, 0xFFFFFFFFFFull}) {
        uint64_t sum = 0;
        for (uint64_t i = 0; i < 256; ++i) sum += rebucket_share(c, 256, i);
        EXPECT_EQ(sum, c) << c;
    }
    EXPECT_EQ(rebucket_share(100, 256, 0), 0u);  // fewer records than items: some shares are empty
}

struct StepCase {
    uint32_t table;
    uint32_t size;
    uint64_t count;
};

class RebucketStepCase : public testing::TestWithParam<StepCase> {};

// Every record lands, rewritten, in the sub-bucket of its group; the source
// is read exactly once through; the writers end unbound and empty.
TEST_P(RebucketStepCase, FilesEveryRecordUnderItsSubBucket) {
    const StepCase c = GetParam();
    // Seeding from count and size gives each case its own records, and the same ones on every run.
    std::mt19937_64 rng(c.count * 31 + c.size);
    std::vector<uint8_t> in = random_records(rng, c.count, c.size);
    // Plants the edges: the largest group and position that the invalid-value test accepts, and
    // both sides of the 556 boundary. Table 7 is left out because its sub-bucket comes from byte
    // 8.
    if (c.count >= 3 && c.table != 7) {
        store_u32(in.data(), packed(142095, 15112));
        store_u32(in.data() + c.size, packed(555, 0));
        store_u32(in.data() + 2 * c.size, packed(556, 15112));
    }
    StepBuffers buffers(3, 4096, 29);
    VectorSource source(in, c.size);
    buffers.rebucket(c.table, c.size, source);
    EXPECT_EQ(source.taken(), c.count);

    const auto expected = expected_sub_buckets(in, c.size, c.table == 7);
    uint64_t total = 0;
    for (uint32_t k = 0; k < sub_bucket_count; ++k) {
        ASSERT_EQ(actual_sub_bucket(buffers, k, c.size), expected[k]) << "sub-bucket " << k;
        total += buffers.arrays.subbucket_fill[k];
    }
    EXPECT_EQ(total, c.count);
    for (SubBucketStagingWriter* w : buffers.rebucket_writers) {
        EXPECT_EQ(w->sink, nullptr);
        EXPECT_TRUE(std::all_of(std::begin(w->fill), std::end(w->fill), [](uint64_t f) { return f == 0; }));
    }
}

// Table 7 is the only case with nine-byte records, so it is the only one on the byte-8 path. Count
// 0 checks an empty source.
INSTANTIATE_TEST_SUITE_P(Tables, RebucketStepCase,
                         testing::Values(StepCase{1, 8, 0}, StepCase{1, 8, 100}, StepCase{1, 8, 40000},
                                         StepCase{6, 20, 30000}, StepCase{4, 29, 5000}, StepCase{3, 23, 777},
                                         StepCase{7, 9, 30000}));

TEST(Rebucket, TableSevenRecordsGoUnchangedToTheSubBucketOfTheirLastByte) {
    std::vector<uint8_t> in(256 * 9 * 3, 0xFF);  // no check applies to these records
    // Builds 768 records whose last bytes run from 0 to 255 three times over, so each sub-bucket
    // must get exactly three.
    for (uint32_t i = 0; i < 256 * 3; ++i) in[i * 9 + 8] = static_cast<uint8_t>(i);
    StepBuffers buffers(2, 64, 29);
    VectorSource source(in, 9);
    buffers.rebucket(7, 9, source);
    for (uint32_t k = 0; k < 256; ++k) {
        ASSERT_EQ(buffers.arrays.subbucket_fill[k], 3u);
        EXPECT_EQ(buffers.arrays.records(k)[8], k);
        EXPECT_EQ(buffers.arrays.records(k)[0], 0xFF);
    }
}

TEST(Rebucket, InvalidPackedYFailsTheStep) {
    struct Case {
        uint32_t value;
        const char* text;
    };
    // Group 142096 is one past the largest accepted group, and 0xFFFFFFFF is far past it. Position
    // 15113 is one past the largest accepted position, here under a valid group.
    for (const Case& c : {Case{packed(142096, 0), "invalid temp file or faulty RAM: 1534F744"},
                          Case{packed(142096, 16000), "invalid temp file or faulty RAM: 1534F744"},
                          Case{0xFFFFFFFF, "invalid temp file or faulty RAM: 1534F744"},
                          Case{packed(100, 15113), "invalid temp file or faulty RAM: BB9A0DF4"}}) {
        // Each case uses the same seed, so only the record planted at index 1234 differs between
        // cases.
        std::mt19937_64 rng(5);
        std::vector<uint8_t> in = random_records(rng, 3000, 8);
        store_u32(in.data() + 1234 * 8, c.value);
        StepBuffers buffers(2, 2048, 8);
        VectorSource source(in, 8);
        EXPECT_EQ(error_of([&] { buffers.rebucket(1, 8, source); }), c.text);
        // After a failure the writers are reset, and only then is each one checked to be unbound.
        reset_rebucket_writers(buffers.rebucket_writers);
        for (SubBucketStagingWriter* w : buffers.rebucket_writers) EXPECT_EQ(w->sink, nullptr);
    }
}

TEST(Rebucket, WritersMustStartUnboundAndEmpty) {
    std::mt19937_64 rng(9);
    StepBuffers buffers(2, 2048, 8);
    CaptureSink other(8, 256);
    {
        // A writer that is bound to a sink before the step must stop the step before any record is
        // read.
        buffers.rebucket_writers[1]->sink = &other;
        VectorSource source(random_records(rng, 500, 8), 8);
        EXPECT_EQ(error_of([&] { buffers.rebucket(1, 8, source); }), "628B520A");
        EXPECT_EQ(source.taken(), 0u);
        // Unbinds writer 1 so that the second block tests only the leftover fill.
        reset_rebucket_writers(buffers.rebucket_writers);
    }
    {
        buffers.rebucket_writers[0]->fill[17] = 1;
        VectorSource source(random_records(rng, 500, 8), 8);
        EXPECT_EQ(error_of([&] { buffers.rebucket(1, 8, source); }), "2CE9ACE7");
        EXPECT_EQ(source.taken(), 0u);
    }
}

// A slot goes to the sink once it holds floor(512 / size) records, the rest
// only at the flush; batches of 1024 and the last records one at a time.
TEST(Rebucket, KernelHandsOverFullSlotsAtOnce) {
    constexpr uint32_t size = 20;  // 25 records per slot
    runtime::MemoryAllocator& heap = runtime::heap_allocator();
    auto writer = make_sub_bucket_staging_writer(heap, heap);
    CaptureSink sink(size, 256);
    writer->bind(sink);

    std::vector<uint8_t> in(2500 * size, 0);
    for (uint32_t i = 0; i < 2500; ++i) {
        // Group 3*556+5 lands in sub-bucket 3 as group 5. All other records spread over the groups
        // of sub-bucket 9.
        const uint32_t group = i < 49 ? 3 * 556 + 5 : 9 * 556 + (i % 556);  // 49 records to sub-bucket 3
        store_u32(in.data() + i * size, packed(group, i % pos::kbc));
        // Bytes 4 to 7 carry the record index as payload, so record 0 can be recognised after the
        // rewrite.
        store_u32(in.data() + i * size + 4, i);
    }
    VectorSource source(in, size);
    rebucket_entries(size, 2500, *writer, source);
    EXPECT_EQ(source.taken(), 2500u);
    // Sub-bucket 3: one full slot of 25, 24 waiting; sub-bucket 9: 99 full slots, 26 waiting... in 25s.
    EXPECT_EQ(sink.records(3).size(), 25u);
    EXPECT_EQ(writer->fill[3], 24u);
    EXPECT_EQ(sink.records(9).size() + writer->fill[9], 2451u);
    // Before the flush, the sink only ever received whole slots of 25 records.
    for (uint64_t w : sink.writes()) EXPECT_EQ(w, 25u);
    // The flush hands over the partial slots: 24 more records to sub-bucket 3 and the rest of
    // sub-bucket 9.
    writer->flush();
    EXPECT_EQ(sink.records(3).size(), 49u);
    EXPECT_EQ(sink.records(9).size(), 2451u);
    // The records keep their payload and carry the sub-bucket form.
    EXPECT_EQ(load_u32(sink.records(3)[0].data()), packed(5, 0));
    EXPECT_EQ(load_u32(sink.records(3)[0].data() + 4), 0u);
}

}  // namespace
}  // namespace plotter
