#pragma once

// Shared pieces of the park codec tests: descriptors as the plotter makes
// them, the small fixture table, and whole-table decoding of a park list.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <stdexcept>
#include <vector>

#include "plotformat/fse_tables.h"
#include "plotformat/park_decoder.h"
#include "plotformat/park_encoder.h"
#include "plotformat/plot_header.h"
#include "runtime/startup_tables.h"

namespace park_test {

using plotformat::ParkEntry42;
using plotformat::ParkEntry74;
using plotformat::PlotTableDescriptor;

// Raw widths with the k and histogram row a plot stores for them.
struct WidthCase {
    uint32_t width;
    uint32_t low_bits;
    uint32_t histogram_row;
    int level_byte;  // tuple widths: the level whose codes they are; else 0
};

inline const std::vector<WidthCase>& width_cases() {
    static const std::vector<WidthCase> cases = {
        {52, 41, 7, 9}, {38, 27, 6, 10}, {63, 52, 5, 11}, {55, 44, 4, 12},
        {47, 36, 3, 13}, {39, 29, 2, 14}, {42, 31, 1, 0},  {74, 39, 0, 0},
    };
    return cases;
}

inline PlotTableDescriptor plot_descriptor(const WidthCase& c) {
    PlotTableDescriptor d{};
    d.low_bits = static_cast<uint8_t>(c.low_bits);
    plotformat::normalize_fse_counts(park_symbol_histograms[c.histogram_row], d.normalized_counts);
    return d;
}

// The fixture table: symbol 0 with 16,382 states, symbols 254 and 255 with
// one state each.
inline PlotTableDescriptor tiny_descriptor(uint32_t low_bits) {
    PlotTableDescriptor d{};
    d.low_bits = static_cast<uint8_t>(low_bits);
    d.normalized_counts[0] = 16382;
    d.normalized_counts[254] = -1;
    d.normalized_counts[255] = -1;
    return d;
}

// Entries of any width as 128-bit numbers, so one comparison serves all kinds.
using Value = unsigned __int128;

inline Value value_of(const ParkEntry42& e) { return (Value{e.high} << 32) | e.low; }
inline Value value_of(const ParkEntry74& e) { return (Value{e.high} << 64) | e.low; }
inline Value value_of(uint64_t e) { return e; }

// A table's entries in the cells of its width.
struct TableEntries {
    explicit TableEntries(uint32_t w) : width(w) {}
    uint32_t width;
    std::vector<uint64_t> tuples;
    std::vector<ParkEntry42> back_pointers;
    std::vector<ParkEntry74> table7;

    size_t size() const { return width == 42 ? back_pointers.size() : width == 74 ? table7.size() : tuples.size(); }
    const void* data() const {
        return width == 42 ? static_cast<const void*>(back_pointers.data())
               : width == 74 ? static_cast<const void*>(table7.data())
                             : static_cast<const void*>(tuples.data());
    }
    size_t cell_bytes() const { return width == 42 ? 6 : width == 74 ? 10 : 8; }
    Value at(size_t i) const {
        return width == 42 ? value_of(back_pointers[i]) : width == 74 ? value_of(table7[i]) : value_of(tuples[i]);
    }
    void push(Value v) {
        if (width == 42) {
            back_pointers.push_back({static_cast<uint32_t>(v), static_cast<uint16_t>(v >> 32)});
        } else if (width == 74) {
            table7.push_back({static_cast<uint64_t>(v), static_cast<uint16_t>(v >> 64)});
        } else {
            tuples.push_back(static_cast<uint64_t>(v));
        }
    }
};

// Decodes one park with the decoder of its width; returns its entries and
// stores the head (tables with a head).
inline std::vector<Value> decode_one(plotformat::ParkDecodeSlot& slot, const uint8_t* park,
                                     const PlotTableDescriptor& d, const WidthCase& c, uint64_t* head) {
    std::memcpy(slot.read_buffer(), park, plotformat::park_bytes_v2);
    std::vector<Value> out;
    if (c.width == 42) {
        auto r = plotformat::decode_park42(slot, 0, d, head, false);
        for (uint32_t i = 0; i < r.count; ++i) out.push_back(value_of(r.first[i]));
    } else if (c.width == 74) {
        auto r = plotformat::decode_table7_park(slot, 0, d, false);
        for (uint32_t i = 0; i < r.count; ++i) out.push_back(value_of(r.first[i]));
    } else {
        auto r = plotformat::decode_park64(slot, 0, d, c.level_byte, head, false);
        for (uint32_t i = 0; i < r.count; ++i) out.push_back(value_of(r.first[i]));
    }
    return out;
}


// Byte-level parks worked out by hand (scripts/make_park_fixtures.py packs
// their fields): the stream bytes from byte 0 and the free-bit count.
struct ParkFixture {
    const char* name;
    const char* stream_hex;
    uint32_t free_bits;
};

inline const std::vector<ParkFixture>& park_fixtures() {
    static const std::vector<ParkFixture> fixtures = {
        {"one_raw_entry", "2301efcdab120c080400", 130990},
        {"two_runs_pad0", "260038030000000082068066000000000e00000000", 130903},
        {"two_runs_pad7", "4600700600000000e00219009a010000003800000000", 130893},
        {"escape42", "3ffa000000003500f00f0000000000000000", 130923},
        {"table7_borrow", "100000000001c0000000000000004000ff3f01000000000000c000", 130848},
    };
    return fixtures;
}

inline std::vector<uint8_t> fixture_park(const ParkFixture& f) {
    std::vector<uint8_t> park(plotformat::park_bytes_v2, 0);
    const std::string hex = f.stream_hex;
    for (size_t i = 0; i < hex.size() / 2; ++i) park[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    if (f.free_bits <= 254) {
        park.back() = static_cast<uint8_t>(f.free_bits);
    } else {
        std::memcpy(&park[park.size() - 5], &f.free_bits, 4);
        park.back() = 255;
    }
    return park;
}

// Prepares the encoder for the descriptor's counts and raw low bits, below
// the 8 the writer takes as well: the parks worked out by hand use 4 and 5
// bits so that their fields stay short.
inline void prepare_any_low_bits(plotformat::ParkEncoder& encoder, const PlotTableDescriptor& d) {
    PlotTableDescriptor wide = d;
    wide.low_bits = std::max<uint8_t>(d.low_bits, plotformat::park_min_low_bits_v2);
    encoder.prepare_fse_encoder(wide);
    encoder.low_bits = d.low_bits;
}

// A ParkEncoder driven by hand: a ring of slices with their own storage and
// a sink that collects the parks.
class EncoderHarness {
public:
    EncoderHarness(const PlotTableDescriptor& d, uint32_t width, bool with_head, uint32_t ring_slots = 4,
                   uint32_t slice_entries = 4096)
        : width_(width), ring_(ring_slots), park_(plotformat::park_bytes_v2), ranges_(1024) {
        prepare_any_low_bits(encoder, d);
        encoder.with_head = with_head;
        encoder.slices = ring_.data();
        encoder.slice_count = ring_slots;
        encoder.park_buffer = park_.data();
        encoder.park_ranges = ranges_.data();
        encoder.park_range_capacity = ranges_.size();
        encoder.sink = [this](const uint8_t* bytes, size_t length) {
            output.insert(output.end(), bytes, bytes + length);
            pieces.push_back(length);
        };
        for (auto& slice : ring_) {
            storage_.emplace_back(slice_entries * 11 + 16);
            ends_.emplace_back(slice_entries);
            states_.emplace_back(slice_entries);
            slice = {nullptr, 0, storage_.back().data(), storage_.back().size(), ends_.back().data(),
                     states_.back().data()};
        }
    }

    uint32_t set_slice(uint32_t index, const void* entries, uint32_t count) {
        ring_[index].entries = entries;
        ring_[index].size = count;
        return (encoder.*plotformat::ParkEncoder::encoder_for_width(width_))(index);
    }
    uint32_t emit() { return (encoder.*plotformat::ParkEncoder::cutter_for_width(width_))(); }
    plotformat::ParkSlice& slice(uint32_t index) { return ring_[index]; }

    plotformat::ParkEncoder encoder;
    std::vector<uint8_t> output;
    std::vector<size_t> pieces;

private:
    uint32_t width_;
    std::vector<plotformat::ParkSlice> ring_;
    std::vector<std::vector<uint8_t>> storage_;
    std::vector<std::vector<uint32_t>> ends_;
    std::vector<std::vector<uint16_t>> states_;
    std::vector<uint8_t> park_;
    std::vector<plotformat::ParkRange> ranges_;
};

}  // namespace park_test
