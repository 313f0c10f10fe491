#pragma once

// CPU forwarding of the candidates a GPU proving run returns for a version-2
// plot: pairs of table-3 entries (levels 9 and 10) or of table-4 entries
// (levels 11 to 14). The steps below carry them up to table 7: the forward
// steps apply the next f-function to pairs that are already matched, the
// matching steps first pair the records of one table by the kBC rule.
//
// Records are rows of 32-bit words; "group" and "offset" are y / 15113 and
// y % 15113 of the record's 38-bit y. The x values of a record are its left
// input's followed by its right input's, so a table-7 record holds its 64 x
// values in proof order, each in big-endian byte order.
//
// Everything lives in the engine's forwarding scratch, which only the CPU
// finishing worker uses; nothing here allocates.

#include <cstddef>
#include <cstdint>

#include "gpu/backend_table.h"
#include "pos/kbc_match.h"

struct Table4Record {  // 0 group, 1 offset, 2-5 metadata, 6-13 x values
    uint32_t words[14];
};
struct Table5Record {  // 0 group, 1 offset, 2-4 metadata, 5-20 x values
    uint32_t words[21];
};
struct Table6Record {  // 0 group, 1 offset, 2-3 metadata, 4-35 x values
    uint32_t words[36];
};
struct Table7Record {  // 0 f7, 1-2 unused, 3-66 x values
    uint32_t words[67];
};

inline constexpr uint64_t forward_f4_limit = 60;
inline constexpr uint64_t forward_f5_limit = 84;
inline constexpr uint64_t match_f5_limit = 84;
inline constexpr uint64_t match_f6_limit = 30;
inline constexpr uint64_t match_f7_limit = 24;
inline constexpr uint64_t match_pair_limit = 34;

// The layout of the engine's 21,304-byte forwarding scratch.
struct ProofScratch {
    Table4Record table4[forward_f4_limit];
    Table5Record table5[match_f5_limit];
    Table6Record table6[match_f6_limit];
    Table7Record table7[match_f7_limit];
    pos::MatchPair pairs[match_pair_limit];  // the matching steps' pair list
};
static_assert(sizeof(Table4Record) == 56 && sizeof(Table5Record) == 84 && sizeof(Table6Record) == 144 &&
              sizeof(Table7Record) == 268);
static_assert(offsetof(ProofScratch, table5) == 3360 && offsetof(ProofScratch, table6) == 10416 &&
              offsetof(ProofScratch, table7) == 14736 && offsetof(ProofScratch, pairs) == 21168);
static_assert(sizeof(ProofScratch) == 21304);

// The scratch block of the engine seen through its layout.
inline ProofScratch& proof_scratch_of(uint8_t* block) { return *reinterpret_cast<ProofScratch*>(block); }

// f4 of n matched pairs of table-3 entries (levels 9 and 10; their metadata
// are the plain x values). n above 60 throws "871C9694F". Returns n.
uint64_t forward_f4_batch(const GPUProverOutput* records, uint64_t n, Table4Record* out);

// f5 of n matched pairs of table-4 entries (levels 11 to 14; their x values
// arrive big-endian). n above 84 throws "871C9694F". Returns n.
uint64_t forward_f5_batch(const GPUProverOutput* records, uint64_t n, Table5Record* out);

// Sort the n records by group (stably, in place), match every record with
// the records of the next group, keep at most 34 matches in the scratch's
// pair list, and write the next table's records of the first min(matches,
// limit) of them. They never fail; `capacity` is the caller's room, which
// the limits (84, 30, 24) already respect. Return the records written.
uint64_t match_and_forward_f5(ProofScratch& scratch, Table4Record* records, uint64_t n, Table5Record* out,
                              uint64_t capacity);
uint64_t match_and_forward_f6(ProofScratch& scratch, Table5Record* records, uint64_t n, Table6Record* out,
                              uint64_t capacity);
uint64_t match_and_forward_f7(ProofScratch& scratch, Table6Record* records, uint64_t n, Table7Record* out,
                              uint64_t capacity);
