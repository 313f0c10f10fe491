// A sample plot at C10 over one step per phase at real density (a whole real
// bucket per step), made by the CPU plotter once in memory and once through a
// temporary file, written as a plot file and read back through the plot
// reader. The records of tables 4, 5 and 6 are kept as the plotter files them
// (before any of them is stored); from tables 4 and 5 alone the test works
// out each stored table (the pairs between adjacent groups, the entries that
// take part in one, in key order within each group), and every entry of
// tables 5 and 6 names a pair whose two stored entries the reader must
// return. In memory, phase 5's step over the same bucket runs on the GPU path
// too, on the emulated device: it must store the same entries in the same
// order and make the same table 6, and its table 5, written as the plotter
// writes a step, must read back as the CPU path's does. Slow (about two and
// three minutes, up to 11 GB resident): it runs when CLIENT_LONG_TESTS is set.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "lookup/lookup_engine.h"
#include "lookup/plot_file.h"
#include "gpu/backend_table.h"
#include "gpu/emu/emu_device.h"
#include "gpu/plotter/table_entries.h"
#include "plotter/park_writer.h"
#include "plotter/plot_sampler.h"
#include "plotter/plotter.h"
#include "plotter/plotter_config.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"
#include "tests/gpu/plotter_test_support.h"
#include "tests/lookup/lookup_fixture.h"
#include "tests/support/long_tests.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t level = 9;
constexpr uint32_t record_stride = 12;  // PackedY and the key word

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Address space reserved at once and handed out front to back; only the
// pages a plot touches cost memory.
class ReservedSpace final : public runtime::MemoryAllocator {
public:
    explicit ReservedSpace(uint64_t size) : size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("cannot reserve address space");
        base_ = static_cast<uint8_t*>(p);
    }
    ~ReservedSpace() { munmap(base_, size_); }
    void* allocate(uint64_t size, uint64_t alignment) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t a = std::max<uint64_t>(alignment, 16);
        const uint64_t at = (used_ + a - 1) / a * a;
        if (at > size_ || size > size_ - at) return nullptr;
        used_ = at + size;
        return base_ + at;
    }
    void free(void*) override {}

private:
    std::mutex mutex_;
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    uint64_t used_ = 0;
};

// A table's records as the plotter filed them: PackedY and key word of each,
// and for the tables that name a pair, (left_position, pair_offset).
struct FiledTable {
    std::vector<uint8_t> records;  // record_stride bytes each
    std::vector<std::pair<uint32_t, uint32_t>> references;
};

// Runs the sample's phases and, for phases 3 to 5, the plotter's own phase
// with its output gathered into the sampled buckets as the sample does, while
// keeping a copy of the records.
class KeepingRunner final : public plotter::PlotPhaseRunner, public plotter::BucketSink {
public:
    explicit KeepingRunner(std::vector<uint32_t> steps) : sampler_(steps), steps_(std::move(steps)) {}

    void run_phase(plotter::Plotter& plotter, uint32_t phase, GPUPlotterSession* session) override {
        const auto start = Clock::now();
        if (phase < 3 || phase > 5) {
            sampler_.run_phase(plotter, phase, session);
        } else {
            pipeline_ = &plotter.bucket_pipeline();
            phase_ = phase;
            plotter.redirect_output(this);
            plotter.run_own_phase(phase, session);
        }
        seconds[phase] = since(start);
    }

    void write(uint64_t bucket, const void* records, uint64_t count) override {
        pipeline_->write(steps_[bucket % steps_.size()], records, count);
        const auto* r = static_cast<const uint8_t*>(records);
        const uint32_t size = plotter::entry_size(phase_, level);
        FiledTable& t = tables[phase_ + 1];
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep_table5 && phase_ == 4) table5.insert(table5.end(), r, r + count * size);
        for (uint64_t i = 0; i < count; ++i, r += size) {
            if (phase_ < 5) t.records.insert(t.records.end(), r, r + record_stride);
            if (phase_ >= 4) {
                const plotter::StoredRefRecord f = plotter::unpack_stored_ref(r, phase_ == 4 ? 3 : 2);
                t.references.emplace_back(f.left_position, f.pair_offset);
            }
        }
    }

    std::vector<FiledTable> tables = std::vector<FiledTable>(8);
    // Table 5's records whole, when asked for: the input of phase 5's step.
    bool keep_table5 = false;
    std::vector<uint8_t> table5;
    double seconds[8] = {};

private:
    plotter::PlotSampler sampler_;
    std::vector<uint32_t> steps_;
    plotter::BucketPipeline* pipeline_ = nullptr;
    uint32_t phase_ = 0;
    std::mutex mutex_;
};

// The stored table worked out from its filed records: items in stored
// order and, for each stored position, the positions of its right partners.
struct WorkedTable {
    std::vector<uint64_t> items;
    std::vector<uint64_t> group_of;  // kept group index of each position
    std::vector<uint64_t> right_start;  // CSR over positions
    std::vector<uint64_t> rights;
};

WorkedTable work_out(const std::vector<uint8_t>& records, uint32_t tuple_bits, uint64_t lower_entries) {
    const uint64_t n = records.size() / record_stride;
    auto packed = [&](uint64_t i) { return plotter::load_u32(records.data() + i * record_stride); };
    // Records by group.
    std::vector<uint64_t> group_start(pos::groups_per_bucket + 1, 0);
    for (uint64_t i = 0; i < n; ++i) ++group_start[(packed(i) >> pos::PackedY::offset_bits) + 1];
    std::partial_sum(group_start.begin(), group_start.end(), group_start.begin());
    std::vector<uint64_t> order(n);
    {
        std::vector<uint64_t> at(group_start.begin(), group_start.end() - 1);
        for (uint64_t i = 0; i < n; ++i) order[at[packed(i) >> pos::PackedY::offset_bits]++] = i;
    }
    std::vector<uint8_t> grouped(n * record_stride);
    for (uint64_t j = 0; j < n; ++j)
        std::memcpy(grouped.data() + j * record_stride, records.data() + order[j] * record_stride, record_stride);
    // The pairs of every two adjacent groups (indices into `grouped`).
    auto matcher = pos::make_pair_matcher(runtime::heap_allocator());
    std::vector<pos::MatchPair> found(8192);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    std::vector<uint8_t> kept(n, 0);
    for (uint32_t g = 0; g + 1 < pos::groups_per_bucket; ++g) {
        const uint64_t l = group_start[g], r = group_start[g + 1];
        const uint64_t nl = r - l, nr = group_start[g + 2] - r;
        if (nl == 0 || nr == 0) continue;
        const uint64_t m = matcher->match(grouped.data() + l * record_stride, nl, grouped.data() + r * record_stride,
                                          nr, record_stride, found.data(), found.size(), uint8_t(g & 1));
        EXPECT_LT(m, found.size());
        for (uint64_t k = 0; k < m; ++k) {
            pairs.emplace_back(l + found[k].left, r + found[k].right);
            kept[l + found[k].left] = kept[r + found[k].right] = 1;
        }
    }
    // Stored order: group by group, the kept entries by key.
    auto gkey = [&](uint64_t j) { return plotter::load_u64(grouped.data() + j * record_stride + 4); };
    WorkedTable w;
    std::vector<uint64_t> position(n, UINT64_MAX);
    std::vector<uint64_t> members;
    for (uint32_t g = 0; g < pos::groups_per_bucket; ++g) {
        members.clear();
        for (uint64_t j = group_start[g]; j < group_start[g + 1]; ++j)
            if (kept[j]) members.push_back(j);
        std::stable_sort(members.begin(), members.end(), [&](uint64_t a, uint64_t b) { return gkey(a) < gkey(b); });
        for (uint64_t j : members) {
            position[j] = w.items.size();
            w.group_of.push_back(g);
            const uint64_t k = gkey(j);
            w.items.push_back(tuple_bits ? k >> (64 - tuple_bits)
                                         : (k >> 54) * lower_entries + ((k >> 22) & 0xFFFFFFFF));
        }
    }
    w.right_start.assign(w.items.size() + 1, 0);
    for (const auto& [l, r] : pairs) ++w.right_start[position[l] + 1];
    std::partial_sum(w.right_start.begin(), w.right_start.end(), w.right_start.begin());
    w.rights.resize(pairs.size());
    std::vector<uint64_t> at(w.right_start.begin(), w.right_start.end() - 1);
    for (const auto& [l, r] : pairs) w.rights[at[position[l]]++] = position[r];
    return w;
}

struct WalkCount {
    uint64_t read = 0, wrong = 0, failed = 0, tied = 0;
    std::string first_problem;
};

// Reads every `stride`-th reference of the next table through the reader
// and checks the pair it returns.
WalkCount check_references(PlotFile& plot, uint32_t descriptor, bool tuples, const WorkedTable& w,
                           const std::vector<std::pair<uint32_t, uint32_t>>& references, uint64_t stride) {
    WalkCount c;
    for (uint64_t i = 0; i < references.size(); i += stride) {
        const auto [position, d] = references[i];
        ++c.read;
        uint64_t a = 0, b = 0;
        const std::string error = lookup_test::error_of([&] {
            if (tuples) {
                const PairEntries64 p = plot.read_pair_entries64(position, uint16_t(d), 0, descriptor);
                a = p.entries[0];
                b = p.entries[1];
            } else {
                const PairEntries42 p = plot.read_pair_entries42(position, uint16_t(d), 0, descriptor);
                a = uint64_t{p.entries[0].high} << 32 | p.entries[0].low;
                b = uint64_t{p.entries[1].high} << 32 | p.entries[1].low;
            }
        });
        if (!error.empty()) {
            if (c.failed++ == 0 && c.first_problem.empty()) c.first_problem = error;
            continue;
        }
        const uint64_t entry = d >= 512 ? a : b, partner = d >= 512 ? b : a;
        bool ok = position < w.items.size() && w.items[position] == entry;
        if (ok) {
            // Entries of a group with equal keys (so equal items) lie in
            // either order: the partner may be that of any of them.
            uint64_t first = position, last = position + 1;
            while (first > 0 && w.group_of[first - 1] == w.group_of[position] && w.items[first - 1] == entry) --first;
            while (last < w.items.size() && w.group_of[last] == w.group_of[position] && w.items[last] == entry) ++last;
            ok = false;
            for (uint64_t k = w.right_start[first]; k < w.right_start[last]; ++k)
                ok = ok || w.items[w.rights[k]] == partner;
            c.tied += last - first > 1;
        }
        if (!ok && c.wrong < 4 && position < w.items.size()) {
            // What the walk met: the end of the entry's group and the next one.
            uint64_t end = position;
            while (end + 1 < w.items.size() && w.group_of[end + 1] == w.group_of[position]) ++end;
            std::printf("wrong pair at (%u, %u): entry %llx, partner %llx; its group ends at %llu with %llx",
                        position, d, (unsigned long long)entry, (unsigned long long)partner,
                        (unsigned long long)end, (unsigned long long)w.items[end]);
            if (end + 1 < w.items.size())
                std::printf(", the next begins with %llx", (unsigned long long)w.items[end + 1]);
            std::printf("\n");
        }
        if (!ok && c.wrong++ == 0 && c.first_problem.empty())
            c.first_problem = "reference " + std::to_string(i) + " (" + std::to_string(position) + ", " +
                              std::to_string(d) + ")";
    }
    return c;
}

// Phase 5's step over the sample's bucket on the GPU path, on the emulated
// device: the stored items of table 5 in the order they reach the plot, and
// table 6's (left_position, pair_offset) of every record made.
struct GpuStep {
    std::vector<uint64_t> items;
    std::vector<uint8_t> item_bytes;  // as downloaded, 6 bytes each
    std::vector<std::pair<uint32_t, uint32_t>> references;
    double seconds = 0;
};

GpuStep run_gpu_step(const std::vector<uint8_t>& records, uint32_t bucket, uint64_t lower_entries) {
    constexpr uint32_t t = 5;
    const uint32_t in_size = plotter::entry_size(t - 1, level), out_size = plotter::entry_size(t, level);
    const auto n = static_cast<uint32_t>(records.size() / in_size);
    GpuStep out;
    gpu::test::PlotterArena arena(level, 0);
    if (arena.ctx == nullptr) return out;
    gpu::emu::set_worker_threads(2);
    const GPUBackendTable* slots = gpu::client_backend_table();
    GPUPlotterStreams* streams = nullptr;
    EXPECT_EQ(slots->create_plotter_streams(arena.ctx, &streams), nullptr);
    const auto start = Clock::now();
    auto ok = [](const char* e) {
        EXPECT_EQ(e, nullptr) << e;
        return e == nullptr;
    };
    uint32_t counts[128] = {};
    uint32_t items = 0;
    if (!ok(slots->upload_data(streams, t, records.data(), static_cast<unsigned>(records.size()))) ||
        !ok(slots->sync_upload_stream(streams)) || !ok(slots->unpack_and_verify(streams, t, n)) ||
        !ok(slots->run_table_step(streams, t, bucket, static_cast<unsigned>(lower_entries), 0)) ||
        !ok(slots->read_bucket_counts(streams, counts, &items)) || !ok(slots->pack_table(streams, t))) {
        slots->destroy_plotter_streams(streams);
        return out;
    }
    const uint32_t item_bytes = gpu::plotter::stored_item_bytes(t, level);
    std::vector<uint8_t> item_bytes_out(uint64_t{items} * item_bytes + 16);
    uint64_t total = 0;
    for (uint32_t c : counts) total += c;
    std::vector<uint8_t> entries(total * out_size);
    ok(slots->download_items(streams, t, bucket, item_bytes_out.data(), item_bytes_out.size(), items));
    ok(slots->download_entries(streams, t, entries.data(), static_cast<unsigned>(total), counts));
    ok(slots->sync_download_stream(streams));
    out.seconds = since(start);
    slots->destroy_plotter_streams(streams);
    item_bytes_out.resize(uint64_t{items} * item_bytes);
    out.item_bytes = item_bytes_out;
    for (uint32_t i = 0; i < items; ++i) {
        uint64_t v = 0;
        std::memcpy(&v, item_bytes_out.data() + uint64_t{i} * item_bytes, item_bytes);
        out.items.push_back(v & ((uint64_t{1} << 42) - 1));
    }
    for (uint64_t i = 0; i < total; ++i) {
        const plotter::StoredRefRecord f = plotter::unpack_stored_ref(entries.data() + i * out_size, 2);
        out.references.emplace_back(f.left_position, f.pair_offset);
    }
    return out;
}

// A step's items of table 5 written as the plotter writes a step of a stored
// table (256 slices of near-equal length), behind the header of the sample
// plot with only that table, and its references read back: a reference is
// wrong when the partner returned is not a partner of the entry returned,
// by the pairs worked out from the filed records.
WalkCount read_step_table(const GpuStep& g, const plotformat::PlotHeader& sample_header, const WorkedTable& w,
                         const fs::path& dir, uint64_t stride) {
    constexpr uint32_t slice_entries = 134436;
    plotter::ParkWriter writer(runtime::heap_allocator(), uint64_t{slice_entries} * 10, slice_entries,
                               2 * plotter::slices_per_step, plotformat::park_bytes_v2, 1 << 16);
    plotformat::PlotHeader header = sample_header;
    plotformat::PlotTableDescriptor& d = header.tables[3];
    std::vector<uint8_t> parks;
    writer.start_park_table(d, 6, plotformat::ParkEncoder::encoder_for_width(42),
                            plotformat::ParkEncoder::cutter_for_width(42), true,
                            [&](const uint8_t* bytes, size_t length) {
                                parks.insert(parks.end(), bytes, bytes + length);
                            });
    writer.acquire_slices();
    const auto n = static_cast<uint32_t>(g.items.size());
    for (uint64_t b = 0; b < plotter::slices_per_step; ++b) {
        const auto [first, count] = plotter::step_slice_range(b, n);
        writer.submit_slice(b, g.item_bytes.data() + first * 6, count);
    }
    writer.commit_slices();
    writer.finish_table();
    writer.store_table_index(d);
    d.entry_count = writer.entries_emitted();
    d.park_count = static_cast<uint32_t>(writer.park_count());
    for (uint32_t t = 0; t < plotformat::plot_descriptor_count; ++t)
        if (t != 3) header.tables[t] = plotformat::PlotTableDescriptor{};
    for (auto& t : header.tables) t.low_bits = t.low_bits == 0 ? 31 : t.low_bits;
    constexpr uint64_t data_start = 16384;
    d.first_park_offset = data_start;
    header.data_end_offset = data_start + parks.size();
    const fs::path path = dir / "gpu_table5.fpt";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::vector<char> head(data_start, 0);
        std::memcpy(head.data(), &header, sizeof header);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        out.write(reinterpret_cast<const char*>(parks.data()), static_cast<std::streamsize>(parks.size()));
        out.write(reinterpret_cast<const char*>(&header.check_value), 8);
    }
    lookup_test::LogLines log;
    auto engine = lookup_test::make_engine(lookup_test::engine_config(1), log);
    auto plot = engine->open_plot(path, 0, 2);
    WalkCount c;
    for (uint64_t i = 0; i < g.references.size(); i += stride) {
        const auto [position, dd] = g.references[i];
        ++c.read;
        PairEntries42 p{};
        const std::string error =
            lookup_test::error_of([&] { p = plot->read_pair_entries42(position, uint16_t(dd), 0, 3); });
        if (!error.empty()) {
            ++c.failed;
            continue;
        }
        const uint64_t a = uint64_t{p.entries[0].high} << 32 | p.entries[0].low;
        const uint64_t b = uint64_t{p.entries[1].high} << 32 | p.entries[1].low;
        const uint64_t entry = dd >= 512 ? a : b, partner = dd >= 512 ? b : a;
        // The entry's place in the worked-out order: its group lies at the
        // same positions on both paths.
        bool ok = false;
        if (position < w.items.size()) {
            uint64_t first = position, last = position + 1;
            while (first > 0 && w.group_of[first - 1] == w.group_of[position]) --first;
            while (last < w.items.size() && w.group_of[last] == w.group_of[position]) ++last;
            for (uint64_t q = first; q < last && !ok; ++q)
                if (w.items[q] == entry)
                    for (uint64_t k = w.right_start[q]; k < w.right_start[q + 1]; ++k)
                        ok = ok || w.items[w.rights[k]] == partner;
        }
        c.wrong += !ok;
    }
    return c;
}

// A digest of the bytes first..end of a file.
uint64_t file_digest(const fs::path& path, uint64_t first, uint64_t end) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(first));
    uint64_t left = end - first;
    uint64_t h = 1469598103934665603ull;
    std::vector<char> buffer(1 << 22);
    while (left > 0 && in) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size()));
        in.read(buffer.data(), n);
        for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ uint8_t(buffer[i])) * 1099511628211ull;
        left -= static_cast<uint64_t>(in.gcount());
        if (in.gcount() == 0) break;
    }
    return left == 0 ? h : 0;
}

// What the first of the two plots made in this process stored, to compare
// the second with: the digest of the file from the end of the header to the
// end of the data and of what follows the check value, the table
// descriptors' bytes, and every table's entry and park counts.
struct PlotSummary {
    uint64_t parks_digest = 0;
    uint64_t tail_digest = 0;
    std::vector<uint8_t> descriptors;
    std::vector<std::pair<uint64_t, uint32_t>> counts;
    bool operator==(const PlotSummary&) const = default;
};
std::optional<PlotSummary> first_plot;

class RealSizeWalk : public ::testing::TestWithParam<bool> {};

TEST_P(RealSizeWalk, EveryReferenceOfASamplePlotFindsItsPair) {
    if (!test_support::long_tests_requested()) GTEST_SKIP() << "set CLIENT_LONG_TESTS=1";
    const bool through_temp_file = GetParam();
    const fs::path dir = fs::temp_directory_path() / ("real_size_walk_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct RemoveAtEnd {
        fs::path dir;
        ~RemoveAtEnd() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } remove_at_end{dir};

    plotter::PlotterConfig config;
    config.workers = 2;
    config.temp_file_limit = through_temp_file ? 1 : 0;
    config.level_byte = static_cast<uint8_t>(level);
    config.priority = 0;
    // The least memory the plotter takes: with a temporary file the buckets
    // spill to it.
    config.memory_budget =
        config.fixed_memory_bytes() + plotter::BucketPipeline::min_node_count * plotter::budget_bytes_per_node;
    const plotter::PlotterMemoryPlan plan = plotter::plan_plotter_memory(config);
    ReservedSpace space(plan.fixed_bytes + plan.node_count * plotter::BucketPipelineGeometry{}.node_size +
                        (8ull << 30));
    std::vector<fs::path> temp_paths;
    if (through_temp_file) {
        // A sparse file of the full planned size stands in for the zero fill.
        temp_paths.push_back(dir / "plot.tmp0");
        { std::ofstream create(temp_paths[0]); }
        fs::resize_file(temp_paths[0], plotter::temp_file_allocation_size(1, plotter::PlotterGeometry{}));
    }

    KeepingRunner runner(plotter::spread_sample_steps(1));
    runner.keep_table5 = !through_temp_file;
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    const fs::path output = dir / "sample.fpt";
    plotter::PlotterStatus status;
    const auto plot_start = Clock::now();
    {
        plotter::Plotter plot(config, space, nullptr, nullptr, nullptr, nullptr, nullptr, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            changed.notify_all();
        }, plotter::PlotterGeometry{}, &runner);
        uint8_t plot_id[32];
        for (int i = 0; i < 32; ++i) plot_id[i] = static_cast<uint8_t>(i * 29 + 5);
        plot.start_plot(runtime::open_or_create_files(temp_paths), runtime::open_or_create_file(output), plot_id,
                        nullptr);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return finished; });
        }
        status = plot.status();
    }
    const double plot_seconds = since(plot_start);
    if (status.failure) {
        try {
            std::rethrow_exception(status.failure);
        } catch (const std::exception& e) {
            FAIL() << "the plot failed: " << e.what();
        }
    }
    ASSERT_EQ(status.done, 1u);
    if (through_temp_file) {
        struct stat st {};
        ASSERT_EQ(::stat(temp_paths[0].c_str(), &st), 0);
        std::printf("temporary file: %.1f GB planned, %.2f GB written to it\n",
                    double(fs::file_size(temp_paths[0])) / 1e9, double(st.st_blocks) * 512 / 1e9);
        // The buckets went through the file, not only the memory nodes.
        EXPECT_GT(uint64_t(st.st_blocks) * 512, uint64_t{1} << 30);
    }

    // Table 7 of a sample holds only the f7 values of its sampled bucket, so
    // its park index spreads far wider than a whole table's would; the
    // reader refuses such an index. Table 7 is not read here: its index is
    // narrowed in the file, and the stored tables' indexes stay as written.
    {
        plotformat::PlotHeader header{};
        std::fstream file(output, std::ios::in | std::ios::out | std::ios::binary);
        file.read(reinterpret_cast<char*>(&header), sizeof header);
        ASSERT_TRUE(file.good());
        for (uint32_t d = 0; d < plotformat::plot_descriptor_count; ++d) {
            int spread = 0;
            for (auto& c : header.tables[d].park_index_corrections) {
                spread = std::max(spread, c.max - c.min);
                if (d == plotformat::plot_descriptor_count - 1 && c.max - c.min >= 32)
                    c.max = static_cast<int16_t>(c.min + 31);
            }
            std::printf("descriptor %u: %llu entries, %u parks, widest index slot %d parks\n", d,
                        (unsigned long long)header.tables[d].entry_count, header.tables[d].park_count, spread);
        }
        file.seekp(0);
        file.write(reinterpret_cast<const char*>(&header), sizeof header);
        ASSERT_TRUE(file.good());
    }

    lookup_test::LogLines log;
    auto engine = lookup_test::make_engine(lookup_test::engine_config(1), log);
    auto plot = engine->open_plot(output, 0, 2);
    const uint64_t table4_entries = plot->header.tables[2].entry_count;
    // The same plot whether its buckets went through a temporary file or
    // not, and from run to run: every byte after the header (the parks of
    // tables 4 to 7 and the padding before them) and the table
    // descriptors (park indexes included) byte for byte, as entries of a
    // group with equal keys are ordered by their content, not by the order
    // the workers delivered them, and table-7 records by a key no two share.
    // Only the creation time and the check value drawn when the plot is
    // sealed (in the header and again at the end of the data) may differ;
    // the padding after the check value must not.
    PlotSummary summary;
    const uint64_t data_end = plot->header.data_end_offset;
    summary.parks_digest = file_digest(output, plotformat::plot_header_bytes, data_end);
    ASSERT_NE(summary.parks_digest, 0u);
    summary.tail_digest = file_digest(output, data_end + 8, fs::file_size(output));
    ASSERT_NE(summary.tail_digest, 0u);
    const auto* descriptors = reinterpret_cast<const uint8_t*>(plot->header.tables);
    summary.descriptors.assign(descriptors, descriptors + sizeof plot->header.tables);
    for (const auto& d : plot->header.tables) summary.counts.emplace_back(d.entry_count, d.park_count);
    std::printf("after the header: digest %016llx; entries", (unsigned long long)summary.parks_digest);
    for (const auto& c : summary.counts) std::printf(" %llu", (unsigned long long)c.first);
    std::printf("\n");
    if (!first_plot)
        first_plot = summary;
    else
        EXPECT_TRUE(summary == *first_plot) << "the plots made in memory and through a temporary file differ";

    // Table 4 holds tuple codes (52 bits at C10), table 5 back-pointers into it.
    struct Stored {
        uint32_t table;
        uint32_t tuple_bits;
    };
    WorkedTable table5;
    for (const Stored s : {Stored{4, 52}, Stored{5, 0}}) {
        SCOPED_TRACE("table " + std::to_string(s.table));
        const auto work_start = Clock::now();
        WorkedTable w = work_out(runner.tables[s.table].records, s.tuple_bits, table4_entries);
        std::vector<uint8_t>().swap(runner.tables[s.table].records);
        const double work_seconds = since(work_start);
        const uint32_t descriptor = s.table - 2;
        EXPECT_EQ(plot->header.tables[descriptor].entry_count, w.items.size());
        const auto& references = runner.tables[s.table + 1].references;
        ASSERT_GT(references.size(), 20'000'000u);
        // About 150,000 references, spread over the whole table.
        const uint64_t stride = references.size() / 150'000;
        const auto read_start = Clock::now();
        const WalkCount c = check_references(*plot, descriptor, s.tuple_bits != 0, w, references, stride);
        std::printf("%s, table %u: %llu stored entries, %llu references read in %.1f s (worked out in %.1f s): "
                    "%llu wrong, %llu failed (%llu among equal entries)\n",
                    through_temp_file ? "temporary file" : "in memory", s.table,
                    (unsigned long long)w.items.size(), (unsigned long long)c.read, since(read_start), work_seconds,
                    (unsigned long long)c.wrong, (unsigned long long)c.failed, (unsigned long long)c.tied);
        EXPECT_GE(c.read, 100'000u);
        EXPECT_EQ(c.wrong, 0u) << c.first_problem;
        EXPECT_EQ(c.failed, 0u) << c.first_problem;
        if (s.table == 5) table5 = std::move(w);
    }
    if (!through_temp_file) {
        // The same step of phase 5 on the GPU path: the same stored entries
        // in the same order, and table 6 naming the same pairs.
        const uint32_t bucket = plotter::spread_sample_steps(1)[0];
        const GpuStep g = run_gpu_step(runner.table5, bucket, table4_entries);
        const WorkedTable& w = table5;
        size_t out_of_order = 0;
        for (size_t i = 0; i < std::min(g.items.size(), w.items.size()); ++i) out_of_order += g.items[i] != w.items[i];
        std::vector<uint64_t> gpu_sorted = g.items, cpu_sorted = w.items;
        std::sort(gpu_sorted.begin(), gpu_sorted.end());
        std::sort(cpu_sorted.begin(), cpu_sorted.end());
        auto cpu_refs = runner.tables[6].references;
        auto gpu_refs = g.references;
        std::sort(cpu_refs.begin(), cpu_refs.end());
        std::sort(gpu_refs.begin(), gpu_refs.end());
        std::printf("GPU path on the emulator, phase 5's step over %zu records: %.1f s; %zu items, %zu out of the "
                    "stored order; %zu records of table 6 (CPU path: %zu)\n",
                    runner.table5.size() / plotter::entry_size(4, level), g.seconds, g.items.size(), out_of_order,
                    g.references.size(), runner.tables[6].references.size());
        EXPECT_EQ(gpu_sorted == cpu_sorted, true) << "the GPU path keeps other entries";
        EXPECT_EQ(out_of_order, 0u) << "stored entries in another order on the GPU path";
        EXPECT_EQ(gpu_refs == cpu_refs, true) << "table 6 names other pairs on the GPU path";
        // The GPU path's table read back the same way, and the CPU path's
        // written and read by the same code, which must find every pair.
        GpuStep cpu_step;
        cpu_step.items = w.items;
        cpu_step.references = runner.tables[6].references;
        cpu_step.item_bytes.resize(w.items.size() * 6);
        for (size_t i = 0; i < w.items.size(); ++i) std::memcpy(cpu_step.item_bytes.data() + i * 6, &w.items[i], 6);
        const WalkCount cpu_read =
            read_step_table(cpu_step, plot->header, w, dir, cpu_step.references.size() / 150'000);
        EXPECT_EQ(cpu_read.wrong + cpu_read.failed, 0u) << "wrong partners on the CPU path's table written again";
        const WalkCount c = read_step_table(g, plot->header, w, dir, g.references.size() / 150'000);
        std::printf("GPU path, table 5 read back: %llu references, %llu wrong, %llu failed\n",
                    (unsigned long long)c.read, (unsigned long long)c.wrong, (unsigned long long)c.failed);
        EXPECT_EQ(c.wrong + c.failed, 0u) << "wrong partners on the GPU path's table";
    }
    std::printf("%s: plot %.1f s (phases 3 to 5: %.1f, %.1f, %.1f s)\n",
                through_temp_file ? "temporary file" : "in memory", plot_seconds, runner.seconds[3],
                runner.seconds[4], runner.seconds[5]);
    plot.reset();
    engine.reset();
}

INSTANTIATE_TEST_SUITE_P(CpuPlot, RealSizeWalk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ThroughATemporaryFile") : std::string("InMemory");
                         });

}  // namespace
