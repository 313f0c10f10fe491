/*
 * Turns one park held in a ParkDecodeSlot's read buffer back into entries, filling the slot's
 * output cells from the end toward the front. Each public decoder runs inside run_decoder. It
 * rebuilds the version's FSE decoding table from the descriptor into the slot's record and locates
 * the park by index. It then reads the trailer through start_reader and walks the stream with
 * decode_runs (version 2, shared by the 42-bit, tuple and 74-bit kinds) or with its own single-run
 * loop (version 1). Every inner check throws a runtime_error carrying a check text, which
 * run_decoder records for last_park_decode_check and rethrows as the coded invalid-plot error.
 */
#include "plotformat/park_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "plotformat/park_bit_stream.h"
#include "runtime/plot_error_texts.h"

namespace plotformat {

namespace {

// Every state is masked with this before it indexes the decoding table's cells, including states
// built from damaged bits.
constexpr uint32_t state_mask = fse_table_size - 1;
constexpr uint32_t head_bits = 32;

// Views the text of the last failed check on this thread; it points into run_decoder's
// thread_local copy, so it stays readable after the failing call returns.
thread_local std::string_view last_check;

// A failed inner check; the decoder replaces it by its own code.
[[noreturn]] void fail(const char* check) { throw std::runtime_error(check); }

// Builds the record's table from the descriptor; false when the counts are
// invalid.
bool prepare_record(ParkDecodeRecord& record, const PlotTableDescriptor& descriptor, bool has_head) {
    // Cleared first so that a failed build leaves the record marked unusable, which start_reader
    // then refuses.
    record.table_ready = 0;
    record.low_bits = descriptor.low_bits;
    record.has_head = has_head ? 1 : 0;
    if (build_fse_decoding_table(*record.table, FSECounts(descriptor.normalized_counts)) != 0) return false;
    record.table_ready = 1;
    return true;
}

// The trailer of a park: the free-bit count F, checked against the park and
// against `reserved` bits (head and raw last entry) that every park holds.
// Returns a reader positioned at the end of the stream.
ParkBitReader start_reader(const ParkDecodeRecord& record, uint32_t capacity, const uint8_t* park,
                           uint64_t park_size, uint64_t reserved, uint64_t& free_bits) {
    if (!record.table_ready) fail("48E14D5C");
    if (capacity == 0) fail("1B776DD0");
    // The park's last byte is the trailer, so the stream is every byte before it; e.g. a
    // 16,384-byte park has 16,383 stream bytes, 131,064 bits.
    const uint64_t stream_bytes = park_size - 1;
    uint64_t f = park[stream_bytes];
    // 255 marks a wide count: the free-bit total is the four bytes just before the trailer, copied
    // in host byte order.
    if (f == 255) {
        uint32_t wide;
        std::memcpy(&wide, park + stream_bytes - 4, 4);
        f = wide;
    }
    // Whole free bytes beyond the stream would put the reader's end before the park's start.
    if (f / 8 > stream_bytes) fail("84E73092");
    // The reader ends at the last byte that still holds stream bits; e.g. F = 21 drops two bytes,
    // and the 5-bit read then discards the free bits of the new last byte.
    ParkBitReader reader(park, stream_bytes - f / 8);
    reader.read(static_cast<uint32_t>(f % 8));
    // The park must still hold its reserved bits after the free ones; e.g. a headed 42-bit
    // version-2 park reserves 74 bits, so F may be at most 131,064 − 74 = 130,990.
    if (f > 8 * stream_bytes - reserved) fail("405BAF72");
    free_bits = f;
    return reader;
}

const uint8_t* park_in_buffer(const ParkDecodeSlot& slot, uint32_t park_index, uint64_t park_size) {
    // The whole park must lie inside the 2 MiB read buffer, which holds at most 128 version-2
    // parks or 32 version-1 parks.
    if ((uint64_t{park_index} + 1) * park_size > ParkDecodeSlot::read_buffer_bytes) fail("park index");
    return slot.read_buffer() + uint64_t{park_index} * park_size;
}

// Entry kinds of version-2 parks.
struct Kind42 {
    using Cell = ParkEntry42;
    using Value = uint64_t;
    static constexpr bool has_head = true;
    static Value read_raw(ParkBitReader& r) { return r.read_raw42(); }
    // Derived entries wrap modulo the 48 bits of the cell.
    static Value derive(Value current, uint64_t delta) { return (current - delta) & 0xFFFFFFFFFFFFull; }
    // Keeps the low 48 bits of the value: 32 in low and 16 in high.
    static void store(Cell& cell, Value v) {
        cell.low = static_cast<uint32_t>(v);
        cell.high = static_cast<uint16_t>(v >> 32);
    }
};

// Tuple entries of W raw bits held in a 64-bit cell; differences are taken modulo 2^64.
template <uint32_t W>
struct KindTuple {
    using Cell = uint64_t;
    using Value = uint64_t;
    static constexpr bool has_head = true;
    static Value read_raw(ParkBitReader& r) { return r.read(W); }
    static Value derive(Value current, uint64_t delta) { return current - delta; }
    static void store(Cell& cell, Value v) { cell = v; }
};

// Table-7 entries split as ParkEntry74; their parks carry no head, so the reserved bits are only
// the raw last entry.
struct Kind74 {
    using Cell = ParkEntry74;
    struct Value {
        uint64_t low;
        uint16_t high;
    };
    static constexpr bool has_head = false;
    static Value read_raw(ParkBitReader& r) {
        Value v;
        r.read_raw74(v.low, v.high);
        return v;
    }
    // The difference applies to the low part; its borrow comes off the high part.
    static Value derive(Value current, uint64_t delta) {
        // e.g. low 5 and delta 7: low becomes 2^64 − 2 and high drops by one.
        return {current.low - delta, static_cast<uint16_t>(current.high - (current.low < delta ? 1 : 0))};
    }
    static void store(Cell& cell, Value v) {
        cell.low = v.low;
        cell.high = v.high;
    }
};

// Decodes a version-2 park whose raw entries are W bits wide, using Kind to read, derive and store
// them; cells fill downward from out[capacity − 1], so a park with more entries than capacity
// fails instead of writing below out.
template <class Kind, uint32_t W>
DecodedPark<typename Kind::Cell> decode_runs(const ParkDecodeRecord& record, const uint8_t* park,
                                              typename Kind::Cell* out, uint32_t capacity, uint64_t* head,
                                              bool head_only, bool last_entry_only) {
    // The bits every park holds besides its free bits: e.g. 42 + 32 = 74 for Kind42, and 74 alone
    // for Kind74.
    constexpr uint64_t reserved = W + (Kind::has_head ? head_bits : 0);
    uint64_t free_bits;
    ParkBitReader reader = start_reader(record, capacity, park, park_bytes_v2, reserved, free_bits);
    // The head is the first field the reader yields, so it is read even with head_only; Kind74
    // never touches head, which may be null.
    if (Kind::has_head) {
        *head = reader.read(head_bits);
        if (head_only) return {};
    }
    const FSEDecodingCell* cells = record.table->cells;
    const uint32_t k = record.low_bits;
    const uint32_t state_bits = record.table->table_log;

    // The stream yields entries from the park's last to its first, so the first entry read goes to
    // the highest cell.
    uint32_t index = capacity - 1;
    typename Kind::Value current = Kind::read_raw(reader);
    Kind::store(out[index], current);
    // Fewer than 8 bits left can only be the leftover bits before the first copied step, so this
    // raw entry is the park's only one.
    if (last_entry_only || reader.bits_left() < 8) return {out + index, 1};

    // The run's closing state selects the symbol of its newest step.
    uint32_t state = static_cast<uint32_t>(reader.read(state_bits)) & state_mask;
    bool run_start = true;  // no entry has come from a symbol of this run yet
    for (;;) {
        // Another entry arriving with every cell filled means the park holds more than capacity
        // entries.
        if (index == 0) fail("4DED0193");
        const FSEDecodingCell cell = cells[state];
        // Symbol 255 belongs to the start state every run begins in, so reaching it means this run
        // has no earlier entry.
        if (cell.symbol == 255) {
            // Past the first entry of a run: the next run's raw last entry.
            if (!run_start) reader.read(static_cast<uint32_t>(reader.read(3)));
            current = Kind::read_raw(reader);
            Kind::store(out[--index], current);
            // The park can end right after a raw entry when the earlier run held only that entry.
            if (reader.bits_left() < 8) break;
            state = static_cast<uint32_t>(reader.read(state_bits)) & state_mask;
            run_start = true;
            continue;
        }
        // Symbol 254 escapes a difference no symbol codes, and the whole earlier entry follows.
        if (cell.symbol == 254) {
            current = Kind::read_raw(reader);
        } else {
            const uint64_t low = reader.read(k);
            // e.g. k = 10, symbol 4 and low 904 give delta = 4 × 1024 + 904 = 5000 below the later
            // entry.
            current = Kind::derive(current, (uint64_t{cell.symbol} << k) | low);
        }
        Kind::store(out[--index], current);
        run_start = false;
        // Each step uses at least k bits, so fewer than 8 remaining bits mark the end of the
        // park's first run.
        if (reader.bits_left() < 8) break;
        // The step's bit_count bits added to the cell's base give the state of the next earlier
        // step.
        state = (cell.next_state_base + static_cast<uint32_t>(reader.read(cell.bit_count))) & state_mask;
    }
    return {out + index, capacity - index};
}

// Runs one decode: the table build (its failure reported with table_code)
// and the decoding stage (any failure reported with decode_code).
template <class Decode>
auto run_decoder(const char* table_code, const char* decode_code, Decode&& decode) -> decltype(decode()) {
    // thread_local so that the text last_check views outlives this call; each instantiation keeps
    // its own copy.
    thread_local std::string kept;
    try {
        return decode();
    } catch (const std::exception& e) {
        kept = e.what();
    } catch (...) {
        kept = "unknown";
    }
    last_check = kept;
    // Only the text "counts" selects the table code; every other failure, including a bad level
    // byte or a park index past the buffer, reports decode_code.
    runtime::throw_coded_error(runtime::invalid_plot_file_text, kept == "counts" ? table_code : decode_code);
}

void prepare_v2(ParkDecodeRecord& record, const PlotTableDescriptor& descriptor, bool has_head) {
    // Low bits above park_max_low_bits are refused under the same text as invalid counts.
    if (descriptor.low_bits > park_max_low_bits || !prepare_record(record, descriptor, has_head)) {
        fail("counts");
    }
}

template <uint32_t W>
DecodedPark<uint64_t> decode_tuple_park(ParkDecodeSlot& slot, const uint8_t* park, uint64_t* out, uint32_t capacity,
                                        uint64_t* head, bool head_only) {
    // Tuple parks use the v2 record that decode_park64 prepared just before the call.
    return decode_runs<KindTuple<W>, W>(slot.v2, park, out, capacity, head, head_only, false);
}

DecodedPark<uint64_t> decode_tuple_park63(ParkDecodeSlot& slot, const uint8_t* park, uint64_t* out,
                                          uint32_t capacity, uint64_t* head, bool head_only) {
    return decode_tuple_park<63>(slot, park, out, capacity, head, head_only);
}
DecodedPark<uint64_t> decode_tuple_park55(ParkDecodeSlot& slot, const uint8_t* park, uint64_t* out,
                                          uint32_t capacity, uint64_t* head, bool head_only) {
    return decode_tuple_park<55>(slot, park, out, capacity, head, head_only);
}
DecodedPark<uint64_t> decode_tuple_park47(ParkDecodeSlot& slot, const uint8_t* park, uint64_t* out,
                                          uint32_t capacity, uint64_t* head, bool head_only) {
    return decode_tuple_park<47>(slot, park, out, capacity, head, head_only);
}
DecodedPark<uint64_t> decode_tuple_park39(ParkDecodeSlot& slot, const uint8_t* park, uint64_t* out,
                                          uint32_t capacity, uint64_t* head, bool head_only) {
    return decode_tuple_park<39>(slot, park, out, capacity, head, head_only);
}

}  // namespace

ParkDecodeSlot::ParkDecodeSlot(runtime::MemoryAllocator& allocator) {
    // v2 is allocated first, so freeing v2.table covers both failures: a failed v1 leaves v2
    // allocated, and a failed v2 leaves it null.
    for (ParkDecodeRecord* record : {&v2, &v1}) {
        record->table = static_cast<FSEDecodingTable*>(std::malloc(sizeof(FSEDecodingTable)));
        if (record->table == nullptr) {
            std::free(v2.table);
            v2.table = nullptr;
            runtime::throw_coded_error(runtime::allocation_failed_text, "BFF8D709");
        }
    }
    // The tables do not come from the allocator, so a failing buffer allocation must free them
    // before the exception leaves the constructor.
    try {
        read_buffer_.allocate_bytes(read_buffer_bytes, allocator);
        cells42.allocate(v2_cells, allocator);
        cells64.allocate(v2_cells, allocator);
        cells74.allocate(v2_cells, allocator);
        cells_v1.allocate(v1_cells, allocator);
    } catch (...) {
        std::free(v2.table);
        std::free(v1.table);
        throw;
    }
}

ParkDecodeSlot::~ParkDecodeSlot() {
    std::free(v2.table);
    std::free(v1.table);
}

DecodedPark<ParkEntry42> decode_park42(ParkDecodeSlot& slot, uint32_t park_index,
                                       const PlotTableDescriptor& descriptor, uint64_t* head, bool head_only) {
    return run_decoder("88B1F3DE", "EE66F5AC", [&] {
        prepare_v2(slot.v2, descriptor, true);
        const uint8_t* park = park_in_buffer(slot, park_index, park_bytes_v2);
        // The minimum keeps a capacity field set above the cell array's size from letting the
        // decoder write past it.
        const uint32_t capacity = std::min<uint32_t>(slot.cells42_capacity, ParkDecodeSlot::v2_cells);
        return decode_runs<Kind42, park_entry42_bits>(slot.v2, park, slot.cells42.data(), capacity, head, head_only,
                                                      false);
    });
}

DecodedPark<uint64_t> decode_park64(ParkDecodeSlot& slot, uint32_t park_index, const PlotTableDescriptor& descriptor,
                                    int level_byte, uint64_t* head, bool head_only) {
    return run_decoder("8F69697A", "63D569B1", [&]() -> DecodedPark<uint64_t> {
        prepare_v2(slot.v2, descriptor, true);
        const uint8_t* park = park_in_buffer(slot, park_index, park_bytes_v2);
        uint64_t* out = slot.cells64.data();
        const uint32_t capacity = std::min<uint32_t>(slot.cells64_capacity, ParkDecodeSlot::v2_cells);
        switch (level_byte) {
            case 9: return decode_tuple_park<52>(slot, park, out, capacity, head, head_only);
            case 10: return decode_tuple_park<38>(slot, park, out, capacity, head, head_only);
            case 11: return decode_tuple_park63(slot, park, out, capacity, head, head_only);
            case 12: return decode_tuple_park55(slot, park, out, capacity, head, head_only);
            case 13: return decode_tuple_park47(slot, park, out, capacity, head, head_only);
            case 14: return decode_tuple_park39(slot, park, out, capacity, head, head_only);
            // An unknown level fails with a text other than "counts", so it reports the decode
            // code.
            default: fail("2D046DA1");
        }
    });
}

DecodedPark<ParkEntry74> decode_table7_park(ParkDecodeSlot& slot, uint32_t park_index,
                                            const PlotTableDescriptor& descriptor, bool last_entry_only) {
    return run_decoder("EBD66652", "B42ED447", [&] {
        prepare_v2(slot.v2, descriptor, false);
        const uint8_t* park = park_in_buffer(slot, park_index, park_bytes_v2);
        const uint32_t capacity = std::min<uint32_t>(slot.cells74_capacity, ParkDecodeSlot::v2_cells);
        // head is null and head_only false because Kind74 has no head to read.
        return decode_runs<Kind74, park_entry74_bits>(slot.v2, park, slot.cells74.data(), capacity, nullptr, false,
                                                      last_entry_only);
    });
}

DecodedPark<uint64_t> decode_park_v1(ParkDecodeSlot& slot, uint32_t descriptor_index, uint32_t park_index,
                                     const PlotTableDescriptor& descriptor, uint64_t* head, bool head_only,
                                     bool last_entry_only) {
    return run_decoder("39F04248", "5FA82DD7", [&]() -> DecodedPark<uint64_t> {
        ParkDecodeRecord& record = slot.v1;
        // Descriptor 5 parks hold 64-bit values and no head; every other descriptor holds 63-bit
        // values after a 32-bit head.
        const bool has_head = descriptor_index != 5;
        const uint32_t w = has_head ? 63 : 64;
        record.descriptor5 = has_head ? 0 : 1;
        // The state bits and the k raw bits of a step are one read of at most 64 bits.
        if (descriptor.low_bits + fse_table_log > 64 || !prepare_record(record, descriptor, has_head)) fail("counts");
        const uint32_t k = record.low_bits;

        const uint8_t* park = park_in_buffer(slot, park_index, park_bytes_v1);
        const uint32_t capacity = std::min<uint32_t>(slot.cells_v1_capacity, ParkDecodeSlot::v1_cells);
        const uint64_t reserved = w + (has_head ? head_bits : 0);
        uint64_t free_bits;
        ParkBitReader reader = start_reader(record, capacity, park, park_bytes_v1, reserved, free_bits);
        // head_only returns before any value is read, and with no head it returns nothing at all.
        if (head_only) {
            if (has_head) *head = reader.read(head_bits);
            return {};
        }
        if (has_head) *head = reader.read(head_bits);

        uint64_t* out = slot.cells_v1.data();
        uint32_t index = capacity - 1;
        uint64_t current = reader.read(w);
        out[index] = current;
        // Unlike version 2, the end is found from F: its largest allowed value means only the head
        // and last value are present, e.g. 524,280 − 95 = 524,185 for a headed park.
        if (last_entry_only || free_bits == 8 * (park_bytes_v1 - 1) - reserved) return {out + index, 1};

        const FSEDecodingCell* cells = record.table->cells;
        const uint64_t low_mask = (uint64_t{1} << k) - 1;
        uint32_t state = static_cast<uint32_t>(reader.read(fse_table_log)) & state_mask;
        for (;;) {
            if (index == 0) fail("4DED0193");
            const FSEDecodingCell cell = cells[state];
            // One read gives the step's state bits above its k low bits: field >> k feeds the next
            // state, and the low k bits feed the difference.
            const uint64_t field = reader.read(cell.bit_count + k);
            const uint64_t low = field & low_mask;
            uint64_t delta;
            if (cell.symbol == 255) {
                // Symbol 255 is the escape: another 64 − k bits follow as the difference's high
                // part, making a full 64-bit difference.
                delta = (reader.read(64 - k) << k) | low;
            } else {
                delta = (uint64_t{cell.symbol} << k) | low;
            }
            // Differences wrap modulo 2^64; e.g. k = 20 with symbol 3 subtracts 3 × 2^20 plus the
            // low bits.
            current -= delta;
            out[--index] = current;
            if (reader.bits_left() < 8) break;
            state = (cell.next_state_base + static_cast<uint32_t>(field >> k)) & state_mask;
        }
        return {out + index, capacity - index};
    });
}

std::string_view last_park_decode_check() { return last_check; }

}  // namespace plotformat
