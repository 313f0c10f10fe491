#pragma once

// Shared pieces of the lookup tests: valid plot files on disk, an engine
// without GPUs, and fake jobs whose stages record who ran them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lookup/lookup_engine.h"
#include "lookup/plot_file.h"
#include "plotformat/plot_header.h"
#include "tests/support/test_folder.h"

namespace lookup_test {

namespace fs = std::filesystem;

// A directory of small, valid plot files (parks read as zero), removed at the end.
class PlotDirectory {
public:
    PlotDirectory() {
        path = test_support::test_folder("lookup_test_");
        fs::create_directories(path);
    }
    ~PlotDirectory() { fs::remove_all(path); }

    fs::path write_plot(const std::string& name, uint8_t version, uint8_t level_byte) const {
        plotformat::PlotHeader h{};
        h.magic = plotformat::plot_magic;
        h.version = version;
        h.completed = 1;
        h.sealed = 1;
        h.level_byte = level_byte;
        h.creation_time = 1700000000;
        h.check_value = 0x0123456789ABCDEFull;
        for (int i = 0; i < 32; ++i) h.plot_id[i] = static_cast<uint8_t>(i * 7 + 1);
        uint64_t at = 12288;
        for (size_t d = 0; d < plotformat::plot_descriptor_count; ++d) {
            plotformat::PlotTableDescriptor& t = h.tables[d];
            t.low_bits = d == 5 ? 39 : 31;
            t.normalized_counts[0] = 16384 - 255;
            for (int s = 1; s < 256; ++s) t.normalized_counts[s] = 1;
            t.park_index_scale = 12345;
            for (auto& c : t.park_index_corrections) c = {-3, 4};
            t.entry_count = 1000 + d;
            t.park_count = 2;
        }
        for (size_t d = plotformat::first_stored_descriptor(version, level_byte); d < plotformat::plot_descriptor_count;
             ++d) {
            h.tables[d].first_park_offset = at;
            at += h.tables[d].park_count * plotformat::park_bytes_for_version(version);
        }
        h.data_end_offset = at;
        const fs::path file = path / name;
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(&h), sizeof h);
            out.seekp(static_cast<std::streamoff>(at));
            out.write(reinterpret_cast<const char*>(&h.check_value), 8);
        }
        return file;
    }

    fs::path path;
};

// The text of what `call` throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline LookupEngineConfig engine_config(uint64_t directories, uint64_t read_threads = 0, int32_t verbosity = 0) {
    LookupEngineConfig config;
    config.mining_threads = 1;
    config.directory_count = directories;
    config.read_threads = read_threads;
    config.verbosity = verbosity;
    return config;
}

// Collects log lines from any thread.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LookupEngine::LogCallback callback() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool contains(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// An engine over the heap without GPUs.
inline std::unique_ptr<LookupEngine> make_engine(const LookupEngineConfig& config, LogLines& log,
                                                 LookupEngine::ActivityCallback activity = nullptr) {
    return std::make_unique<LookupEngine>(config, nullptr, nullptr, 0, runtime::heap_allocator(), std::move(activity),
                                          log.callback(), nullptr);
}

// A job with no stages of its own: it is finished by hand.
class FakeJob : public LookupJob {
public:
    FakeJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, job_priority priority, JobCompletionQueue* queue,
            SignagePointRecord* tag = nullptr)
        : LookupJob(engine, std::move(plot), priority, queue, tag) {}
    int32_t kind() const override { return plot_lookup_job_kind; }

    // Ends the job as a stage does: under the engine mutex, with or without a failure.
    void finish(std::exception_ptr failure = nullptr) {
        std::lock_guard lock(engine().mutex);
        if (failure) store_failure(failure);
        complete();
    }
};

// Lists a FakeJob-derived job in the engine.
template <typename Job, typename... Args>
std::shared_ptr<Job> list(LookupEngine& engine, std::shared_ptr<PlotFile> plot, job_priority priority,
                          JobCompletionQueue* queue, Args... args) {
    auto job = engine.list_job([&] { return new Job(engine, plot, priority, queue, args...); });
    return std::static_pointer_cast<Job>(job);
}

}  // namespace lookup_test
