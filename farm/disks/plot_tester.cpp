#include "farm/disks/plot_tester.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <ios>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "farm/disks/directory_placement.h"
#include "farm/disks/file_recheck.h"
#include "farm/farm_core.h"
#include "lookup/lookup_job.h"
#include "lookup/plot_file.h"
#include "pool/plot_keys.h"
#include "runtime/message_text.h"

namespace {

// A console line that could not be printed; the loop's catch-all reports it.
class PrintFailure : public std::exception {
public:
    PrintFailure(bool has_text, std::string text) : has_text(has_text), text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
    bool has_text;
    std::string text;
};

// The rules that fail a test.
[[noreturn]] void fail_test(const char* reason) { throw std::runtime_error(reason); }

// A secret key record overwritten when it goes out of scope.
struct ScrubbedKeys {
    uint8_t block[plotformat::key_block_bytes]{};
    pool::PlotKeyRecord record{};
    ~ScrubbedKeys()
    {
        pool::clear_key_record(record);
        volatile uint8_t* p = block;
        for (size_t i = 0; i < sizeof block; ++i) p[i] = 0;
    }
};

}  // namespace

// ---- The job path -------------------------------------------------------------

uint64_t PlotJobLookups::lookup(const TestChallenge& challenge)
{
    job_.reset();
    job_ = plot_.create_lookup_job(challenge, plot_tester_priority, nullptr, nullptr);
    return job_->result_count();
}

void PlotJobLookups::prove(uint64_t index, const TestChallenge& challenge)
{
    // Flag 1, a full proof, quality index 0.
    const std::shared_ptr<ProofJob> proof =
        job_->start_proof_job(index, challenge, plot_tester_priority, nullptr, nullptr, 1, 1, 0);
    uint32_t x_values[64];
    proof->full_proof(x_values);
}

// ---- The tester -----------------------------------------------------------------

PlotTester::PlotTester(FarmCore& core, Hooks hooks) : core_(core), hooks_(std::move(hooks))
{
    if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
    if (!hooks_.lookups) hooks_.lookups = [](PlotFile& plot) { return std::make_unique<PlotJobLookups>(plot); };
}

void PlotTester::print(const std::string& line)
{
    try {
        core_.log(line);
    } catch (const std::exception& e) {
        throw PrintFailure(true, e.what());
    } catch (...) {
        throw PrintFailure(false, "");
    }
}

bool PlotTester::cancelled()
{
    std::lock_guard lock(core_.state_mutex);
    if (!core_.stop_flag) return false;
    print("Test cancelled");
    return true;
}

TestChallenge PlotTester::draw_challenge()
{
    TestChallenge challenge;
    for (uint8_t& byte : challenge) byte = static_cast<uint8_t>(core_.challenge_rng());
    return challenge;
}

void PlotTester::run()
{
    for (;;) {
        TestQueueEntry entry;
        {
            std::unique_lock lock(core_.state_mutex);
            if (core_.stop_flag) return;
            if (core_.testing_queue.empty() || core_.first_scan_pending ||
                (core_.plotter_state.load() == 0 && core_.stop_requested.load() != 0)) {
                core_.testing_wake.wait(lock);
                continue;
            }
            entry = std::move(core_.testing_queue.back());
            core_.testing_queue.pop_back();
            core_.testing_busy = 1;
        }
        try {
            handle_entry(entry);
        } catch (...) {
            const char* prefix = "ERROR: 698DFBC1";
            std::string line;
            try {
                throw;
            } catch (const PrintFailure& f) {
                line = f.has_text ? std::string(prefix) + ": " + f.text : prefix;
            } catch (...) {
                line = with_failure_text(prefix);
            }
            try {
                core_.log(line);
            } catch (...) {
                try {
                    core_.log("ERROR: 926A509F");
                } catch (...) {
                }
            }
        }
        // Every way out of an entry ends it, so the planning pass never
        // waits for a tester that has moved on.
        end_entry();
    }
}

void PlotTester::end_entry()
{
    bool wake = false;
    {
        std::lock_guard lock(core_.state_mutex);
        core_.testing_busy = 0;
        if (core_.plotter_state.load() == 0 &&
            (core_.testing_queue.empty() || core_.stop_requested.load() != 0)) {
            core_.next_pass_time = Clock::now();
            wake = true;
        }
    }
    if (wake) core_.plot_manager_wake.notify_all();
}

void PlotTester::handle_entry(const TestQueueEntry& entry)
{
    std::shared_ptr<PlotFile> plot;
    try {
        if (core_.engine) plot = core_.engine->open_plot(entry.path, entry.directory_index, entry.version);
    } catch (...) {
        print(with_failure_text("WARNING: Failed to open plot " + quoted_path(entry.path)));
        return;
    }
    if (!plot) return;

    if (!core_.settings.skip_test) {
        const uint8_t level = plot->header.level_byte;
        if (!core_.level_supported(level)) {
            print("Can't test \"" + plot_display_path(plot->path) + "\", (C" + std::to_string(int(level) + 1) +
                  " is unsupported with current GPU configuration)");
            return;
        }
        if (test_plot(*plot) != PlotTestOutcome::passed) return;
    }
    embed_keys(*plot, entry);
}

PlotTestOutcome PlotTester::test_plot(PlotFile& plot)
{
    print("Start testing \"" + plot_display_path(plot.path) + "\"");
    uint8_t plot_id[32];
    std::memcpy(plot_id, plot.header.plot_id, sizeof plot_id);
    const uint8_t level = plot.header.level_byte;
    Clock::time_point deadline = hooks_.now() + std::chrono::seconds(10);
    uint64_t total = 0;
    try {
        std::unique_ptr<PlotTestLookups> lookups = hooks_.lookups(plot);
        for (uint64_t i = 0; i < challenge_count; ++i) {
            if (cancelled()) return PlotTestOutcome::cancelled;
            if (plot.failure_count.load() != 0) fail_test("Found invalid proof");
            TestChallenge challenge = draw_challenge();
            uint64_t n = lookups->lookup(challenge);
            total += n;
            if (i % proof_interval == 0) {
                const Clock::time_point now = hooks_.now();
                if (now >= deadline) {
                    print("Testing, " + std::to_string(i * 100 / challenge_count) + "%");
                    while (deadline <= now) deadline += std::chrono::seconds(10);
                }
                // A proof needs a challenge with results; the extra lookups
                // do not count towards the total.
                for (uint64_t retry = 0; n == 0 && retry < retry_limit; ++retry) {
                    challenge = draw_challenge();
                    n = lookups->lookup(challenge);
                }
                if (n == 0) fail_test("Too few proofs");
                const uint64_t r = core_.challenge_rng();
                lookups->prove(r % n, challenge);
            }
            lookups->release();
        }
        if (total < required_results) fail_test("Too few proofs");

        ScrubbedKeys keys;
        {
            std::lock_guard lock(plot.key_mutex);
            if (plot.header.keys_present == 0) fail_test("Plot does not contain keys");
            std::memcpy(keys.block, plot.header.key_block, sizeof keys.block);
        }
        keys.record = pool::key_record_from_block(keys.block);
        core_.key_provider->check_keys(plot_id, keys.record, level);
    } catch (const PrintFailure&) {
        throw;
    } catch (...) {
        print(with_failure_text("ERROR: Test failed"));
        return PlotTestOutcome::failed;
    }
    print("Test passed");
    return PlotTestOutcome::passed;
}

void PlotTester::embed_keys(PlotFile& plot, const TestQueueEntry& entry)
{
    if (!core_.resolve_delegated_plot_keys(plot)) return;
    {
        std::lock_guard lock(plot.key_mutex);
        if (!plot.keys_changed) return;
    }
    // A read-only directory stays so whatever path leads to the plot: the
    // scan judged the file by its identity (a hard link or a bind mount of a
    // read-only directory's plot), and the path is judged by where it leads.
    if (entry.readonly || core_.directory_specs.at(entry.directory_index).readonly ||
        DirectoryPlacement(core_.directory_specs).of_file(plot.path).readonly) {
        print("Can't embed secret key because directory is readonly");
        return;
    }
    // What the latest scan put out of reach of writing counts too: a disk
    // that a read-only directory could not be read in full since the plot
    // was queued holds it until a scan finds the hold ended, and that scan
    // queues the plot again.
    std::shared_ptr<const ReadOnlyReach> reach;
    bool held = false;
    {
        std::lock_guard lock(core_.state_mutex);
        reach = core_.write_reach ? core_.write_reach : std::make_shared<const ReadOnlyReach>();
        held = entry.recorded && (reach->covers(entry.recorded->id) || reach->covers(entry.recorded->directory));
        if (held) core_.held_key_plots.insert(entry.path);
    }
    if (held) {
        print("Secret key will be embedded into \"" + plot_display_path(plot.path) +
              "\" once its directory can be written");
        return;
    }
    // The keys go only into the very file the scan recorded, opened through
    // its directory without following a link, and only while nothing the
    // latest scan knows of makes it read-only.
    std::optional<RecheckedFile> file;
    const auto open_scanned_file = [&] {
        if (!entry.recorded) throw std::runtime_error("the plot was not recorded by the scan");
        file.emplace(plot.path, *entry.recorded, *reach, core_.directory_specs, O_RDWR);
        if (hooks_.before_key_write) hooks_.before_key_write();
        file->require_unchanged();
        return file->descriptor();
    };
    try {
        if (!write_plot_key_block(plot, open_scanned_file)) return;
    } catch (...) {
        print(with_failure_text("ERROR: Failed to embed secret key"));
        return;
    }
    print("Secret key was embedded into \"" + plot_display_path(plot.path) + "\"");
}

void FarmCore::testing_thread() { PlotTester(*this).run(); }

// ---- Writing the key block -----------------------------------------------------

bool write_plot_key_block(PlotFile& plot, const std::function<int()>& open_for_writing)
{
    constexpr std::streamoff keys_present_offset = offsetof(plotformat::PlotHeader, keys_present);
    constexpr std::streamoff key_block_offset = offsetof(plotformat::PlotHeader, key_block);

    std::lock_guard keys(plot.key_mutex);
    if (!plot.keys_changed) return false;
    // No lookup reads the plot through its stream while the header changes.
    std::lock_guard stream(plot.stream_mutex);
    if (plot.stream.is_open()) {
        plot.stream.exceptions(std::ios::goodbit);
        plot.stream.close();  // a failure to close changes nothing here
        plot.stream.clear();
    }

    const std::string quoted = quoted_path(plot.path);
    int fd = -1;
    try {
        fd = open_for_writing();
    } catch (...) {
        fd = -1;
    }
    if (fd < 0) throw std::runtime_error("Failed to open file for writing: " + quoted);
    auto write_at = [&](std::streamoff offset, const void* data, size_t size) {
        const auto* at = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t put = ::pwrite(fd, at, size, static_cast<off_t>(offset));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw std::runtime_error("Failed to write file: " + quoted);
            at += put;
            offset += put;
            size -= static_cast<size_t>(put);
        }
    };
    // Until the last write the file says it holds no keys, so an interrupted
    // write never leaves a partial key block that claims to be complete.
    const uint8_t absent = 0;
    const uint8_t present = 1;
    write_at(keys_present_offset, &absent, 1);
    plot.header.keys_present = 0;
    write_at(key_block_offset, plot.header.key_block, sizeof plot.header.key_block);
    write_at(keys_present_offset, &present, 1);
    plot.header.keys_present = 1;
    plot.keys_changed = 0;
    return true;
}
