#pragma once

// Stand-ins for what a plot of the seeded-plot fixture cannot give the
// client's mining code: the plot reader's search for a pair's right entry,
// which needs a table as dense as a real one, and a proving run's first
// table, which covers all 2^28 keystream blocks on the CUDA emulator.
//
// Include after the standard and test headers: the emulation's device
// keywords are macros that library headers must not see.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "gpu/backend_table.h"
#include "gpu/prover/prover_run.h"
#include "lookup/plot_file.h"
#include "lookup/quality_job_reads.h"
#include "tests/support/covered_first_table.h"

namespace test_support {

// The x values every proving run of the test covers.
inline std::vector<uint32_t>& covered_x() {
    static std::vector<uint32_t> xs;
    return xs;
}

inline const char* covered_run_prover(GPUProverStream* stream, uint8_t level, const uint8_t* tuple_bytes,
                               const uint16_t* tuple_words, const uint8_t* plot_id, const uint8_t* challenge,
                               const uint8_t* check_hash_input, const uint8_t* share_threshold,
                               const uint8_t* block_threshold, GPUProverOutput* records, uint64_t capacity,
                               uint64_t* out_count, uint8_t* out_check_value, uint32_t* out_found,
                               uint32_t* out_passed, uint32_t* out_result_kind) {
    CoveredRunSequence sequence;
    sequence.xs[0] = covered_x();
    return gpu::prover::run_prover_with(sequence, stream, level, tuple_bytes, tuple_words, plot_id, challenge,
                                        check_hash_input, share_threshold, block_threshold, records, capacity,
                                        out_count, out_check_value, out_found, out_passed, out_result_kind);
}

// The client's backend with the covered first table in its proving runs.
inline const GPUBackendTable* covered_backend_table() {
    static const GPUBackendTable table = [] {
        // Through the image: the test client stands in for the function.
        GPUBackendTable t = gpu::client_backend_table_image().table;
        t.run_prover = covered_run_prover;
        return t;
    }();
    return &table;
}

// The pairs of a plot that holds one proof's path and nothing else. The
// plot reader finds a pair's right entry as the first entry of the next kBC
// group, and it sees where a group ends only where the stored values fall,
// which in a real table (about 236 entries a group) they do at nearly every
// group's end. In this plot every group holds one entry and the values of
// neighbouring groups rise as often as they fall, so the walk cannot see the
// ends; this source reads and decodes the same parks and takes the next
// entry, which here is the next group's first.
class SparsePlotPairs final : public JobPlotReads {
public:
    std::array<uint64_t, 2> pair_entries42(PlotFile& plot, uint32_t position, uint16_t offset, uint64_t read_worker,
                                           uint32_t table) override {
        const std::vector<uint64_t> cells = table_cells(plot, table, read_worker, [&](uint32_t park, uint64_t* head) {
            const auto decoded = plot.decode_park42(park, head, false, read_worker, table);
            std::vector<uint64_t> out;
            for (uint32_t i = 0; i < decoded.count; ++i)
                out.push_back(uint64_t{decoded.first[i].high} << 32 | decoded.first[i].low);
            return out;
        });
        return pair_of(cells, position, offset);
    }
    std::array<uint64_t, 2> pair_entries64(PlotFile& plot, uint32_t position, uint16_t offset, uint64_t read_worker,
                                           uint32_t table) override {
        const std::vector<uint64_t> cells = table_cells(plot, table, read_worker, [&](uint32_t park, uint64_t* head) {
            const auto decoded = plot.decode_park64(park, head, false, read_worker, table);
            return std::vector<uint64_t>(decoded.first, decoded.first + decoded.count);
        });
        return pair_of(cells, position, offset);
    }

private:
    template <class Decode>
    static std::vector<uint64_t> table_cells(PlotFile& plot, uint32_t table, uint64_t read_worker, Decode decode) {
        const plotformat::PlotTableDescriptor& d = plot.header.tables[table];
        // Only the proof's path: 2^(7 - t) entries in table t (descriptor t - 2).
        if (d.entry_count != uint64_t{1} << (5 - table) || d.park_count == 0 || d.park_count > 32)
            throw std::runtime_error("the plot holds more than one proof's path");
        plot.read_parks(table, 0, d.park_count - 1, read_worker, plotformat::park_bytes_v2);
        std::vector<uint64_t> cells;
        for (uint32_t park = 0; park < d.park_count; ++park) {
            uint64_t head = 0;
            const std::vector<uint64_t> part = decode(park, &head);
            if (head != cells.size()) throw std::runtime_error("a park's head is not its first position");
            cells.insert(cells.end(), part.begin(), part.end());
        }
        return cells;
    }
    static std::array<uint64_t, 2> pair_of(const std::vector<uint64_t>& cells, uint32_t position, uint16_t offset) {
        // Offsets 511 and 512 name the next group's first entry.
        if ((offset != 511 && offset != 512) || uint64_t{position} + 1 >= cells.size())
            throw std::runtime_error("no such pair in the proof's path");
        const uint64_t entry = cells[position], partner = cells[position + 1];
        return offset >= 512 ? std::array<uint64_t, 2>{entry, partner} : std::array<uint64_t, 2>{partner, entry};
    }
};

}  // namespace test_support
