#pragma once

// Park decoders: one park of a stored table back into its entries.
//
// Version-2 parks (16,384 bytes) hold one or more FSE-coded runs of entries,
// read backward from the end of the stream: the 32-bit head (every stored
// table but table 7), the park's last entry raw, the decoder state, then one
// step per earlier entry (a symbol from the state, k raw low bits of the
// difference or the whole earlier entry raw for symbol 254; symbol 255 ends a
// run and the next run's raw last entry follows after a 3-bit pad count and
// the pad). The trailer byte at the park's end gives the free bits of the
// park (255: the count is in the four bytes before it).
//
// Version-1 parks (65,536 bytes) hold one run of 64-bit values whose
// differences are coded with symbol 255 as the escape to a raw difference.
//
// A park is outside input: any damage ends in std::runtime_error
// "invalid plot file: CODE" with the decoder's code for invalid counts or for
// everything else, never in a read outside the park or the output cells.

#include <cstdint>
#include <string_view>

#include "plotformat/fse_tables.h"
#include "plotformat/plot_header.h"
#include "runtime/memory_allocator.h"

namespace plotformat {

#pragma pack(push, 1)
// A back-pointer entry: high * 2^32 + low, 42 bits used.
struct ParkEntry42 {
    uint32_t low;
    uint16_t high;
};
// A table-7 entry: high * 2^64 + low, 74 bits used.
struct ParkEntry74 {
    uint64_t low;
    uint16_t high;
};
#pragma pack(pop)
static_assert(sizeof(ParkEntry42) == 6);
static_assert(sizeof(ParkEntry74) == 10);

// Raw widths of the version-2 entry kinds.
inline constexpr uint32_t park_entry42_bits = 42;
inline constexpr uint32_t park_entry74_bits = 74;
// Stream bits of a version-2 park other than the trailer byte.
inline constexpr uint64_t park_stream_bits_v2 = 8 * (park_bytes_v2 - 1);  // 131,064
// Raw low bits the version-2 decoders can take (the plot header bounds them).
inline constexpr uint32_t park_max_low_bits = 56;

// Decode state of one version (kept per read slot): the decoding table, built
// anew by every decode, and the bytes only the decoders write.
struct ParkDecodeRecord {
    FSEDecodingTable* table = nullptr;
    uint8_t low_bits = 0;
    uint8_t has_head = 0;
    uint8_t table_ready = 0;
    uint8_t descriptor5 = 0;  // version 1: the park is one of table 7
};

// Everything one read thread decodes with: the buffer its parks are read
// into (park i of a read at byte i * park size), the two decode records and
// the output cells. Only the thread that owns a slot uses it.
class ParkDecodeSlot {
public:
    static constexpr uint64_t read_buffer_bytes = 2u << 20;
    static constexpr uint32_t v2_cells = 16384;
    static constexpr uint32_t v1_cells = 65536;

    // The read buffer and the cells come from `allocator` and go back to it;
    // the two decoding tables are plain heap memory. Throws "failed to
    // allocate memory: BFF8D709" when a decoding table cannot be had and
    // std::bad_alloc for the other buffers.
    explicit ParkDecodeSlot(runtime::MemoryAllocator& allocator = runtime::heap_allocator());
    ~ParkDecodeSlot();
    ParkDecodeSlot(const ParkDecodeSlot&) = delete;
    ParkDecodeSlot& operator=(const ParkDecodeSlot&) = delete;

    uint8_t* read_buffer() const { return read_buffer_.data(); }

    ParkDecodeRecord v2;
    ParkDecodeRecord v1;

    runtime::AllocatedArray<ParkEntry42> cells42;
    runtime::AllocatedArray<uint64_t> cells64;
    runtime::AllocatedArray<ParkEntry74> cells74;
    runtime::AllocatedArray<uint64_t> cells_v1;
    // Cells a decode may fill (at most the arrays' sizes).
    uint32_t cells42_capacity = v2_cells;
    uint32_t cells64_capacity = v2_cells;
    uint32_t cells74_capacity = v2_cells;
    uint32_t cells_v1_capacity = v1_cells;

private:
    runtime::AllocatedArray<uint8_t> read_buffer_;
};

// Decoded entries: the last `count` cells of the output array, in table
// order; `first` is the park's first entry and the park's last entry is the
// array's last cell. {nullptr, 0} after a head-only call.
template <class Cell>
struct DecodedPark {
    const Cell* first = nullptr;
    uint32_t count = 0;
};

// Version-2 back-pointer park (42-bit entries) number park_index of the
// slot's read buffer. The head goes to *head; with head_only the call ends
// after it. Codes: "88B1F3DE" (counts), "EE66F5AC" (decoding).
DecodedPark<ParkEntry42> decode_park42(ParkDecodeSlot& slot, uint32_t park_index,
                                       const PlotTableDescriptor& descriptor, uint64_t* head, bool head_only);

// Version-2 tuple park of a plot of that level_byte (9 to 14: 52, 38, 63, 55,
// 47, 39-bit codes). Codes: "8F69697A" (counts), "63D569B1" (decoding,
// also for a level outside 9 to 14).
DecodedPark<uint64_t> decode_park64(ParkDecodeSlot& slot, uint32_t park_index, const PlotTableDescriptor& descriptor,
                                    int level_byte, uint64_t* head, bool head_only);

// Version-2 table-7 park (74-bit entries, no head). With last_entry_only the
// call returns the park's last entry alone. Codes: "EBD66652" (counts),
// "B42ED447" (decoding).
DecodedPark<ParkEntry74> decode_table7_park(ParkDecodeSlot& slot, uint32_t park_index,
                                            const PlotTableDescriptor& descriptor, bool last_entry_only);

// Version-1 park of descriptor descriptor_index (5: table 7, 64-bit values
// and no head; else 63-bit values and a head). Codes: "39F04248" (counts,
// or k above 50), "5FA82DD7" (decoding).
DecodedPark<uint64_t> decode_park_v1(ParkDecodeSlot& slot, uint32_t descriptor_index, uint32_t park_index,
                                     const PlotTableDescriptor& descriptor, uint64_t* head, bool head_only,
                                     bool last_entry_only);

// Which inner check failed in the last decode failure on this thread (the
// code that the decoder's error replaces), for diagnostics and tests.
std::string_view last_park_decode_check();

}  // namespace plotformat
