// The proving run's own rules on the emulated runtime, with stand-in passes
// that queue the device records the kernels would write: the level check,
// the clears before each pass, the device check and its early end, the
// read-back, the capacity, the conversion into GPUProverOutput records and
// the error texts.

// The standard and test headers go first: the emulation's device keywords
// are macros that library headers must not see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/emu/emu_device.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/prover/prover_run.h"

namespace {

using gpu::prover::ProverRun;

const GPUBackendTable& T() { return *gpu::client_backend_table(); }

// Passes that queue given bytes into the arena and take snapshots of the
// arena's front at their start, in stream order like the kernels.
class FakePasses : public gpu::prover::ProverPasses {
public:
    struct Write {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };

    std::vector<Write> first_writes, check_writes, second_writes;
    std::vector<std::string> calls;
    std::vector<ProverRun> runs;
    uint64_t snapshot_bytes = 0;
    std::vector<uint8_t> first_snapshot, second_snapshot;
    std::function<void()> first_action;

    void first_pass(const ProverRun& run) override
    {
        step("first", run, &first_snapshot, first_writes);
        if (first_action)
            first_action();
    }
    void check(const ProverRun& run) override { step("check", run, nullptr, check_writes); }
    void second_pass(const ProverRun& run) override { step("second", run, &second_snapshot, second_writes); }

private:
    void step(const char* name, const ProverRun& run, std::vector<uint8_t>* snapshot, const std::vector<Write>& writes)
    {
        calls.push_back(name);
        runs.push_back(run);
        char* arena = static_cast<char*>(run.arena);
        if (snapshot != nullptr && snapshot_bytes != 0) {
            snapshot->assign(snapshot_bytes, 0);
            ASSERT_EQ(cudaMemcpyAsync(snapshot->data(), arena, snapshot_bytes, cudaMemcpyDeviceToHost, run.stream),
                      cudaSuccess);
        }
        for (const Write& w : writes)
            ASSERT_EQ(cudaMemcpyAsync(arena + w.offset, w.bytes.data(), w.bytes.size(), cudaMemcpyHostToDevice,
                                      run.stream),
                      cudaSuccess);
    }
};

template <class T>
FakePasses::Write write_of(uint64_t offset, const std::vector<T>& values)
{
    FakePasses::Write w{offset, std::vector<uint8_t>(values.size() * sizeof(T))};
    std::memcpy(w.bytes.data(), values.data(), w.bytes.size());
    return w;
}

// Result records as the kernels write them: record i has no zero word.
std::vector<uint32_t> device_results(uint32_t level, uint32_t count)
{
    const uint32_t words = level <= 10 ? 10 : 26;
    std::vector<uint32_t> v(size_t(count) * words);
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < words; ++k)
            v[size_t(i) * words + k] = (i + 1) * 1000 + k;
    return v;
}

// One call of run_prover with every argument at hand.
struct RunCall {
    uint8_t level = 9;
    uint8_t tuple_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint16_t tuple_words[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    uint8_t plot_id[32] = {};
    uint8_t challenge[32] = {};
    uint8_t hash_input[32] = {};
    uint8_t share_threshold[32] = {};
    uint8_t block_threshold[32] = {};
    bool with_share = false;
    bool with_block = false;
    GPUProverOutput records[84];
    uint64_t capacity = 44;
    uint64_t count = 12345;
    uint8_t check_value[32];
    uint32_t found = 77, passed = 77, kind = 77;

    RunCall()
    {
        for (int i = 0; i < 32; ++i)
            plot_id[i] = uint8_t(0xA0 + i);
        std::memset(records, 0xAB, sizeof(records));
        std::memset(check_value, 0xCC, sizeof(check_value));
    }

    const char* run(gpu::prover::ProverPasses& passes, GPUProverStream* stream)
    {
        return gpu::prover::run_prover_with(passes, stream, level, tuple_bytes, tuple_words, plot_id, challenge,
                                            hash_input, with_share ? share_threshold : nullptr,
                                            with_block ? block_threshold : nullptr, records, capacity, &count,
                                            check_value, &found, &passed, &kind);
    }
};

class ProverRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::emu::reset();
        ctx_ = new GPUProverContext;
        ASSERT_EQ(cudaGetDeviceProperties(&ctx_->properties, 0), cudaSuccess);
        ctx_->total_memory = ctx_->properties.totalGlobalMem;
        ctx_->level_mask = 0x3F;
        // Room for every level at tier 1 (the largest is level 14's).
        for (uint32_t level = 9; level <= 14; ++level)
            ctx_->arena_size =
                std::max(ctx_->arena_size, gpu::prover_arena_bytes(GPULayoutKey::make(level, 1)));
        ASSERT_EQ(cudaMalloc(&ctx_->arena, ctx_->arena_size), cudaSuccess);
        ASSERT_EQ(T().create_prover_stream(ctx_, &stream_), nullptr);
    }
    void TearDown() override
    {
        T().destroy_prover_stream(stream_);
        if (ctx_ != nullptr)
            T().close_prover_context(ctx_);
        EXPECT_EQ(gpu::emu::allocated_bytes(0), 0u);
        gpu::emu::reset();
    }

    gpu::ProverArenaLayout layout(uint32_t level) const
    {
        return gpu::prover_arena_layout(ctx_->layout_key(level));
    }
    char* arena() const { return static_cast<char*>(ctx_->arena); }

    GPUProverContext* ctx_ = nullptr;
    GPUProverStream* stream_ = nullptr;
};

TEST_F(ProverRunTest, ALevelOutsideTheMaskDoesNothing)
{
    ctx_->level_mask = 0x03;  // levels 9 and 10
    // A clear would take this failure; it must still be there at the end.
    gpu::emu::fail_call(gpu::emu::Call::memset_async, cudaErrorUnknown);
    for (uint8_t level : {11, 14, 8, 15, 0, 255}) {
        FakePasses passes;
        RunCall c;
        c.level = level;
        EXPECT_STREQ(c.run(passes, stream_), "29766958") << int(level);
        EXPECT_TRUE(passes.calls.empty());
        EXPECT_EQ(c.count, 12345u);
        EXPECT_EQ(c.found, 77u);
        EXPECT_EQ(c.kind, 77u);
    }
    // The client's table runs the same check.
    RunCall c;
    c.level = 12;
    EXPECT_STREQ(T().run_prover(stream_, c.level, c.tuple_bytes, c.tuple_words, c.plot_id, c.challenge, nullptr,
                                nullptr, nullptr, c.records, 44, &c.count, nullptr, nullptr, nullptr, nullptr),
                 "29766958");
    EXPECT_EQ(c.count, 12345u);
    EXPECT_EQ(cudaMemsetAsync(ctx_->arena, 0, 4, nullptr), cudaErrorUnknown);
}

// Without thresholds both passes run, found and passed are 0, and the records
// up to the first empty one come back; levels 9-10 swap words 0 and 1 and
// leave words 10-25 alone, levels 11-14 copy all 26 words.
TEST_F(ProverRunTest, BothPassesRunWithoutACheck)
{
    for (uint8_t level : {9, 10, 12, 14}) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        const bool small = level <= 10;
        const gpu::ProverArenaLayout a = layout(level);
        const uint32_t words = small ? 10 : 26;
        std::vector<uint32_t> results = device_results(level, 5);
        std::fill_n(results.begin() + 3 * words, words, 0u);  // record 3 empty, record 4 behind it ignored
        FakePasses passes;
        passes.second_writes.push_back(write_of(a.result_region, results));

        RunCall c;
        c.level = level;
        ASSERT_EQ(c.run(passes, stream_), nullptr);
        EXPECT_EQ(passes.calls, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(c.count, 3u);
        EXPECT_EQ(c.kind, 2u);
        EXPECT_EQ(c.found, 0u);
        EXPECT_EQ(c.passed, 0u);
        EXPECT_EQ(c.check_value[0], 0xCC);
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t* dev = &results[size_t(i) * words];
            const uint32_t* out = c.records[i].words;
            if (small) {
                EXPECT_EQ(out[0], dev[1]);
                EXPECT_EQ(out[1], dev[0]);
                for (uint32_t k = 2; k < 10; ++k)
                    EXPECT_EQ(out[k], dev[k]);
                for (uint32_t k = 10; k < 26; ++k)
                    EXPECT_EQ(out[k], 0xABABABABu);
            } else {
                for (uint32_t k = 0; k < 26; ++k)
                    EXPECT_EQ(out[k], dev[k]);
            }
        }
        EXPECT_EQ(c.records[3].words[0], 0xABABABABu);
        // One run for both passes: the second rebuilds the other half.
        EXPECT_EQ(passes.runs[0].half_bit, passes.runs[1].half_bit);
    }
}

// The first clear covers the work area, the record counters behind it and the
// results, not the candidates; the second clear keeps what the second pass
// adds to: at levels 9-10 the second-table record counters and the two words
// behind the work area, at levels 11-14 those two words.
TEST_F(ProverRunTest, ClearsKeepWhatTheSecondPassAddsTo)
{
    for (uint8_t level : {9, 10, 11, 13}) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        const gpu::ProverArenaLayout a = layout(level);
        // Up to the overflow word behind the result records.
        const uint64_t first_clear = gpu::prover_overflow_word_offset(ctx_->layout_key(level)) + 4;
        const uint64_t kept_from = level <= 10 ? gpu::prover_second_pass_clear_bytes(ctx_->layout_key(level))
                                               : a.work_area_bytes;
        std::memset(arena(), 0xEE, a.candidate_region + 256);
        FakePasses passes;
        passes.snapshot_bytes = a.candidate_region + 256;
        passes.first_writes.push_back(write_of(0, std::vector<uint8_t>(a.result_region, 0x5A)));

        RunCall c;
        c.level = level;
        ASSERT_EQ(c.run(passes, stream_), nullptr);
        const auto& s1 = passes.first_snapshot;
        EXPECT_EQ(std::count(s1.begin(), s1.begin() + first_clear, 0), int64_t(first_clear));
        EXPECT_EQ(std::count(s1.begin() + a.candidate_region, s1.end(), 0xEE), 256);
        const auto& s2 = passes.second_snapshot;
        EXPECT_EQ(std::count(s2.begin(), s2.begin() + kept_from, 0), int64_t(kept_from));
        EXPECT_EQ(std::count(s2.begin() + kept_from, s2.begin() + a.work_area_bytes + 8, 0x5A),
                  int64_t(a.work_area_bytes + 8 - kept_from));
        EXPECT_GE(a.work_area_bytes + 8 - kept_from, 8u);
        EXPECT_EQ(c.count, 0u);
    }
}

// A kernel that found its area full leaves its bit in the overflow word,
// which the second pass's clear keeps: the run fails with the code of the
// earliest area (after the check when the first pass ran out of room) and
// hands back no records.
TEST_F(ProverRunTest, AFullAreaFailsTheRun)
{
    using namespace gpu::prover;
    std::vector<std::string> codes;
    for (uint32_t bit = 0; bit < 16; ++bit) {
        ASSERT_NE(prover_overflow_code(1u << bit), nullptr);
        codes.push_back(prover_overflow_code(1u << bit));
        EXPECT_STREQ(prover_overflow_code((1u << bit) | 0x80000000u | (0xFFFFu << (bit + 1))), codes.back().c_str());
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(std::unique(codes.begin(), codes.end()), codes.end()) << "two areas share a code";
    EXPECT_EQ(prover_overflow_code(0), nullptr);

    for (uint8_t level : {10, 12}) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        const gpu::ProverArenaLayout a = layout(level);
        const uint64_t word = gpu::prover_overflow_word_offset(ctx_->layout_key(level));
        ASSERT_LE(word + 4, a.candidate_region);
        {
            // Result records written, and a full area in the second pass.
            FakePasses passes;
            passes.second_writes.push_back(write_of(a.result_region, device_results(level, 2)));
            passes.second_writes.push_back(
                write_of(word, std::vector<uint32_t>{overflow_results | overflow_third_records}));
            RunCall c;
            c.level = level;
            EXPECT_STREQ(c.run(passes, stream_), "2F08C7B5");
            EXPECT_EQ(c.count, 12345u);
            EXPECT_EQ(passes.calls, (std::vector<std::string>{"first", "second"}));
        }
        {
            // The first pass's candidates overflowed: the check's answer does not count.
            FakePasses passes;
            passes.first_writes.push_back(write_of(word, std::vector<uint32_t>{overflow_second_records}));
            passes.check_writes.push_back(write_of(a.check_word, std::vector<uint32_t>{1, 0x80000000u}));
            RunCall c;
            c.level = level;
            c.with_block = true;
            EXPECT_STREQ(c.run(passes, stream_), "C35A19E7");
            EXPECT_EQ(c.count, 12345u);
            EXPECT_EQ(passes.calls, (std::vector<std::string>{"first", "check"}));
        }
        {
            // Without a check the word set in the first pass outlives the second clear.
            FakePasses passes;
            passes.first_writes.push_back(write_of(word, std::vector<uint32_t>{overflow_first_bucket}));
            RunCall c;
            c.level = level;
            EXPECT_STREQ(c.run(passes, stream_), "6C2E9B17");
            EXPECT_EQ(c.count, 12345u);
        }
        {
            // A run after a failed one starts with a clear word.
            FakePasses passes;
            passes.second_writes.push_back(write_of(a.result_region, device_results(level, 2)));
            RunCall c;
            c.level = level;
            EXPECT_EQ(c.run(passes, stream_), nullptr);
            EXPECT_EQ(c.count, 2u);
        }
    }
}

TEST_F(ProverRunTest, AZeroCheckWordEndsTheRunAfterTheFirstPass)
{
    for (int which = 0; which < 3; ++which) {
        FakePasses passes;
        RunCall c;
        c.level = 12;
        c.with_share = which != 1;
        c.with_block = which != 0;
        ASSERT_EQ(c.run(passes, stream_), nullptr);
        EXPECT_EQ(passes.calls, (std::vector<std::string>{"first", "check"}));
        EXPECT_EQ(c.count, 0u);
        EXPECT_EQ(c.kind, 1u);
        EXPECT_EQ(c.found, 0u);
        EXPECT_EQ(c.passed, 0u);
        EXPECT_EQ(c.check_value[0], 0xCC);
    }
}

// A share candidate: found, and its x values big-endian in check_value (four
// and 16 zero bytes at levels 9-10, eight at 11-14); the second pass runs.
TEST_F(ProverRunTest, AFoundCandidateFillsTheCheckValue)
{
    for (uint8_t level : {10, 13}) {
        SCOPED_TRACE(testing::Message() << "level " << int(level));
        const bool small = level <= 10;
        const gpu::ProverArenaLayout a = layout(level);
        const uint32_t record_words = small ? 6 : 10;
        std::vector<uint32_t> candidates(3 * record_words);
        for (size_t i = 0; i < candidates.size(); ++i)
            candidates[i] = 0x01020304u * uint32_t(i + 1);
        FakePasses passes;
        passes.first_writes.push_back(write_of(a.candidate_region, candidates));
        passes.check_writes.push_back(write_of(a.check_word, std::vector<uint32_t>{0, 0x80000002u}));
        passes.second_writes.push_back(write_of(a.result_region, device_results(level, 2)));

        RunCall c;
        c.level = level;
        c.with_share = true;
        ASSERT_EQ(c.run(passes, stream_), nullptr);
        EXPECT_EQ(passes.calls, (std::vector<std::string>{"first", "check", "second"}));
        EXPECT_EQ(c.found, 1u);
        EXPECT_EQ(c.passed, 0u);
        EXPECT_EQ(c.count, 2u);
        EXPECT_EQ(c.kind, 2u);
        const uint32_t xs = small ? 4 : 8;
        for (uint32_t i = 0; i < xs; ++i) {
            const uint32_t x = candidates[2 * record_words + 2 + i];
            const uint8_t be[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
            EXPECT_EQ(std::memcmp(c.check_value + 4 * i, be, 4), 0) << i;
        }
        for (uint32_t i = 4 * xs; i < 32; ++i)
            EXPECT_EQ(c.check_value[i], 0) << i;
    }
}

TEST_F(ProverRunTest, OnlyABlockCandidateLeavesTheCheckValue)
{
    const gpu::ProverArenaLayout a = layout(11);
    FakePasses passes;
    passes.check_writes.push_back(write_of(a.check_word, std::vector<uint32_t>{1, 0}));
    RunCall c;
    c.level = 11;
    c.with_block = true;
    ASSERT_EQ(c.run(passes, stream_), nullptr);
    EXPECT_EQ(passes.calls, (std::vector<std::string>{"first", "check", "second"}));
    EXPECT_EQ(c.found, 0u);
    EXPECT_EQ(c.passed, 1u);
    EXPECT_EQ(c.check_value[0], 0xCC);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.kind, 2u);
}

TEST_F(ProverRunTest, MoreRecordsThanTheCapacityWriteNothing)
{
    struct Case {
        uint8_t level;
        uint32_t records;
        uint64_t capacity;
        const char* result;
    };
    const Case cases[] = {
        {9, 60, 44, "74628892"},  {10, 45, 44, "74628892"}, {10, 44, 44, nullptr},
        {14, 84, 84, nullptr},    {14, 84, 83, "21631CAB"}, {12, 1, 0, "21631CAB"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int(k.level) << " records " << k.records);
        FakePasses passes;
        passes.second_writes.push_back(write_of(layout(k.level).result_region, device_results(k.level, k.records)));
        RunCall c;
        c.level = k.level;
        c.capacity = k.capacity;
        const char* result = c.run(passes, stream_);
        if (k.result == nullptr) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(c.count, k.records);
        } else {
            EXPECT_STREQ(result, k.result);
            EXPECT_EQ(c.count, 12345u);
            EXPECT_EQ(c.kind, 77u);
            EXPECT_EQ(c.records[0].words[0], 0xABABABABu);
        }
    }
}

// Which half each pass rebuilds, the check bits, the key and the layout.
TEST_F(ProverRunTest, HalvesKeyAndLayoutOfARun)
{
    struct Case {
        uint8_t level, byte31;
        uint32_t half_bit, check_bits;
    };
    const Case cases[] = {
        {9, 0x00, 0, 0}, {9, 0x02, 1, 0}, {9, 0x03, 1, 1}, {10, 0x21, 0, 1}, {10, 0x3E, 1, 0},
        {11, 0x04, 1, 0}, {11, 0x23, 0, 3}, {12, 0x3F, 1, 3}, {14, 0xE9, 0, 1},
    };
    ctx_->best_tier[11 - 9] = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int(k.level) << " byte " << int(k.byte31));
        FakePasses passes;
        RunCall c;
        c.level = k.level;
        c.challenge[31] = k.byte31;
        ASSERT_EQ(c.run(passes, stream_), nullptr);
        ASSERT_EQ(passes.runs.size(), 2u);
        const ProverRun& r = passes.runs[0];
        EXPECT_EQ(r.half_bit, k.half_bit);
        EXPECT_EQ(r.check_bits, k.check_bits);
        const uint32_t word_half = k.level <= 10 ? 2 : 4;
        EXPECT_EQ(r.shape.word_half, word_half);
        EXPECT_EQ(r.shape.byte_half, k.level == 9 ? 4u : 0u);
        EXPECT_EQ(r.words_of(r.half_bit), c.tuple_words + word_half * k.half_bit);
        EXPECT_EQ(r.bytes_of(1), c.tuple_bytes + (k.level == 9 ? 4 : 0));
        EXPECT_EQ(r.key.level(), k.level);
        EXPECT_EQ(r.key.tier(), k.level == 11 ? 1u : 0u);
        EXPECT_EQ(r.arena, ctx_->arena);
        EXPECT_EQ(r.stream, stream_->stream);
        EXPECT_EQ(r.chacha_key[0], 1);
        EXPECT_EQ(std::memcmp(r.chacha_key + 1, c.plot_id, 31), 0);
        EXPECT_EQ(r.challenge, c.challenge);
    }
}

TEST_F(ProverRunTest, FailuresBecomeTheirTexts)
{
    using gpu::emu::Call;
    using gpu::emu::fail_call;
    struct Case {
        const char* name;
        std::function<void(FakePasses&)> arrange;
        const char* text;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"first clear", [](FakePasses&) { fail_call(Call::memset_async, cudaErrorInvalidValue); }, "74F279C7", {}},
        {"second clear", [](FakePasses&) { fail_call(Call::memset_async, cudaErrorInvalidValue, 1); }, "D7E29454",
         {"first", "check"}},
        // The stand-in's own check write is the first copy.
        {"check word copy", [](FakePasses&) { fail_call(Call::memcpy_async, cudaErrorLaunchFailure, 1); },
         "kernel launch failed", {"first", "check"}},
        {"check word wait", [](FakePasses&) { fail_call(Call::stream_synchronize, cudaErrorLaunchFailure); },
         "kernel launch failed", {"first", "check"}},
        {"launcher code",
         [](FakePasses& p) { p.first_action = [] { throw EEE("C9EF0FFE"); }; }, "C9EF0FFE", {"first"}},
        {"other exception",
         [](FakePasses& p) { p.first_action = [] { throw std::runtime_error("x"); }; }, "4559AFEB", {"first"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakePasses passes;
        // The check passes a block candidate, so the run goes on to the second pass.
        passes.check_writes.push_back(write_of(layout(10).check_word, std::vector<uint32_t>{1, 0}));
        k.arrange(passes);
        RunCall c;
        c.level = 10;
        c.with_share = true;
        EXPECT_STREQ(c.run(passes, stream_), k.text);
        EXPECT_EQ(passes.calls, k.calls);
        EXPECT_EQ(c.count, 12345u);
        ASSERT_EQ(cudaStreamSynchronize(stream_->stream), cudaSuccess);
    }

    // A result read-back that fails after a check that passed.
    FakePasses passes;
    passes.check_writes.push_back(write_of(layout(10).check_word, std::vector<uint32_t>{1, 0}));
    RunCall c;
    c.level = 10;
    c.with_block = true;
    fail_call(Call::stream_synchronize, cudaErrorLaunchFailure, 1);
    EXPECT_STREQ(c.run(passes, stream_), "kernel launch failed");
    EXPECT_EQ(c.passed, 1u);  // set before the failing step
    EXPECT_EQ(c.count, 12345u);
}

// A stream object whose context was closed first has nothing to run on.
TEST_F(ProverRunTest, AStreamWithoutItsContextFails)
{
    T().close_prover_context(ctx_);
    ctx_ = nullptr;
    FakePasses passes;
    RunCall c;
    EXPECT_STREQ(c.run(passes, stream_), "4559AFEB");
    EXPECT_TRUE(passes.calls.empty());
}

}  // namespace
