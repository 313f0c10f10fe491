#pragma once

// The park writer of one stored table at a time. The table's sorted entries
// arrive as numbered slices (0, 1, 2, ... within the table), each encoded on
// the thread that submits it; the writer's emitter thread cuts the encoded
// slices into parks strictly in slice order and hands each park to the sink.
// At the end of the table the writer builds the table's park index.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "plotformat/park_encoder.h"
#include "plotformat/plot_header.h"
#include "runtime/memory_allocator.h"

namespace plotter {

class ParkWriter : public plotformat::ParkEncoder {
public:
    // A ring of slot_count (at least 2) slices of up to slice_entries entries
    // with slice_bytes of encoded stream each, parks of park_size bytes and
    // room for park_range_capacity parks per table. Throws "965C9646" when
    // the bit positions of a slice would not fit 32 bits.
    ParkWriter(runtime::MemoryAllocator& allocator, uint64_t slice_bytes, uint32_t slice_entries,
               uint32_t slot_count, uint64_t park_size, uint64_t park_range_capacity);
    ~ParkWriter();
    ParkWriter(const ParkWriter&) = delete;
    ParkWriter& operator=(const ParkWriter&) = delete;

    void set_encode_function(EncodeFunction function) { encode_function_ = function; }
    void set_emit_function(EmitFunction function) { emit_function_ = function; }

    // Prepares the writer for one stored table: installs the sink, the slice
    // encoder and the park cutter of the table's width, clears the ring and
    // the park records, and builds the coding table from the descriptor.
    // Rethrows a failure stored by the previous table; "4E2C1646" while a
    // table is open.
    void start_park_table(const plotformat::PlotTableDescriptor& descriptor, EncodeFunction encoder,
                          EmitFunction cutter, bool with_head, plotformat::ParkSink park_sink);

    // Puts slice number `slice` of the table (count entries of the table's
    // cell kind, which stay valid until the table is finished) into the ring,
    // waiting for its slot to be free, and encodes it on the calling thread.
    // Any number of threads may submit at once. Throws "155E7855" for more
    // than slice_entries entries and rethrows a stored failure.
    void submit_slice(uint64_t slice, const void* entries, uint32_t count);

    // After every slice of the table was submitted: waits until all of them
    // are cut into parks, builds the park index and releases the sink.
    // Rethrows a failure of the cutter or of an encoder.
    void finish_table();

    // Writes the finished table's entry count, park count and park index
    // into its descriptor.
    void store_table_index(plotformat::PlotTableDescriptor& descriptor) const;

    uint64_t entries_emitted() const { return next_position; }
    uint64_t park_count() const { return park_range_count; }
    uint64_t index_scale = 0;
    plotformat::ParkIndexCorrection index_corrections[256] = {};

private:
    void emitter_main();
    bool emitter_has_work() const;
    void build_park_index();

    uint64_t slice_entries_;
    std::vector<runtime::AllocatedArray<uint8_t>> streams_;
    std::vector<runtime::AllocatedArray<uint32_t>> step_ends_;
    std::vector<runtime::AllocatedArray<uint16_t>> step_states_;
    runtime::AllocatedArray<plotformat::ParkSlice> ring_;
    runtime::AllocatedArray<uint8_t> ready_;  // per slot: encoded and waiting to be cut
    runtime::AllocatedArray<uint8_t> park_bytes_;
    runtime::AllocatedArray<plotformat::ParkRange> ranges_;

    EncodeFunction encode_function_ = nullptr;
    EmitFunction emit_function_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool table_open_ = false;
    bool finishing_ = false;
    bool emitting_ = false;
    bool stop_ = false;
    uint64_t slices_emitted_ = 0;   // table slice number at current_slice
    uint64_t slices_submitted_ = 0; // one past the highest slice number submitted
    std::exception_ptr failure_;
    std::thread emitter_;
};

}  // namespace plotter
