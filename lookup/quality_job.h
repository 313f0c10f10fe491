#pragma once

// Quality jobs: one result of a plot lookup (a table-7 entry whose f7 equals
// the challenge's first 32 bits) becomes the quality of its proof, the pair
// of x values that the challenge's last five bits select in canonical proof
// order.
//
// Tables are counted by their f-function: an entry of table t stands for
// 2^(t-1) x values and descriptor i of the plot header holds table i + 2.
// Bit t - 3 of challenge byte 31 chooses the path below an entry of table t
// (bit 4 at table 7 down to bit 0 at table 3): 0 the first child in canonical
// proof order, 1 the second.
//
// GPUQualityJob (version-2 plots) reads the path from table 7 down to the
// tuple table and has a GPU rebuild the rest (run_prover). CPUQualityJob
// (version-1 plots) reads the proof tree as far as it needs and rebuilds
// table-3 leaves on the CPU.
//
// Every field below is guarded by the engine mutex; results are written
// before the job completes and read after WaitableJob::wait.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "gpu/backend_table.h"
#include "lookup/lookup_job.h"
#include "lookup/quality_job_reads.h"
#include "plotformat/park_decoder.h"

// ---- Values ------------------------------------------------------------------

// A quality: its 8 bytes in memory are the pair as two big-endian 32-bit x
// values, the smaller first.
uint64_t quality_of_pair(uint32_t a, uint32_t b);

// The canonical order of 16 x values (plain numbers, proof order): each pair
// as (larger << 32) | smaller, then at three levels the two halves of each
// group of 2, 4 and 8 pairs swapped when the right half is lower (compared
// from its last pair back).
void canonical_pairs16(const uint32_t x[16], uint64_t out[8]);

// The quality of one GPU record: levels 9 and 10 take the pair (challenge
// byte 31 & 3) of its eight plain x values (words 2-9), levels 11 to 14 the
// pair (byte 31 & 7) of its sixteen big-endian x values (words 10-25).
uint64_t gpu_record_quality(const GPUProverOutput& record, uint8_t level_byte, uint8_t challenge_byte31);

// A line point v = x (x - 1) / 2 + y with 0 <= y < x.
void split_line_point(uint64_t v, uint64_t& x, uint64_t& y);

// ---- GPU path ------------------------------------------------------------------

// One entry on the GPU path. Its value v locates its two children in the
// table below: position = v mod N, offset = v div N (N: that table's entry
// count). On a path stage gpu_done also marks the stage as passed.
struct GPUTreeNode {
    uint32_t position = 0;
    uint16_t offset = 0;
    uint64_t code_a = 0, code_b = 0;    // tuple table: the entry's two tuple codes
    uint64_t child_a = 0, child_b = 0;  // other tables: the two 48-bit child values
    uint8_t queued_read = 0, read_done = 0, queued_gpu = 0, gpu_done = 0;
};

// Splits a stored 48-bit value by the entry count n of the table it points
// into; a plot whose counts cannot hold the value is invalid.
void split_node_value(uint64_t value, uint64_t n, GPUTreeNode& into);

inline constexpr uint64_t gpu_quality_record_capacity = 44;

class GPUQualityJob final : public QualityJob {
public:
    using QualityJob::QualityJob;

    bool ready_for_read() const override { return !is_done() && read_stage >= 0; }
    bool ready_for_gpu_decompression() const override { return !is_done() && gpu_stage >= 0; }
    bool ready_for_finishing() const override { return !is_done() && finishing_pending && !gpu_running; }
    void run_read(uint64_t read_worker) override;
    void run_gpu_decompression(uint64_t gpu) override;
    void run_finishing() override;

    uint64_t quality_count() override;
    uint64_t quality(uint64_t index) override;
    bool unresolved() override;
    std::shared_ptr<ProofJob> start_proof_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                              JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                              uint8_t want_full_proof, uint64_t quality_index) override;
    void check_result(uint8_t out[32]) override;
    bool has_check_result() override;
    bool check_ruled_out() override;

    // The stage that receives the tuple codes: 0 at levels 9 and 10 (codes of
    // two table-4 entries), 1 at levels 11 to 14 (of two table-5 entries).
    int tuple_stage() const;

    // stage[s] holds the path's entry of table s + 5 and receives its two
    // children from descriptor s + 2.
    GPUTreeNode stage[3];
    GPUProverOutput records[gpu_quality_record_capacity]{};
    uint64_t record_count = 0;
    uint8_t finishing_pending = 1;
    uint8_t gpu_running = 0;
    uint8_t want_qualities = 1;
    int8_t read_stage = -1;
    int8_t gpu_stage = -1;
    uint64_t qualities[gpu_quality_record_capacity]{};
    uint8_t check_hash_input[32]{};
    uint8_t share_threshold[32]{};
    uint8_t block_threshold[32]{};
    uint8_t has_share_threshold = 0, has_block_threshold = 0;
    uint8_t check_value[32]{};
    uint8_t check_found = 0;
    uint8_t ruled_out = 0;

private:
    // Walks the path from table 7 down, splitting read entries into the next
    // stage and queuing the next read or GPU run; true once the path is done.
    bool advance();
    bool queue_read(int s);
    void fail(std::exception_ptr e);
};

// The body of PlotLookupJobV2::start_quality_job once the plot lookup job is
// done: "08D6E525" for an index not below result_count, else a listed
// GPUQualityJob for results[index]. With a share or block threshold the
// check hash input must be given too.
std::shared_ptr<QualityJob> start_gpu_quality_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                                  const plotformat::ParkEntry74* results, uint64_t result_count,
                                                  uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                  job_priority priority, JobCompletionQueue* queue,
                                                  SignagePointRecord* tag, uint8_t want_qualities,
                                                  const uint8_t* check_hash_input, const uint8_t* share_threshold,
                                                  const uint8_t* block_threshold);

// ---- CPU path ------------------------------------------------------------------

// One node of the proof tree of a version-1 plot.
struct ProofTreeNode {
    uint64_t position = 0;  // the entry's position in its table
    uint8_t queued_read = 0, read_done = 0;
    uint8_t split = 0;                 // inner: the children's positions are known
    uint8_t queued_decompression = 0;  // leaf: waiting for or in CPU decompression
    uint8_t resolved = 0;              // inner: order_bit is settled
    uint8_t decompressed = 0;          // leaf: candidates present
    uint8_t order_bit = 0;             // inner: 1 when child 2n - 32 comes first in canonical order
};

// The proof tree of a version-1 plot and its read and decompression queues,
// shared by the CPU quality and proof jobs. Nodes 0 to 15 are table-3
// entries (the leaves), 16-23 table 4, 24-27 table 5, 28-29 table 6, 30
// table 7; the children of inner node n are 2n - 32 and 2n - 31.
struct CPUProofTree {
    static constexpr int node_count = 31;
    static constexpr int leaf_count = 16;
    static constexpr int root = 30;

    CPUProofTree();

    // The descriptor a node's value is read from ("FB51D887" outside the tree).
    static uint32_t descriptor_of(int node);
    // Queues the node's read once.
    void queue_read(int node);
    // True when the leaf is decompressed; otherwise queues its decompression
    // (when read) or its read ("BFF687C8" above 15).
    bool request_leaf(int leaf);
    // Splits a read inner node's line point into its children's positions;
    // with `threshold`, a wide split settles the order (child 2n - 31 first).
    void split_node(int node, bool threshold);

    ProofTreeNode nodes[node_count];
    uint64_t values[node_count];  // all ones until read
    LeafCandidate candidates[leaf_count][leaf_candidate_capacity]{};
    uint64_t ys[leaf_count][leaf_candidate_capacity]{};
    uint64_t counts[leaf_count]{};
    uint8_t decompression_queue[leaf_count]{};
    uint64_t decompression_queue_count = 0;
    uint8_t read_queue[node_count]{};
    uint64_t read_queue_count = 0;
    uint8_t decompression_running = 0;
};

// The read and decompression stages of a CPU job over its tree: read the
// last queued node, or rebuild the last queued leaf (no candidate: "invalid
// plot file" + no_candidate_code). Both set finishing_pending on success.
void run_tree_read(LookupJob& job, CPUProofTree& tree, uint8_t& finishing_pending, uint64_t read_worker,
                   const std::function<void(std::exception_ptr)>& fail);
void run_tree_decompression(LookupJob& job, CPUProofTree& tree, uint8_t& finishing_pending,
                            const char* no_candidate_code, const std::function<void(std::exception_ptr)>& fail);

class CPUQualityJob final : public QualityJob {
public:
    using QualityJob::QualityJob;

    bool ready_for_read() const override { return !is_done() && tree.read_queue_count > 0; }
    bool ready_for_cpu_decompression() const override {
        return !is_done() && tree.decompression_queue_count > 0 && !tree.decompression_running;
    }
    bool ready_for_finishing() const override { return !is_done() && finishing_pending; }
    void run_read(uint64_t read_worker) override;
    void run_cpu_decompression() override;
    void run_finishing() override;

    uint64_t quality_count() override;
    uint64_t quality(uint64_t index) override;
    bool unresolved() override;
    std::shared_ptr<ProofJob> start_proof_job(const std::array<uint8_t, 32>& challenge, job_priority priority,
                                              JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                              uint8_t want_full_proof, uint64_t quality_index) override;
    void check_result(uint8_t out[32]) override;
    bool has_check_result() override { return false; }
    bool check_ruled_out() override { return false; }

    CPUProofTree tree;
    uint8_t finishing_pending = 1;
    uint8_t unresolved_flag = 0;
    int cursor = CPUProofTree::root;
    uint64_t quality_value = 0;

private:
    // Each returns false while it waits for a read or a decompression (or
    // after completing the job as unresolved).
    bool settle(int node);
    bool resolve_subtree(int node, int& leaf);
    bool leaf_range(int leaf, uint32_t& low, uint32_t& high);
    bool filter_leaf_candidates(int leaf);
    void fail(std::exception_ptr e);
};

// The body of PlotLookupJobV1::start_quality_job once the plot lookup job is
// done: "642CA3E4" without want_qualities, "EFC9C2B7" for an index not below
// result_count, else a listed CPUQualityJob for the table-6 position
// results[index].
std::shared_ptr<QualityJob> start_cpu_quality_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                                  const uint64_t* results, uint64_t result_count, uint64_t index,
                                                  const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                  JobCompletionQueue* queue, SignagePointRecord* tag,
                                                  uint8_t want_qualities);
