/*
 * Builds small test plots whose table 1 is seeded around a real proof instead of being computed in
 * full. seed_proof chooses the x values and add_x files each one, by its f1 value, into one of 128
 * bucket buffers. run_plot starts the plotter with SeededPhases as its phase runner, so phase 0
 * writes those buckets and the later phases run as the plotter's own. It then blocks until the
 * plotter's completion callback fires. make_seeded_plot keys each finished plot by proof and
 * options in a per-process cache and hands out copies of it.
 */
#include "tests/support/seeded_plot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_set>

#include "crypto/text_encoding.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"
#include "runtime/memory_allocator.h"

namespace test_support {

namespace fs = std::filesystem;

plotter::PlotterGeometry small_plot_geometry() {
    plotter::PlotterGeometry g;
    g.pipeline.node_size = 4096;
    g.pipeline.bucket_records = 4096;
    g.slice_entries = 2048;
    g.park_slots = 512;
    g.park_range_capacity = 256;
    g.write_buffer_bytes = 1 << 20;
    g.temp_spare_bytes = 4096;
    return g;
}

plotter::PlotterConfig small_plot_config(uint8_t level_byte, uint64_t temp_files, uint8_t gpu) {
    plotter::PlotterConfig config{2, 0, temp_files, level_byte, gpu};
    // The budget is the plotter's fixed memory plus a constant margin, so it follows whatever
    // fixed_memory_bytes reports for this configuration.
    config.memory_budget = config.fixed_memory_bytes() + 1073774592;
    return config;
}

void SeededPhases::add_x(const pos::ChaCha8Key& key, uint32_t x) {
    pos::YValue y;
    pos::compute_f1(key, &x, 1, &y);
    uint8_t record[8];
    // Each record is 8 bytes: the packed y and x. run_phase later divides a bucket's byte size by
    // 8 to get its record count.
    plotter::pack_table1(record, {pos::PackedY::from_y(y).value, x});
    std::vector<uint8_t>& b = buckets[pos::PackedY::bucket_of(y)];
    b.insert(b.end(), record, record + 8);
}

void SeededPhases::seed_proof(const pos::test::RealProof& proof, uint32_t random_x, bool block_neighbours) {
    const pos::ChaCha8Key key = pos::make_chacha8_key(proof.plot_id);
    // A std::set drops duplicates, so an x found by more than one of the rules below is still
    // added once, and add_x sees the x in ascending order.
    std::set<uint32_t> xs(std::begin(proof.x), std::end(proof.x));

    // Beside each leaf: the other x of its keystream block.
    if (block_neighbours)
        for (uint32_t x : proof.x)
            for (uint32_t d = 1; d < 16; ++d) xs.insert(x ^ d);

    // Into or beside a leaf's matching group: f1 over a window of 2^18 x
    // around each leaf keeps those whose group is within one of a leaf's.
    std::unordered_set<uint64_t> groups;
    for (uint32_t x : proof.x) {
        pos::YValue y;
        pos::compute_f1(key, &x, 1, &y);
        const uint64_t g = y / pos::kbc;
        // Neighbouring groups are included so that entries just across a group boundary from a
        // leaf's group are also seeded.
        groups.insert({g - 1, g, g + 1});
    }
    constexpr uint32_t window = 1u << 18;
    std::set<uint32_t> windows;
    // Aligns each leaf to the start of its 2^18-sized window, so leaves in the same window are
    // scanned once. For example, x = 0x12345678 gives base 0x12340000, and the scan covers up to
    // 0x12380000.
    for (uint32_t x : proof.x) windows.insert(x & ~(window - 1));
    uint32_t counters[16];
    uint32_t words[256];
    for (uint32_t base : windows) {
        // A window spans 2^14 keystream blocks, taken 16 at a time. The end is computed in 64 bits
        // because the top window, base 0xFFFC0000, ends at 2^32, which does not fit a uint32_t.
        for (uint32_t block = base / 16; block < (base + uint64_t{window}) / 16; block += 16) {
            for (uint32_t i = 0; i < 16; ++i) counters[i] = block + i;
            pos::chacha8_blocks_x16(key, counters, words, 16);
            for (uint32_t i = 0; i < 16; ++i)
                for (uint32_t w = 0; w < 16; ++w) {
                    const uint32_t x = (block + i) * 16 + w;
                    // The x16 call's output is read as word w of block i at index 16 * w + i. x is
                    // rebuilt from block and word the same way the neighbour rule above splits it.
                    const pos::YValue y = pos::f1_from_keystream_word(words[16 * w + i], x);
                    if (groups.count(y / pos::kbc) != 0) xs.insert(x);
                }
        }
    }

    // Spread over the whole range, drawn from the plot id.
    std::seed_seq seed(std::begin(proof.plot_id), std::end(proof.plot_id));
    // Seeding from the plot id makes the random x the same on every run for a given proof.
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < random_x; ++i) xs.insert(static_cast<uint32_t>(rng()));

    for (uint32_t x : xs) add_x(key, x);
}

void SeededPhases::run_phase(plotter::Plotter& plotter, uint32_t phase, GPUPlotterSession* session) {
    // A hook that returns false skips the phase entirely, including the own-phase path.
    if (before_phase && !before_phase(plotter, phase)) return;
    if (phase != 0 || own_table1) {
        plotter.run_own_phase(phase, session);
        return;
    }
    // Only non-empty buckets are written. Then every step of phase 0 is finished and the phase is
    // closed, as the plotter would do after producing table 1 itself.
    for (uint32_t b = 0; b < 128; ++b)
        if (!buckets[b].empty()) plotter.bucket_pipeline().write(b, buckets[b].data(), buckets[b].size() / 8);
    for (uint32_t s = 0; s < plotter::Plotter::steps_per_phase; ++s) plotter.finish_step();
    plotter.finish_phase();
}

std::string plot_failure_text(const plotter::PlotterStatus& status) {
    if (!status.failure) return "";
    try {
        std::rethrow_exception(status.failure);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "?";
}

plotter::PlotterStatus run_plot(SeededPhases& phases, const plotter::PlotterConfig& config, const uint8_t* plot_id,
                                const fs::path& work_dir, const fs::path& output, const SeededPlotOptions& options) {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    plotter::Plotter plotter(
        config, runtime::heap_allocator(), nullptr, nullptr, nullptr, options.gpu_backend, options.gpu_context,
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            changed.notify_all();
        },
        small_plot_geometry(), &phases);
    std::vector<fs::path> temps;
    for (uint32_t i = 0; i < options.temp_files; ++i) {
        fs::create_directories(work_dir / ("t" + std::to_string(i)));
        // Each temporary file sits in its own subdirectory t0, t1 and so on under the work
        // directory. With temp_files = 0 the list is empty.
        temps.push_back(work_dir / ("t" + std::to_string(i)) / "Tarvo.tmp");
    }
    plotter.start_plot(runtime::open_or_create_files(temps), runtime::open_or_create_file(output), plot_id,
                       options.key_block);
    // Through the emulated GPU a plot's steps take minutes in all.
    const auto limit = std::chrono::minutes(options.gpu_backend != nullptr ? 60 : 5);
    std::unique_lock<std::mutex> lock(mutex);
    // A timeout only records a test failure. The status is still returned as it stands at that
    // moment.
    EXPECT_TRUE(changed.wait_for(lock, limit, [&] { return finished; }))
        << "the plot did not end within " << limit.count() << " minutes";
    lock.unlock();
    return plotter.status();
}

std::string plot_file_name(const uint8_t* plot_id) {
    return crypto::hex_upper_32(plot_id) + ".fpt";
}

namespace {

// Made plots of this process, removed when it ends.
class PlotCache {
public:
    ~PlotCache() {
        std::error_code ignored;
        // Errors are ignored because this runs during static teardown, where a throw would end the
        // process.
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::mutex mutex;
    std::map<std::string, fs::path> made;

    fs::path root() {
        if (root_.empty()) {
            // The directory name includes the process id, so separate test processes do not share
            // plots. Any leftover directory under that name is cleared first.
            root_ = fs::temp_directory_path() / ("seeded_plots_" + std::to_string(::getpid()));
            fs::remove_all(root_);
            fs::create_directories(root_);
        }
        return root_;
    }

private:
    fs::path root_;
};

PlotCache& plot_cache() {
    static PlotCache cache;
    return cache;
}

}  // namespace

fs::path make_seeded_plot(const fs::path& directory, const pos::test::RealProof& proof, uint8_t level_byte,
                          const SeededPlotOptions& options) {
    const bool gpu = options.gpu_backend != nullptr;
    // Every option that changes the plot file goes into the key. The 512 raw key-block bytes are
    // appended last, so two plots differing only in key block get separate entries.
    std::string key = proof.challenge_hex + plot_file_name(proof.plot_id) + "/" + std::to_string(level_byte) + "/" +
                      (gpu ? "gpu" : "cpu") + "/" + std::to_string(options.temp_files) + "/" +
                      (options.leaf_buckets_only ? "leaf" : "all") + "/";
    if (options.key_block != nullptr) key.append(reinterpret_cast<const char*>(options.key_block), 512);

    PlotCache& cache = plot_cache();
    // The lock is held for the whole build, so concurrent callers asking for the same key wait and
    // then reuse the one plot instead of building it twice.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.made.find(key);
    if (found == cache.made.end()) {
        // Numbering work directories by the cache size gives each cached plot its own directory.
        // After a failure nothing is added, so a retry reuses the same number.
        const fs::path work = cache.root() / std::to_string(cache.made.size());
        fs::create_directories(work);
        SeededPhases phases;
        if (options.leaf_buckets_only)
            phases.seed_proof(proof, 0, false);
        else
            phases.seed_proof(proof);
        // The plot is written under a _part name and renamed only after success, so the cache
        // never records an unfinished file.
        const fs::path part = work / (plot_file_name(proof.plot_id) + "_part");
        const plotter::PlotterStatus status =
            run_plot(phases, small_plot_config(level_byte, options.temp_files, gpu ? 1 : 0), proof.plot_id, work,
                     part, options);
        const std::string failure = plot_failure_text(status);
        EXPECT_EQ(failure, "") << "the seeded plot at level " << int{level_byte} << " failed";
        EXPECT_EQ(status.done, 1);
        // A failure returns an empty path and caches nothing, so a later call tries to build the
        // plot again.
        if (!failure.empty() || status.done != 1) return {};
        const fs::path done = work / plot_file_name(proof.plot_id);
        fs::rename(part, done);
        found = cache.made.emplace(key, done).first;
    }
    fs::create_directories(directory);
    const fs::path target = directory / found->second.filename();
    // Callers get a copy, so changing or deleting it leaves the cached plot intact. An existing
    // file of the same name in the directory is replaced.
    fs::copy_file(found->second, target, fs::copy_options::overwrite_existing);
    return target;
}

}  // namespace test_support
