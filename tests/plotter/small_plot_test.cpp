// A whole plot through the plotter's own phases 1 to 7, on the CPU and (with a
// scripted device) on the GPU path. A k = 32 table 1 does not fit a test, so
// phase 0 is replaced by a small one: the 64 leaves of a real proof and a few
// thousand other x around them (tests/support/seeded_plot.h), each filed by
// its f1 value. The proof's path must then reach the stored tables and table
// 7's park must hold the challenge.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu/arena_layout_plotter.h"
#include "gpu/client_handles.h"
#include "gpu/scripted_backend_table.h"
#include "plotformat/park_decoder.h"
#include "plotter/plotter.h"
#include "plotter/table_records.h"
#include "tests/pos/real_proofs.h"
#include "tests/support/seeded_plot.h"

namespace plotter {
namespace {

namespace fs = std::filesystem;
using plotformat::PlotHeader;
using plotformat::PlotTableDescriptor;

using test_support::SeededPhases;

PlotterConfig test_config(uint8_t level, uint64_t temp_files = 0, uint8_t gpu = 0) {
    return test_support::small_plot_config(level, temp_files, gpu);
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t challenge_top(const pos::test::RealProof& proof) {
    return uint32_t{proof.challenge[0]} << 24 | uint32_t{proof.challenge[1]} << 16 |
           uint32_t{proof.challenge[2]} << 8 | proof.challenge[3];
}

class SmallPlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("small_plot_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "t0");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs one plot to its end and returns its status.
    PlotterStatus plot(const PlotterConfig& config, const uint8_t* plot_id, int temp_files = 0,
                       const GPUBackend* backend = nullptr, const GPUPlotterContextHandle* context = nullptr) {
        test_support::SeededPlotOptions options;
        options.gpu_backend = backend;
        options.gpu_context = context;
        options.temp_files = static_cast<uint32_t>(temp_files);
        return test_support::run_plot(phases, config, plot_id, dir, output(), options);
    }
    fs::path output() const { return dir / "plot.fpt_part"; }

    fs::path dir;
    SeededPhases phases;
};

std::string failure_text(const PlotterStatus& status) { return test_support::plot_failure_text(status); }

// The parks of a stored table, read into a decode slot.
void load_parks(plotformat::ParkDecodeSlot& slot, const std::vector<uint8_t>& file, const PlotTableDescriptor& d) {
    const uint64_t bytes = uint64_t{d.park_count} * plotformat::park_bytes_v2;
    ASSERT_LE(d.first_park_offset + bytes, file.size());
    ASSERT_LE(bytes, plotformat::ParkDecodeSlot::read_buffer_bytes);
    std::memcpy(slot.read_buffer(), file.data() + d.first_park_offset, bytes);
}

std::vector<uint64_t> back_pointers(plotformat::ParkDecodeSlot& slot, const std::vector<uint8_t>& file,
                                    const PlotTableDescriptor& d) {
    load_parks(slot, file, d);
    std::vector<uint64_t> out;
    for (uint32_t p = 0; p < d.park_count; ++p) {
        uint64_t head = 0;
        const auto park = plotformat::decode_park42(slot, p, d, &head, false);
        EXPECT_EQ(head, out.size());
        for (uint32_t i = 0; i < park.count; ++i)
            out.push_back(uint64_t{park.first[i].high} << 32 | park.first[i].low);
    }
    return out;
}

// Stored tables of a plot at C10 (tables 4 to 7) and C13 (5 to 7): table 7
// holds the proof's one entry with the challenge as its f7, and each back-
// pointer leads into the kept entries of the table below (the proof's 2, 4
// and 8 entries).
void check_proof_plot(const fs::path& path, const pos::test::RealProof& proof, uint8_t level) {
    const std::vector<uint8_t> file = file_bytes(path);
    // Tables of a few parks leave most park-index slots untouched; the
    // reader's full validation accepts them all the same.
    const PlotHeader header = plotformat::validate_plot_bytes(file);
    EXPECT_EQ(header.sealed, 1);
    EXPECT_EQ(header.completed, 1);
    EXPECT_EQ(header.level_byte, level);
    const PlotTableDescriptor* t = header.tables;  // t[i] describes table i + 2
    const uint32_t lowest = level <= 10 ? 4 : 5;
    uint64_t offset = Plotter::plot_data_offset;
    for (uint32_t table = 2; table <= 7; ++table) {
        const PlotTableDescriptor& d = t[table - 2];
        if (table < lowest) {
            EXPECT_EQ(d.entry_count, 0u) << table;
            EXPECT_EQ(d.park_count, 0u) << table;
            continue;
        }
        EXPECT_EQ(d.entry_count, uint64_t{1} << (7 - table)) << "table " << table;
        // Steps far apart end their parks early: one park per non-empty step at most.
        EXPECT_GE(d.park_count, 1u) << table;
        EXPECT_LE(d.park_count, d.entry_count) << table;
        EXPECT_EQ(d.first_park_offset, offset) << table;
        offset += uint64_t{d.park_count} * plotformat::park_bytes_v2;
    }
    EXPECT_EQ(header.data_end_offset, offset);

    plotformat::ParkDecodeSlot slot;
    // Table 7: F is the challenge's top 32 bits, C a back-pointer into table 6.
    load_parks(slot, file, t[5]);
    const auto park7 = plotformat::decode_table7_park(slot, 0, t[5], false);
    ASSERT_EQ(park7.count, 1u);
    const plotformat::ParkEntry74 e = park7.first[0];
    const uint32_t f7 = static_cast<uint32_t>(uint64_t{e.high} << 22 | e.low >> 42);
    EXPECT_EQ(f7, challenge_top(proof));
    // Back-pointers point at the left entry of a pair (a position in the
    // table below) and at the right one by its rank in the next group, here
    // 0: a pair offset of 511 or 512. The proof's pairs below lie apart, so
    // their left entries are the even positions.
    const uint64_t c7 = e.low & ((uint64_t{1} << 42) - 1);
    EXPECT_EQ(c7 % t[4].entry_count, 0u);
    EXPECT_TRUE(c7 / t[4].entry_count == 511 || c7 / t[4].entry_count == 512) << c7;
    for (uint32_t table = 6; table >= lowest + 1; --table) {
        const std::vector<uint64_t> items = back_pointers(slot, file, t[table - 2]);
        const uint64_t below = t[table - 3].entry_count;
        ASSERT_EQ(items.size(), uint64_t{1} << (7 - table));
        std::vector<uint64_t> lefts;
        for (uint64_t item : items) {
            EXPECT_TRUE(item / below == 511 || item / below == 512) << "table " << table << " item " << item;
            lefts.push_back(item % below);
        }
        std::sort(lefts.begin(), lefts.end());
        for (size_t i = 0; i < lefts.size(); ++i) EXPECT_EQ(lefts[i], 2 * i) << "table " << table;
    }
    // The lowest stored table holds tuple codes that decode from its park.
    const PlotTableDescriptor& low = t[lowest - 2];
    load_parks(slot, file, low);
    uint64_t decoded = 0;
    for (uint32_t p = 0; p < low.park_count; ++p) {
        uint64_t head = 0;
        const auto codes = plotformat::decode_park64(slot, p, low, level, &head, false);
        EXPECT_EQ(head, decoded);
        decoded += codes.count;
    }
    EXPECT_EQ(decoded, low.entry_count);
}

TEST_F(SmallPlotTest, RealProofReachesTheStoredTablesAtC10) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    phases.seed_proof(proofs[0]);
    const PlotterStatus status = plot(test_config(9), proofs[0].plot_id);
    ASSERT_EQ(failure_text(status), "");
    EXPECT_EQ(status.done, 1);
    check_proof_plot(output(), proofs[0], 9);
}

TEST_F(SmallPlotTest, RealProofReachesTheStoredTablesAtC13WithATemporaryFile) {
    const auto proofs = pos::test::load_real_proofs();
    ASSERT_FALSE(proofs.empty());
    phases.seed_proof(pos::test::proof_at(proofs, 1));
    const PlotterStatus status = plot(test_config(12, 1), pos::test::proof_at(proofs, 1).plot_id, 1);
    ASSERT_EQ(failure_text(status), "");
    EXPECT_EQ(status.done, 1);
    check_proof_plot(output(), pos::test::proof_at(proofs, 1), 12);
}

// A plot whose table 1 is empty still runs every step and ends with empty
// stored tables.
TEST_F(SmallPlotTest, EmptyTablesMakeACompletePlotWithoutParks) {
    uint8_t plot_id[32] = {7};
    const PlotterStatus status = plot(test_config(14), plot_id);
    ASSERT_EQ(failure_text(status), "");
    const PlotHeader header = plotformat::validate_plot_bytes(file_bytes(output()));
    for (const PlotTableDescriptor& d : header.tables) {
        EXPECT_EQ(d.entry_count, 0u);
        EXPECT_EQ(d.park_count, 0u);
    }
    EXPECT_EQ(header.data_end_offset, Plotter::plot_data_offset);
}

// A phase is never resumed: entered at a step other than 0 it fails with its
// code before it reads anything.
TEST_F(SmallPlotTest, PhasesEnteredAfterStepZeroFail) {
    struct Case {
        uint32_t phase;
        const char* code;
    };
    for (const Case& c : {Case{0, "5E503DFB"}, Case{1, "4880AF42"}, Case{4, "4880AF42"}, Case{7, "0FC6401B"}}) {
        SCOPED_TRACE(c.phase);
        phases.before_phase = [&](Plotter& plotter, uint32_t phase) {
            if (phase == c.phase) {
                plotter.finish_step();
                plotter.run_own_phase(phase, nullptr);
                return false;
            }
            if (phase == 0) return true;  // the (empty) seeded table 1
            for (uint32_t s = 0; s < Plotter::steps_per_phase; ++s) plotter.finish_step();
            plotter.finish_phase();
            return false;
        };
        uint8_t plot_id[32] = {};
        EXPECT_EQ(failure_text(plot(test_config(9), plot_id)), c.code);
    }
}

// --- the GPU path against a scripted device ---------------------------------------------

class SmallGpuPlotTest : public SmallPlotTest {
protected:
    void SetUp() override {
        SmallPlotTest::SetUp();
        script.devices.resize(1);
        GPUPlotterContext* raw = nullptr;
        ASSERT_EQ(script.table()->open_plotter_context(0, 9, 0, 0, &raw), nullptr);
        context = std::make_unique<GPUPlotterContextHandle>(raw, script.table());
        phases.own_table1 = true;
    }

    gpu::ScriptedBackend script;
    GPUBackend backend{script.table()};
    std::unique_ptr<GPUPlotterContextHandle> context;
};

// A device that reports no records: every phase still takes its 128 buckets
// through upload, device step, counts and pack, and the download of every
// output, stored tables through the item download and the park writer.
TEST_F(SmallGpuPlotTest, EveryPhaseTakesEachBucketThroughTheDevice) {
    uint8_t plot_id[32] = {3};
    const PlotterStatus status = plot(test_config(9, 0, 1), plot_id, 0, &backend, context.get());
    ASSERT_EQ(failure_text(status), "");
    EXPECT_EQ(status.done, 1);
    // Phase 0 generates 128 steps; phases 1 to 7 upload 128 buckets each.
    EXPECT_EQ(script.calls(slot_generate_first_table), 128u);
    EXPECT_EQ(script.calls(slot_upload_data), 7u * 128);
    EXPECT_EQ(script.calls(slot_unpack_and_verify), 7u * 128);
    // At C10 phases 1 to 3 build unstored tables, 4 to 6 store tables 4 to 6, 7 table 7.
    EXPECT_EQ(script.calls(slot_run_fused_table_step), 3u * 128);
    EXPECT_EQ(script.calls(slot_run_table_step), 4u * 128);
    EXPECT_EQ(script.calls(slot_download_items), 4u * 128);
    EXPECT_EQ(script.calls(slot_pack_table), 7u * 128);
    EXPECT_EQ(script.calls(slot_download_entries), 7u * 128);
    EXPECT_EQ(script.calls(slot_read_bucket_counts), 8u * 128);
}

// The download slot takes its capacity in entries of the table it copies: the
// download buffer's bytes over that table's entry size, for every phase. The
// buffer holds as many of the level's largest entries as the device's packed
// output, more than a bucket.
TEST_F(SmallGpuPlotTest, DownloadCapacityIsInEntriesOfTheTable) {
    uint8_t plot_id[32] = {5};
    const PlotterConfig config = test_config(11, 0, 1);
    ASSERT_EQ(failure_text(plot(config, plot_id, 0, &backend, context.get())), "");
    const uint64_t buffer_bytes =
        uint64_t{largest_record_size(config.level_byte)} *
        gpu::plotter_output_entries_for(test_support::small_plot_geometry().pipeline.bucket_records);
    ASSERT_GT(buffer_bytes, uint64_t{largest_record_size(config.level_byte)} *
                                test_support::small_plot_geometry().pipeline.bucket_records);
    std::set<int> tables;
    for (const auto& [t, capacity] : script.download_capacities) {
        // Slot table t copies entries of table t + 1.
        EXPECT_EQ(capacity, buffer_bytes / entry_size(uint32_t(t), config.level_byte)) << t;
        tables.insert(t);
    }
    EXPECT_EQ(tables, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
}

// A device step that fails ends the plot with the device's text.
TEST_F(SmallGpuPlotTest, ADeviceFailureEndsThePlotWithItsText) {
    script.fail_next(slot_run_table_step, "CE83BEB9");
    uint8_t plot_id[32] = {4};
    const PlotterStatus status = plot(test_config(12, 0, 1), plot_id, 0, &backend, context.get());
    EXPECT_EQ(failure_text(status), "CE83BEB9");
    EXPECT_EQ(status.done, 0);
}

}  // namespace
}  // namespace plotter
