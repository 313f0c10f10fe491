/*
 * Redistributes one table's records from a RecordSource into sub-bucket arrays. rebucket_step
 * checks the step, binds every worker's SubBucketStagingWriter to a MemoryBucketSink over the
 * arrays, and runs one task per item of the pool's parallel_for_256. It then flushes the writers
 * and stores each sub-bucket's fill. Each task reads its share of records in batches. Records of
 * the sizes in the kernel table have their leading PackedY checked, rewritten and used for
 * routing, while table 7's 9-byte records are routed unchanged by their last byte.
 */
#include "plotter/rebucket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "plotter/table_records.h"
#include "runtime/plot_error_texts.h"

namespace plotter {

namespace {

// Checks one record's PackedY and rewrites it in place; returns the record's
// sub-bucket. The group is tested before the position.
inline uint32_t rewrite_packed_y(uint8_t* record) {
    const uint32_t v = load_u32(record);
    const uint32_t group = v >> SubBucketPackedY::position_bits;
    if (group >= pos::groups_per_bucket) runtime::throw_coded_error(runtime::invalid_temp_file_text, "1534F744");
    if ((v & SubBucketPackedY::position_mask) >= pos::kbc)
        runtime::throw_coded_error(runtime::invalid_temp_file_text, "BB9A0DF4");
    // Only the first four bytes are rewritten; the rest of the record is appended as read.
    store_u32(record, SubBucketPackedY::from_packed_y(v).value);
    return group / groups_per_sub_bucket;
}

template <uint32_t Size>
void rebucket_kernel(uint64_t count, SubBucketStagingWriter& writer, RecordSource& source) {
    // The batch lives on the stack and holds rebucket_batch_records records of Size bytes.
    uint8_t batch[rebucket_batch_records * Size];
    while (count != 0) {
        const uint64_t n = std::min(count, rebucket_batch_records);
        source.read(batch, n);
        // Records go in groups of eight, with all eight rewritten before any is appended, and the
        // remainder one by one; 100 records make 12 groups and 4 singles. A rewrite that throws
        // leaves earlier appends staged, and reset_rebucket_writers discards them.
        const uint64_t blocked = n - n % 8;
        for (uint64_t i = 0; i < blocked; i += 8) {
            uint32_t sub[8];
            for (uint32_t k = 0; k < 8; ++k) sub[k] = rewrite_packed_y(batch + (i + k) * Size);
            for (uint32_t k = 0; k < 8; ++k) writer.append(sub[k], batch + (i + k) * Size, Size);
        }
        for (uint64_t i = blocked; i < n; ++i) {
            const uint32_t sub = rewrite_packed_y(batch + i * Size);
            writer.append(sub, batch + i * Size, Size);
        }
        count -= n;
    }
}

using RebucketKernel = void (*)(uint64_t, SubBucketStagingWriter&, RecordSource&);

RebucketKernel rebucket_kernel_for(uint32_t record_size) {
    switch (record_size) {
        case 8: return rebucket_kernel<8>;
        case 13: return rebucket_kernel<13>;
        case 14: return rebucket_kernel<14>;
        case 20: return rebucket_kernel<20>;
        case 22: return rebucket_kernel<22>;
        case 23: return rebucket_kernel<23>;
        case 24: return rebucket_kernel<24>;
        case 25: return rebucket_kernel<25>;
        case 26: return rebucket_kernel<26>;
        case 28: return rebucket_kernel<28>;
        case 29: return rebucket_kernel<29>;
        // Size 9 is absent because those records take scatter_nine_byte_records.
        default: throw std::invalid_argument("no re-bucketing kernel for this record size");
    }
}

}  // namespace

void rebucket_entries(uint32_t record_size, uint64_t count, SubBucketStagingWriter& writer, RecordSource& source) {
    rebucket_kernel_for(record_size)(count, writer, source);
}

void scatter_nine_byte_records(uint64_t count, SubBucketStagingWriter& writer, RecordSource& source) {
    constexpr uint32_t size = 9;
    uint8_t batch[rebucket_batch_records * size];
    while (count != 0) {
        const uint64_t n = std::min(count, rebucket_batch_records);
        source.read(batch, n);
        const uint64_t blocked = n - n % 8;
        for (uint64_t i = 0; i < blocked; i += 8)
            for (uint32_t k = 0; k < 8; ++k) writer.append(batch[(i + k) * size + 8], batch + (i + k) * size, size);
        for (uint64_t i = blocked; i < n; ++i) writer.append(batch[i * size + 8], batch + i * size, size);
        count -= n;
    }
}

void rebucket_range_task(const RebucketStep& step, uint64_t worker, uint64_t item) {
    const uint64_t share = rebucket_share(step.record_count, sub_bucket_count, item);
    // An item with no records reads nothing.
    if (share == 0) return;
    // The writer is chosen by worker, not by item, so one writer collects every item its worker
    // runs.
    SubBucketStagingWriter& writer = *step.writers[worker];
    if (step.table == 7)
        scatter_nine_byte_records(share, writer, *step.source);
    else
        rebucket_entries(step.record_size, share, writer, *step.source);
}

void rebucket_step(runtime::ThreadPool& pool, const RebucketStep& step, SubBucketArrays& arrays) {
    if (step.writers.empty() || step.writers.size() < pool.worker_count())
        throw std::invalid_argument("re-bucketing needs one writer per worker");
    if (step.table == 7 ? step.record_size != 9 : step.record_size == 9)
        throw std::invalid_argument("table 7 records are the 9-byte ones");
    // This call is made only for its throw, so an unsupported size fails before any writer is
    // bound.
    if (step.table != 7) rebucket_kernel_for(step.record_size);  // an unknown size fails before binding

    uint8_t* bases[sub_bucket_count];
    for (uint32_t k = 0; k < sub_bucket_count; ++k) bases[k] = arrays.records(k);
    MemoryBucketSink sink(step.record_size, bases, arrays.capacity);

    for (SubBucketStagingWriter* writer : step.writers) writer->bind(sink);
    pool.parallel_for_256([&step](uint64_t worker, uint64_t item) { rebucket_range_task(step, worker, item); });
    // Flushing after all the tasks pushes the staged records into the sink before its sizes are
    // read.
    for (SubBucketStagingWriter* writer : step.writers) writer->flush();
    for (uint32_t k = 0; k < sub_bucket_count; ++k) arrays.subbucket_fill[k] = sink.size(k);
}

void reset_rebucket_writers(std::span<SubBucketStagingWriter* const> writers) {
    for (SubBucketStagingWriter* writer : writers) {
        // Zeroed counts and a null sink make the writers drop whatever they still held from a
        // failed step.
        std::fill(std::begin(writer->fill), std::end(writer->fill), 0);
        writer->sink = nullptr;
    }
}

}  // namespace plotter
