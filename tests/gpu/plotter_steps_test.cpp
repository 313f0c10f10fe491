// The plotting step slots through the backend table: size and capacity checks
// that copy nothing, the read-backs, and kernel errors coming back as their
// codes.

#include <gtest/gtest.h>

#include <vector>

#include "gpu/backend_table.h"
#include "gpu/plotter/table_entries.h"
#include "tests/gpu/plotter_test_support.h"

namespace {

using gpu::test::PlotterArena;

class PlotterSteps : public ::testing::Test {
protected:
    void open(uint32_t level, uint32_t tier)
    {
        arena = std::make_unique<PlotterArena>(level, tier);
        ASSERT_NE(arena->ctx, nullptr);
        ASSERT_EQ(table->create_plotter_streams(arena->ctx, &streams), nullptr);
    }
    void TearDown() override
    {
        if (streams != nullptr)
            table->destroy_plotter_streams(streams);
    }

    const GPUBackendTable* table = gpu::client_backend_table();
    std::unique_ptr<PlotterArena> arena;
    GPUPlotterStreams* streams = nullptr;
};

// The input region holds one bucket of the level's largest entries (table 4 or
// 5): 25 bytes an entry at level 14, 26 at 11, 29 at 9. Past it, nothing is
// copied.
TEST_F(PlotterSteps, UploadLimitIsTheLevelsInputRegion)
{
    struct Row {
        uint32_t level;
        uint64_t entry_bytes;
    };
    for (const Row row : {Row{14, 25}, Row{11, 26}, Row{9, 29}}) {
        if (streams != nullptr)
            table->destroy_plotter_streams(streams);
        streams = nullptr;
        open(row.level, 0);
        const unsigned limit = unsigned(row.entry_bytes * 33619968);
        std::vector<uint8_t> src(64, 0xAB);
        const std::vector<uint8_t> before(64, 0x11);
        arena->write(arena->layout().input_bucket, before);
        EXPECT_STREQ(table->upload_data(streams, 2, src.data(), limit + 1), "8680F07C") << row.level;
        EXPECT_EQ(table->sync_upload_stream(streams), nullptr);
        EXPECT_EQ(arena->read<uint8_t>(arena->layout().input_bucket, src.size()), before) << row.level;
        EXPECT_EQ(table->upload_data(streams, 2, src.data(), unsigned(src.size())), nullptr);
        EXPECT_EQ(table->sync_upload_stream(streams), nullptr);
        EXPECT_EQ(arena->read<uint8_t>(arena->layout().input_bucket, src.size()), src);
    }
}

TEST_F(PlotterSteps, DownloadEntriesNeedsRoomForTheSumOfCounts)
{
    open(10, 0);
    std::vector<uint32_t> counts(128, 0);
    counts[0] = 3;
    counts[127] = 2;
    std::vector<uint8_t> packed(5 * 14);
    for (size_t i = 0; i < packed.size(); ++i)
        packed[i] = uint8_t(i * 7);
    arena->write(arena->layout().packed_output, packed);
    std::vector<uint8_t> dst(packed.size() + 14, 0);
    EXPECT_STREQ(table->download_entries(streams, 1, dst.data(), 4, counts.data()), "4FE87981");
    EXPECT_EQ(table->sync_download_stream(streams), nullptr);
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0));
    EXPECT_EQ(table->download_entries(streams, 1, dst.data(), 5, counts.data()), nullptr);
    EXPECT_EQ(table->sync_download_stream(streams), nullptr);
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), dst.begin()));
    EXPECT_EQ(dst.back(), 0);  // table 2 at level 10: 14 bytes each, no more
}

TEST_F(PlotterSteps, DownloadItemsBySizeAndArea)
{
    open(11, 0);
    std::vector<uint8_t> dst(64, 0);
    EXPECT_STREQ(table->download_items(streams, 4, 0, dst.data(), dst.size(), 1), "DEDBCF08");
    EXPECT_STREQ(table->download_items(streams, 3, 0, dst.data(), dst.size(), 1), "DEDBCF08");
    EXPECT_STREQ(table->download_items(streams, 7, 1, dst.data(), 59, 6), "DDDAD20A");
    const std::vector<uint8_t> area1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    arena->write(arena->layout().item_area(1), area1);
    EXPECT_EQ(table->download_items(streams, 6, 3, dst.data(), 12, 2), nullptr);  // which & 1
    EXPECT_EQ(table->sync_download_stream(streams), nullptr);
    EXPECT_TRUE(std::equal(area1.begin(), area1.end(), dst.begin()));
}

TEST_F(PlotterSteps, ReadBucketCountsCopiesWhatIsAskedFor)
{
    open(9, 0);
    arena->clear_counters();  // as the step before the read-back does
    std::vector<uint32_t> counts(128);
    for (uint32_t b = 0; b < 128; ++b)
        counts[b] = b * 3 + 1;
    arena->write(arena->layout().bucket_counts(), counts);
    arena->write(arena->layout().item_counter(), std::vector<uint32_t>{4242});
    EXPECT_EQ(table->read_bucket_counts(streams, nullptr, nullptr), nullptr);
    std::vector<uint32_t> got(128, 0);
    uint32_t counter = 0;
    EXPECT_EQ(table->read_bucket_counts(streams, got.data(), nullptr), nullptr);
    EXPECT_EQ(got, counts);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(table->read_bucket_counts(streams, nullptr, &counter), nullptr);
    EXPECT_EQ(counter, 4242u);
}

// A kernel that found its area full flags the step; the step's read-back
// reports it, the stored items first. A count of items past the item area, or
// of entries past the packed output, downloads nothing.
TEST_F(PlotterSteps, FullAreasFailTheStep)
{
    open(10, 1);
    std::vector<uint32_t> counts(128, 0);
    uint32_t counter = 0;
    struct Row {
        uint32_t flag;
        const char* text;
    };
    for (const Row row : {Row{gpu::capacity_flag_items, "99748E53"}, Row{gpu::capacity_flag_rows, "697C4FF1"},
                          Row{gpu::capacity_flag_pairs, "1A30F5A7"}, Row{gpu::capacity_flag_sort, "A7EA1AEB"},
                          Row{gpu::capacity_flag_sort | gpu::capacity_flag_pairs, "A7EA1AEB"},
                          Row{gpu::capacity_flag_output, "0E3E7472"},
                          Row{gpu::capacity_flag_items | gpu::capacity_flag_rows, "99748E53"}, Row{0, nullptr}}) {
        arena->write(arena->layout().capacity_flag(), std::vector<uint32_t>{row.flag});
        EXPECT_STREQ(table->read_bucket_counts(streams, counts.data(), &counter), row.text) << row.flag;
        EXPECT_STREQ(table->read_bucket_counts(streams, nullptr, nullptr), row.text) << row.flag;
    }
    // A step starts with the flag clear.
    arena->write(arena->layout().capacity_flag(), std::vector<uint32_t>{gpu::capacity_flag_rows});
    EXPECT_STREQ(table->unpack_and_verify(streams, 2, 0), nullptr);
    EXPECT_STREQ(table->read_bucket_counts(streams, nullptr, nullptr), nullptr);

    std::vector<uint8_t> dst(64, 0);
    const unsigned past = unsigned(gpu::plotter_item_capacity) + 1;
    EXPECT_STREQ(table->download_items(streams, 7, 0, dst.data(), 10ull * past, past), "99748E53");
    EXPECT_STREQ(table->download_items(streams, 6, 1, dst.data(), 6ull * past, past), "99748E53");
    // Counts past the packed output, in entries of the table it holds (table
    // 4, the level's largest, or table 2 of half that size): nothing is copied.
    for (const int t : {3, 1}) {
        const uint64_t room = arena->layout().output_bytes / gpu::plotter::table_entry_bytes(unsigned(t) + 1, 10);
        EXPECT_EQ(room, (t == 3 ? 1 : 2) * gpu::plotter_output_entries);
        counts.assign(128, uint32_t(room / 128));
        counts[5] += uint32_t(room % 128) + 1;
        EXPECT_STREQ(table->download_entries(streams, t, dst.data(), unsigned(room + 1), counts.data()), "0E3E7472");
        EXPECT_EQ(table->sync_download_stream(streams), nullptr);
        EXPECT_EQ(dst, std::vector<uint8_t>(64, 0));
    }
}

// Launch-time errors of the kernels come back as their codes.
TEST_F(PlotterSteps, KernelCombinationsWithoutAnInstanceReturnTheirCodes)
{
    open(12, 0);
    EXPECT_STREQ(table->unpack_and_verify(streams, 9, 1), "4894E2FC");
    EXPECT_STREQ(table->run_fused_table_step(streams, 9, 0), "60BA67FB");
    EXPECT_STREQ(table->pack_table(streams, 7), "4894E2FC");
    EXPECT_STREQ(table->run_table_step(streams, 9, 0, 1, 0), "60BA67FB");
}

// A step after the context was closed fails instead of touching it.
TEST_F(PlotterSteps, StepsWithoutAContextFail)
{
    open(9, 0);
    gpu::close_plotter_context(arena->ctx);
    arena->ctx = nullptr;
    EXPECT_STREQ(table->read_bucket_counts(streams, nullptr, nullptr), "88B78FC0");
    EXPECT_STREQ(table->unpack_and_verify(streams, 1, 1), "F90C71F5");
}

}  // namespace
