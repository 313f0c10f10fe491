#pragma once

// The pieces of one plot's run that live beside the Plotter object: the
// seam through which the plotting thread runs a phase, the plot file's data
// stream, and the three block writers that put a header, a state record or
// an 8-byte value at a file offset through short-lived write requests.

#include <cstdint>
#include <exception>

#include "plotformat/plot_header.h"
#include "runtime/async_file_writer.h"

class GPUPlotterSession;

namespace plotter {

class Plotter;

// Runs one phase of a plot: every step of phase `phase` (the phase byte of the
// plot's first state record), leaving the phase byte at phase + 1 and the
// step byte at 0. The plotter's own phase methods are the default.
class PlotPhaseRunner {
public:
    virtual void run_phase(Plotter& plotter, uint32_t phase, GPUPlotterSession* session) = 0;

protected:
    PlotPhaseRunner() = default;
    ~PlotPhaseRunner() = default;
};

// The plot file's sequential data stream while a plot runs: a write request
// that also knows the file offset of the next byte appended.
class PlotDataStream {
public:
    PlotDataStream(runtime::AsyncFileWriter& writer, uint64_t offset) : request_(writer, offset), position_(offset) {}

    void append(const void* data, uint64_t size) {
        request_.append(data, size);
        position_ += size;
    }
    // Writes everything appended so far and ends the stream.
    void flush() { request_.flush(); }
    // The file offset just past the last byte appended.
    uint64_t position() const { return position_; }

private:
    runtime::WriteRequest request_;
    uint64_t position_;
};

// What the farm core reads of the plotter while it polls.
struct PlotterStatus {
    // 0 idle, 1 allocating temporary files, 2 plotting.
    uint32_t run_state = 0;
    // The fraction of the plot done (while allocating: of the files extended).
    double progress = 0;
    // 1 when the last plot completed.
    uint8_t done = 0;
    // Why the last plot failed; empty when it did not.
    std::exception_ptr failure;
};

// Each writes through a temporary request on `writer` and flushes it:
// "2554D2FB" for buffers not aligned to 4096, "E4983275" when the writer's
// request table is full, and any write failure of the writer.
void write_plot_header_block(runtime::AsyncFileWriter& writer, const plotformat::PlotHeader& header);
void write_temp_state_block(runtime::AsyncFileWriter& writer, const plotformat::TempStateRecord& record);
void write_u64_at(runtime::AsyncFileWriter& writer, uint64_t offset, uint64_t value);

}  // namespace plotter
