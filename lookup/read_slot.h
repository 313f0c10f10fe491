#pragma once

// The per-read-worker memory of the lookup engine: the bytes of one read and
// what the park decoders make of them. Only the read worker that owns a slot
// reads parks into it and decodes them, always passing its own slot number.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "plotformat/fse_tables.h"
#include "runtime/memory_allocator.h"

// One decoded 42-bit entry of a back-pointer park: 32 low bits, 10 high bits.
struct __attribute__((packed)) PointerParkCell {
    uint32_t low;
    uint16_t high;
};
static_assert(sizeof(PointerParkCell) == 6);

// One decoded 74-bit entry of a last-table park: 64 low bits, 10 high bits.
struct __attribute__((packed)) LastTableParkCell {
    uint64_t low;
    uint16_t high;
};
static_assert(sizeof(LastTableParkCell) == 10);

// The decoding table a park decoder builds and keeps for the next park of
// the same table, with the few state bytes only the decoders touch.
struct ParkDecodeRecord {
    struct FreeBlock {
        void operator()(plotformat::FSEDecodingTable* table) const { std::free(table); }
    };
    std::unique_ptr<plotformat::FSEDecodingTable, FreeBlock> table;
    uint8_t raw_bits = 0;
    uint8_t has_head = 0;
    uint8_t table_ready = 0;
    uint8_t last_table = 0;  // version-1 record: the table is the last one's
};

struct ReadSlot {
    static constexpr uint64_t read_buffer_bytes = 2 * 1024 * 1024;  // up to 32 parks of 64 KiB
    static constexpr uint64_t version1_park_capacity = 65536;
    static constexpr uint64_t version2_park_capacity = 16384;

    runtime::AllocatedArray<uint8_t> read_buffer;                      // park i at i * park size
    runtime::AllocatedArray<uint64_t> version1_park_entries;           // one decoded 64 KiB park
    ParkDecodeRecord version1_decoder;
    ParkDecodeRecord version2_decoder;
    runtime::AllocatedArray<uint64_t> tuple_park_entries;              // one decoded park of tuple codes
    runtime::AllocatedArray<PointerParkCell> pointer_park_entries;     // one decoded back-pointer park
    runtime::AllocatedArray<LastTableParkCell> last_table_park_entries;  // one decoded last-table park
};
