/*
 * Runs the CPU forwarding steps on batches of up to `lanes` records, held in the kernels' lane-row
 * layout. The forward steps load GPU output records straight into a batch and apply f4, or apply
 * f5 through pack, 16-lane BLAKE3 and unpack. The matching steps sort one table's records by group
 * and collect kBC-matched index pairs in the scratch. They then gather each pair's y and metadata
 * into a batch, call the table's f-function and write the next table's records.
 */
#include "lookup/cpu_forwarding.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "pos/blake3_block.h"
#include "pos/fx.h"
#include "pos/lane_rows.h"
#include "pos/pos_constants.h"

namespace {

using pos::kbc;
using pos::lane_row_index;
using pos::YValue;

constexpr uint32_t lanes = pos::kernel_lanes;

// Where a record kind keeps its metadata and x values.
template <class Record>
struct Shape;
// Word counts per record kind; with the group and offset words they give each layout's size, for
// example Table5Record has 2 + 3 + 16 = 21 words.
template <>
struct Shape<Table4Record> {
    static constexpr uint32_t meta = 4, x = 8;
};
template <>
struct Shape<Table5Record> {
    static constexpr uint32_t meta = 3, x = 16;
};
template <>
struct Shape<Table6Record> {
    static constexpr uint32_t meta = 2, x = 32;
};

template <class Record>
YValue y_of(const Record& r) {
    // Inverse of put_y: group 2 and offset 100 give 2 * 15113 + 100 = 30326. Widening to YValue
    // before the multiply keeps the 38-bit y from wrapping at 32 bits.
    return YValue{r.words[0]} * kbc + r.words[1];
}

void put_y(uint32_t* words, YValue y) {
    // Splits y into group and offset, so 30326 becomes 2 and 100.
    words[0] = static_cast<uint32_t>(y / kbc);
    words[1] = static_cast<uint32_t>(y % kbc);
}

// One batch of up to 16 lanes in the kernels' lane-row layout.
struct Lanes {
    // Four rows per side fit every shape; value-initialization leaves unused rows and lanes zero.
    uint32_t meta_left[4 * lanes]{};
    uint32_t meta_right[4 * lanes]{};
    uint32_t meta_out[4 * lanes]{};
    YValue y_left[lanes]{};
    YValue y_out[lanes]{};
};

// Thrown before any output is written, when n exceeds the step's limit.
[[noreturn]] void too_many_records() { throw std::runtime_error("871C9694F"); }

// The matched index pairs of n records sorted by group: each record with the
// following records of the next group that pass the kBC rule; at most
// match_pair_limit, the rest ignored.
template <class Record>
uint64_t collect_pairs(ProofScratch& scratch, Record* records, uint64_t n) {
    // Stable insertion sort by group, moving whole records.
    for (uint64_t i = 1; i < n; ++i) {
        // The record is held aside because shifting overwrites records[i]; the strict > keeps
        // records of one group in arrival order.
        const Record moving = records[i];
        uint64_t j = i;
        for (; j > 0 && records[j - 1].words[0] > moving.words[0]; --j) records[j] = records[j - 1];
        records[j] = moving;
    }
    uint64_t found = 0;
    // Pair indices refer to the sorted array. The inner loop skips same-group records and stops at
    // the first group above group + 1: for groups 5, 6, 6, 8, record 0 is tried only with records
    // 1 and 2.
    for (uint64_t i = 0; i < n && found < match_pair_limit; ++i) {
        const uint32_t group = records[i].words[0];
        for (uint64_t j = i + 1; j < n && records[j].words[0] <= group + 1 && found < match_pair_limit; ++j) {
            if (records[j].words[0] != group + 1) continue;
            if (!pos::is_kbc_match(y_of(records[i]), y_of(records[j]))) continue;
            scratch.pairs[found++] = {static_cast<uint16_t>(i), static_cast<uint16_t>(j)};
        }
    }
    return found;
}

using FxFunction = void (*)(const uint32_t*, const uint32_t*, const YValue*, uint32_t*, YValue*, uint64_t);

template <class In, class Out>
uint64_t match_and_forward(ProofScratch& scratch, In* records, uint64_t n, Out* out, uint64_t limit, FxFunction fx) {
    // Fewer than two records cannot match, so they are left unsorted.
    if (n < 2) return 0;
    constexpr uint32_t meta_in = Shape<In>::meta;
    constexpr uint32_t x_in = Shape<In>::x;
    // Matches past limit are dropped, so out receives at most limit records.
    const uint64_t pairs = std::min(collect_pairs(scratch, records, n), limit);
    for (uint64_t first = 0; first < pairs; first += lanes) {
        const uint64_t count = std::min<uint64_t>(lanes, pairs - first);
        Lanes b;
        for (uint64_t lane = 0; lane < count; ++lane) {
            const In& left = records[scratch.pairs[first + lane].left];
            const In& right = records[scratch.pairs[first + lane].right];
            b.y_left[lane] = y_of(left);
            for (uint32_t row = 0; row < meta_in; ++row) {
                b.meta_left[lane_row_index(row, lane)] = left.words[2 + row];
                b.meta_right[lane_row_index(row, lane)] = right.words[2 + row];
            }
        }
        fx(b.meta_left, b.meta_right, b.y_left, b.meta_out, b.y_out, count);
        for (uint64_t lane = 0; lane < count; ++lane) {
            const In& left = records[scratch.pairs[first + lane].left];
            const In& right = records[scratch.pairs[first + lane].right];
            Out& o = out[first + lane];
            uint32_t x_at;
            if constexpr (std::is_same_v<Out, Table7Record>) {
                // The first four digest bytes, read big-endian.
                o.words[0] = __builtin_bswap32(static_cast<uint32_t>(b.y_out[lane]));
                // Words 1 and 2 are cleared, so the x values start at word 3.
                o.words[1] = o.words[2] = 0;
                x_at = 3;
            } else {
                constexpr uint32_t meta_out = Shape<Out>::meta;
                put_y(o.words, b.y_out[lane]);
                for (uint32_t row = 0; row < meta_out; ++row) o.words[2 + row] = b.meta_out[lane_row_index(row, lane)];
                x_at = 2 + meta_out;
            }
            // The left input's x values, then the right's, unchanged: a pair of Table4Records
            // gives the 8 + 8 = 16 x words of a Table5Record.
            std::memcpy(&o.words[x_at], &left.words[2 + meta_in], 4 * x_in);
            std::memcpy(&o.words[x_at + x_in], &right.words[2 + meta_in], 4 * x_in);
        }
    }
    return pairs;
}

// Loads a batch of GPU records: y of the left entry, left metadata words
// 2-5, right metadata words 6-9.
void load_gpu_batch(Lanes& b, const GPUProverOutput* records, uint64_t count) {
    for (uint64_t lane = 0; lane < count; ++lane) {
        const uint32_t* w = records[lane].words;
        // GPU records carry group and offset in words 0 and 1, like the table records.
        b.y_left[lane] = YValue{w[0]} * kbc + w[1];
        for (uint32_t row = 0; row < 4; ++row) {
            b.meta_left[lane_row_index(row, lane)] = w[2 + row];
            b.meta_right[lane_row_index(row, lane)] = w[6 + row];
        }
    }
}

}  // namespace

uint64_t forward_f4_batch(const GPUProverOutput* records, uint64_t n, Table4Record* out) {
    // Checked first, so a batch never goes past the 60 records of the scratch's table4 array.
    if (n > forward_f4_limit) too_many_records();
    for (uint64_t first = 0; first < n; first += lanes) {
        const uint64_t count = std::min<uint64_t>(lanes, n - first);
        Lanes b;
        load_gpu_batch(b, records + first, count);
        pos::compute_f4(b.meta_left, b.meta_right, b.y_left, b.meta_out, b.y_out, count);
        for (uint64_t lane = 0; lane < count; ++lane) {
            Table4Record& o = out[first + lane];
            put_y(o.words, b.y_out[lane]);
            for (uint32_t row = 0; row < 4; ++row) o.words[2 + row] = b.meta_out[lane_row_index(row, lane)];
            // The x values arrive as plain numbers; records keep them big-endian.
            for (uint32_t i = 0; i < 8; ++i) o.words[6 + i] = __builtin_bswap32(records[first + lane].words[2 + i]);
        }
    }
    return n;
}

uint64_t forward_f5_batch(const GPUProverOutput* records, uint64_t n, Table5Record* out) {
    if (n > forward_f5_limit) too_many_records();
    // f5 runs in three steps. pack builds one message block per lane from metadata and y,
    // blake3_one_block_x16 hashes them with table 5's message length, and unpack fills meta_out
    // and y_out from the digest.
    const pos::FxPackFn pack = pos::fx_pack_kernel(5);
    const pos::FxUnpackFn unpack = pos::fx_unpack_kernel(5);
    for (uint64_t first = 0; first < n; first += lanes) {
        const uint64_t count = std::min<uint64_t>(lanes, n - first);
        Lanes b;
        load_gpu_batch(b, records + first, count);
        pos::FxMessageBlock message{};
        pos::FxDigestBlock digest{};
        pack(&message, b.meta_left, b.meta_right, b.y_left, count);
        pos::blake3_one_block_x16(&message, &digest, pos::fx_message_length[5], count);
        unpack(&digest, b.meta_left, b.meta_right, b.meta_out, b.y_out, count);
        for (uint64_t lane = 0; lane < count; ++lane) {
            Table5Record& o = out[first + lane];
            put_y(o.words, b.y_out[lane]);
            for (uint32_t row = 0; row < 3; ++row) o.words[2 + row] = b.meta_out[lane_row_index(row, lane)];
            // GPU words 10 to 25 already hold the 16 x values big-endian, so they are copied
            // without the byte swap that f4 needs.
            std::memcpy(&o.words[5], &records[first + lane].words[10], 4 * 16);
        }
    }
    return n;
}

uint64_t match_and_forward_f5(ProofScratch& scratch, Table4Record* records, uint64_t n, Table5Record* out,
                              uint64_t) {
    // Each matching step binds its table's fixed limit and f-function to the shared template.
    return match_and_forward(scratch, records, n, out, match_f5_limit, pos::compute_f5);
}

uint64_t match_and_forward_f6(ProofScratch& scratch, Table5Record* records, uint64_t n, Table6Record* out,
                              uint64_t) {
    return match_and_forward(scratch, records, n, out, match_f6_limit, pos::compute_f6);
}

uint64_t match_and_forward_f7(ProofScratch& scratch, Table6Record* records, uint64_t n, Table7Record* out,
                              uint64_t) {
    return match_and_forward(scratch, records, n, out, match_f7_limit, pos::compute_f7);
}
