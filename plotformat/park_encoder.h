#pragma once

// Park encoders: the writing side of the park format (see park_decoder.h).
//
// A stored table arrives in slices of sorted entries. A slice encoder turns
// one slice into an FSE bit stream that starts from the start state of
// symbol 255 and records, per step (one step per pair of neighbouring
// entries), the stream length after it and the encoder state after it. A park
// cutter then cuts the encoded slices into parks without re-encoding: any
// step boundary can end a park, whose tail is the state there and the next
// entry raw. The whole bytes of a run go from the slice to the sink as they
// are; only tails, pads, the head, the zero fill and the trailer are built in
// the park buffer.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "plotformat/fse_tables.h"
#include "plotformat/park_decoder.h"
#include "plotformat/plot_header.h"

namespace plotformat {

// One slice of the writer's ring (plain data: the ring is zero-filled).
struct ParkSlice {
    const void* entries;    // cells of the table's kind, in table order
    uint32_t size;          // entries; 0 while empty
    uint8_t* encoded;       // the encoded stream
    uint64_t encoded_capacity;
    uint32_t* step_ends;    // per step: stream length in bits after it
    uint16_t* step_states;  // per step: encoder state after it (16,384 to 32,767)
};

// Keys of one park: first and last table position (tables with a head) or
// the top 32 bits of the first and last entry (table 7).
struct ParkRange {
    uint64_t first;
    uint64_t last;
};

// How one step codes a pair of neighbouring entries: an ordinary symbol with
// the k low bits of the difference, or the escape (symbol 254) with the
// earlier entry raw.
struct ParkStepCode {
    bool escape;
    uint32_t symbol;
    uint64_t low;  // the k low bits of the difference when not an escape
};

// Receives the pieces of each park in order; they add up to park_size.
using ParkSink = std::function<void(const uint8_t* bytes, size_t length)>;

// The table-encoding half of the park writer: the coding table, the ring of
// slices and the cutting position, and the slice encoders and park cutters
// that work on them. Slice encoders may run on several threads at once, each
// on its own slice; the cutter runs on one thread.
class ParkEncoder {
public:
    using EncodeFunction = uint32_t (ParkEncoder::*)(uint32_t slice);
    using EmitFunction = uint32_t (ParkEncoder::*)();

    // Throws "failed to allocate memory: 32229AA1" when the coding table
    // cannot be had.
    ParkEncoder();
    ~ParkEncoder();
    ParkEncoder(const ParkEncoder&) = delete;
    ParkEncoder& operator=(const ParkEncoder&) = delete;

    // Builds encoding_table and start_state from the descriptor's counts and
    // copies its low_bits. Throws "237AC718" when the counts do not build a
    // table that can code runs (symbols 254 and 255 need states) or low_bits
    // is outside 8 to 56.
    void prepare_fse_encoder(const PlotTableDescriptor& descriptor);

    // Slice encoders: encode slices[slice] into its stream, step ends and
    // states; return the fill bits of the final flush (0 to 7).
    uint32_t encode_slice_38bit(uint32_t slice);
    uint32_t encode_slice_39bit(uint32_t slice);
    uint32_t encode_slice_42bit(uint32_t slice);
    uint32_t encode_slice_47bit(uint32_t slice);
    uint32_t encode_slice_52bit(uint32_t slice);
    uint32_t encode_slice_55bit(uint32_t slice);
    uint32_t encode_slice_63bit(uint32_t slice);
    uint32_t encode_slice_74bit(uint32_t slice);

    // Park cutters: build the park that starts at (current_slice, next_entry),
    // hand it to the sink and record it; return how many slices it finished
    // (0, 1 or 2).
    uint32_t emit_park_38bit();
    uint32_t emit_park_39bit();
    uint32_t emit_park_42bit();
    uint32_t emit_park_47bit();
    uint32_t emit_park_52bit();
    uint32_t emit_park_55bit();
    uint32_t emit_park_63bit();
    uint32_t emit_park_74bit();

    // The encoder and cutter of a raw width (38, 39, 42, 47, 52, 55, 63, 74);
    // null for any other width.
    static EncodeFunction encoder_for_width(uint32_t width);
    static EmitFunction cutter_for_width(uint32_t width);

    FSEEncodingTable* encoding_table = nullptr;
    uint8_t low_bits = 0;
    uint16_t start_state = 0;
    bool with_head = true;
    uint64_t park_size = park_bytes_v2;
    ParkSlice* slices = nullptr;
    uint32_t slice_count = 0;
    uint32_t current_slice = 0;
    uint32_t next_entry = 0;
    uint8_t* park_buffer = nullptr;  // park_size bytes of scratch
    ParkSink sink;
    uint64_t next_position = 0;
    ParkRange* park_ranges = nullptr;
    uint64_t park_range_count = 0;
    uint64_t park_range_capacity = 0;
    uint64_t last_park_entries = 0;

private:
    template <class Kind>
    uint32_t encode_slice(uint32_t slice);
    template <class Kind>
    uint32_t emit_park(const char* no_head_code);
    template <class Kind>
    ParkStepCode classify(const typename Kind::Cell& earlier, const typename Kind::Cell& later) const;

    // Symbols the table can code (a count other than 0).
    bool symbol_coded_[fse_symbol_count] = {};
};

}  // namespace plotformat
