#pragma once

// Proof jobs: the proof behind one plot lookup result, the 64 x values whose
// tree of matches ends in its table-7 entry, or for version-2 plots the
// compact proof (the stored tuple codes under that entry, bit-packed).
//
// GPUProofJob (version-2 plots) reads the tree down to the tuple table, has
// the GPU rebuild every tuple code's subtree and forwards the candidates
// through f4 or f5 up to f7 on the CPU. CPUProofJob (version-1 plots) reads
// the whole proof tree, rebuilds all 16 leaves and searches the combination
// of leaf candidates that matches up to the challenge. Made from a finished
// quality job they take over the reads and the GPU run already done.
//
// Tables, GPUTreeNode, the proof tree and the challenge-bit rule are those
// of the quality jobs. Every field is guarded by the engine mutex; results
// are written before the job completes and read after WaitableJob::wait.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "gpu/backend_table.h"
#include "lookup/lookup_job.h"
#include "lookup/quality_job.h"

class GPUQualityJob;
class CPUQualityJob;

// Compact proofs by level byte 9 to 14: bits per tuple code, codes, bytes.
inline constexpr uint32_t compact_code_width[6] = {52, 38, 64, 56, 48, 40};
inline constexpr uint32_t compact_code_count[6] = {8, 8, 4, 4, 4, 4};
inline constexpr uint32_t compact_proof_size[6] = {52, 38, 32, 28, 24, 20};
inline constexpr uint64_t compact_proof_capacity = 52;

inline constexpr uint64_t gpu_proof_record_capacity = 84;

class GPUProofJob final : public ProofJob {
public:
    using ProofJob::ProofJob;

    bool ready_for_read() const override { return !is_done() && read_queue_count > 0; }
    bool ready_for_gpu_decompression() const override { return !is_done() && gpu_queue_count > 0; }
    bool ready_for_finishing() const override { return !is_done() && finishing_pending && gpu_runs == 0; }
    void run_read(uint64_t read_worker) override;
    void run_gpu_decompression(uint64_t gpu) override;
    void run_finishing() override;

    // "6AA4B21D" for a job made for a compact proof.
    void full_proof(uint32_t out[64]) override;
    // Copies compact_proof_size bytes: "0D6FFEF1" for a job made for a full
    // proof, "AC77334B" for a level outside 9..14, "4C6AF1DF" when the
    // capacity is smaller than the size.
    void compact_proof(uint8_t* out, uint64_t capacity) override;
    bool has_no_reference_quality() const override { return no_reference_quality != 0; }
    uint64_t reference_quality() const override { return reference_quality_value; }
    void reference_check_result(uint8_t out[32]) const override;
    bool reference_has_check_result() const override { return reference_has_check != 0; }

    // True for nodes whose reads yield tuple codes: 0-3 at levels 9 and 10,
    // 0-5 at levels 11 to 14.
    bool is_tuple_node(int node) const;

    uint32_t quality_index = 0;
    uint8_t flag = 0;
    uint8_t want_full_proof = 1;
    uint8_t read_queue[7]{};
    uint64_t read_queue_count = 0;
    uint8_t gpu_queue[16]{};  // 2 * node + child (0: code_a, 1: code_b)
    uint64_t gpu_queue_count = 0;
    // Node 6 is the table-7 entry, 4 and 5 its table-6 children, 0-3 the
    // table-5 entries below them; the children of node n are 2n - 8 and 2n - 7.
    GPUTreeNode nodes[7];
    uint8_t resolved[7]{};
    GPUProverOutput records[gpu_proof_record_capacity]{};
    uint64_t record_count = 0;
    uint8_t finishing_pending = 1;
    uint8_t gpu_runs = 0;
    uint32_t proof[64]{};  // big-endian x values
    uint8_t compact[compact_proof_capacity]{};
    uint8_t no_reference_quality = 1;
    uint64_t reference_quality_value = 0;
    uint8_t reference_check[32]{};
    uint8_t reference_has_check = 0;

private:
    bool resolve_node(int node);
    void queue_read(int node);
    void pack_compact_proof();
    void forward_to_proof();
    void fail(std::exception_ptr e);
};

class CPUProofJob final : public ProofJob {
public:
    using ProofJob::ProofJob;

    bool ready_for_read() const override { return !is_done() && tree.read_queue_count > 0; }
    bool ready_for_cpu_decompression() const override {
        return !is_done() && tree.decompression_queue_count > 0 && !tree.decompression_running;
    }
    bool ready_for_finishing() const override {
        return !is_done() && finishing_pending && !tree.decompression_running;
    }
    void run_read(uint64_t read_worker) override;
    void run_cpu_decompression() override;
    void run_finishing() override;

    void full_proof(uint32_t out[64]) override;
    // "370AA173": version-1 plots have no compact proof.
    void compact_proof(uint8_t* out, uint64_t capacity) override;
    bool has_no_reference_quality() const override { return no_reference_quality != 0; }
    uint64_t reference_quality() const override { return reference_quality_value; }
    // "2F8B17EA": the CPU path has no check result.
    void reference_check_result(uint8_t out[32]) const override;
    bool reference_has_check_result() const override { return false; }

    uint32_t quality_index = 0;
    uint8_t flag = 0;
    CPUProofTree tree;
    uint8_t finishing_pending = 1;
    uint8_t no_reference_quality = 1;
    uint64_t reference_quality_value = 0;
    uint32_t proof[64]{};  // big-endian x values

private:
    bool request_node(int node);
    void fail(std::exception_ptr e);
};

// How a combination search over the leaf candidates ended.
enum class LeafSearch { found, f7_differs, no_match, stopped };

// Tries the combinations of leaf candidates in mixed-radix order (leaf 0
// fastest) until one matches up every table; its proof (big-endian words,
// proof order) is `proof`, and it is `found` when its f7 is the challenge's
// first 32 bits. `stop` is polled now and then.
LeafSearch search_leaf_combinations(const CPUProofTree& tree, uint32_t challenge_f7, uint32_t proof[64],
                                    const std::function<bool()>& stop);

// A GPU proof job that starts from a finished quality job ("BBC0F8F8" when
// it is not done, "0E932124" when it holds more than 84 records).
std::shared_ptr<ProofJob> start_gpu_proof_job(GPUQualityJob& parent, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint8_t want_full_proof,
                                              uint64_t quality_index);
// A GPU proof job for a plot lookup result (its table-7 entry).
std::shared_ptr<ProofJob> start_gpu_proof_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                              const plotformat::ParkEntry74& result,
                                              const std::array<uint8_t, 32>& challenge, job_priority priority,
                                              JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                              uint8_t want_full_proof, uint64_t quality_index);

// A CPU proof job that starts from a finished quality job ("E736427E" when
// it is not done).
std::shared_ptr<ProofJob> start_cpu_proof_job(CPUQualityJob& parent, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint64_t quality_index);
// A CPU proof job for a plot lookup result (its table-6 position).
std::shared_ptr<ProofJob> start_cpu_proof_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                              uint64_t position, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint64_t quality_index);
