#pragma once

// Phases 1 to 6 of a plot: phase p reads table p bucket by bucket and writes
// table p + 1 into the pipeline's output half, in 128 steps. When table p is
// stored in the plot (table 4 at level_byte 9 and 10, tables 5 and 6), the
// same pass keeps the entries of table p that take part in a pair and hands
// them to the park writer, so the table's parks reach the plot file while
// the next table is built. One routine serves every table and level; the
// record-specific work lies in the step tasks it posts.

#include <cstdint>

#include "plotformat/park_encoder.h"

class GPUPlotterSession;

namespace plotter {

struct PhaseResources;

// How stored table p is written: the park item, the raw low-bit count k,
// the slice encoder and park cutter, and the row of park_symbol_histograms
// its FSE counts come from.
struct StoredTableFormat {
    uint32_t item_bytes;
    uint32_t low_bits;
    plotformat::ParkEncoder::EncodeFunction encoder;
    plotformat::ParkEncoder::EmitFunction cutter;
    uint32_t histogram_row;
};

// True when input table `table` of phase table - 1 is stored at the level.
bool table_is_stored(uint32_t table, uint32_t level_byte);

// The format of a stored table; std::invalid_argument for a table that is
// not stored at the level.
StoredTableFormat stored_table_format(uint32_t table, uint32_t level_byte);

// Runs phase `input_table` (1 to 6) at the cursor's level: "4880AF42" when
// the step is not 0.
void run_table_phase(PhaseResources& phase, uint32_t input_table, GPUPlotterSession* session);

}  // namespace plotter
