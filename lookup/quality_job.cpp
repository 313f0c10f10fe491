/*
 * Computes the quality of one plot lookup result, on the GPU from tuple codes or on the CPU from a
 * proof tree. The GPU job walks stage[2] down to its tuple stage one read at a time, picking each
 * child by a challenge bit, then has the GPU rebuild the chosen tuple code into records whose
 * selected x pair gives each quality. The CPU job reads proof-tree nodes on demand, splits each
 * value into its children's positions, orders siblings by a threshold or by comparing leaf
 * candidate ranges, and follows the challenge bits to one leaf. Read, GPU and decompression steps
 * store their result and set finishing_pending; run_finishing, under the engine mutex, resumes the
 * walk and clears that flag while it waits.
 */
#include "lookup/quality_job.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "gpu/client_handles.h"
#include "lookup/lookup_engine.h"
#include "lookup/proof_job.h"
#include "lookup/quality_job_stage.h"
#include "plotformat/tuple_code.h"
#include "pos/canonical_proof.h"
#include "pos/fx.h"
#include "pos/kbc_match.h"
#include "pos/lane_rows.h"
#include "runtime/plot_error_texts.h"

namespace {

// The link to the table-6 entry sits in the low 42 bits of a table-7 result word.
constexpr uint64_t low42_mask = (uint64_t{1} << 42) - 1;

[[noreturn]] void invalid_plot(const char* code) { runtime::throw_coded_error(runtime::invalid_plot_file_text, code); }

// Entry count of table t (2..7).
uint64_t table_entries(const PlotFile& plot, int table) { return plot.header.tables[table - 2].entry_count; }

// order_thresholds by node: table 4, 5, 6 and 7.
uint64_t order_threshold(int node) {
    // Used by split_node: when a node's split gives x - y at or above its table's threshold, the
    // first child comes first without reading any leaf. For example, node 20 (table 4) with x =
    // 20,000,000 and y = 3,000,000 gives 17,000,000, which is at least 15,000,000, so order_bit
    // becomes 0.
    if (node < 24) return 15000000;
    if (node < 28) return 30000000;
    if (node < 30) return 60000000;
    return 120000000;
}

// The challenge bit of an inner node's table: 1 for table 4 up to 4 for table 7.
int table_bit(int node) {
    // Bit 0 of challenge byte 31 is left for picking the x pair inside the final leaf. For
    // example, node 29 tests bit 3.
    if (node < 24) return 1;
    if (node < 28) return 2;
    if (node < 30) return 3;
    return 4;
}

uint32_t largest_x(const LeafCandidate& c) { return std::max({c.x[0], c.x[1], c.x[2], c.x[3]}); }

// (larger << 32) | smaller.
uint64_t pair_word(uint32_t a, uint32_t b) {
    // Example: pair_word(5, 9) and pair_word(9, 5) both give (9 << 32) | 5, so the word is
    // independent of argument order.
    return a < b ? uint64_t{b} << 32 | a : uint64_t{a} << 32 | b;
}

// Is the block of n words at b lower than the one at a (compared from the last word back)?
bool block_lower(const uint64_t* b, const uint64_t* a, int n) {
    // The last word is the most significant. Equal blocks give false, so callers never swap them.
    for (int i = n - 1; i >= 0; --i)
        if (b[i] != a[i]) return b[i] < a[i];
    return false;
}

}  // namespace

// ---- Values ------------------------------------------------------------------

uint64_t quality_of_pair(uint32_t a, uint32_t b) {
    const uint32_t smaller = std::min(a, b), larger = std::max(a, b);
    // The min and max are taken on the native values before byte swapping. Example: a = 1, b = 2
    // gives 0x0200000001000000.
    return uint64_t{__builtin_bswap32(larger)} << 32 | __builtin_bswap32(smaller);
}

// Builds the 8 pair words, then, for sibling blocks of 1, 2 and 4 words in turn, swaps the two
// blocks when the second is lower. This only orders siblings at each level and is not a full sort.
void canonical_pairs16(const uint32_t x[16], uint64_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = pair_word(x[2 * i], x[2 * i + 1]);
    // For half = 2 the blocks [2,3] and [0,1] are compared as out[3] against out[1] first, and
    // only then out[2] against out[0].
    for (int half = 1; half < 8; half *= 2) {
        for (int g = 0; g < 8; g += 2 * half)
            if (block_lower(out + g + half, out + g, half)) std::swap_ranges(out + g, out + g + half, out + g + half);
    }
}

// Record words are byte-swapped to big-endian x values. At level 10 or lower, 8 x values from
// words 2..9 give pairs 0..3, chosen by the low 2 challenge bits. Higher levels use 16 x values
// from words 10..25 and the low 3 bits.
uint64_t gpu_record_quality(const GPUProverOutput& record, uint8_t level_byte, uint8_t challenge_byte31) {
    uint64_t pairs[8];
    uint64_t chosen;
    if (level_byte <= 10) {
        uint32_t big_endian[8];
        for (int i = 0; i < 8; ++i) big_endian[i] = __builtin_bswap32(record.words[2 + i]);
        pos::canonicalize_proof8(reinterpret_cast<const uint8_t*>(big_endian), pairs);
        chosen = pairs[challenge_byte31 & 3];
    } else {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = __builtin_bswap32(record.words[10 + i]);
        canonical_pairs16(x, pairs);
        chosen = pairs[challenge_byte31 & 7];
    }
    // The low half of the chosen word is the smaller x and the high half the larger.
    // quality_of_pair reorders them anyway.
    return quality_of_pair(static_cast<uint32_t>(chosen), static_cast<uint32_t>(chosen >> 32));
}

// Splits v into x and y with v = x(x - 1)/2 + y and y < x. Example: v = 7 gives r = 3 (9 <= 14 <
// 16), base = 3, c = 4 >= 3, so x = 4 and y = 1, since 6 + 1 = 7. For v = 0 this gives x = 1 and y
// = 0.
void split_line_point(uint64_t v, uint64_t& x, uint64_t& y) {
    // x = floor(sqrt(2v)), made exact around the floating-point estimate.
    const unsigned __int128 twice = static_cast<unsigned __int128>(v) * 2;
    // The long double estimate can be off by one either way for large v, so the two loops correct
    // it against the 128-bit value 2v.
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(twice)));
    while (static_cast<unsigned __int128>(r) * r > twice) --r;
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= twice) ++r;
    // Since r*r <= 2v < (r+1)^2, c starts below (3r+1)/2. At most one step of x is needed, and it
    // leaves y below the new x.
    uint64_t px = r;
    // x (x - 1) / 2 without overflow.
    const uint64_t base = std::max((px - (px > 0 ? 1 : 0)) * (px / 2), px * ((px > 0 ? px - 1 : 0) / 2));
    uint64_t c = v - base;
    if (c >= px) {
        c -= px;
        px += 1;
    }
    x = px;
    y = c;
}

// Example: n = 1000 and value = 5,007,123 give position 123 and offset 5007. A zero n, or a
// quotient above 16 bits, rejects the plot.
void split_node_value(uint64_t value, uint64_t n, GPUTreeNode& into) {
    // The link must lie inside the table it points into.
    if (n == 0 || value / n > 0xFFFF) invalid_plot("6C41D9E2");
    into.position = static_cast<uint32_t>(value % n);
    into.offset = static_cast<uint16_t>(value / n);
}

// ---- GPU path ------------------------------------------------------------------

int GPUQualityJob::tuple_stage() const { return plot()->header.level_byte <= 10 ? 0 : 1; }

// The stored failure must be in place before complete(), so waiters see it once they wake.
void GPUQualityJob::fail(std::exception_ptr e) {
    store_failure(std::move(e));
    complete();
}

// Only one read slot exists. A second, different stage asking while the slot is still unclaimed
// raises an error, and a stage already queued is not queued twice. It returns false so advance can
// return it as "still waiting".
bool GPUQualityJob::queue_read(int s) {
    GPUTreeNode& node = stage[s];
    if (node.queued_read) return false;
    if (read_stage != -1) throw std::runtime_error("160CC6BE");
    read_stage = static_cast<int8_t>(s);
    node.queued_read = 1;
    return false;
}

// Returns true only when the walk needs nothing more. Each inner stage from 2 down, once read,
// picks code child_a or child_b by challenge bit s + 2 and splits it into the next stage using the
// entry count of table s + 3. The tuple stage then needs its read and, if qualities are wanted,
// one GPU run.
bool GPUQualityJob::advance() {
    const int t = tuple_stage();
    const uint8_t byte31 = challenge[31];
    // gpu_done on an inner stage means its child has already been split into the stage below, so
    // repeated calls skip it.
    for (int s = 2; s > t; --s) {
        GPUTreeNode& node = stage[s];
        if (node.gpu_done) continue;
        if (!node.read_done) return queue_read(s);
        const uint64_t child = (byte31 >> (s + 2)) & 1 ? node.child_b : node.child_a;
        split_node_value(child, table_entries(*plot(), s + 3), stage[s - 1]);
        node.gpu_done = 1;
    }
    GPUTreeNode& node = stage[t];
    // Without qualities, the walk ends as soon as the tuple stage's two codes are read, and no GPU
    // run is queued.
    if (!want_qualities) return node.read_done ? true : queue_read(t);
    if (node.gpu_done) return true;
    // A GPU run already queued or running returns false; its store step sets gpu_done and
    // finishing_pending.
    if (node.queued_gpu) return false;
    if (!node.read_done) return queue_read(t);
    if (gpu_stage != -1) throw std::runtime_error("B22CD125");
    gpu_stage = static_cast<int8_t>(t);
    node.queued_gpu = 1;
    return false;
}

// The claim step takes and clears the single read slot. The read step fetches the stage's two
// entries, full 64-bit codes at the tuple stage and 42-bit links above it. The store step files
// them and sets finishing_pending so run_finishing resumes the walk.
void GPUQualityJob::run_read(uint64_t read_worker) {
    int s = -1;
    std::array<uint64_t, 2> pair{};
    run_claimed_stage(
        *this,
        [&] {
            if (read_stage < 0) return false;
            s = read_stage;
            read_stage = -1;
            return true;
        },
        [&] {
            const GPUTreeNode& node = stage[s];
            const uint32_t descriptor = static_cast<uint32_t>(s + 2);
            pair = s == tuple_stage()
                       ? job_plot_reads().pair_entries64(*plot(), node.position, node.offset, read_worker, descriptor)
                       : job_plot_reads().pair_entries42(*plot(), node.position, node.offset, read_worker, descriptor);
        },
        [] {},
        [&] {
            GPUTreeNode& node = stage[s];
            if (s == tuple_stage()) {
                node.code_a = pair[0];
                node.code_b = pair[1];
            } else {
                node.child_a = pair[0];
                node.child_b = pair[1];
            }
            node.read_done = 1;
            finishing_pending = 1;
        },
        [this](std::exception_ptr e) { fail(std::move(e)); });
}

// The claim step takes the queued stage and sets gpu_running, which keeps run_finishing out until
// the release step clears it.
void GPUQualityJob::run_gpu_decompression(uint64_t gpu) {
    int t = -1;
    GPUProverOutput found_records[gpu_quality_record_capacity];
    uint64_t count = 0;
    uint8_t value[32] = {};
    uint32_t found = 0, passed = 0;
    run_claimed_stage(
        *this,
        [&] {
            if (gpu_stage < 0) return false;
            t = gpu_stage;
            gpu_stage = -1;
            gpu_running = 1;
            return true;
        },
        [&] {
            const PlotFile& file = *plot();
            const GPUTreeNode& node = stage[t];
            // The same bit rule as advance: stage t uses challenge bit t + 2 to choose between its
            // two codes.
            const uint64_t code = (challenge[31] >> (t + 2)) & 1 ? node.code_b : node.code_a;
            uint8_t tuple_bytes[8] = {};
            uint16_t tuple_words[8] = {};
            plotformat::decode_tuple_code(code, file.header.level_byte, tuple_bytes, tuple_words);
            // gpu is an index into the engine's sessions; a missing or empty slot fails the job
            // through the fail callback.
            if (gpu >= engine().gpu_sessions.size() || engine().gpu_sessions[gpu] == nullptr)
                throw std::runtime_error("no prover session on this GPU");
            const GPUProverSession& session = *engine().gpu_sessions[gpu];
            // The check hash input is passed only when some threshold is set; each threshold is
            // passed only if present.
            const bool checking = has_share_threshold || has_block_threshold;
            gpu::check_slot(session.table()->run_prover(
                session.stream(), file.header.level_byte, tuple_bytes, tuple_words, file.header.plot_id,
                challenge.data(), checking ? check_hash_input : nullptr,
                has_share_threshold ? share_threshold : nullptr, has_block_threshold ? block_threshold : nullptr,
                found_records, gpu_quality_record_capacity, &count, value, &found, &passed, nullptr));
            // The prover's count is capped so the copy into records never exceeds
            // gpu_quality_record_capacity.
            count = std::min(count, gpu_quality_record_capacity);
        },
        [&] { gpu_running = 0; },
        [&] {
            std::copy(found_records, found_records + count, records);
            record_count = count;
            std::memcpy(check_value, value, sizeof check_value);
            check_found = found != 0;
            // With a block threshold, zero records passing means this result is ruled out for
            // blocks.
            ruled_out = has_block_threshold && passed == 0;
            stage[t].gpu_done = 1;
            finishing_pending = 1;
        },
        [this](std::exception_ptr e) { fail(std::move(e)); });
}

// Runs again after every store step. If advance is still waiting, it clears finishing_pending so
// the job is not rescheduled until a read or GPU store sets it again.
void GPUQualityJob::run_finishing() {
    std::lock_guard lock(engine().mutex);
    if (is_done() || gpu_running || !finishing_pending) return;
    try {
        if (!advance()) {
            finishing_pending = 0;
            return;
        }
        const uint8_t level = plot()->header.level_byte;
        // One quality per prover record, each picked with the same challenge byte 31.
        for (uint64_t i = 0; i < record_count; ++i) qualities[i] = gpu_record_quality(records[i], level, challenge[31]);
        complete();
    } catch (...) {
        fail(std::current_exception());
    }
}

uint64_t GPUQualityJob::quality_count() {
    wait();
    if (!want_qualities) throw std::runtime_error("2D08BA1B");
    return record_count;
}

uint64_t GPUQualityJob::quality(uint64_t index) {
    wait();
    if (!want_qualities) throw std::runtime_error("74A0AB6A");
    // The bound is the array capacity, so indexes at or above record_count but inside the capacity
    // return whatever those slots hold.
    if (index >= gpu_quality_record_capacity) throw std::out_of_range("quality index out of range");
    return qualities[index];
}

// The GPU path never reports an unresolved order.
bool GPUQualityJob::unresolved() {
    wait();
    return false;
}

std::shared_ptr<ProofJob> GPUQualityJob::start_proof_job(const std::array<uint8_t, 32>& challenge_in,
                                                         job_priority priority_in, JobCompletionQueue* queue_in,
                                                         SignagePointRecord* tag_in, uint8_t flag,
                                                         uint8_t want_full_proof, uint64_t quality_index) {
    // A proof job takes over this job's reads and GPU records, so it can start only after this job
    // has finished.
    wait();
    return start_gpu_proof_job(*this, challenge_in, priority_in, queue_in, tag_in, flag, want_full_proof,
                               quality_index);
}

void GPUQualityJob::check_result(uint8_t out[32]) {
    wait();
    if (!check_found) throw std::runtime_error("6C0A8E06");
    std::memcpy(out, check_value, 32);
}

bool GPUQualityJob::has_check_result() {
    wait();
    return check_found != 0;
}

bool GPUQualityJob::check_ruled_out() {
    wait();
    return ruled_out != 0;
}

std::shared_ptr<QualityJob> start_gpu_quality_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                                  const plotformat::ParkEntry74* results, uint64_t result_count,
                                                  uint64_t index, const std::array<uint8_t, 32>& challenge,
                                                  job_priority priority, JobCompletionQueue* queue,
                                                  SignagePointRecord* tag, uint8_t want_qualities,
                                                  const uint8_t* check_hash_input, const uint8_t* share_threshold,
                                                  const uint8_t* block_threshold) {
    // Thresholds are compared against a hash of check_hash_input, so either threshold without it
    // is refused before any job is listed.
    if (index >= result_count) throw std::runtime_error("08D6E525");
    if ((share_threshold || block_threshold) && !check_hash_input)
        throw std::invalid_argument("a check threshold needs the check hash input");
    GPUTreeNode root;
    // The root stage's position and offset come from the result's table-6 link, split by the
    // table-6 entry count.
    split_node_value(results[index].low & low42_mask, table_entries(*plot, 6), root);
    auto job = engine.list_job([&]() -> LookupJob* {
        auto* j = new GPUQualityJob(engine, plot, priority, queue, tag);
        j->challenge = challenge;
        j->want_qualities = want_qualities;
        j->stage[2] = root;
        // check_hash_input is copied only when a threshold is given; otherwise it is never read.
        if (share_threshold || block_threshold) std::memcpy(j->check_hash_input, check_hash_input, 32);
        if (share_threshold) {
            std::memcpy(j->share_threshold, share_threshold, 32);
            j->has_share_threshold = 1;
        }
        if (block_threshold) {
            std::memcpy(j->block_threshold, block_threshold, 32);
            j->has_block_threshold = 1;
        }
        return j;
    });
    return std::static_pointer_cast<QualityJob>(job);
}

// ---- CPU proof tree ---------------------------------------------------------------

CPUProofTree::CPUProofTree() { std::fill(std::begin(values), std::end(values), ~uint64_t{0}); }

// Maps leaves 0-15 to descriptor 0, nodes 16-23 to 1, 24-27 to 2, 28-29 to 3 and the root to 4.
// The children of node n are 2n - 32 and 2n - 31, for example 30 gives 28 and 29.
uint32_t CPUProofTree::descriptor_of(int node) {
    if (node < 0 || node > root) throw std::runtime_error("FB51D887");
    if (node < 16) return 0;
    if (node < 24) return 1;
    if (node < 28) return 2;
    if (node < 30) return 3;
    return 4;
}

// queued_read keeps a node from being pushed twice. The queue is a stack that run_tree_read pops
// from the end.
void CPUProofTree::queue_read(int node) {
    ProofTreeNode& n = nodes[node];
    if (n.queued_read) return;
    n.queued_read = 1;
    read_queue[read_queue_count++] = static_cast<uint8_t>(node);
}

// Returns true only once the leaf's candidates are rebuilt. Before that, each call moves the leaf
// one step: it queues a read, then queues one decompression once the read is done. Callers return
// and call again after the next store.
bool CPUProofTree::request_leaf(int leaf) {
    if (leaf < 0 || leaf >= leaf_count) throw std::runtime_error("BFF687C8");
    ProofTreeNode& n = nodes[leaf];
    if (n.decompressed) return true;
    if (n.queued_decompression) return false;
    if (n.read_done) {
        n.queued_decompression = 1;
        decompression_queue[decompression_queue_count++] = static_cast<uint8_t>(leaf);
        return false;
    }
    queue_read(leaf);
    return false;
}

// The parent's value is split into x for the first child's position and y for the second. With
// threshold set, a large enough x - y fixes order_bit 0 at once.
void CPUProofTree::split_node(int node, bool threshold) {
    if (node < leaf_count || node > root) throw std::runtime_error("8952F39D");
    ProofTreeNode& n = nodes[node];
    uint64_t x, y;
    split_line_point(values[node], x, y);
    nodes[2 * node - 32].position = x;
    nodes[2 * node - 31].position = y;
    n.split = 1;
    if (threshold && x - y >= order_threshold(node)) {
        n.resolved = 1;
        n.order_bit = 0;
    }
}

// Shared read step for CPU proof trees. The claim pops the last queued node, the read fetches its
// entry by the node's descriptor and position, and the store keeps the value and sets
// finishing_pending.
void run_tree_read(LookupJob& job, CPUProofTree& tree, uint8_t& finishing_pending, uint64_t read_worker,
                   const std::function<void(std::exception_ptr)>& fail) {
    int node = -1;
    uint64_t value = 0;
    run_claimed_stage(
        job,
        [&] {
            if (tree.read_queue_count == 0) return false;
            node = tree.read_queue[--tree.read_queue_count];
            return true;
        },
        [&] {
            value = job_plot_reads().entry_at(*job.plot(), CPUProofTree::descriptor_of(node),
                                               tree.nodes[node].position, read_worker);
        },
        [] {},
        [&] {
            tree.values[node] = value;
            tree.nodes[node].read_done = 1;
            finishing_pending = 1;
        },
        fail);
}

// At most one leaf is rebuilt at a time per tree, guarded by decompression_running, which the
// release step clears even when the rebuild fails. The leaf value decodes to four ranges from
// which candidates and their y values are rebuilt.
void run_tree_decompression(LookupJob& job, CPUProofTree& tree, uint8_t& finishing_pending,
                            const char* no_candidate_code, const std::function<void(std::exception_ptr)>& fail) {
    int leaf = -1;
    LeafCandidate found[leaf_candidate_capacity]{};
    uint64_t ys[leaf_candidate_capacity]{};
    uint64_t count = 0;
    run_claimed_stage(
        job,
        [&] {
            if (tree.decompression_queue_count == 0 || tree.decompression_running) return false;
            leaf = tree.decompression_queue[--tree.decompression_queue_count];
            tree.decompression_running = 1;
            return true;
        },
        [&] {
            uint32_t ranges[4];
            plotformat::decode_multiset4(tree.values[leaf], ranges);
            count = job_plot_reads().rebuild_leaf(job.engine(), *job.plot(), ranges, found, ys);
            // A leaf with no candidate rejects the plot, using the caller's code so each job type
            // reports its own.
            if (count == 0) invalid_plot(no_candidate_code);
            count = std::min(count, leaf_candidate_capacity);
        },
        [&] { tree.decompression_running = 0; },
        [&] {
            std::copy(found, found + count, tree.candidates[leaf]);
            std::copy(ys, ys + count, tree.ys[leaf]);
            tree.counts[leaf] = count;
            tree.nodes[leaf].decompressed = 1;
            finishing_pending = 1;
        },
        fail);
}

// ---- CPU quality job --------------------------------------------------------------

void CPUQualityJob::fail(std::exception_ptr e) {
    store_failure(std::move(e));
    complete();
}

void CPUQualityJob::run_read(uint64_t read_worker) {
    run_tree_read(*this, tree, finishing_pending, read_worker, [this](std::exception_ptr e) { fail(std::move(e)); });
}

void CPUQualityJob::run_cpu_decompression() {
    run_tree_decompression(*this, tree, finishing_pending, "78DDB268",
                           [this](std::exception_ptr e) { fail(std::move(e)); });
}

// Waits, through request_leaf, until the leaf is rebuilt. low and high are the smallest and
// largest "largest x" over its candidates; for candidates whose largest x are 40, 75 and 52 this
// gives low 40 and high 75.
bool CPUQualityJob::leaf_range(int leaf, uint32_t& low, uint32_t& high) {
    if (leaf < 0 || leaf >= CPUProofTree::leaf_count) throw std::runtime_error("231624BE");
    if (!tree.request_leaf(leaf)) return false;
    if (tree.counts[leaf] == 0) throw std::runtime_error("8BC29442");
    low = ~uint32_t{0};
    high = 0;
    for (uint64_t i = 0; i < tree.counts[leaf]; ++i) {
        const uint32_t m = largest_x(tree.candidates[leaf][i]);
        low = std::min(low, m);
        high = std::max(high, m);
    }
    return true;
}

// Keeps only the leaf's candidates whose f3 output matches some candidate of the sibling leaf, in
// either order. The sibling must be rebuilt first, and only the leaf's own list shrinks. Kept
// candidates stay in their original order.
bool CPUQualityJob::filter_leaf_candidates(int leaf) {
    if (leaf < 0 || leaf >= CPUProofTree::leaf_count) throw std::runtime_error("61F03AC4");
    const int sibling = leaf ^ 1;
    if (!tree.request_leaf(sibling)) return false;
    const uint64_t own = tree.counts[leaf], other = tree.counts[sibling];
    if (own == 0) throw std::runtime_error("77D9541E");
    if (other == 0) throw std::runtime_error("2B28A9C3");
    // f3 of every candidate of both leaves at once: lanes 0.. the leaf's,
    // then the sibling's (at most 8 + 8).
    uint32_t meta_left[2 * 16] = {}, meta_right[2 * 16] = {}, meta_out[4 * 16] = {};
    pos::YValue y_left[16] = {}, y3[16] = {};
    // Each candidate fills one lane: its y, x[0] and x[1] as the left rows and x[2] and x[3] as
    // the right rows.
    auto load = [&](int which, uint64_t i, uint64_t lane) {
        const LeafCandidate& c = tree.candidates[which][i];
        y_left[lane] = tree.ys[which][i];
        meta_left[pos::lane_row_index(0, lane)] = c.x[0];
        meta_left[pos::lane_row_index(1, lane)] = c.x[1];
        meta_right[pos::lane_row_index(0, lane)] = c.x[2];
        meta_right[pos::lane_row_index(1, lane)] = c.x[3];
    };
    for (uint64_t i = 0; i < own; ++i) load(leaf, i, i);
    for (uint64_t j = 0; j < other; ++j) load(sibling, j, own + j);
    pos::compute_f3(meta_left, meta_right, y_left, meta_out, y3, own + other);
    uint64_t kept = 0;
    for (uint64_t i = 0; i < own; ++i) {
        for (uint64_t j = 0; j < other; ++j) {
            const pos::YValue a = y3[i], b = y3[own + j];
            if (!pos::is_kbc_match(a, b) && !pos::is_kbc_match(b, a)) continue;
            tree.candidates[leaf][kept] = tree.candidates[leaf][i];
            tree.ys[leaf][kept] = tree.ys[leaf][i];
            ++kept;
            break;
        }
    }
    // If no candidate pairs with the sibling, the plot is rejected.
    if (kept == 0) invalid_plot("982FD831");
    tree.counts[leaf] = kept;
    return true;
}

// Returns true once node's order_bit is final. False means it is waiting for a read or a rebuild,
// or that the job has been completed as unresolved. State is kept in the tree, so a later call
// resumes from where this one stopped.
bool CPUQualityJob::settle(int node) {
    if (node < CPUProofTree::leaf_count) throw std::runtime_error("A6CD5C84");
    ProofTreeNode& n = tree.nodes[node];
    if (!n.split) {
        if (!n.read_done) {
            tree.queue_read(node);
            return false;
        }
        tree.split_node(node, true);
    }
    if (n.resolved) return true;
    // Which child comes first is decided by the largest x of each child's
    // canonically last leaf.
    int a = -1, b = -1;
    const bool have_a = resolve_subtree(2 * node - 32, a);
    // resolve_subtree may complete the job as unresolved, so the second descent and the ranges are
    // skipped once it is done.
    if (is_done()) return false;
    const bool have_b = resolve_subtree(2 * node - 31, b);
    if (is_done() || !have_a || !have_b) return false;
    for (;;) {
        uint32_t a_low, a_high, b_low, b_high;
        const bool range_a = leaf_range(a, a_low, a_high);
        const bool range_b = leaf_range(b, b_low, b_high);
        if (!range_a || !range_b) return false;
        // When every candidate of leaf a has a lower largest x than every candidate of leaf b, a's
        // subtree goes second (order_bit 1), and the reverse gives 0.
        if (a_high < b_low) {
            n.order_bit = 1;
            break;
        }
        if (b_high < a_low) {
            n.order_bit = 0;
            break;
        }
        bool changed = false;
        for (int leaf : {a, b}) {
            const uint64_t before = tree.counts[leaf];
            // Leaves with one candidate cannot narrow further. Filtering may wait for the
            // sibling's rebuild, in which case the whole settle is retried later.
            if (before <= 1) continue;
            if (!filter_leaf_candidates(leaf)) return false;
            changed |= tree.counts[leaf] != before;
        }
        if (!changed) {
            // Single candidates (or ones no filter narrows) that still
            // overlap: the order cannot be told.
            unresolved_flag = 1;
            complete();
            return false;
        }
    }
    n.resolved = 1;
    return true;
}

// Descends from node to a leaf, settling each inner node on the way. It takes the second child
// when order_bit is 1, else the first.
bool CPUQualityJob::resolve_subtree(int node, int& leaf) {
    while (node >= CPUProofTree::leaf_count) {
        ProofTreeNode& n = tree.nodes[node];
        if (!n.resolved && !settle(node)) return false;
        node = n.order_bit ? 2 * node - 31 : 2 * node - 32;
    }
    leaf = node;
    return true;
}

// Walks from cursor toward a leaf. At each inner node the table's challenge bit is compared with
// order_bit: if equal, the walk goes to the second child, otherwise to the first. Example: at root
// 30 with byte 31 = 0x10 the bit is 1, so order_bit 1 leads to node 29. cursor keeps the progress
// across calls.
void CPUQualityJob::run_finishing() {
    std::lock_guard lock(engine().mutex);
    if (is_done() || !finishing_pending) return;
    try {
        int node = cursor;
        bool waiting = false;
        while (node >= CPUProofTree::leaf_count) {
            ProofTreeNode& n = tree.nodes[node];
            if (!n.resolved && !settle(node)) {
                waiting = true;
                break;
            }
            const int bit = (challenge[31] >> table_bit(node)) & 1;
            node = bit == n.order_bit ? 2 * node - 31 : 2 * node - 32;
            cursor = node;
        }
        // At the leaf, the candidate list is narrowed by filtering unless it already holds one
        // candidate. Candidate 0 then gives two pair words, and bit 0 of byte 31 chooses the
        // higher (1) or lower (0) of them.
        if (!waiting && tree.request_leaf(node) && (tree.counts[node] <= 1 || filter_leaf_candidates(node))) {
            const LeafCandidate& c = tree.candidates[node][0];
            const uint64_t first = pair_word(c.x[0], c.x[1]), second = pair_word(c.x[2], c.x[3]);
            const uint64_t low = std::min(first, second), high = std::max(first, second);
            const uint64_t chosen = challenge[31] & 1 ? high : low;
            quality_value = quality_of_pair(static_cast<uint32_t>(chosen), static_cast<uint32_t>(chosen >> 32));
            complete();
            return;
        }
        // settle may already have completed the job as unresolved. Otherwise the job waits for the
        // next store to set finishing_pending.
        if (!is_done()) finishing_pending = 0;
    } catch (...) {
        fail(std::current_exception());
    }
}

// The CPU path gives exactly one quality, and none when the order could not be resolved.
uint64_t CPUQualityJob::quality_count() {
    wait();
    if (unresolved_flag) throw std::runtime_error("DCEF2E08");
    return 1;
}

uint64_t CPUQualityJob::quality(uint64_t index) {
    wait();
    if (unresolved_flag) throw std::runtime_error("55C3910A");
    if (index != 0) throw std::runtime_error("C1D6A8C0");
    return quality_value;
}

bool CPUQualityJob::unresolved() {
    wait();
    return unresolved_flag != 0;
}

std::shared_ptr<ProofJob> CPUQualityJob::start_proof_job(const std::array<uint8_t, 32>& challenge_in,
                                                         job_priority priority_in, JobCompletionQueue* queue_in,
                                                         SignagePointRecord* tag_in, uint8_t flag,
                                                         uint8_t want_full_proof, uint64_t quality_index) {
    wait();
    // Version-1 plots have no compact proof, so only full-proof requests are accepted.
    if (!want_full_proof) throw std::runtime_error("75A1EEEE");
    return start_cpu_proof_job(*this, challenge_in, priority_in, queue_in, tag_in, flag, quality_index);
}

// The CPU path computes no check result, so this always throws once the job is done.
void CPUQualityJob::check_result(uint8_t[32]) {
    wait();
    throw std::runtime_error("7BE1B554");
}

std::shared_ptr<QualityJob> start_cpu_quality_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                                  const uint64_t* results, uint64_t result_count, uint64_t index,
                                                  const std::array<uint8_t, 32>& challenge, job_priority priority,
                                                  JobCompletionQueue* queue, SignagePointRecord* tag,
                                                  uint8_t want_qualities) {
    // The CPU job exists only to produce a quality, so a request without qualities is refused.
    if (!want_qualities) throw std::runtime_error("642CA3E4");
    if (index >= result_count) throw std::runtime_error("EFC9C2B7");
    const uint64_t position = results[index];
    auto job = engine.list_job([&]() -> LookupJob* {
        auto* j = new CPUQualityJob(engine, plot, priority, queue, tag);
        j->challenge = challenge;
        // The result is the table-6 position of the root. Every other node's position comes from
        // splitting its parent's value.
        j->tree.nodes[CPUProofTree::root].position = position;
        return j;
    });
    return std::static_pointer_cast<QualityJob>(job);
}
