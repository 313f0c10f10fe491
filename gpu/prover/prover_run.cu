// The proving run: level check, clears, the passes, the optional device check
// between them, and the read-back of the result records. The host waits only
// at the three read-backs; everything else is queued on the run's stream.

#include "gpu/prover/prover_run.h"

#include <cstring>
#include <stdexcept>

#include "gpu/arena_layout_prover.h"
#include "gpu/backend_contexts.h"
#include "gpu/eee.h"
#include "gpu/prover/prover_overflow.h"
#include "gpu/slot_guard.h"

namespace gpu::prover {

namespace {

inline constexpr uint32_t first_level = 9;
inline constexpr uint32_t last_level = 14;

// A failed copy or wait ends the run with the runtime's text.
class CudaFailure {
public:
    explicit CudaFailure(cudaError_t e) : error_(e) {}
    const char* text() const { return cudaGetErrorString(error_); }

private:
    cudaError_t error_;
};

void check_cuda(cudaError_t e)
{
    if (e != cudaSuccess)
        throw CudaFailure(e);
}

void read_back(void* host, const char* device, uint64_t bytes, cudaStream_t stream)
{
    check_cuda(cudaMemcpyAsync(host, device, bytes, cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaStreamSynchronize(stream));
}

// Reads bytes back together with the run's overflow word (which area a
// kernel found full so far), in one wait.
uint32_t read_back_with_overflow(void* host, const char* device, uint64_t bytes, const char* arena,
                                 GPULayoutKey key, cudaStream_t stream)
{
    uint32_t overflow = 0;
    check_cuda(cudaMemcpyAsync(host, device, bytes, cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaMemcpyAsync(&overflow, arena + prover_overflow_word_offset(key), sizeof(overflow),
                               cudaMemcpyDeviceToHost, stream));
    check_cuda(cudaStreamSynchronize(stream));
    return overflow;
}

bool record_empty(const uint32_t* words) { return words[2] == 0 && words[3] == 0; }

const char* run(ProverPasses& passes, GPUProverStream* stream, uint8_t level, const uint8_t* tuple_bytes,
                const uint16_t* tuple_words, const uint8_t* plot_id, const uint8_t* challenge,
                const uint8_t* check_hash_input, const uint8_t* share_threshold, const uint8_t* block_threshold,
                GPUProverOutput* records, uint64_t capacity, uint64_t* out_count, uint8_t* out_check_value,
                uint32_t* out_found, uint32_t* out_passed, uint32_t* out_result_kind)
{
    GPUProverContext* const ctx = stream->context;
    if (ctx == nullptr)
        throw std::logic_error("the stream object's context is closed");
    if (level < first_level || level > last_level || ((ctx->level_mask >> (level - first_level)) & 1) == 0)
        return "29766958";

    ProverRun r{};
    r.context = ctx;
    r.stream = stream->stream;
    r.arena = ctx->arena;
    r.key = ctx->layout_key(level);
    r.chacha_key[0] = 0x01;
    std::memcpy(r.chacha_key + 1, plot_id, 31);
    r.tuple_bytes = tuple_bytes;
    r.tuple_words = tuple_words;
    r.shape = prover_run_shape(level);
    r.half_bit = prover_half_bit(challenge[31], r.shape.word_half);
    r.challenge = challenge;
    r.check_hash_input = check_hash_input;
    r.share_threshold = share_threshold;
    r.block_threshold = block_threshold;
    r.check_bits = challenge[31] & r.shape.check_mask;

    const ProverArenaLayout a = prover_arena_layout(r.key);
    char* const arena = static_cast<char*>(ctx->arena);
    const bool small = level <= 10;

    // The work area, the two record counters behind it, the result records
    // and the overflow word behind them.
    if (cudaMemsetAsync(arena, 0, prover_overflow_word_offset(r.key) + 4, r.stream) != cudaSuccess)
        throw EEE("74F279C7");

    passes.first_pass(r);

    if (share_threshold != nullptr || block_threshold != nullptr) {
        passes.check(r);
        uint32_t check_word[2];  // low half: a block candidate; high half: 0x80000000 | share candidate
        const uint32_t overflow =
            read_back_with_overflow(check_word, arena + a.check_word, sizeof(check_word), arena, r.key, r.stream);
        // A first pass that ran out of room checked only part of its candidates.
        if (const char* code = prover_overflow_code(overflow))
            return code;
        if (out_found != nullptr)
            *out_found = check_word[1] != 0 ? 1 : 0;
        if (out_passed != nullptr)
            *out_passed = check_word[0] != 0 ? 1 : 0;
        if (check_word[1] != 0 && out_check_value != nullptr) {
            const uint64_t index = check_word[1] & 0x7FFFFFFFu;
            uint32_t candidate[10] = {};
            read_back(candidate, arena + a.candidate_region + index * r.shape.candidate_record_bytes,
                      r.shape.candidate_record_bytes, r.stream);
            std::memset(out_check_value, 0, 32);
            for (uint32_t i = 0; i < r.shape.candidate_x_words; ++i) {
                const uint32_t big_endian = __builtin_bswap32(candidate[2 + i]);
                std::memcpy(out_check_value + 4 * i, &big_endian, 4);
            }
        }
        if (check_word[0] == 0 && check_word[1] == 0) {
            // No candidate makes a share or a block: the sibling is not needed.
            if (out_count != nullptr)
                *out_count = 0;
            if (out_result_kind != nullptr)
                *out_result_kind = 1;
            return nullptr;
        }
    } else {
        if (out_found != nullptr)
            *out_found = 0;
        if (out_passed != nullptr)
            *out_passed = 0;
    }

    // The second pass adds to the candidates (levels 9-10) or the third-table
    // pairs (levels 11-14) of the first: their counters are kept.
    const uint64_t second_clear = small ? prover_second_pass_clear_bytes(r.key) : a.work_area_bytes;
    if (cudaMemsetAsync(arena, 0, second_clear, r.stream) != cudaSuccess)
        throw EEE("D7E29454");

    passes.second_pass(r);

    uint8_t* const scratch = small ? ctx->small_records : ctx->large_records;
    if (const char* code = prover_overflow_code(
            read_back_with_overflow(scratch, arena + a.result_region, a.result_bytes, arena, r.key, r.stream)))
        return code;
    const uint32_t words_per_record = r.shape.result_record_bytes / 4;
    uint64_t count = 0;
    while (count < r.shape.result_records) {
        uint32_t words[26];
        std::memcpy(words, scratch + count * r.shape.result_record_bytes, r.shape.result_record_bytes);
        if (record_empty(words))
            break;
        ++count;
    }
    if (count > capacity)
        return small ? "74628892" : "21631CAB";

    for (uint64_t i = 0; i < count; ++i) {
        uint32_t words[26];
        std::memcpy(words, scratch + i * r.shape.result_record_bytes, r.shape.result_record_bytes);
        uint32_t* out = records[i].words;
        if (small) {
            // Device order: offset, group; the caller's: group, offset. Words
            // 10-25 keep what the caller had there.
            out[0] = words[1];
            out[1] = words[0];
            for (uint32_t w = 2; w < words_per_record; ++w)
                out[w] = words[w];
        } else {
            std::memcpy(out, words, sizeof(records[i].words));
        }
    }
    if (out_count != nullptr)
        *out_count = count;
    if (out_result_kind != nullptr)
        *out_result_kind = 2;
    return nullptr;
}

}  // namespace

const char* run_prover_with(ProverPasses& passes, GPUProverStream* stream, uint8_t level,
                            const uint8_t* tuple_bytes, const uint16_t* tuple_words, const uint8_t* plot_id,
                            const uint8_t* challenge, const uint8_t* check_hash_input,
                            const uint8_t* share_threshold, const uint8_t* block_threshold,
                            GPUProverOutput* records, uint64_t capacity, uint64_t* out_count,
                            uint8_t* out_check_value, uint32_t* out_found, uint32_t* out_passed,
                            uint32_t* out_result_kind) noexcept
{
    return guarded_slot("4559AFEB", [&]() -> const char* {
        try {
            return run(passes, stream, level, tuple_bytes, tuple_words, plot_id, challenge, check_hash_input,
                       share_threshold, block_threshold, records, capacity, out_count, out_check_value, out_found,
                       out_passed, out_result_kind);
        } catch (const CudaFailure& failure) {
            return failure.text();
        }
    });
}

}  // namespace gpu::prover
