/*
 * The default JobPlotReads forwards each read to the plot object and each leaf rebuild to the
 * engine. A process-wide atomic pointer names the source in use. ScopedJobPlotReads swaps in
 * another source and puts the previous one back when it is destroyed.
 */
#include "lookup/quality_job_reads.h"

#include <atomic>
#include <stdexcept>

#include "lookup/lookup_engine.h"
#include "lookup/table_rebuild.h"

namespace {

JobPlotReads default_reads;
// Starts at the default source. The acquire load and the release store or exchange let a job see a
// source that was fully set up before it was installed.
std::atomic<JobPlotReads*> current_reads{&default_reads};

}  // namespace

JobPlotReads& job_plot_reads() { return *current_reads.load(std::memory_order_acquire); }

// exchange hands back the source that was current before. Nested scopes restore correctly only
// when they are destroyed in reverse order of creation.
ScopedJobPlotReads::ScopedJobPlotReads(JobPlotReads& source)
    : previous_(current_reads.exchange(&source, std::memory_order_acq_rel)) {}

ScopedJobPlotReads::~ScopedJobPlotReads() { current_reads.store(previous_, std::memory_order_release); }

std::array<uint64_t, 2> JobPlotReads::pair_entries42(PlotFile& plot, uint32_t position, uint16_t offset,
                                                     uint64_t read_worker, uint32_t table) {
    const PairEntries42 pair = plot.read_pair_entries42(position, offset, read_worker, table);
    // Each entry's high part goes above its 32 low bits, giving one child value per entry.
    return {uint64_t{pair.entries[0].high} << 32 | pair.entries[0].low,
            uint64_t{pair.entries[1].high} << 32 | pair.entries[1].low};
}

std::array<uint64_t, 2> JobPlotReads::pair_entries64(PlotFile& plot, uint32_t position, uint16_t offset,
                                                     uint64_t read_worker, uint32_t table) {
    const PairEntries64 pair = plot.read_pair_entries64(position, offset, read_worker, table);
    return {pair.entries[0], pair.entries[1]};
}

uint64_t JobPlotReads::entry_at(PlotFile& plot, uint32_t table, uint64_t position, uint64_t read_worker) {
    // Any plot that is not a PlotFileV1 throws logic_error here and is never read.
    auto* v1 = dynamic_cast<PlotFileV1*>(&plot);
    if (v1 == nullptr) throw std::logic_error("single entries are read from version-1 plots only");
    return v1->read_entry_at(table, position, read_worker);
}

uint64_t JobPlotReads::rebuild_leaf(LookupEngine& engine, PlotFile& plot, const uint32_t ranges[4],
                                    LeafCandidate candidates[leaf_candidate_capacity],
                                    uint64_t ys[leaf_candidate_capacity]) {
    Table3Candidate found[table3_candidate_capacity];
    // Mining decompression takes the low-priority pool when the engine has one.
    const uint64_t n = engine.rebuild_table2_on_cpu(plot.header.plot_id, plot.header.level_byte, ranges, found,
                                                    table3_candidate_capacity, ys, leaf_candidate_capacity, 1);
    for (uint64_t i = 0; i < n; ++i) {
        // Each table-2 pair word holds its left x in the low half and its right x in the high
        // half. Low then high for the left pair, then the right pair, gives the four x values in
        // proof order.
        candidates[i] = {{static_cast<uint32_t>(found[i].left_pair), static_cast<uint32_t>(found[i].left_pair >> 32),
                          static_cast<uint32_t>(found[i].right_pair),
                          static_cast<uint32_t>(found[i].right_pair >> 32)}};
    }
    return n;
}

// Relaxed ordering is enough because the counter is only a tally and orders no other memory.
void count_failed_proof(PlotFile& plot) { plot.failure_count.fetch_add(1, std::memory_order_relaxed); }

