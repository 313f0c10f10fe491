#pragma once

// The plot tester: the farm core's testing thread takes the plots the first
// directory scan queued, tests each with 500 random challenges (a lookup for
// every one, a full proof for every 25th), and afterwards writes the secret
// keys of a delegated plot whose password is known into the plot file.
//
// Only the keys-present byte (offset 36) and the 512-byte key block (offset
// 88) of a finished plot are ever written, only after a passed test (or with
// "--skip-test"), never in a read-only directory, and in an order that leaves
// an interrupted file saying it holds no keys rather than a partial key block.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "farm/disks/scan_records.h"

class FarmCore;
class PlotFile;
class PlotLookupJob;

// The tester's lookups come after every mining job.
inline constexpr int64_t plot_tester_priority = INT64_MAX;

using TestChallenge = std::array<uint8_t, 32>;

// The job path of one plot under test. The real one creates the plot's own
// lookup and proof jobs and waits for each; tests pass fakes.
class PlotTestLookups {
public:
    virtual ~PlotTestLookups() = default;
    // Looks the challenge up and keeps the job; its result count. Rethrows
    // the job's failure.
    virtual uint64_t lookup(const TestChallenge& challenge) = 0;
    // Builds the full proof of result `index` of the kept lookup and waits
    // for it; a proof that fails verification throws.
    virtual void prove(uint64_t index, const TestChallenge& challenge) = 0;
    // Lets go of the kept job.
    virtual void release() = 0;
};

// The lookups through the plot's lookup jobs, at the tester's priority, with
// no completion queue and no tag.
class PlotJobLookups final : public PlotTestLookups {
public:
    explicit PlotJobLookups(PlotFile& plot) : plot_(plot) {}
    uint64_t lookup(const TestChallenge& challenge) override;
    void prove(uint64_t index, const TestChallenge& challenge) override;
    void release() override { job_.reset(); }

private:
    PlotFile& plot_;
    std::shared_ptr<PlotLookupJob> job_;
};

enum class PlotTestOutcome { passed, failed, cancelled };

class PlotTester {
public:
    using Clock = std::chrono::steady_clock;

    // Seams for tests; empty members take the real ones.
    struct Hooks {
        std::function<Clock::time_point()> now;
        std::function<std::unique_ptr<PlotTestLookups>(PlotFile&)> lookups;
        // Runs after the plot's file was opened and checked for the key
        // write-back, before its name is checked once more.
        std::function<void()> before_key_write;
    };

    static constexpr uint64_t challenge_count = 500;
    static constexpr uint64_t proof_interval = 25;
    static constexpr uint64_t required_results = 250;
    static constexpr uint64_t retry_limit = 100;

    explicit PlotTester(FarmCore& core, Hooks hooks = {});

    // The thread body: handles queued entries until the core's stop flag is seen.
    void run();

    // One queued plot from opening to the end of key embedding; the caller
    // then ends the entry (end_entry). Failures of printing leave as
    // exceptions.
    void handle_entry(const TestQueueEntry& entry);

    // The 500-challenge test of an opened plot; prints its outcome.
    PlotTestOutcome test_plot(PlotFile& plot);

    // Resolves delegated keys and, when that changed the key record, writes
    // it into the plot file unless the scan found the file read-only (by its
    // identity, whatever path led to it) or its directory is. A file that the
    // latest scan puts out of reach of writing (its disk held) is not written
    // either: it waits among the held plots for a scan that finds it
    // writable. The file is written only through a descriptor of the very
    // file the scan recorded.
    void embed_keys(PlotFile& plot, const TestQueueEntry& entry);

    // Under the state mutex: the tester is idle again; the plot manager is
    // woken when it may conclude or stop.
    void end_entry();

private:
    TestChallenge draw_challenge();
    bool cancelled();
    void print(const std::string& line);

    FarmCore& core_;
    Hooks hooks_;
};

// Writes the plot's in-memory key block into its file: under the plot's key
// mutex and then its stream mutex (closing the plot's read stream), opens the
// file with `open_for_writing` (a descriptor open for writing that stays the
// opener's; a throw or -1 when the file may not be written), then writes the
// keys-present byte 0, the key block, the keys-present byte 1; then clears
// keys_changed. Returns false when keys_changed was already clear. Throws
// "Failed to open file for writing: \"path\"" or "Failed to write file:
// \"path\""; keys_changed then stays set.
bool write_plot_key_block(PlotFile& plot, const std::function<int()>& open_for_writing);
