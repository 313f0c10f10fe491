#pragma once

// Room a proving run can run out of. Every counter that hands out slots of a
// fixed area counts on past the area instead of wrapping; the writer that
// finds no room sets its bit in the overflow word (one 32-bit word of the
// arena, cleared with the result records at the start of a run and kept
// across both passes) and writes nothing. Readers of a count take at most
// the area's capacity, so no kernel reads or writes past an area, and the
// run ends with the error of the lowest bit set instead of a partial answer.

#include <cstdint>

#include "gpu/cuda_platform.h"

namespace gpu::prover {

enum ProverOverflow : uint32_t {
    overflow_first_cache = 1u << 0,      // the generator's block cache of keystream words
    overflow_first_bucket = 1u << 1,     // a first-table bucket column
    overflow_first_split = 1u << 2,      // a sub-bucket of the first table's split
    overflow_pair_group = 1u << 3,       // a first-table group in the pair finder's shared memory
    overflow_pair_matches = 1u << 4,     // the matches of one first-table group pair
    overflow_second_bucket = 1u << 5,    // a second-table bucket column
    overflow_second_sort = 1u << 6,      // a work item of the second table's order by group
    overflow_second_window = 1u << 7,    // a group pair wider than the second-table pair finder's window
    overflow_second_records = 1u << 8,   // the second-table pair records of one sub-bucket
    overflow_third_bucket = 1u << 9,     // a third-table bucket
    overflow_third_sort = 1u << 10,      // a work item of the third table's order by group
    overflow_third_window = 1u << 11,    // a group pair wider than the third-table pair finder's window
    overflow_third_records = 1u << 12,   // the third-table pair records
    overflow_fourth_bucket = 1u << 13,   // a fourth-table bucket
    overflow_fourth_window = 1u << 14,   // a group pair wider than the fourth-table pair finder's window
    overflow_results = 1u << 15,         // the result records
};

// The error text of an overflow word: the code of its lowest bit set, or
// nullptr for 0.
constexpr const char* prover_overflow_code(uint32_t word)
{
    if (word == 0)
        return nullptr;
    const uint32_t bit = word & (~word + 1);
    switch (bit) {
    case overflow_first_cache: return "3D1F0A62";
    case overflow_first_bucket: return "6C2E9B17";
    case overflow_first_split: return "A4D3771E";
    case overflow_pair_group: return "E2705D3B";
    case overflow_pair_matches: return "58C6A0F4";
    case overflow_second_bucket: return "9F13E6D8";
    case overflow_second_sort: return "0E7B52C1";
    case overflow_second_window: return "8D3C1E5F";
    case overflow_second_records: return "C35A19E7";
    case overflow_third_bucket: return "7A4E0B9D";
    case overflow_third_sort: return "D6921F3A";
    case overflow_third_window: return "61B7F2A9";
    case overflow_third_records: return "2F08C7B5";
    case overflow_fourth_bucket: return "B1E5630C";
    case overflow_fourth_window: return "F48A0D36";
    default: return "4E9D28A6";  // the result records
    }
}

// Takes the next slot of an area of `capacity` slots: true with the slot, or
// false (and the overflow bit set) once the area is full.
__device__ __forceinline__ bool take_slot(uint32_t* counter, uint32_t capacity, uint32_t* overflow, uint32_t bit,
                                          uint32_t& slot)
{
    slot = atomicAdd(counter, 1u);
    if (slot < capacity)
        return true;
    atomicOr(overflow, bit);
    return false;
}

// A count as far as its area holds it.
__host__ __device__ __forceinline__ uint32_t within(uint32_t count, uint32_t capacity)
{
    return count < capacity ? count : capacity;
}

}  // namespace gpu::prover
