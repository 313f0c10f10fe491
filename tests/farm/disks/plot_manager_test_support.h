#pragma once

// A farm core that makes plots in tests: plotting memory reserved through the
// fake locked-memory layer (mapped, never touched), a plotter with buffers of
// a few megabytes whose phases only step through their steps, a key
// provider that hands out a scripted list of plot ids, and another client's
// lock on a file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "lookup/plot_file.h"
#include "tests/farm/farm_test_support.h"

namespace farm_test {

// Plot ids from a list; false once the list is used up. Everything else as
// the fake provider does it.
class ScriptedKeyProvider final : public pool::PlotKeyProvider {
public:
    std::vector<PlotId> ids;
    pool::PlotKeyStatus status = pool::PlotKeyStatus::own;
    mutable size_t calls = 0;

    bool make_plot_keys(uint8_t* plot_id, uint8_t& keys_present, pool::PlotKeyRecord& record,
                        pool::PlotKeyStatus& out_status) const override
    {
        if (calls >= ids.size()) return false;
        const PlotId& id = ids[calls++];
        std::memcpy(plot_id, id.data(), id.size());
        keys_present = 1;
        record = {};
        record.kind = status == pool::PlotKeyStatus::own ? own : delegated;
        record.delegated_public_key[0] = uint8_t(status);
        out_status = status;
        return true;
    }
    pool::PlotKeyStatus classify_keys(const uint8_t* id, const pool::PlotKeyRecord& r) const override
    {
        return fake.classify_keys(id, r);
    }
    bool resolve_delegated_keys(const uint8_t* id, pool::PlotKeyRecord& r, uint8_t level) const override
    {
        return fake.resolve_delegated_keys(id, r, level);
    }
    std::string check_and_describe_keys(const uint8_t* id, const pool::PlotKeyRecord& r, uint8_t level) const override
    {
        return fake.check_and_describe_keys(id, r, level);
    }
    bool check_keys(const uint8_t* id, const pool::PlotKeyRecord& r, uint8_t level) const override
    {
        return fake.check_keys(id, r, level);
    }

private:
    FakeKeyProvider fake;
};

// Free space and file systems as a test sets them; a directory not set has
// no free space that the system could tell.
class FakeDisks final : public DiskProbe {
public:
    void set(const fs::path& directory, uint64_t available, uint64_t device)
    {
        disks[directory] = {available, device};
    }
    DiskSpace space(const fs::path& directory, std::error_code& ec) const override
    {
        const auto found = disks.find(directory);
        if (found != disks.end()) return found->second;
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }

    std::map<fs::path, DiskSpace> disks;
};

// Phases that step through their 128 steps; a phase may fail, and a gate can
// hold the plot at the start of a phase until the test opens it.
class SteppingPhases final : public plotter::PlotPhaseRunner {
public:
    uint32_t failing_phase = 99;
    uint32_t gated_phase = 99;

    void run_phase(plotter::Plotter& plotter, uint32_t phase, GPUPlotterSession*) override
    {
        if (phase == gated_phase) {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
        }
        if (phase == failing_phase) throw std::runtime_error("scripted phase failure");
        for (uint32_t s = 0; s < plotter::Plotter::steps_per_phase; ++s) plotter.finish_step();
        plotter.finish_phase();
    }
    bool wait_until_held()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; });
    }
    void open_gate()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
};

inline plotter::PlotterGeometry small_plotter_geometry()
{
    plotter::PlotterGeometry g;
    g.pipeline.node_size = 4096;
    g.pipeline.bucket_records = 1024;
    g.slice_entries = 64;
    g.match_groups = 256;
    g.park_slots = 4;
    g.park_range_capacity = 64;
    g.write_buffer_bytes = 65536;
    g.temp_spare_bytes = 4096;
    return g;
}

template <typename Predicate>
bool eventually(Predicate done)
{
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct PlottingCore {
    FakeLockedMemory memory;
    ScriptedKeyProvider keys;
    SteppingPhases phases;
    plotter::PlotterGeometry geometry = small_plotter_geometry();
    LogLines log;
    std::unique_ptr<FarmCore> core;
    const DiskProbe* disks = nullptr;  // null: the real disks

    // Settings for plotting at C10 on the CPU with a memory limit just above
    // what plotting needs, so that the plotting block is mapped exactly and
    // never touched.
    static FarmSettings plotting_settings()
    {
        FarmSettings s = small_settings();
        s.no_plotting = 0;
        s.plotting_threads = 2;
        s.rescan_interval = 3600;
        return s;
    }

    void build(FarmSettings s, const std::vector<DirectorySpec>& directories)
    {
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.start_plot_manager = false;
        platform.plotter_geometry = &geometry;
        platform.plot_phases = &phases;
        if (s.memory_limit == 0 && !s.no_plotting) {
            // The figures first, from a core that reserves nothing.
            FarmCore sizing(s, directories, {}, std::nullopt, [](const std::string&) {}, platform);
            s.memory_limit = int64_t(sizing.mining_memory + sizing.min_plotting_memory + (64 << 20));
        }
        core = std::make_unique<FarmCore>(s, directories, std::vector<GPUSpec>{}, std::nullopt, log.callback(),
                                          platform);
        core->disk_scan.probe = disks;
    }

    // Waits until the plotter has ended its plot (done or failed).
    bool wait_for_plot_end()
    {
        return eventually([&] {
            if (!core->plotter) return false;
            const plotter::PlotterStatus s = core->plotter->status();
            return s.run_state == 0 && (s.done || s.failure);
        });
    }
};

// A temporary-file directory (index 0) and a plot directory (index 1) under
// one temporary tree, with a plotting core over them.
struct PlotDirectories {
    TempTree tree;
    PlottingCore c;
    fs::path temp;
    fs::path plots;

    explicit PlotDirectories(std::vector<PlotId> ids, FarmSettings s = PlottingCore::plotting_settings())
        : temp(tree.root / "temp"), plots(tree.root / "plots")
    {
        fs::create_directories(temp);
        fs::create_directories(plots);
        c.keys.ids = std::move(ids);
        DirectorySpec t = directory(temp);
        t.plots_allowed = 0;
        DirectorySpec p = directory(plots);
        p.temp_allowed = 0;
        c.build(s, {t, p});
    }

    FarmCore& core() { return *c.core; }

    // One new temporary file in the temporary directory, the plot in the plot directory.
    static StartPlotDecision one_new_temp_file()
    {
        StartPlotDecision d;
        d.temp_choices = {~0};
        d.output_choice = ~1;
        return d;
    }
};

// Another client's hold on a file: its own open file, locked. Locks of open
// files are the open file's own, so two of them conflict within one
// process as between two clients. `fd` is -1 when the file could not be
// opened or locked.
struct OtherClientHold {
    int fd = -1;
    explicit OtherClientHold(const fs::path& path, int flags = O_RDWR)
    {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) release();
    }
    OtherClientHold(const OtherClientHold&) = delete;
    OtherClientHold& operator=(const OtherClientHold&) = delete;
    ~OtherClientHold() { release(); }
    void release()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

inline std::vector<uint8_t> file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives a finished plot of the stepping phases the table descriptors that
// real phases write, so that the mining side can open it.
inline void give_plot_tables(const fs::path& path)
{
    std::vector<uint8_t> bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), sizeof(plotformat::PlotHeader));
    plotformat::PlotHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (auto& t : header.tables) t.low_bits = 8;
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
}

}  // namespace farm_test
