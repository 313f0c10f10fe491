/*
 * Builds proofs of space for one matched table-7 entry by walking its proof tree from the root
 * down to the stored leaf data, in a GPU form and a CPU form. Each job keeps its tree nodes as
 * flags and queues. run_read and the decompression stages each claim one queued item and record
 * its result. run_finishing, under the engine mutex, walks the tree again and queues whatever is
 * still missing until the whole tree is in. Only then does it drop the lock to pack a compact
 * proof, forward the GPU records up to table 7, or, for CPU jobs, search the leaf candidates for a
 * combination that matches through f7. The start functions list a new job either from a lookup
 * result or from a finished quality job, whose reads and decoded leaves are copied so they are not
 * repeated.
 */
#include "lookup/proof_job.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "gpu/client_handles.h"
#include "lookup/cpu_forwarding.h"
#include "lookup/lookup_engine.h"
#include "lookup/quality_job_stage.h"
#include "plotformat/park_bit_stream.h"
#include "plotformat/tuple_code.h"
#include "pos/fx.h"
#include "pos/kbc_match.h"
#include "pos/lane_rows.h"
#include "runtime/plot_error_texts.h"

namespace {

// The link into table 6 is the low 42 bits of a table-7 entry.
constexpr uint64_t low42_mask = (uint64_t{1} << 42) - 1;

[[noreturn]] void invalid_plot(const char* code) { runtime::throw_coded_error(runtime::invalid_plot_file_text, code); }

// header.tables starts at table 2, so table 6 is tables[4].
uint64_t table_entries(const PlotFile& plot, int table) { return plot.header.tables[table - 2].entry_count; }

// Uses the same big-endian first four bytes as challenge_f7; the f7 that a proof reaches is
// compared against this value.
uint32_t challenge_top(const std::array<uint8_t, 32>& c) {
    return uint32_t{c[0]} << 24 | uint32_t{c[1]} << 16 | uint32_t{c[2]} << 8 | c[3];
}

}  // namespace

// ---- GPU proof job ----------------------------------------------------------------

void GPUProofJob::fail(std::exception_ptr e) {
    // The failure is stored before complete(), so waiters woken by the completion find it.
    store_failure(std::move(e));
    complete();
}

// Tuple nodes hold compressed leaf codes instead of links: nodes 0 to 3 at level 10 or below,
// nodes 0 to 5 above it. Above level 10, nodes 4 and 5 already hold the codes and nodes 0 to 3 are
// never reached.
bool GPUProofJob::is_tuple_node(int node) const { return node < (plot()->header.level_byte <= 10 ? 4 : 6); }

void GPUProofJob::queue_read(int node) {
    GPUTreeNode& n = nodes[node];
    // A node already queued is not queued again, so read_queue holds no duplicates however often
    // resolve_node asks.
    if (n.queued_read) return;
    n.queued_read = 1;
    read_queue[read_queue_count++] = static_cast<uint8_t>(node);
}

// Returns true once a node and everything under it is ready, queuing missing reads or GPU runs on
// the way. The children of node x are 2x - 8 and 2x - 7: node 6 has children 4 and 5, node 4 has 0
// and 1, and node 5 has 2 and 3.
bool GPUProofJob::resolve_node(int node) {
    if (node < 0 || node > 6) throw std::runtime_error("D748B718");
    GPUTreeNode& n = nodes[node];
    if (is_tuple_node(node)) {
        // A compact proof needs only the stored codes, so a finished read is enough.
        if (!want_full_proof) {
            if (n.read_done) return true;
            queue_read(node);
            return false;
        }
        // A full proof needs two GPU runs per tuple node, one per code.
        if (n.gpu_done >= 2) return true;
        if (n.queued_gpu) return false;
        if (n.read_done) {
            // A GPU entry e names node e / 2, with code_a when e is even and code_b when it is
            // odd; node 3 queues entries 6 and 7.
            gpu_queue[gpu_queue_count++] = static_cast<uint8_t>(2 * node);
            gpu_queue[gpu_queue_count++] = static_cast<uint8_t>(2 * node + 1);
            n.queued_gpu = 1;
            return false;
        }
        queue_read(node);
        return false;
    }
    if (!resolved[node]) {
        if (!n.read_done) {
            queue_read(node);
            return false;
        }
        // Node 6's links are split using table 5's entry count, and the links of nodes 4 and 5
        // using table 4's. Each split fills the child node that its later read uses.
        const uint64_t below = table_entries(*plot(), node == 6 ? 5 : 4);
        split_node_value(n.child_a, below, nodes[2 * node - 8]);
        split_node_value(n.child_b, below, nodes[2 * node - 7]);
        // resolved keeps later passes from splitting this node again and overwriting its children.
        resolved[node] = 1;
    }
    // Both children are visited before the results are combined, so one pass queues the work of
    // both subtrees.
    const bool first = resolve_node(2 * node - 8);
    const bool second = resolve_node(2 * node - 7);
    return first && second;
}

void GPUProofJob::run_read(uint64_t read_worker) {
    // node and pair carry the claimed node from the claim step through the read to the commit
    // step.
    int node = -1;
    std::array<uint64_t, 2> pair{};
    run_claimed_stage(
        *this,
        [&] {
            if (read_queue_count == 0) return false;
            node = read_queue[--read_queue_count];
            return true;
        },
        [&] {
            const GPUTreeNode& n = nodes[node];
            uint32_t descriptor;
            // The descriptor follows tree depth: 4 for the root, 3 for nodes 4 and 5, and 2 for
            // nodes 0 to 3.
            if (node == 6) {
                descriptor = 4;
            } else if (node == 4 || node == 5) {
                descriptor = 3;
            } else if (node >= 0 && node < 4) {
                descriptor = 2;
            } else {
                throw std::runtime_error("D748B718");
            }
            // Tuple nodes store two 64-bit codes; link nodes store two 42-bit links.
            pair = is_tuple_node(node)
                       ? job_plot_reads().pair_entries64(*plot(), n.position, n.offset, read_worker, descriptor)
                       : job_plot_reads().pair_entries42(*plot(), n.position, n.offset, read_worker, descriptor);
        },
        [] {},
        [&] {
            GPUTreeNode& n = nodes[node];
            if (is_tuple_node(node)) {
                n.code_a = pair[0];
                n.code_b = pair[1];
            } else {
                n.child_a = pair[0];
                n.child_b = pair[1];
            }
            // finishing_pending asks run_finishing to walk the tree again now that this node is
            // in.
            n.read_done = 1;
            finishing_pending = 1;
        },
        [this](std::exception_ptr e) { fail(std::move(e)); });
}

void GPUProofJob::run_gpu_decompression(uint64_t gpu) {
    int entry = -1;
    // Prover output goes into a local buffer and is only appended to records in the commit step.
    GPUProverOutput found[gpu_quality_record_capacity];
    uint64_t count = 0;
    run_claimed_stage(
        *this,
        [&] {
            if (gpu_queue_count == 0) return false;
            entry = gpu_queue[--gpu_queue_count];
            // gpu_runs counts claimed runs still under way; the step after the work takes it back
            // down.
            ++gpu_runs;
            return true;
        },
        [&] {
            const PlotFile& file = *plot();
            const GPUTreeNode& n = nodes[entry / 2];
            uint8_t tuple_bytes[8] = {};
            uint16_t tuple_words[8] = {};
            // The level byte decides how the code unpacks into tuple bytes and words.
            plotformat::decode_tuple_code(entry % 2 ? n.code_b : n.code_a, file.header.level_byte, tuple_bytes,
                                          tuple_words);
            // A missing session for this GPU index fails the job instead of indexing past
            // gpu_sessions.
            if (gpu >= engine().gpu_sessions.size() || engine().gpu_sessions[gpu] == nullptr)
                throw std::runtime_error("no prover session on this GPU");
            const GPUProverSession& session = *engine().gpu_sessions[gpu];
            gpu::check_slot(session.table()->run_prover(session.stream(), file.header.level_byte, tuple_bytes,
                                                        tuple_words, file.header.plot_id, challenge.data(), nullptr,
                                                        nullptr, nullptr, found, gpu_quality_record_capacity, &count,
                                                        nullptr, nullptr, nullptr, nullptr));
            // A stored code that yields no prover output cannot come from a valid plot.
            if (count == 0) invalid_plot("FE0D4FC4");
            // count may report more outputs than found can hold; only the stored ones are used.
            count = std::min(count, gpu_quality_record_capacity);
        },
        [&] { --gpu_runs; },
        [&] {
            // Outputs beyond gpu_proof_record_capacity are dropped. gpu_done reaching 2 tells
            // resolve_node that both codes of the node are done.
            for (uint64_t i = 0; i < count && record_count < gpu_proof_record_capacity; ++i)
                records[record_count++] = found[i];
            ++nodes[entry / 2].gpu_done;
            finishing_pending = 1;
        },
        [this](std::exception_ptr e) { fail(std::move(e)); });
}

void GPUProofJob::pack_compact_proof() {
    const uint8_t level = plot()->header.level_byte;
    // Code widths and proof sizes are tabled for levels 9 to 14 only.
    if (level < 9 || level > 14) throw std::runtime_error("3971267D");
    const uint32_t width = compact_code_width[level - 9];
    // A 64-bit width needs its own mask, because shifting 1 by 64 bits is undefined.
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    plotformat::ParkBitWriter writer(compact, compact_proof_capacity);
    // Levels up to 10 write the codes of nodes 0 to 3, and higher levels those of nodes 4 and 5,
    // each as code_a then code_b. That gives 8 or 4 codes of width bits each.
    const int first = level <= 10 ? 0 : 4, last = level <= 10 ? 3 : 5;
    for (int node = first; node <= last; ++node) {
        writer.write(nodes[node].code_a & mask, width);
        writer.write(nodes[node].code_b & mask, width);
    }
    writer.flush();
}

void GPUProofJob::forward_to_proof() {
    ProofScratch& scratch = proof_scratch_of(engine().proof_scratch.get());
    uint64_t n5;
    if (plot()->header.level_byte <= 10) {
        // At level 10 or below, the GPU records enter at table 4, capped at forward_f4_limit, and
        // are matched on to table 5. Above level 10 they enter table 5 directly.
        const uint64_t n4 = forward_f4_batch(records, std::min(record_count, forward_f4_limit), scratch.table4);
        n5 = match_and_forward_f5(scratch, scratch.table4, n4, scratch.table5, match_f5_limit);
    } else {
        n5 = forward_f5_batch(records, record_count, scratch.table5);
    }
    const uint64_t n6 = match_and_forward_f6(scratch, scratch.table5, n5, scratch.table6, match_f6_limit);
    const uint64_t n7 = match_and_forward_f7(scratch, scratch.table6, n6, scratch.table7, match_f7_limit);
    const uint32_t want = challenge_top(challenge);
    // The first table-7 result whose leading word equals the challenge's top 32 bits gives the
    // proof, copied from its words starting at index 3.
    for (uint64_t i = 0; i < n7; ++i) {
        if (scratch.table7[i].words[0] != want) continue;
        std::memcpy(proof, &scratch.table7[i].words[3], sizeof proof);
        return;
    }
    throw std::runtime_error("D86EC90D");
}

void GPUProofJob::run_finishing() {
    std::unique_lock lock(engine().mutex);
    if (!ready_for_finishing()) return;
    try {
        // resolve_node runs under the lock because it reads and queues shared node state. A false
        // result clears finishing_pending, so only a later read or GPU commit brings the job back.
        if (!resolve_node(6)) {
            finishing_pending = 0;
            return;
        }
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    // Every read and GPU run is in: nothing but a cancel touches the job
    // now, so the packing or forwarding runs without the lock.
    finishing_pending = 0;
    lock.unlock();
    std::exception_ptr caught;
    try {
        if (want_full_proof) {
            forward_to_proof();
        } else {
            pack_compact_proof();
        }
    } catch (...) {
        caught = std::current_exception();
    }
    lock.lock();
    // A cancel during the unlocked work has already completed the job, so the result is dropped.
    if (is_done()) return;
    if (caught) {
        fail(caught);
        return;
    }
    complete();
}

void GPUProofJob::full_proof(uint32_t out[64]) {
    // Only a full-proof job fills proof, and this is checked before waiting.
    if (!want_full_proof) throw std::runtime_error("6AA4B21D");
    wait();
    std::memcpy(out, proof, sizeof proof);
}

void GPUProofJob::compact_proof(uint8_t* out, uint64_t capacity) {
    if (want_full_proof) throw std::runtime_error("0D6FFEF1");
    wait();
    const uint8_t level = plot()->header.level_byte;
    if (level < 9 || level > 14) throw std::runtime_error("AC77334B");
    // The compact proof size depends on the level, and out must hold at least that many bytes.
    const uint32_t size = compact_proof_size[level - 9];
    if (capacity < size) throw std::runtime_error("4C6AF1DF");
    std::memcpy(out, compact, size);
}

void GPUProofJob::reference_check_result(uint8_t out[32]) const { std::memcpy(out, reference_check, 32); }

std::shared_ptr<ProofJob> start_gpu_proof_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                              const plotformat::ParkEntry74& result,
                                              const std::array<uint8_t, 32>& challenge, job_priority priority,
                                              JobCompletionQueue* queue, SignagePointRecord* tag, uint8_t flag,
                                              uint8_t want_full_proof, uint64_t quality_index) {
    GPUTreeNode root;
    // The root is split from the entry's 42-bit link using table 6's entry count before list_job
    // runs, so a throw here lists no job.
    split_node_value(result.low & low42_mask, table_entries(*plot, 6), root);
    auto job = engine.list_job([&]() -> LookupJob* {
        auto* j = new GPUProofJob(engine, plot, priority, queue, tag);
        j->challenge = challenge;
        j->quality_index = static_cast<uint32_t>(quality_index);
        j->flag = flag;
        j->want_full_proof = want_full_proof;
        // Only the root is seeded; resolve_node finds everything below it.
        j->nodes[6] = root;
        return j;
    });
    return std::static_pointer_cast<ProofJob>(job);
}

std::shared_ptr<ProofJob> start_gpu_proof_job(GPUQualityJob& parent, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint8_t want_full_proof,
                                              uint64_t quality_index) {
    LookupEngine& engine = parent.engine();
    auto job = engine.list_job([&]() -> LookupJob* {
        // The parent's records and stage reads are only final once the parent is done.
        if (!parent.is_done()) throw std::runtime_error("BBC0F8F8");
        if (parent.record_count > gpu_proof_record_capacity) throw std::runtime_error("0E932124");
        auto* j = new GPUProofJob(engine, parent.plot(), priority, queue, tag);
        j->challenge = challenge;
        j->quality_index = static_cast<uint32_t>(quality_index);
        j->flag = flag;
        j->want_full_proof = want_full_proof;
        std::copy(parent.records, parent.records + parent.record_count, j->records);
        j->record_count = parent.record_count;
        // A reference quality only stands when the parent produced exactly one record.
        j->no_reference_quality = parent.record_count != 1;
        j->reference_quality_value = parent.qualities[0];
        std::memcpy(j->reference_check, parent.check_value, 32);
        j->reference_has_check = parent.check_found;
        // The reads the quality job already did.
        const uint8_t byte31 = parent.challenge[31];
        // Bit 4 of challenge byte 31 picks the root child that the quality job followed: node 4
        // when the bit is 0, node 5 when it is 1.
        const int k = (byte31 >> 4) & 1;
        GPUTreeNode& root = j->nodes[6];
        root.position = parent.stage[2].position;
        root.offset = parent.stage[2].offset;
        root.child_a = parent.stage[2].child_a;
        root.child_b = parent.stage[2].child_b;
        // The root is marked read and queued, so it is never read again, but it is still split on
        // the first finishing pass.
        root.queued_read = root.read_done = 1;
        GPUTreeNode& path6 = j->nodes[4 + k];
        path6.queued_read = path6.read_done = 1;
        // Copies a tuple node whose codes the parent already decompressed on one side. gpu_done 1
        // counts that run, and only the other code, entry 2 * node + 1 - bit, is queued.
        auto reuse_gpu_run = [&](int node, const GPUTreeNode& from, int bit) {
            GPUTreeNode& n = j->nodes[node];
            n.code_a = from.code_a;
            n.code_b = from.code_b;
            n.queued_read = n.read_done = 1;
            n.queued_gpu = 1;
            n.gpu_done = 1;
            j->gpu_queue[j->gpu_queue_count++] = static_cast<uint8_t>(2 * node + 1 - ((byte31 >> bit) & 1));
        };
        if (parent.plot()->header.level_byte <= 10) {
            path6.child_a = parent.stage[1].child_a;
            path6.child_b = parent.stage[1].child_b;
            // The leaf is node (byte31 >> 3) & 3, a child of node 4 + k, and bit 2 picks the code
            // already run. Example: byte31 0x1C gives k = 1, leaf 3 and bit 2 set, so entry 6,
            // code_a of node 3, is queued.
            reuse_gpu_run((byte31 >> 3) & 3, parent.stage[0], 2);
        } else {
            // Above level 10, the node under the root holds the codes itself, and bit 3 picks the
            // code already run.
            reuse_gpu_run(4 + k, parent.stage[1], 3);
        }
        return j;
    });
    return std::static_pointer_cast<ProofJob>(job);
}

// ---- CPU proof job ----------------------------------------------------------------

void CPUProofJob::fail(std::exception_ptr e) {
    store_failure(std::move(e));
    complete();
}

void CPUProofJob::run_read(uint64_t read_worker) {
    // Reads and leaf decompression go through shared tree helpers, which receive the tree,
    // finishing_pending and the job's failure path.
    run_tree_read(*this, tree, finishing_pending, read_worker, [this](std::exception_ptr e) { fail(std::move(e)); });
}

void CPUProofJob::run_cpu_decompression() {
    run_tree_decompression(*this, tree, finishing_pending, "4EC8F6E0",
                           [this](std::exception_ptr e) { fail(std::move(e)); });
}

// Uses the same walk as resolve_node on a deeper tree. The children of node x are 2x - 32 and 2x -
// 31, so node 16 covers leaves 0 and 1; leaves are handed to tree.request_leaf.
bool CPUProofJob::request_node(int node) {
    if (node < CPUProofTree::leaf_count) return tree.request_leaf(node);
    if (node > CPUProofTree::root) throw std::runtime_error("FB51D887");
    ProofTreeNode& n = tree.nodes[node];
    if (!n.split) {
        if (!n.read_done) {
            tree.queue_read(node);
            return false;
        }
        tree.split_node(node, false);
    }
    // Both halves are visited before the results are combined, so every missing read is queued in
    // one pass.
    const bool first = request_node(2 * node - 32);
    const bool second = request_node(2 * node - 31);
    return first && second;
}

namespace {

// One lane of the search: y and up to four metadata rows.
struct SearchLane {
    pos::YValue y;
    uint32_t meta[4];
};

using FxFunction = void (*)(const uint32_t*, const uint32_t*, const pos::YValue*, uint32_t*, pos::YValue*, uint64_t);

// Pairs lanes (2i, 2i+1) of `in` (count 2m): the smaller output y is the
// left one; false unless every pair matches. Swaps the x blocks of a pair
// whose right lane is the left one, and fills `pairs` with the m next-table
// inputs (left y, left metadata, right metadata).
bool pair_lanes(const SearchLane* in, uint64_t count, uint32_t* proof, uint32_t block, uint32_t meta_rows,
                uint32_t* meta_left, uint32_t* meta_right, pos::YValue* y_left) {
    for (uint64_t i = 0; i < count / 2; ++i) {
        const SearchLane* l = &in[2 * i];
        const SearchLane* r = &in[2 * i + 1];
        if (r->y < l->y) {
            std::swap(l, r);
            // Example with block 4 and i = 1: proof words 8 to 11 swap places with words 12 to 15,
            // which keeps each x block beside its lane.
            std::swap_ranges(proof + 2 * i * block, proof + (2 * i + 1) * block, proof + (2 * i + 1) * block);
        }
        // One failed pair rejects the whole combination.
        if (!pos::is_kbc_match(l->y, r->y)) return false;
        y_left[i] = l->y;
        for (uint32_t row = 0; row < meta_rows; ++row) {
            meta_left[pos::lane_row_index(row, i)] = l->meta[row];
            meta_right[pos::lane_row_index(row, i)] = r->meta[row];
        }
    }
    return true;
}

}  // namespace

LeafSearch search_leaf_combinations(const CPUProofTree& tree, uint32_t challenge_f7, uint32_t proof[64],
                                    const std::function<bool()>& stop) {
    // f3 of every candidate of every leaf, computed once.
    SearchLane leaf_lanes[CPUProofTree::leaf_count][leaf_candidate_capacity];
    // total is the number of leaf combinations, the product of the capped counts, held at
    // UINT64_MAX instead of wrapping.
    uint64_t total = 1;
    for (int leaf = 0; leaf < CPUProofTree::leaf_count; ++leaf) {
        const uint64_t count = std::min(tree.counts[leaf], leaf_candidate_capacity);
        // A leaf without candidates leaves no combination to try.
        if (count == 0) return LeafSearch::no_match;
        total = total > UINT64_MAX / count ? UINT64_MAX : total * count;
        uint32_t ml[2 * 16] = {}, mr[2 * 16] = {}, mo[4 * 16] = {};
        pos::YValue yl[16] = {}, yo[16] = {};
        for (uint64_t i = 0; i < count; ++i) {
            const LeafCandidate& c = tree.candidates[leaf][i];
            yl[i] = tree.ys[leaf][i];
            ml[pos::lane_row_index(0, i)] = c.x[0];
            ml[pos::lane_row_index(1, i)] = c.x[1];
            mr[pos::lane_row_index(0, i)] = c.x[2];
            mr[pos::lane_row_index(1, i)] = c.x[3];
        }
        // f3 depends on one leaf's candidate only, so it is computed once per candidate instead of
        // once per combination.
        pos::compute_f3(ml, mr, yl, mo, yo, count);
        for (uint64_t i = 0; i < count; ++i) {
            leaf_lanes[leaf][i].y = yo[i];
            for (int row = 0; row < 4; ++row) leaf_lanes[leaf][i].meta[row] = mo[pos::lane_row_index(row, i)];
        }
    }
    static constexpr FxFunction fx[] = {pos::compute_f4, pos::compute_f5, pos::compute_f6, pos::compute_f7};
    for (uint64_t k = 0; k < total; ++k) {
        // stop is only asked once per 4096 combinations, at k = 4095, 8191 and so on.
        if ((k & 4095) == 4095 && stop()) return LeafSearch::stopped;
        SearchLane lanes[16];
        // k is read as a mixed-radix number with one digit per leaf. Example: counts 2, 3, 1, ...
        // with k = 5 pick candidate 1 of leaf 0 and candidate 2 of leaf 1.
        uint64_t digits = k;
        for (int leaf = 0; leaf < CPUProofTree::leaf_count; ++leaf) {
            const uint64_t count = std::min(tree.counts[leaf], leaf_candidate_capacity);
            const uint64_t pick = digits % count;
            digits /= count;
            lanes[leaf] = leaf_lanes[leaf][pick];
            // Each leaf's four x values go into proof starting at word 4 * leaf, before any pair
            // swaps reorder them.
            std::copy(tree.candidates[leaf][pick].x, tree.candidates[leaf][pick].x + 4, proof + 4 * leaf);
        }
        // Tables 4 to 7: 8, 4, 2 and 1 lanes; x blocks of 4, 8, 16 and 32.
        uint64_t count = 16;
        uint32_t block = 4;
        bool matched = true;
        for (int step = 0; step < 4 && matched; ++step) {
            // fx_meta_rows[3 + step] is the number of metadata rows going into f4 to f7, and
            // fx_meta_rows[4 + step] the number coming out.
            const uint32_t meta_rows = static_cast<uint32_t>(pos::fx_meta_rows[3 + step]);
            uint32_t meta_left[4 * 16] = {}, meta_right[4 * 16] = {}, meta_out[4 * 16] = {};
            pos::YValue y_left[16] = {}, y_out[16] = {};
            if (!pair_lanes(lanes, count, proof, block, meta_rows, meta_left, meta_right, y_left)) {
                matched = false;
                break;
            }
            count /= 2;
            block *= 2;
            fx[step](meta_left, meta_right, y_left, meta_out, y_out, count);
            // The first combination that matches all the way to table 7 ends the search, and it
            // reports found only when its f7 equals the challenge value.
            if (step == 3) {
                // The proof words are byte-swapped on return, and y_out[0] is swapped to compare
                // with the big-endian challenge value.
                for (int i = 0; i < 64; ++i) proof[i] = __builtin_bswap32(proof[i]);
                return __builtin_bswap32(static_cast<uint32_t>(y_out[0])) == challenge_f7 ? LeafSearch::found
                                                                                          : LeafSearch::f7_differs;
            }
            const uint32_t rows_out = static_cast<uint32_t>(pos::fx_meta_rows[4 + step]);
            for (uint64_t i = 0; i < count; ++i) {
                lanes[i].y = y_out[i];
                for (uint32_t row = 0; row < rows_out; ++row)
                    lanes[i].meta[row] = meta_out[pos::lane_row_index(row, i)];
            }
        }
    }
    // Every combination failed a pair match.
    return LeafSearch::no_match;
}

void CPUProofJob::run_finishing() {
    std::unique_lock lock(engine().mutex);
    if (!ready_for_finishing()) return;
    try {
        if (!request_node(CPUProofTree::root)) {
            finishing_pending = 0;
            return;
        }
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    // All 31 nodes are read and all 16 leaves rebuilt: the search runs
    // without the lock and gives up when the job is cancelled or the engine
    // stops meanwhile.
    finishing_pending = 0;
    lock.unlock();
    uint32_t found[64];
    std::exception_ptr caught;
    bool stopped = false;
    try {
        switch (search_leaf_combinations(tree, challenge_top(challenge), found,
                                         [this] { return is_done() || engine().stopping.load() != 0; })) {
        case LeafSearch::found:
            break;
        case LeafSearch::stopped:
            stopped = true;
            break;
        case LeafSearch::f7_differs:
            // Both failure outcomes count a failed proof against the plot and throw. invalid_plot
            // never returns, so neither case falls through.
            count_failed_proof(*plot());
            invalid_plot("B5411A97");
        case LeafSearch::no_match:
            count_failed_proof(*plot());
            invalid_plot("72F8F5E5");
        }
    } catch (...) {
        caught = std::current_exception();
    }
    lock.lock();
    if (is_done()) return;
    if (stopped) {
        // The engine is going away: the search has no proof to give.
        complete_cancelled();
        return;
    }
    if (caught) {
        fail(caught);
        return;
    }
    // proof is written only under the lock, after the job is known not to be done.
    std::memcpy(proof, found, sizeof proof);
    complete();
}

void CPUProofJob::full_proof(uint32_t out[64]) {
    wait();
    std::memcpy(out, proof, sizeof proof);
}

// CPU jobs give full proofs only; compact proofs and reference-check results always throw.
void CPUProofJob::compact_proof(uint8_t*, uint64_t) { throw std::runtime_error("370AA173"); }

void CPUProofJob::reference_check_result(uint8_t[32]) const { throw std::runtime_error("2F8B17EA"); }

std::shared_ptr<ProofJob> start_cpu_proof_job(LookupEngine& engine, const std::shared_ptr<PlotFile>& plot,
                                              uint64_t position, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint64_t quality_index) {
    auto job = engine.list_job([&]() -> LookupJob* {
        auto* j = new CPUProofJob(engine, plot, priority, queue, tag);
        j->challenge = challenge;
        j->quality_index = static_cast<uint32_t>(quality_index);
        j->flag = flag;
        // Only the root's position is set; request_node finds its reads and every leaf.
        j->tree.nodes[CPUProofTree::root].position = position;
        return j;
    });
    return std::static_pointer_cast<ProofJob>(job);
}

std::shared_ptr<ProofJob> start_cpu_proof_job(CPUQualityJob& parent, const std::array<uint8_t, 32>& challenge,
                                              job_priority priority, JobCompletionQueue* queue,
                                              SignagePointRecord* tag, uint8_t flag, uint64_t quality_index) {
    LookupEngine& engine = parent.engine();
    auto job = engine.list_job([&]() -> LookupJob* {
        // The parent's tree is only final once the parent is done.
        if (!parent.is_done()) throw std::runtime_error("E736427E");
        auto* j = new CPUProofJob(engine, parent.plot(), priority, queue, tag);
        j->challenge = challenge;
        j->quality_index = static_cast<uint32_t>(quality_index);
        j->flag = flag;
        j->no_reference_quality = parent.unresolved_flag;
        j->reference_quality_value = parent.quality_value;
        CPUProofTree& tree = j->tree;
        const CPUProofTree& from = parent.tree;
        std::copy(std::begin(from.values), std::end(from.values), tree.values);
        std::memcpy(tree.candidates, from.candidates, sizeof tree.candidates);
        std::memcpy(tree.ys, from.ys, sizeof tree.ys);
        std::copy(std::begin(from.counts), std::end(from.counts), tree.counts);
        for (int n = 0; n < CPUProofTree::node_count; ++n) {
            // A value of all ones marks a node the parent never read. Every other node counts as
            // read, and each leaf with candidates counts as decompressed, so that work is not done
            // again.
            if (tree.values[n] != ~uint64_t{0}) tree.nodes[n].queued_read = tree.nodes[n].read_done = 1;
            if (n < CPUProofTree::leaf_count && tree.counts[n] != 0)
                tree.nodes[n].queued_decompression = tree.nodes[n].decompressed = 1;
        }
        tree.nodes[CPUProofTree::root].position = from.nodes[CPUProofTree::root].position;
        return j;
    });
    return std::static_pointer_cast<ProofJob>(job);
}
