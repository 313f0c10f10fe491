/*
 * Drives Plotter through construction, plotting and teardown with a phase runner that only counts
 * through each phase's 128 steps. This lets the allocation plan, host-memory pinning, the on-disk
 * plot header and temporary-file state records, failure handling and the progress model be checked
 * without real plotting. Each plotter is built through the fixture's make, which wires in a
 * counting TestAllocator, two pause counters, small_geometry and a FinishLatch callback.
 * start_plot returns before the plot ends, so tests wait on the latch before reading status or
 * files. GpuPlotterTest adds a scripted GPU backend so tests can see which buffers are registered
 * and which streams are created.
 */
#include "plotter/plotter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "gpu/client_handles.h"
#include "gpu/scripted_backend_table.h"
#include "tests/plotter/bucket_test_support.h"

namespace plotter {
namespace {

namespace fs = std::filesystem;
using plotformat::PlotHeader;
using plotformat::TempStateRecord;
using plotter_test::error_of;
using plotter_test::TestAllocator;

// Buffers a few megabytes in all: 4 KiB nodes, buckets of 1,024 records.
PlotterGeometry small_geometry() {
    // Starts from the default geometry and shrinks only the buffer sizes, so every plan figure
    // stays small while the code paths stay the same.
    PlotterGeometry g;
    g.pipeline.node_size = 4096;
    g.pipeline.bucket_records = 1024;
    // slice_entries sets the sub-bucket capacity checked in the construction test: 29-byte records
    // × 64 give each span's bytes.
    g.slice_entries = 64;
    g.match_groups = 256;
    // park_slots × park_range_capacity × 10-byte entries make up the park slice pinned on the GPU
    // path: 4 × 64 × 10.
    g.park_slots = 4;
    g.park_range_capacity = 64;
    g.write_buffer_bytes = 65536;
    g.temp_spare_bytes = 4096;
    return g;
}

PlotterConfig small_config(uint64_t temp_files, uint8_t level = 9, uint8_t gpu = 0) {
    PlotterConfig config{2, 0, temp_files, level, gpu};
    // The fixed part is computed before the budget is set, so the budget can be written as fixed +
    // 1,024 × 1,048,608.
    config.memory_budget = config.fixed_memory_bytes() + 1073774592;  // exactly 1024 nodes
    return config;
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
    // A missing or unreadable file yields an empty vector, which the parsers below then reject.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PlotHeader header_on_disk(const fs::path& path) {
    // On a parse failure the test is marked failed, but a default header is returned so the
    // remaining checks still run.
    const auto header = plotformat::plot_header_from_bytes(file_bytes(path));
    EXPECT_TRUE(header.has_value()) << path;
    return header.value_or(PlotHeader{});
}

TempStateRecord record_on_disk(const fs::path& path) {
    const auto record = plotformat::temp_state_record_from_bytes(file_bytes(path));
    EXPECT_TRUE(record.has_value()) << path;
    return record.value_or(TempStateRecord{});
}

// Returns 0 when the 8 bytes would run past the end, so a short file fails the comparison instead
// of being read out of bounds.
uint64_t u64_at(const std::vector<uint8_t>& bytes, uint64_t offset) {
    uint64_t value = 0;
    if (offset + 8 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

// Phases that only step through their 128 steps, with a hook at the start of
// each phase and an optional failure.
class FakePhases final : public PlotPhaseRunner {
public:
    // Called first in run_phase, before anything else, so tests can snapshot files or block inside
    // a chosen phase.
    std::function<void(Plotter&, uint32_t)> at_phase_start;
    // 99 never equals a phase from 0 to 7, so by default no phase fails or stalls.
    uint32_t failing_phase = 99;
    uint32_t stalling_phase = 99;
    // When nonzero, phase 7 appends this many pattern bytes, (i × 7 + 1), to the plot data; the
    // sealed-plot test reads them back.
    uint64_t table7_bytes = 0;
    std::vector<double> progress_seen;
    std::vector<uint32_t> run_states_seen;

    // Order matters: the hook runs, then the run state is recorded, then a scripted failure or
    // stall takes effect, so run_states_seen still gains an entry for a failing or stalling phase.
    void run_phase(Plotter& plotter, uint32_t phase, GPUPlotterSession*) override {
        if (at_phase_start) at_phase_start(plotter, phase);
        run_states_seen.push_back(plotter.status().run_state);
        if (phase == failing_phase) throw std::runtime_error("scripted phase failure");
        // A stalling phase returns without finishing any step or calling finish_phase; the plotter
        // must then report where the phase stopped.
        if (phase == stalling_phase) return;
        if (phase == 7 && table7_bytes != 0) {
            std::vector<uint8_t> parks(table7_bytes);
            for (uint64_t i = 0; i < parks.size(); ++i) parks[i] = uint8_t(i * 7 + 1);
            plotter.plot_data().append(parks.data(), parks.size());
        }
        // Progress is recorded after each finish_step, giving 8 × 128 samples for a full plot.
        for (uint32_t s = 0; s < Plotter::steps_per_phase; ++s) {
            plotter.finish_step();
            progress_seen.push_back(plotter.status().progress);
        }
        plotter.finish_phase();
    }
};

// Counts plot-finished calls and lets a test wait for the next one.
struct FinishLatch {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;

    // The callback captures this, so the latch must outlive every plotter that may call it; the
    // plotters here are test locals, destroyed before the fixture.
    Plotter::FinishedCallback callback() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            changed.notify_all();
        };
    }
    void wait_for(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait is bounded at 60 seconds, so a plot that never finishes fails the test instead
        // of hanging it.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls >= count; }));
    }
};

class PlotterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep scratch folders apart across parallel runs; removing
        // the folder first clears leftovers from an aborted run.
        dir = fs::temp_directory_path() / ("plotter_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        for (const char* sub : {"t0", "t1", "plots"}) fs::create_directories(dir / sub);
        for (int i = 0; i < 32; ++i) plot_id[i] = uint8_t(0xC0 + i);
        for (int i = 0; i < 512; ++i) key_block[i] = uint8_t(i * 3);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::unique_ptr<Plotter> make(const PlotterConfig& config) { return make(config, &fake); }
    std::unique_ptr<Plotter> make(const PlotterConfig& config, PlotPhaseRunner* phases,
                                  const GPUBackend* backend = nullptr,
                                  const GPUPlotterContextHandle* context = nullptr) {
        // Every plotter shares the fixture's allocator, the pause counters and the latch, so
        // outstanding allocations and finish calls can be checked across tests.
        return std::make_unique<Plotter>(config, allocator, nullptr, &temp_pause, &plot_pause, backend, context,
                                         latch.callback(), small_geometry(), phases);
    }
    std::vector<fs::path> temp_paths(int n) const {
        std::vector<fs::path> paths;
        // File i lives in folder "t" + i; SetUp creates only t0 and t1, so at most two paths are
        // used.
        for (int i = 0; i < n; ++i) paths.push_back(dir / ("t" + std::to_string(i)) / "Tarvo.tmp");
        return paths;
    }
    // The output ends in .fpt_part, which finished_plot_exists does not match, since it looks only
    // for a .fpt extension anywhere under dir.
    fs::path output() const { return dir / "plots" / "plot.fpt_part"; }
    // The files as the plotter takes them: opened by the caller.
    static runtime::FileHandle opened(const fs::path& path) { return runtime::open_or_create_file(path); }
    static std::vector<runtime::FileHandle> opened(const std::vector<fs::path>& paths) {
        return runtime::open_or_create_files(paths);
    }
    bool finished_plot_exists() const {
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.path().extension() == ".fpt") return true;
        return false;
    }

    fs::path dir;
    uint8_t plot_id[32];
    uint8_t key_block[512];
    TestAllocator allocator;
    // Passed to the plotter by pointer; the allocating test sets it to 1 to hold back I/O on
    // temporary file 0 and later clears it to let the plot go on.
    std::atomic<uint64_t> temp_pause{0};
    std::atomic<uint16_t> plot_pause{0};
    FakePhases fake;
    FinishLatch latch;
};

// --- construction --------------------------------------------------------------------

TEST_F(PlotterTest, CpuPlotterAllocatesItsPlanAndGivesEverythingBack) {
    {
        auto plotter = make(small_config(2));
        // small_config's budget leaves exactly 1,024 nodes with two temporary files.
        EXPECT_EQ(plotter->bucket_pipeline().node_count(), 1024u);
        // 29 bytes is the widest record size in the plan's list, and it sizes the record capacity
        // of every buffer.
        EXPECT_EQ(plotter->record_capacity_size(), 29u);
        for (const SubBucketSpan& span : plotter->sub_bucket_arrays().subbucket_spans) {
            ASSERT_NE(span.data, nullptr);
            ASSERT_EQ(span.bytes, 29u * 64);
        }
        EXPECT_EQ(plotter->sub_bucket_arrays().capacity, 64u);
        ASSERT_EQ(plotter->worker_pair_matchers().size(), 2u);
        ASSERT_EQ(plotter->worker_staging_writers().size(), 2u);
        for (pos::PairMatcher* matcher : plotter->worker_pair_matchers()) EXPECT_NE(matcher, nullptr);
        for (uint8_t* scratch : plotter->worker_sort_scratch()) EXPECT_NE(scratch, nullptr);
        for (SubBucketStagingWriter* writer : plotter->worker_rebucket_writers()) EXPECT_NE(writer, nullptr);
        EXPECT_NE(plotter->match_arrays().mark_bitmap, nullptr);
        const PlotterStatus status = plotter->status();
        EXPECT_EQ(status.run_state, 0u);
        EXPECT_EQ(status.done, 0);
        EXPECT_FALSE(status.failure);
        // While the plotter is alive its buffers are on the allocator; once the block ends, the
        // count must be back to 0.
        EXPECT_GT(allocator.outstanding(), 0);
    }
    EXPECT_EQ(allocator.outstanding(), 0);

    // Without temporary files the node count follows the level, not the budget.
    PlotterConfig config = small_config(0, 14);
    // Adding 2^40 bytes to the budget must not change the node count, because in memory the count
    // follows the level.
    config.memory_budget += uint64_t(1) << 40;
    auto in_memory = make(config);
    EXPECT_EQ(in_memory->bucket_pipeline().node_count(), in_memory_node_count(14, small_geometry()));
}

TEST_F(PlotterTest, ConstructionFailuresGiveBackWhatWasBuilt) {
    PlotterConfig config = small_config(2);
    // One byte short of the planned nodes makes the constructor throw before anything stays
    // allocated.
    config.memory_budget -= 1;
    EXPECT_EQ(error_of([&] { make(config); }), "BC795C07");
    EXPECT_EQ(allocator.outstanding(), 0);

    config = small_config(17);
    EXPECT_EQ(error_of([&] { make(config); }), "B8AC7EB7");
    EXPECT_EQ(allocator.outstanding(), 0);

    // Every allocation that can fail, sampled: the constructor throws and
    // nothing stays allocated.
    uint64_t total = 0;
    {
        TestAllocator counting;
        // A first build with an unlimited counting allocator measures how many grants a successful
        // construction needs.
        Plotter probe(small_config(1), counting, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      small_geometry(), &fake);
        total = counting.granted();
    }
    // Every limit up to 40 is tried, then every 61st, so failures are injected early, in the
    // middle and late in construction.
    for (uint64_t limit = 0; limit < total; limit += (limit < 40 ? 1 : 61)) {
        TestAllocator limited(limit);
        EXPECT_NE(error_of([&] {
                      Plotter p(small_config(1), limited, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                small_geometry(), &fake);
                  }),
                  "")
            << "limit " << limit;
        // Each injected failure must release everything allocated before it.
        EXPECT_EQ(limited.outstanding(), 0) << "limit " << limit;
    }
}

class GpuPlotterTest : public PlotterTest {
protected:
    void SetUp() override {
        PlotterTest::SetUp();
        // One scripted device is added so that a level-9 plotter context can be opened; the handle
        // owns the context.
        script.devices.push_back({});
        GPUPlotterContext* raw = nullptr;
        ASSERT_EQ(script.table()->open_plotter_context(0, 9, 0, 0, &raw), nullptr);
        context = std::make_unique<GPUPlotterContextHandle>(raw, script.table());
    }

    gpu::ScriptedBackend script;
    GPUBackend backend{script.table()};
    std::unique_ptr<GPUPlotterContextHandle> context;
};

TEST_F(GpuPlotterTest, GpuPlotterPinsItsHostBuffersAndNoCpuMember) {
    {
        auto plotter = make(small_config(1, 9, 1), &fake, &backend, context.get());
        ASSERT_EQ(script.registered.size(), 3u);
        uint64_t registered_bytes = 0;
        // The total is a 29 × 1,024 upload buffer, a 29 × 1,026 download buffer and a 4 × 64 × 10
        // park slice.
        for (const auto& [pointer, bytes] : script.registered) registered_bytes += bytes;
        // Upload (a bucket), download (1/512 more, as the device's packed output), park slices.
        EXPECT_EQ(registered_bytes, 29 * 1024 + 29 * 1026 + 4 * 64 * 10);
        // On the GPU path the CPU sub-bucket buffers, pair matchers and match pairs are left
        // unallocated.
        for (const SubBucketSpan& span : plotter->sub_bucket_arrays().subbucket_spans) ASSERT_EQ(span.data, nullptr);
        EXPECT_TRUE(plotter->worker_pair_matchers().empty());
        EXPECT_EQ(plotter->match_arrays().match_pairs, nullptr);
    }
    EXPECT_TRUE(script.registered.empty());
    // Each of the three registrations is undone once, when the plotter is destroyed.
    EXPECT_EQ(script.calls(slot_unregister_host_memory), 3u);
    EXPECT_EQ(allocator.outstanding(), 0);

    // Failures after the buffers were pinned unpin them again.
    EXPECT_EQ(error_of([&] { make(small_config(17, 9, 1), &fake, &backend, context.get()); }), "B8AC7EB7");
    // The 17-file refusal comes after pinning, so the pinned buffers must already be released
    // again.
    EXPECT_TRUE(script.registered.empty());
    script.fail_next(slot_register_host_memory, "scripted: cannot pin");
    EXPECT_EQ(error_of([&] { make(small_config(1, 9, 1), &fake, &backend, context.get()); }),
              "scripted: cannot pin");
    EXPECT_TRUE(script.registered.empty());
    EXPECT_EQ(allocator.outstanding(), 0);
    // The budget is set to its maximum so that the level alone is at fault; the error matches the
    // config test's level-15 case.
    PlotterConfig bad_level{2, ~uint64_t(0), 1, 15, 1};
    EXPECT_EQ(error_of([&] { make(bad_level, &fake, &backend, context.get()); }), "1902162E");
}

TEST_F(GpuPlotterTest, PlotOpensAndClosesItsStreamsOrFailsWithTheSlotText) {
    auto plotter = make(small_config(0, 9, 1), &fake, &backend, context.get());
    // With no temporary files and no key block, the plot runs in memory on the GPU path.
    plotter->start_plot({}, opened(output()), plot_id, nullptr);
    latch.wait_for(1);
    EXPECT_EQ(plotter->status().done, 1);
    EXPECT_EQ(header_on_disk(output()).gpu_plotted, 1);
    EXPECT_EQ(script.calls(slot_create_plotter_streams), 1u);
    // The streams are created once for the plot and all released by its end.
    EXPECT_EQ(script.live_plotter_streams, 0);

    // A failed stream creation still reaches the finish callback, with done 0 and the backend's
    // text as the failure.
    script.fail_next(slot_create_plotter_streams, "scripted: no streams");
    plotter->start_plot({}, opened(output()), plot_id, nullptr);
    latch.wait_for(2);
    const PlotterStatus status = plotter->status();
    EXPECT_EQ(status.done, 0);
    EXPECT_EQ(error_of([&] { std::rethrow_exception(status.failure); }), "scripted: no streams");
    EXPECT_EQ(header_on_disk(output()).completed, 0);
}

// --- plots -------------------------------------------------------------------------

TEST_F(PlotterTest, CompletedPlotIsSealedWithItsCheckValue) {
    fake.table7_bytes = 5000;
    std::vector<uint8_t> start_file;
    std::vector<TempStateRecord> start_records;
    // Snapshots the output header and both state records at the start of phase 0, after start_plot
    // has written them but before any phase work.
    fake.at_phase_start = [&](Plotter&, uint32_t phase) {
        if (phase != 0) return;
        start_file = file_bytes(output());
        for (const fs::path& path : temp_paths(2)) start_records.push_back(record_on_disk(path));
    };
    auto plotter = make(small_config(2));
    // Taken before the start so that creation_time can be bounded from below.
    const uint64_t before = uint64_t(std::time(nullptr));
    plotter->start_plot(opened(temp_paths(2)), opened(output()), plot_id, key_block);
    latch.wait_for(1);

    const PlotterStatus status = plotter->status();
    EXPECT_EQ(status.done, 1);
    EXPECT_FALSE(status.failure);
    EXPECT_EQ(status.run_state, 0u);
    EXPECT_EQ(status.progress, 0.0);
    EXPECT_EQ(latch.calls, 1);

    // At the start: a fresh header, not completed, no check value, and the
    // same link value in the header and in every temporary file.
    const auto start = plotformat::plot_header_from_bytes(start_file);
    // The check_value and data_end_offset fields stay 0 until sealing; they are filled only at the
    // end.
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->completed, 0);
    EXPECT_EQ(start->sealed, 0);
    EXPECT_EQ(start->check_value, 0u);
    EXPECT_EQ(start->data_end_offset, 0u);
    ASSERT_EQ(start_records.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(start_records[i].link_value, start->link_value);
        EXPECT_EQ(start_records[i].temp_file_count, 2);
        EXPECT_EQ(start_records[i].temp_file_index, i);
        EXPECT_EQ(start_records[i].completed, 0);
        EXPECT_EQ(start_records[i].sealed, 0);
        EXPECT_EQ(start_records[i].level_byte, 9);
        EXPECT_EQ(std::memcmp(start_records[i].plot_id, plot_id, 32), 0);
    }

    // At the end: completed, sealed, the check value behind the parks.
    const std::vector<uint8_t> bytes = file_bytes(output());
    // After sealing, link_value is cleared in the header and in every temporary record.
    const PlotHeader end = header_on_disk(output());
    EXPECT_EQ(end.magic, plotformat::plot_magic);
    EXPECT_EQ(end.version, 2);
    EXPECT_EQ(end.completed, 1);
    EXPECT_EQ(end.sealed, 1);
    EXPECT_EQ(end.link_value, 0u);
    EXPECT_EQ(end.level_byte, 9);
    EXPECT_EQ(end.keys_present, 1);
    EXPECT_EQ(end.gpu_plotted, 0);
    EXPECT_GE(end.creation_time, before);
    EXPECT_EQ(std::memcmp(end.plot_id, plot_id, 32), 0);
    EXPECT_EQ(std::memcmp(end.key_block, key_block, 512), 0);
    // The data ends after plot_data_offset plus the 5,000 bytes that phase 7 appended.
    EXPECT_EQ(end.data_end_offset, Plotter::plot_data_offset + 5000);
    EXPECT_NE(end.check_value, 0u);
    // The check value is written as 8 bytes right at data_end_offset, behind the parks.
    EXPECT_EQ(u64_at(bytes, end.data_end_offset), end.check_value);
    // The span between the header and plot_data_offset must be all zero bytes.
    for (uint64_t i = sizeof(PlotHeader); i < Plotter::plot_data_offset; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(bytes[Plotter::plot_data_offset + i], uint8_t(i * 7 + 1));

    const uint64_t temp_size = plotter->planned_temp_size();
    EXPECT_EQ(temp_size, planned_temp_file_size(2, small_geometry()));
    for (uint32_t i = 0; i < 2; ++i) {
        const fs::path path = temp_paths(2)[i];
        const TempStateRecord record = record_on_disk(path);
        EXPECT_EQ(record.completed, 1);
        EXPECT_EQ(record.sealed, 1);
        EXPECT_EQ(record.link_value, 0u);
        EXPECT_EQ(record.data_end_offset, temp_size);
        EXPECT_EQ(record.temp_file_index, i);
        // Only temporary file 0 records phase 8; the other file's record keeps phase 0.
        EXPECT_EQ(record.phase, i == 0 ? 8 : 0);
        // The 8 bytes after the planned size are zero, and the file is at least that long.
        EXPECT_EQ(u64_at(file_bytes(path), temp_size), 0u);
        EXPECT_GE(fs::file_size(path), temp_size + 8);
    }

    // Progress only grows during the plot and stays below 1 until the end.
    ASSERT_FALSE(fake.progress_seen.empty());
    // Progress never decreases, and it stays below 1 even after the last step; only phase 8, step
    // 0 gives 1.
    for (size_t i = 1; i < fake.progress_seen.size(); ++i)
        ASSERT_GE(fake.progress_seen[i], fake.progress_seen[i - 1]) << i;
    EXPECT_LT(fake.progress_seen.back(), 1.0);
    EXPECT_EQ(plotter->progress_at(8, 0, 9), 1.0);
    // Every phase saw run state 2, and state 1 is shown only while the temporary files are
    // extended.
    for (uint32_t state : fake.run_states_seen) EXPECT_EQ(state, 2u);
    EXPECT_FALSE(finished_plot_exists());
}

TEST_F(PlotterTest, ExtendingTheTempFilesShowsAsAllocatingAndHonoursTheirPause) {
    // With temporary file 0 paused, the plot stops while extending and never reaches the phases
    // until the pause is cleared.
    temp_pause = 1;  // no I/O on temporary file 0
    auto plotter = make(small_config(2));
    plotter->start_plot(opened(temp_paths(2)), opened(output()), plot_id, nullptr);
    PlotterStatus status = plotter->status();
    // The status is polled for up to about 10 seconds, 1 ms at a time, waiting for run state 1.
    for (int i = 0; i < 10000 && status.run_state != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status = plotter->status();
    }
    EXPECT_EQ(status.run_state, 1u);
    EXPECT_LT(status.progress, 1.0);
    EXPECT_EQ(latch.calls, 0);
    temp_pause = 0;
    latch.wait_for(1);
    EXPECT_EQ(plotter->status().done, 1);
    ASSERT_FALSE(fake.run_states_seen.empty());
    // The first phase already saw state 2, so the allocating state ends before phase 0.
    EXPECT_EQ(fake.run_states_seen.front(), 2u);
}

TEST_F(PlotterTest, PlotInMemoryWritesNoStateRecordAnywhere) {
    auto plotter = make(small_config(0));
    plotter->start_plot({}, opened(output()), plot_id, nullptr);
    latch.wait_for(1);
    EXPECT_EQ(plotter->status().done, 1);
    EXPECT_EQ(plotter->temp_count(), 0u);
    EXPECT_EQ(plotter->planned_temp_size(), 0u);
    // With no temporary files the cursor still ends at phase 8, and no temporary path is created.
    EXPECT_EQ(plotter->cursor().phase, 8);
    EXPECT_EQ(header_on_disk(output()).keys_present, 0);
    EXPECT_FALSE(fs::exists(temp_paths(1)[0]));
    for (uint32_t state : fake.run_states_seen) EXPECT_EQ(state, 2u);
}

TEST_F(PlotterTest, FailedPlotLeavesItsStartRecordsAndNoFinishedFile) {
    // Phase 3 throws; done is 0, the run state returns to idle and progress goes back to 0.
    fake.failing_phase = 3;
    auto plotter = make(small_config(2));
    plotter->start_plot(opened(temp_paths(2)), opened(output()), plot_id, key_block);
    latch.wait_for(1);
    const PlotterStatus status = plotter->status();
    EXPECT_EQ(status.done, 0);
    EXPECT_EQ(status.run_state, 0u);
    EXPECT_EQ(status.progress, 0.0);
    EXPECT_EQ(error_of([&] { std::rethrow_exception(status.failure); }), "scripted phase failure");

    const PlotHeader header = header_on_disk(output());
    EXPECT_EQ(header.completed, 0);
    EXPECT_EQ(header.sealed, 0);
    EXPECT_EQ(header.check_value, 0u);
    // The failed plot keeps a nonzero link value, shared with both temporary records, and stays
    // unsealed.
    EXPECT_NE(header.link_value, 0u);
    for (const fs::path& path : temp_paths(2)) {
        const TempStateRecord record = record_on_disk(path);
        EXPECT_EQ(record.link_value, header.link_value);
        EXPECT_EQ(record.sealed, 0);
    }
    EXPECT_FALSE(finished_plot_exists());

    // The plotter is idle and can make the next plot; a phase that stops
    // short of its end fails the plot instead of running again.
    fake.failing_phase = 99;
    // The stall makes phase 5 return at step 0, and the plotter fails the plot with the phase and
    // step it reached.
    fake.stalling_phase = 5;
    plotter->start_plot(opened(temp_paths(2)), opened(output()), plot_id, key_block);
    latch.wait_for(2);
    EXPECT_EQ(error_of([&] { std::rethrow_exception(plotter->status().failure); }),
              "plotting phase 5 ended at phase 5 step 0");
    EXPECT_EQ(header_on_disk(output()).completed, 0);

    fake.stalling_phase = 99;
    plotter->start_plot(opened(temp_paths(2)), opened(output()), plot_id, key_block);
    latch.wait_for(3);
    EXPECT_EQ(plotter->status().done, 1);
    // Each new plot writes a new link value into the header.
    EXPECT_NE(header_on_disk(output()).link_value, header.link_value);
}

TEST_F(PlotterTest, PhasesThatCannotRunFailThePlotCleanly) {
    // A null phase runner does not stop construction; the plot then fails with its own message,
    // and no plot file is finished.
    auto plotter = make(small_config(1), nullptr);
    plotter->start_plot(opened(temp_paths(1)), opened(output()), plot_id, nullptr);
    latch.wait_for(1);
    const PlotterStatus status = plotter->status();
    EXPECT_EQ(status.done, 0);
    EXPECT_EQ(error_of([&] { std::rethrow_exception(status.failure); }),
              "the plotting phases need group arrays of 142336 slots");
    EXPECT_EQ(header_on_disk(output()).completed, 0);
    EXPECT_FALSE(finished_plot_exists());
}

TEST_F(PlotterTest, RefusedStartsLeaveThePlotterIdleWithFilesClosed) {
    auto plotter = make(small_config(1));
    // The config plans one temporary file, so a start with two is refused synchronously with the
    // exact text, and no file is written.
    EXPECT_EQ(error_of([&] { plotter->start_plot(opened(temp_paths(2)), opened(output()), plot_id, nullptr); }),
              "10497308");
    EXPECT_EQ(fs::file_size(output()), 0u);
    EXPECT_EQ(fs::file_size(temp_paths(1)[0]), 0u);

    // A plot file opened without write access cannot be locked.
    const int read_only = ::open(output().c_str(), O_RDONLY | O_CLOEXEC);
    // The read-only handle is wrapped in a FileHandle directly, so opened() cannot reopen it for
    // writing.
    ASSERT_GE(read_only, 0);
    const std::string failed = error_of([&] {
        plotter->start_plot(opened(temp_paths(1)), runtime::FileHandle(read_only, output()), plot_id, nullptr);
    });
    // The refusal happens synchronously, so the plotter stays idle and the finish callback never
    // runs.
    EXPECT_EQ(failed.rfind("Failed to lock file", 0), 0u) << failed;
    EXPECT_EQ(plotter->status().run_state, 0u);
    EXPECT_EQ(latch.calls, 0);

    // The temporary file taken by the refused start was closed again.
    plotter->start_plot(opened(temp_paths(1)), opened(output()), plot_id, nullptr);
    // This start succeeding shows that the refused start let go of the temporary file handle it
    // had taken.
    latch.wait_for(1);
    EXPECT_EQ(plotter->status().done, 1);
}

TEST_F(PlotterTest, DestroyingThePlotterWaitsForTheRunningPlot) {
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool in_phase = false;
    bool released = false;
    // The hook blocks inside phase 2 until released, which holds the plot in mid-run on its own
    // thread.
    fake.at_phase_start = [&](Plotter&, uint32_t phase) {
        if (phase != 2) return;
        std::unique_lock<std::mutex> lock(gate_mutex);
        in_phase = true;
        gate_changed.notify_all();
        gate_changed.wait(lock, [&] { return released; });
    };
    auto plotter = make(small_config(1));
    plotter->start_plot(opened(temp_paths(1)), opened(output()), plot_id, nullptr);
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        // Waiting until the hook is inside phase 2 makes the status checks and the destruction
        // below happen while a plot is running.
        gate_changed.wait(lock, [&] { return in_phase; });
    }
    EXPECT_EQ(plotter->status().run_state, 2u);
    EXPECT_GT(plotter->status().progress, 0.0);

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        plotter.reset();
        destroyed = true;
    });
    // After 50 ms the destroyer must still be blocked, because destruction waits for the running
    // plot.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        released = true;
    }
    gate_changed.notify_all();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    // The blocked plot still completes and calls back once before destruction returns, and all
    // memory goes back.
    EXPECT_EQ(latch.calls, 1);
    EXPECT_EQ(header_on_disk(output()).completed, 1);
    EXPECT_EQ(allocator.outstanding(), 0);
}

TEST_F(PlotterTest, ProgressModel) {
    auto plotter = make(small_config(1));
    double last = -1;
    for (uint32_t phase = 0; phase <= 7; ++phase) {
        for (uint32_t step = 0; step < 128; ++step) {
            // At level 12 each phase and step gives a strictly larger value below 1, from 0 at
            // phase 0, step 0.
            const double now = plotter->progress_at(phase, step, 12);
            ASSERT_GT(now, last) << phase << " " << step;
            ASSERT_LT(now, 1.0);
            last = now;
        }
    }
    EXPECT_EQ(plotter->progress_at(0, 0, 12), 0.0);
    EXPECT_EQ(plotter->progress_at(8, 0, 12), 1.0);
    // Each of the seven table weights is at least 0.1.
    for (uint32_t t = 0; t < 7; ++t) EXPECT_GE(plotter->table_time_weight(t, 12), 0.1);
    // A step of 128, a nonzero step in phase 8 and phase 9 each throw, with the exact text
    // compared.
    EXPECT_EQ(error_of([&] { plotter->progress_at(3, 128, 12); }), "607520EB");
    EXPECT_EQ(error_of([&] { plotter->progress_at(8, 1, 12); }), "498A4E5F");
    EXPECT_EQ(error_of([&] { plotter->progress_at(9, 0, 12); }), "4096F5F8");
}

}  // namespace
}  // namespace plotter
