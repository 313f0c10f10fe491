/*
 * Lets the miner's tests drive the farm core by hand: the core's mining thread stays off unless
 * asked for, and each test runs turns itself through mining_turn or drain. FakePlot hands out
 * FakePlotLookupJob objects, which start FakeQualityJob objects, which start FakeProofJob objects,
 * and every one of them is appended to the bench's shared MadeJobs. No fake job is done until the
 * test calls finish, fail or complete on it, and every result accessor waits for that first.
 * FakeMessage stands in for the pool's signage-point message, answering by scripted rules and
 * recording checks, shares and sampled plot ids. MiningBench owns all of this and tears down the
 * jobs and plots before the core that built their engine.
 */
#pragma once

// The miner's test bench: a farm core whose mining thread does not run (the
// tests run its turns), plots on disk whose lookup jobs are fakes that the
// test finishes by hand, and a signage-point message that records what the
// miner asks of it.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "farm/farm_core.h"
#include "farm/mining/quality_thresholds.h"
#include "lookup/plot_file.h"
#include "pool/signage_point.h"
#include "tests/farm/farm_test_support.h"

namespace mining_test {

using namespace farm_test;

// Declared ahead so that MadeJobs can hold pointers to them before their definitions.
class FakeQualityJob;
class FakeProofJob;
class FakePlotLookupJob;

// Every fake job made, in order, so that tests can finish and inspect them.
struct MadeJobs {
    // Appended by FakePlot::create_lookup_job in creation order, including jobs that the core
    // later cancels.
    std::vector<std::shared_ptr<FakePlotLookupJob>> lookups;
    // Appended by FakePlotLookupJob::start_quality_job.
    std::vector<std::shared_ptr<FakeQualityJob>> qualities;
    // Appended by start_fake_proof, whether the proof was started from a quality job or from a
    // lookup job.
    std::vector<std::shared_ptr<FakeProofJob>> proofs;
};

// What a proof job was started with.
struct ProofStart {
    // start_fake_proof fills this by brace initialisation in the start_proof_job parameter order
    // (challenge, priority, flag, want_full_proof, reason), so the field order must stay the same
    // as that parameter order.
    std::array<uint8_t, 32> challenge{};
    job_priority priority = 0;
    uint8_t flag = 0;
    uint8_t want_full_proof = 0;
    uint64_t reason = 0;
};

class FakeProofJob final : public ProofJob {
public:
    FakeProofJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, const ProofStart& start,
                 JobCompletionQueue* queue, SignagePointRecord* tag)
        : ProofJob(engine, std::move(plot), start.priority, queue, tag), start(start)
    {
        // Copies the challenge onto the base job, so the job carries the challenge it was started
        // with.
        challenge = start.challenge;
    }

    void full_proof(uint32_t out[64]) override
    {
        // Blocks until the test completes the job, then hands out the 64 stored words unchanged.
        wait();
        std::memcpy(out, proof, sizeof proof);
    }
    // A compact proof is never available from this fake, so any caller that asks for one gets an
    // exception.
    void compact_proof(uint8_t*, uint64_t) override { throw std::runtime_error("no compact proof"); }
    // Unless a test sets has_reference, the job reports that it has no reference quality.
    bool has_no_reference_quality() const override { return !has_reference; }
    uint64_t reference_quality() const override { return reference; }
    void reference_check_result(uint8_t out[32]) const override { std::memcpy(out, check_result, 32); }
    bool reference_has_check_result() const override { return has_check_result; }

    // The proof as x values in the order the job delivers them.
    void set_proof(const uint32_t x[64])
    {
        // Writes each x value into its own four bytes with the most significant byte first,
        // whatever the host byte order is. For example, x = 0x01020304 becomes the bytes 01 02 03
        // 04. full_proof then copies these bytes out unchanged.
        for (int i = 0; i < 64; ++i) {
            const uint8_t be[4] = {uint8_t(x[i] >> 24), uint8_t(x[i] >> 16), uint8_t(x[i] >> 8), uint8_t(x[i])};
            std::memcpy(&proof[i], be, 4);
        }
    }
    void fail(std::exception_ptr failure)
    {
        // The failure is stored before complete(), so it is already in place when the job counts
        // as done.
        store_failure(failure);
        complete();
    }

    const ProofStart start;
    // All zero until set_proof is called.
    uint32_t proof[64]{};
    bool has_reference = false;
    uint64_t reference = 0;
    bool has_check_result = false;
    uint8_t check_result[32]{};
};

// Starts a fake proof job in the engine and records it.
inline std::shared_ptr<FakeProofJob> start_fake_proof(LookupEngine& engine, std::shared_ptr<PlotFile> plot,
                                                      const ProofStart& start, JobCompletionQueue* queue,
                                                      SignagePointRecord* tag, MadeJobs& made)
{
    // The engine builds the job through the factory and returns it as the base type. The factory
    // only ever makes a FakeProofJob, so the static downcast below is exact.
    std::shared_ptr<LookupJob> job =
        engine.list_job([&] { return new FakeProofJob(engine, std::move(plot), start, queue, tag); });
    auto proof = std::static_pointer_cast<FakeProofJob>(job);
    made.proofs.push_back(proof);
    return proof;
}

// What a quality job was started with.
struct QualityStart {
    uint64_t index = 0;
    job_priority priority = 0;
    // A flag is false when the caller passed a null pointer; the matching array then stays all
    // zero.
    bool has_sp_hash = false, has_share = false, has_block = false;
    std::array<uint8_t, 32> sp_hash{}, share{}, block{};
};

class FakeQualityJob final : public QualityJob {
public:
    // The job keeps a reference to the bench's MadeJobs so that the proof jobs it starts are
    // recorded there as well.
    FakeQualityJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, const QualityStart& start,
                   JobCompletionQueue* queue, SignagePointRecord* tag, MadeJobs& made)
        : QualityJob(engine, std::move(plot), start.priority, queue, tag), start(start), made(made)
    {
    }

    uint64_t quality_count() override
    {
        // Each accessor waits first, so the miner learns nothing about the job until the test
        // completes or fails it.
        wait();
        return qualities.size();
    }
    uint64_t quality(uint64_t i) override
    {
        wait();
        // failing_quality defaults to all ones, which no real index reaches, so by default no read
        // fails. If a test sets it to 1, then quality(1) throws while quality(0) returns
        // qualities[0]. An index past the end of the vector throws out_of_range from at().
        if (i == failing_quality) throw std::runtime_error("quality unreadable");
        return qualities.at(i);
    }
    bool unresolved() override
    {
        wait();
        return is_unresolved;
    }
    std::shared_ptr<ProofJob> start_proof_job(const std::array<uint8_t, 32>& c, job_priority priority,
                                              JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                              uint8_t want_full_proof, uint64_t reason) override
    {
        wait();
        // The proof uses this job's engine and plot, so it lands in made.proofs like the proofs
        // the lookup job starts.
        return start_fake_proof(engine(), plot(), {c, priority, flag, want_full_proof, reason}, queue, tag, made);
    }
    void check_result(uint8_t out[32]) override
    {
        wait();
        // With no check result set, asking for one throws instead of handing back zeros.
        if (!has_check) throw std::runtime_error("6C0A8E06");
        std::memcpy(out, check, 32);
    }
    bool has_check_result() override
    {
        wait();
        return has_check;
    }
    bool check_ruled_out() override
    {
        wait();
        return ruled_out;
    }

    void fail(std::exception_ptr failure)
    {
        store_failure(failure);
        complete();
    }

    const QualityStart start;
    MadeJobs& made;
    std::vector<uint64_t> qualities;
    uint64_t failing_quality = ~uint64_t{0};
    bool is_unresolved = false;
    bool has_check = false;
    bool ruled_out = false;
    uint8_t check[32]{};
};

class FakePlotLookupJob final : public PlotLookupJob {
public:
    FakePlotLookupJob(LookupEngine& engine, std::shared_ptr<PlotFile> plot, job_priority priority,
                      JobCompletionQueue* queue, SignagePointRecord* tag, MadeJobs& made)
        : PlotLookupJob(engine, std::move(plot), priority, queue, tag), made(made)
    {
    }

    uint64_t result_count() override
    {
        wait();
        // This is the count that the test passed to finish().
        return results;
    }
    std::shared_ptr<QualityJob> start_quality_job(uint64_t index, const std::array<uint8_t, 32>& c,
                                                  job_priority priority, JobCompletionQueue* queue,
                                                  SignagePointRecord* tag, uint8_t, const uint8_t* sp_hash,
                                                  const uint8_t* share, const uint8_t* block) override
    {
        wait();
        QualityStart s;
        s.index = index;
        s.priority = priority;
        // Copies each of the three optional hashes. A null pointer leaves the array zeroed and the
        // flag false, so a test can tell an absent hash apart from one that is all zeros. The
        // unnamed uint8_t parameter is ignored.
        auto copy = [](const uint8_t* from, bool& has, std::array<uint8_t, 32>& to) {
            has = from != nullptr;
            if (from) std::memcpy(to.data(), from, 32);
        };
        copy(sp_hash, s.has_sp_hash, s.sp_hash);
        copy(share, s.has_share, s.share);
        copy(block, s.has_block, s.block);
        std::shared_ptr<LookupJob> job =
            engine().list_job([&] { return new FakeQualityJob(engine(), plot(), s, queue, tag, made); });
        // Unlike the proof job, the quality job gets its challenge after the engine lists it, not
        // in its constructor.
        job->challenge = c;
        auto quality = std::static_pointer_cast<FakeQualityJob>(job);
        made.qualities.push_back(quality);
        return quality;
    }
    // The miner starts proofs from quality jobs; the hello starts them here.
    std::shared_ptr<ProofJob> start_proof_job(uint64_t, const std::array<uint8_t, 32>& c, job_priority priority,
                                              JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                              uint8_t want_full_proof, uint64_t reason) override
    {
        wait();
        auto proof = start_fake_proof(engine(), plot(), {c, priority, flag, want_full_proof, reason}, queue, tag, made);
        // When proof_failure is set, the new job is already done with that failure by the time the
        // caller receives it.
        if (proof_failure) proof->fail(proof_failure);
        return proof;
    }

    void finish(uint64_t count)
    {
        // The count is stored before complete(), so a waiting result_count() reads the new count.
        results = count;
        complete();
    }
    void fail(std::exception_ptr failure)
    {
        store_failure(failure);
        complete();
    }

    MadeJobs& made;
    uint64_t results = 0;
    std::exception_ptr proof_failure;  // a proof started here fails with it at once
};

// A plot on disk whose lookups are fakes.
class FakePlot final : public PlotFile {
public:
    FakePlot(LookupEngine* engine, const fs::path& path, MadeJobs& made) : PlotFile(engine, path, 0), made(made) {}

    std::shared_ptr<PlotLookupJob> create_lookup_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                     JobCompletionQueue* queue, SignagePointRecord* tag) override
    {
        // Throws before any job exists, so a refused lookup never appears in made.lookups.
        if (fail_lookups) throw std::runtime_error("lookup refused");
        // The factory receives the plot's own shared pointer, which MiningBench::add_plot stores
        // in self right after making the plot.
        std::shared_ptr<LookupJob> job = list_job(challenge, [&](std::shared_ptr<PlotFile> self) {
            return new FakePlotLookupJob(*engine, std::move(self), priority, queue, tag, made);
        });
        auto lookup = std::static_pointer_cast<FakePlotLookupJob>(job);
        made.lookups.push_back(lookup);
        return lookup;
    }

    MadeJobs& made;
    bool fail_lookups = false;
};

inline std::array<uint8_t, 32> sha256(const std::vector<uint8_t>& bytes)
{
    std::array<uint8_t, 32> out;
    // Uses OpenSSL's one-shot digest; the intake test uses it to work out the plot filter on its
    // own.
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

inline pool::SignagePointFields test_fields(uint8_t filter_bits = 0, uint16_t pool_column = 1)
{
    pool::SignagePointFields f;
    // Fixed byte patterns keep messages reproducible: the challenge hash runs 0xC0, 0xC1, … and
    // the sp hash runs 0x50, 0x53, 0x56, … The default filter_bits of 0 lets every plot pass, as
    // the intake tests show.
    for (int i = 0; i < 32; ++i) f.challenge_hash[i] = uint8_t(0xC0 + i), f.sp_hash[i] = uint8_t(0x50 + 3 * i);
    f.difficulty = 1000;
    f.iterations = 5000000;
    f.pool_column = pool_column;
    f.deadline_seconds = 20;
    f.filter_bits = filter_bits;
    return f;
}

// What submit_share was handed.
struct SentShare {
    std::array<uint8_t, 32> plot_id{};
    uint8_t key_kind = 0;
    std::array<uint8_t, 32> challenge{};
    uint8_t level_byte = 0;
    std::array<uint8_t, 256> proof{};
    bool has_check_result = false;
    std::array<uint8_t, 32> check_result{};
    uint8_t gpu_plotted = 0;
};

// A message whose rules the test scripts: every plot passes the filter with
// its plot id as challenge unless `pos` says otherwise, check_quality answers
// `verdict` (0 unless set), and shares are recorded instead of sent.
class FakeMessage final : public pool::SignagePointMessage {
public:
    explicit FakeMessage(const pool::SignagePointFields& fields = test_fields())
        : SignagePointMessage(fields, quality_threshold_table())
    {
    }

    bool pos_challenge(const uint8_t* plot_id, uint8_t* out) const override
    {
        // Without a pos rule, the plot's own id becomes its challenge and the plot always passes.
        if (pos) return pos(plot_id, out);
        std::memcpy(out, plot_id, 32);
        return true;
    }
    int check_quality(const uint8_t* c, const uint8_t* x_pair, bool share_test, bool block_test,
                      uint8_t level_byte) const override
    {
        std::array<uint8_t, 8> pair;
        std::memcpy(pair.data(), x_pair, 8);
        // Only the first 8 bytes of x_pair are kept. With no verdict set, every check answers 0.
        checks.push_back({pair, share_test, block_test, level_byte});
        return verdict ? verdict(c, pair, share_test, block_test) : 0;
    }
    uint32_t submit_share(const uint8_t* plot_id, const pool::PlotKeyRecord& record, const uint8_t* c,
                          uint8_t level_byte, const uint8_t* proof, const uint8_t* check_result,
                          uint8_t gpu_plotted) const override
    {
        // Any record kind other than 0 or 2 makes the call throw, so a share for another key kind
        // shows up as an error.
        if (record.kind != 0 && record.kind != 2) throw std::runtime_error("cfedb539");
        SentShare s;
        std::memcpy(s.plot_id.data(), plot_id, 32);
        s.key_kind = record.kind;
        std::memcpy(s.challenge.data(), c, 32);
        s.level_byte = level_byte;
        // A full proof is 64 four-byte words, which is 256 bytes.
        std::memcpy(s.proof.data(), proof, 256);
        s.has_check_result = check_result != nullptr;
        if (check_result) std::memcpy(s.check_result.data(), check_result, 32);
        s.gpu_plotted = gpu_plotted;
        shares.push_back(s);
        return 0;
    }
    void filter_and_sample(const uint8_t* plot_id) const override
    {
        // Throws before recording, so a failed sample leaves sampled unchanged.
        if (sample_failure) throw std::runtime_error("sampling failed");
        sampled.emplace_back();
        std::memcpy(sampled.back().data(), plot_id, 32);
    }

    struct Check {
        std::array<uint8_t, 8> pair;
        bool share_test, block_test;
        uint8_t level_byte;
    };
    std::function<bool(const uint8_t*, uint8_t*)> pos;
    std::function<int(const uint8_t*, const std::array<uint8_t, 8>&, bool, bool)> verdict;
    bool sample_failure = false;
    // These fields are mutable because the overrides that fill them are const.
    mutable std::vector<Check> checks;
    mutable std::vector<SentShare> shares;
    mutable std::vector<std::array<uint8_t, 32>> sampled;
};

// A core with the engine and the mineable set, whose mining thread the test
// drives one turn at a time.
struct MiningBench {
    explicit MiningBench(int32_t verbosity = 0, bool start_miner = false)
    {
        // The core gets no plot directories, no GPUs and no plot manager. Its mining thread runs
        // only when start_miner is set; otherwise the test drives every turn.
        FarmSettings settings = small_settings();
        settings.verbosity = verbosity;
        FarmCorePlatform platform;
        platform.locked_memory = &memory;
        platform.key_provider = &keys;
        platform.start_plot_manager = false;
        platform.start_miner = start_miner;
        core = std::make_unique<FarmCore>(settings, std::vector<DirectorySpec>{}, std::vector<GPUSpec>{},
                                          std::nullopt, log.callback(), platform);
        // Clearing the log here means each test sees only its own lines.
        log.take();  // the start-up lines
    }
    ~MiningBench()
    {
        // Jobs hold the engine: they go before the core.
        made = MadeJobs();
        // Plots go next, since they were made with the core's engine pointer.
        plots.clear();
        core.reset();
    }

    // A mineable plot of that version and level byte; its id comes from seed.
    std::shared_ptr<FakePlot> add_plot(uint8_t seed, uint8_t level_byte = 12, uint8_t version = 2,
                                       uint8_t key_kind = own)
    {
        PlotSpec spec;
        spec.version = version;
        spec.level = level_byte;
        spec.id_seed = seed;
        spec.key_kind = key_kind;
        // The file is named from the seed, so plots with different seeds get different files.
        const fs::path path = tree.root / hex_name(seed, ".fpt");
        write_plot(path, spec);
        auto plot = std::make_shared<FakePlot>(core->engine.get(), path, made);
        // self is set before the plot is added, because list_job hands this pointer to the job
        // factory.
        plot->self = plot;
        // This uses EXPECT rather than ASSERT, so a refused plot is still returned and kept.
        EXPECT_TRUE(core->add_mineable_plot(plot));
        plots.push_back(plot);
        return plot;
    }

    SignagePointRecord* record(size_t i)
    {
        std::lock_guard lock(core->signage_point_mutex);
        // The lookup is done under the core's mutex. An index past the end gives nullptr, which
        // tests use to see that a record was retired or never made.
        return i < core->signage_points.size() ? core->signage_points[i].get() : nullptr;
    }
    // Runs turns until the queue is empty.
    void drain()
    {
        // With a zero wait the loop never blocks; it stops at the first turn that returns false.
        while (core->mining_turn(std::chrono::milliseconds(0))) {
        }
    }

    // These are declared before core so that they outlive it; the core is given pointers to memory
    // and keys.
    FakeLockedMemory memory;
    FakeKeyProvider keys;
    LogLines log;
    TempTree tree;
    std::unique_ptr<FarmCore> core;
    std::vector<std::shared_ptr<FakePlot>> plots;
    MadeJobs made;
};

}  // namespace mining_test
