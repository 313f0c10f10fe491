/*
 * Rebuilds the table-3 candidates of a version-1 leaf on the CPU. ChaCha8-based f1 fills 128
 * table-1 buckets with records for the leaf's x ranges. Each bucket is sorted and its adjacent
 * groups are matched into table-2 entries through f2. Those entries are then sorted and matched
 * across adjacent groups into table-3 candidates, each carrying the y of its left entry. Every
 * stage works in the engine's shared buffers (table-1 buckets, table2_entries, table2_count,
 * per-worker scratch and pairs), so two rebuilds must not overlap.
 */
#include "lookup/table_rebuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "plotter/bucket_sink.h"
#include "pos/chacha8.h"
#include "pos/fx.h"
#include "runtime/plot_error_texts.h"

namespace {

using pos::kbc;
using pos::PackedY;
using pos::YValue;

constexpr uint32_t insertion_sort_limit = 32;

// A table-1 record keeps the packed y in its high 32 bits and x in its low 32 bits.
uint32_t packed_y_of(uint64_t record) { return static_cast<uint32_t>(record >> 32); }
uint32_t x_of(uint64_t record) { return static_cast<uint32_t>(record); }

// Quicksort around the middle element, recursing on the left part and
// looping on the right, with insertion sort for short ranges.
template <class T, class Key>
void small_sort_entries(T* a, int64_t n, Key key) {
    while (n > insertion_sort_limit) {
        const auto pivot = key(a[n / 2]);
        // Hoare partition: afterwards a[0..j] are not above the pivot and a[i..n) are not below
        // it.
        int64_t i = 0, j = n - 1;
        while (i <= j) {
            while (key(a[i]) < pivot) ++i;
            while (pivot < key(a[j])) --j;
            if (i <= j) std::swap(a[i++], a[j--]);
        }
        // j is -1 when every element was moved right, so the left recursion is skipped.
        if (j + 1 > 0) small_sort_entries(a, j + 1, key);
        a += i;
        n -= i;
    }
    for (int64_t i = 1; i < n; ++i) {
        T v = a[i];
        int64_t j = i;
        for (; j > 0 && key(v) < key(a[j - 1]); --j) a[j] = a[j - 1];
        a[j] = v;
    }
}

// Counting distribution of records by 9 bits of PackedY starting at `shift`;
// `starts` receives the 513 class boundaries.
void distribute(const uint64_t* from, uint64_t count, uint64_t* to, uint32_t shift, uint64_t starts[513]) {
    // Class c is counted in starts[c + 1]. The prefix sum then makes starts[c] the first index of
    // class c and starts[512] the total. For example, class counts 3, 0, 2 give 0, 3, 3, 5.
    std::fill(starts, starts + 513, uint64_t{0});
    for (uint64_t i = 0; i < count; ++i) ++starts[((packed_y_of(from[i]) >> shift) & 511) + 1];
    for (uint32_t c = 1; c <= 512; ++c) starts[c] += starts[c - 1];
    uint64_t next[512];
    std::copy(starts, starts + 512, next);
    // The scatter walks the input in order, so records keep their relative order within a class.
    for (uint64_t i = 0; i < count; ++i) to[next[(packed_y_of(from[i]) >> shift) & 511]++] = from[i];
}

// Matches two adjacent runs under the kBC rule (left group g, parity g % 2),
// left records outer, right inner; at most `capacity` pairs.
template <class OffsetFn, class LeftT, class RightT>
uint64_t match_runs(const LeftT* left, uint64_t left_count, const RightT* right, uint64_t right_count,
                    uint64_t left_group, OffsetFn offset, pos::MatchPair* out, uint64_t capacity) {
    uint64_t pairs = 0;
    // The right run is group left_group + 1, so its y values start one kbc above the left base.
    // The full y values passed to is_kbc_match therefore carry the groups' parity.
    const YValue left_base = left_group * kbc;
    for (uint64_t i = 0; i < left_count; ++i) {
        for (uint64_t k = 0; k < right_count; ++k) {
            if (!pos::is_kbc_match(left_base + offset(left[i]), left_base + kbc + offset(right[k]))) continue;
            // Once capacity pairs are stored, the function returns the pairs found so far without
            // scanning further.
            if (pairs == capacity) return pairs;
            out[pairs++] = {static_cast<uint16_t>(i), static_cast<uint16_t>(k)};
        }
    }
    return pairs;
}

// Matches two adjacent table-1 groups and stores their table-2 entries.
void lookup_match_groups(LookupEngine& engine, const uint64_t* left, uint64_t left_count, const uint64_t* right,
                         uint64_t right_count, uint64_t left_group, uint64_t worker) {
    pos::MatchPair* pairs = engine.worker_pairs[worker].data();
    const uint64_t found =
        match_runs(left, left_count, right, right_count, left_group,
                   [](uint64_t r) { return YValue{packed_y_of(r) & PackedY::offset_mask}; }, pairs,
                   LookupEngine::pair_capacity);
    alignas(64) uint32_t meta_left[pos::kernel_lanes];
    alignas(64) uint32_t meta_right[pos::kernel_lanes];
    alignas(64) uint32_t meta_out[2 * pos::kernel_lanes];
    alignas(64) YValue y_left[pos::kernel_lanes];
    alignas(64) YValue y_out[pos::kernel_lanes];
    for (uint64_t at = 0; at < found; at += pos::kernel_lanes) {
        const uint64_t lanes = std::min<uint64_t>(pos::kernel_lanes, found - at);
        for (uint64_t i = 0; i < pos::kernel_lanes; ++i) {
            // Unused lanes of the last batch repeat its final pair, so the kernel reads only real
            // pairs. For example, with 20 pairs and 16 lanes, the second batch has 4 live lanes
            // and lanes 4 to 15 copy pair 19. Only the live lanes are stored.
            const pos::MatchPair p = pairs[at + std::min(i, lanes - 1)];
            meta_left[i] = x_of(left[p.left]);
            meta_right[i] = x_of(right[p.right]);
            // Rebuilds the full left y from the group and the 9-or-so offset bits kept in the
            // packed record.
            y_left[i] = left_group * kbc + (packed_y_of(left[p.left]) & PackedY::offset_mask);
        }
        pos::compute_f2(meta_left, meta_right, y_left, meta_out, y_out, lanes);
        for (uint64_t i = 0; i < lanes; ++i) {
            // fetch_add gives every stored entry its own slot across workers, but their order
            // varies from run to run. Going past the capacity throws.
            const uint64_t place = engine.table2_count.fetch_add(1, std::memory_order_relaxed);
            if (place >= LookupEngine::table2_capacity) throw std::runtime_error("D2D748AC");
            const YValue y2 = y_out[i];
            // words[0] is left x | right x << 32. words[1] packs group << offset_bits | offset, so
            // sorting by words[1] orders by group and then offset. For example, y2 = 3·kbc + 5
            // becomes (3 << offset_bits) | 5.
            engine.table2_entries[place] = {{uint64_t{meta_left[i]} | uint64_t{meta_right[i]} << 32,
                                             ((y2 / kbc) << PackedY::offset_bits) | (y2 % kbc)}};
        }
    }
}

// Sorts one table-1 bucket by group and matches its adjacent groups; groups
// are never matched across a bucket border.
void lookup_match_bucket_task(LookupEngine& engine, uint64_t bucket, uint64_t worker) {
    const uint64_t count = engine.table1_bucket_counts[bucket];
    if (count == 0) return;
    uint64_t* records = engine.table1_buckets[bucket].data();
    // After the sort, equal groups are contiguous, which the run scan below relies on.
    radix_sort_table1_records(records, count, engine.worker_scratch[worker].data());
    const uint64_t bucket_base = bucket * pos::groups_per_bucket;
    uint64_t previous_start = 0, previous_count = 0, previous_group = 0;
    for (uint64_t start = 0; start < count;) {
        const uint32_t local = packed_y_of(records[start]) >> PackedY::offset_bits;
        uint64_t end = start + 1;
        while (end < count && (packed_y_of(records[end]) >> PackedY::offset_bits) == local) ++end;
        const uint64_t group = bucket_base + local;
        // Only consecutive groups can match. previous_count is 0 only before the first run, and a
        // gap in group numbers skips the pair.
        if (previous_count != 0 && group == previous_group + 1) {
            lookup_match_groups(engine, records + previous_start, previous_count, records + start, end - start,
                                previous_group, worker);
        }
        previous_start = start;
        previous_count = end - start;
        previous_group = group;
        start = end;
    }
}

// Appends the table-1 records of item `item` (of 128) of every range to the
// worker's staging writer.
void lookup_f1_task(const pos::ChaCha8Key& key, uint8_t level_byte, const uint32_t* ranges, uint64_t range_count,
                    uint64_t item, plotter::StagingWriter& writer) {
    // Each range spans 2^(L+16) x values in 2^(L+8) chunks of 256. Item k takes chunks
    // k·chunks/128 up to (k+1)·chunks/128, so at L = 0 item k gets chunks 2k and 2k + 1.
    const uint64_t chunks = uint64_t{1} << (level_byte + 8);  // 256 x values each
    alignas(64) uint32_t counters[pos::kernel_lanes];
    alignas(64) uint32_t words[pos::kernel_lanes * pos::kernel_lanes];
    for (uint64_t r = 0; r < range_count; ++r) {
        for (uint64_t c = item * chunks / 128; c < (item + 1) * chunks / 128; ++c) {
            // t is the chunk's first x: the range number above bit L + 16, and the chunk index
            // above bit 8. A range below 2^(16-L) keeps t within 32 bits.
            const uint32_t t = static_cast<uint32_t>((c << 8) | (uint64_t{ranges[r]} << (level_byte + 16)));
            // Block t/16 + j yields the 16 keystream words for x = t + 16j to t + 16j + 15. Word w
            // of block j sits at words[16w + j].
            for (uint32_t j = 0; j < pos::kernel_lanes; ++j) counters[j] = (t >> 4) + j;
            pos::chacha8_blocks_x16(key, counters, words, pos::kernel_lanes);
            for (uint32_t j = 0; j < pos::kernel_lanes; ++j) {
                for (uint32_t w = 0; w < pos::kernel_lanes; ++w) {
                    const uint32_t x = t + 16 * j + w;
                    const YValue y = pos::f1_from_keystream_word(words[16 * w + j], x);
                    const uint64_t record = uint64_t{x} | uint64_t{PackedY::from_y(y).value} << 32;
                    // The record goes to the bucket that PackedY chooses for its y, and the bucket
                    // task later sorts within that bucket.
                    writer.append(PackedY::bucket_of(y), &record, sizeof record);
                }
            }
        }
    }
}

runtime::ThreadPool& chosen_pool(LookupEngine& engine, uint8_t low_priority) {
    // The low-priority pool is used only when the caller asks, the config allows it and the pool
    // exists; otherwise the main pool runs the work.
    if (low_priority != 0 && engine.config().low_priority != 0 && engine.low_priority_pool != nullptr) {
        return *engine.low_priority_pool;
    }
    return *engine.pool;
}

}  // namespace

void radix_sort_table1_records(uint64_t* records, uint64_t count, uint64_t* scratch) {
    uint64_t starts[513];
    // First pass: scatter into scratch by the 9 PackedY bits from bit 23.
    distribute(records, count, scratch, 23, starts);
    for (uint32_t c = 0; c < 512; ++c) {
        const uint64_t begin = starts[c], n = starts[c + 1] - begin;
        if (n == 0) continue;
        // Short classes are fully sorted by packed y and copied back. Longer ones are
        // redistributed into records by the 9 bits starting at offset_bits.
        if (n <= insertion_sort_limit) {
            small_sort_entries(scratch + begin, static_cast<int64_t>(n), packed_y_of);
            std::copy(scratch + begin, scratch + begin + n, records + begin);
        } else {
            uint64_t inner[513];
            distribute(scratch + begin, n, records + begin, PackedY::offset_bits, inner);
        }
    }
}

void lookup_match_table2_groups(LookupEngine& engine, const RebuiltTable2Entry* left, uint64_t left_count,
                                const RebuiltTable2Entry* right, uint64_t right_count, uint64_t left_group,
                                Table3Candidate* candidates, uint64_t* ys, uint64_t capacity, uint64_t& count) {
    auto offset = [](const RebuiltTable2Entry& e) { return YValue{e.words[1] & PackedY::offset_mask}; };
    pos::MatchPair* pairs = engine.border_pairs.data();
    const uint64_t found =
        match_runs(left, left_count, right, right_count, left_group, offset, pairs, LookupEngine::pair_capacity);
    // More matches than the limit throw instead of being dropped silently.
    const uint64_t limit = std::min(capacity, table3_candidate_capacity);
    for (uint64_t i = 0; i < found; ++i) {
        if (count >= limit) throw std::runtime_error("2FB035D8");
        const RebuiltTable2Entry& l = left[pairs[i].left];
        // A candidate holds the two table-2 pair words, the left entry's x pair and then the
        // right's.
        candidates[count] = {l.words[0], right[pairs[i].right].words[0]};
        ys[count] = left_group * kbc + offset(l);
        ++count;
    }
}

void LookupEngine::generate_table1_buckets(const uint8_t* plot_id, uint8_t level_byte, const uint32_t ranges[4],
                                           uint8_t low_priority) {
    // Ranges of a version-1 plot: 2^(16-L) of them at level byte L <= 4.
    if (level_byte > 4) runtime::throw_coded_error(runtime::invalid_plot_file_text, "17AF030F");
    uint32_t distinct[4];
    std::copy(ranges, ranges + 4, distinct);
    std::sort(distinct, distinct + 4);
    // Duplicate ranges among the four are generated once. At least one range always remains, so
    // range_count - 1 is a valid index.
    const uint64_t range_count = static_cast<uint64_t>(std::unique(distinct, distinct + 4) - distinct);
    // Ranges must lie below 2^(16-L); at L = 2 that means below 16384.
    if (distinct[range_count - 1] >= (uint64_t{1} << (16 - level_byte))) {
        runtime::throw_coded_error(runtime::invalid_plot_file_text, "17AF030F");
    }
    pos::ChaCha8Key key;
    // The ChaCha8 key is byte 0x01 followed by the first 31 bytes of the plot id.
    key.bytes[0] = 0x01;
    std::memcpy(key.bytes + 1, plot_id, 31);

    uint8_t* bases[plotter::MemoryBucketSink::bucket_count] = {};
    for (uint64_t b = 0; b < table1_bucket_count; ++b) bases[b] = reinterpret_cast<uint8_t*>(table1_buckets[b].data());
    // The sink writes 8-byte records straight into the engine's table-1 buckets, up to
    // table1_bucket_capacity each.
    plotter::MemoryBucketSink sink(sizeof(uint64_t), bases, table1_bucket_capacity);

    // Writers left bound by a failed call would refuse every later one: a
    // failure drops what they staged and unbinds them.
    auto release_writers = [this, &sink] {
        for (auto& writer : staging_writers) {
            if (writer->sink != &sink) continue;
            std::fill(std::begin(writer->fill), std::end(writer->fill), uint64_t{0});
            writer->sink = nullptr;
        }
    };
    try {
        for (auto& writer : staging_writers) writer->bind(sink);
        chosen_pool(*this, low_priority).parallel_for_128([&](uint64_t worker, uint64_t item) {
            lookup_f1_task(key, level_byte, distinct, range_count, item, *staging_writers[worker]);
        });
        // Flushing after all 128 items pushes each writer's remaining staged records into the
        // sink.
        for (auto& writer : staging_writers) writer->flush();
    } catch (...) {
        release_writers();
        throw;
    }
    // Bucket counts are taken from the sink only after a successful run.
    for (uint64_t b = 0; b < table1_bucket_count; ++b) table1_bucket_counts[b] = sink.size(static_cast<uint32_t>(b));
}

uint64_t LookupEngine::rebuild_table2_on_cpu(const uint8_t* plot_id, uint8_t level_byte, const uint32_t ranges[4],
                                             Table3Candidate* candidates, uint64_t candidate_capacity, uint64_t* ys,
                                             uint64_t y_capacity, uint8_t low_priority) {
    generate_table1_buckets(plot_id, level_byte, ranges, low_priority);
    // Reset before the parallel matching, because lookup_match_groups appends through fetch_add.
    table2_count.store(0, std::memory_order_seq_cst);
    chosen_pool(*this, low_priority).parallel_for_128([this](uint64_t worker, uint64_t bucket) {
        lookup_match_bucket_task(*this, bucket, worker);
    });

    // min keeps the scan inside table2_entries even if the counter ran past its capacity.
    const uint64_t entries = std::min(table2_count.load(), table2_capacity);
    RebuiltTable2Entry* table2 = table2_entries.data();
    // Sorting by words[1] groups the entries by group and undoes the arbitrary order that
    // fetch_add left.
    small_sort_entries(table2, static_cast<int64_t>(entries), [](const RebuiltTable2Entry& e) { return e.words[1]; });
    uint64_t count = 0;
    const uint64_t capacity = std::min(candidate_capacity, y_capacity);
    uint64_t previous_start = 0, previous_count = 0, previous_group = 0;
    for (uint64_t start = 0; start < entries;) {
        const uint64_t group = table2[start].words[1] >> PackedY::offset_bits;
        uint64_t end = start + 1;
        while (end < entries && (table2[end].words[1] >> PackedY::offset_bits) == group) ++end;
        // Here groups from different table-1 buckets can match too, unlike in the bucket task.
        if (previous_count != 0 && group == previous_group + 1) {
            lookup_match_table2_groups(*this, table2 + previous_start, previous_count, table2 + start, end - start,
                                       previous_group, candidates, ys, capacity, count);
        }
        previous_start = start;
        previous_count = end - start;
        previous_group = group;
        start = end;
    }
    // count never exceeds the smaller of the caller's capacities and table3_candidate_capacity.
    return count;
}
