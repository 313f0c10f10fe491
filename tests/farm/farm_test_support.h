#pragma once

// Shared pieces of the farm core tests: settings for a small core, a fake of
// the locked-memory calls, a fake key provider, a log collector and writers
// for plot and temporary files.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/text_encoding.h"
#include "farm/farm_core.h"
#include "plotformat/plot_header.h"
#include "pool/plot_keys.h"
#include "runtime/locked_arena.h"
#include "tests/support/test_folder.h"

namespace farm_test {

namespace fs = std::filesystem;

// A core that needs the engine but nothing else: one mining thread, no
// plotting, no benchmark, no tester.
// The text of what `call` throws; empty when it throws nothing.
inline std::string error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline FarmSettings small_settings()
{
    FarmSettings s;
    s.plotting_threads = 1;
    s.mining_threads = 1;
    s.no_plotting = 1;
    s.run_benchmark = 0;
    s.no_testing = 1;
    return s;
}

inline DirectorySpec directory(const fs::path& path, bool readonly = false)
{
    DirectorySpec d;
    d.path = path;
    d.temp_allowed = 1;
    d.plots_allowed = 1;
    d.readonly = readonly;
    return d;
}

// Maps without reserving swap and counts what is locked; locking itself is
// only pretended, so tests hold no locked memory.
class FakeLockedMemory final : public runtime::LockedMemorySystem {
public:
    int64_t page_size() override { return 4096; }
    std::unique_ptr<std::istream> open_text(const char* path) override
    {
        if (std::string(path) != "/proc/meminfo") return nullptr;
        return std::make_unique<std::istringstream>("MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapFree: 0 kB\n");
    }
    void* map(uint64_t bytes) override
    {
        std::lock_guard lock(mutex);
        mapped.push_back(bytes);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void unmap(void* address, uint64_t bytes) override
    {
        if (bytes != 0) ::munmap(address, bytes);
    }
    void retire(void* address, uint64_t bytes) override { runtime::system_locked_memory().retire(address, bytes); }
    int lock(void*, uint64_t bytes) override
    {
        std::lock_guard lock(mutex);
        locked += bytes;
        return 0;
    }
    int get_lock_limit(rlimit& limit) override
    {
        limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
        return 0;
    }
    int set_lock_limit(const rlimit&) override { return 0; }

    std::mutex mutex;
    std::vector<uint64_t> mapped;
    uint64_t locked = 0;
};

// Key kinds as the tests write them into the first byte of the key block; the
// byte after it picks the delegated case.
enum TestKeys : uint8_t { own = 0, delegated = 1, resolved = 2, bad_kind = 7 };
enum DelegatedCase : uint8_t { foreign_key = 2, configured_key = 3, registered_key = 4, inconsistent_key = 9 };

// Classifies by the record's kind and, for delegated records, by the first
// byte of the delegated key; "checks" fail for inconsistent_key.
class FakeKeyProvider final : public pool::PlotKeyProvider {
public:
    bool make_plot_keys(uint8_t*, uint8_t&, pool::PlotKeyRecord&, pool::PlotKeyStatus&) const override { return false; }
    pool::PlotKeyStatus classify_keys(const uint8_t*, const pool::PlotKeyRecord& r) const override
    {
        switch (r.kind) {
        case own: return pool::PlotKeyStatus::own;
        case resolved: return pool::PlotKeyStatus::resolved;
        case delegated:
            if (r.delegated_public_key[0] == registered_key) return pool::PlotKeyStatus::registered;
            if (r.delegated_public_key[0] == configured_key) return pool::PlotKeyStatus::configured;
            return pool::PlotKeyStatus::foreign;
        default: return pool::PlotKeyStatus::invalid;
        }
    }
    bool resolve_delegated_keys(const uint8_t*, pool::PlotKeyRecord& r, uint8_t) const override
    {
        r.kind = resolved;
        return true;
    }
    std::string check_and_describe_keys(const uint8_t*, const pool::PlotKeyRecord& r, uint8_t) const override
    {
        if (r.delegated_public_key[0] == inconsistent_key)
            throw std::runtime_error("Plot keys are inconsistent with plot id (2)");
        return "key" + std::to_string(r.delegated_public_key[0]);
    }
    bool check_keys(const uint8_t*, const pool::PlotKeyRecord&, uint8_t) const override { return true; }
};

// Collects the core's lines from any thread.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    FarmCore::LogCallback callback()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
    {
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
};

// A temporary directory tree, removed at the end.
class TempTree {
public:
    TempTree()
    {
        root = test_support::test_folder("farm_test_");
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~TempTree() { fs::remove_all(root); }

    fs::path root;
};

inline void write_bytes(const fs::path& path, const void* data, size_t size, uint64_t total_size = 0)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (total_size > size) {
        out.seekp(std::streamoff(total_size - 1));
        out.put('\0');
    }
}

struct PlotSpec {
    uint8_t version = 1;
    uint8_t level = 0;
    uint8_t completed = 1;
    uint8_t sealed = 1;
    uint8_t sparse = 0;
    bool check_matches = true;
    bool keys = true;
    uint8_t key_kind = own;
    uint8_t delegated_case = 0;
    uint8_t id_seed = 1;
};

inline PlotId plot_id_of(uint8_t seed)
{
    PlotId id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(seed * 31 + i * 7 + 1);
    return id;
}

// A plot file whose header passes the plot reader's checks when it is
// complete: no parks, the check value right after the header.
inline void write_plot(const fs::path& path, const PlotSpec& spec)
{
    auto h = std::make_unique<plotformat::PlotHeader>();
    std::memset(h.get(), 0, sizeof *h);
    h->magic = plotformat::plot_magic;
    h->version = spec.version;
    h->data_end_offset = plotformat::plot_header_bytes;
    h->check_value = 0x1122334455667788ull;
    h->sparse = spec.sparse;
    h->completed = spec.completed;
    h->sealed = spec.sealed;
    h->level_byte = spec.level;
    h->keys_present = spec.keys;
    h->link_value = 77;
    h->creation_time = 1700000000;
    const PlotId id = plot_id_of(spec.id_seed);
    std::memcpy(h->plot_id, id.data(), id.size());
    if (spec.keys) {
        pool::PlotKeyRecord record{};
        record.kind = spec.key_kind;
        record.delegated_public_key[0] = spec.delegated_case;
        pool::store_key_record(record, h->key_block);
    }
    for (auto& t : h->tables) t.low_bits = 8;
    std::vector<uint8_t> bytes(plotformat::plot_header_bytes + 8);
    std::memcpy(bytes.data(), h.get(), sizeof *h);
    const uint64_t check = spec.check_matches ? h->check_value : ~h->check_value;
    std::memcpy(bytes.data() + plotformat::plot_header_bytes, &check, 8);
    write_bytes(path, bytes.data(), bytes.size());
}

struct TempSpec {
    uint8_t version = 2;
    uint8_t level = 9;
    uint8_t count = 2;
    uint8_t index = 0;
    uint8_t sealed = 0;
    bool check_matches = false;
};

inline void write_temp(const fs::path& path, const TempSpec& spec)
{
    plotformat::TempStateRecord r;
    std::memset(&r, 0, sizeof r);
    r.magic = plotformat::temp_magic;
    r.version = spec.version;
    r.data_end_offset = plotformat::temp_state_record_bytes;
    r.check_value = 99;
    r.link_value = 5;
    r.temp_file_count = spec.count;
    r.temp_file_index = spec.index;
    r.sealed = spec.sealed;
    r.level_byte = spec.level;
    const PlotId id = plot_id_of(200);
    std::memcpy(r.plot_id, id.data(), id.size());
    std::vector<uint8_t> bytes(sizeof r + 8);
    std::memcpy(bytes.data(), &r, sizeof r);
    const uint64_t check = spec.check_matches ? r.check_value : 0;
    std::memcpy(bytes.data() + sizeof r, &check, 8);
    write_bytes(path, bytes.data(), bytes.size());
}

inline std::string hex_name(uint8_t seed, const char* extension)
{
    const PlotId id = plot_id_of(seed);
    return crypto::hex_upper_32(id.data()) + extension;
}

}  // namespace farm_test
