#pragma once

// Helpers of the CPU step tests: the plotter's per-step buffers at a reduced
// sub-bucket capacity, a record source over a vector, a sink that keeps what
// it receives, and one whole CPU step (re-bucket, sort, mark and compact for
// stored tables, match) over one input bucket.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "plotter/bucket_staging_writer.h"
#include "plotter/marking.h"
#include "plotter/pair_matching.h"
#include "plotter/rebucket.h"
#include "plotter/subbucket_sort.h"
#include "plotter/table_records.h"
#include "pos/kbc_match.h"
#include "runtime/memory_allocator.h"
#include "runtime/thread_pool.h"

namespace plotter_test {

// Two lone pairs of the group pair whose left group starts at y value
// `base`: left position p matches right position q, p2 matches q2, and
// p2 matches neither q nor any right position p matches, so repeating the
// two pairs sets how many matches the group pair holds.
struct LonePairs {
    uint32_t p = 0, q = 0, p2 = 0, q2 = 0;
};
inline LonePairs lone_pairs(uint64_t base) {
    auto matches = [&](uint32_t l, uint32_t r) { return pos::is_kbc_match(base + l, base + pos::kbc + r); };
    auto partner = [&](uint32_t l, auto&& avoid) {
        for (uint32_t r = 0; r < pos::kbc; ++r)
            if (matches(l, r) && avoid(r)) return r;
        ADD_FAILURE() << "no partner of " << l;
        return 0u;
    };
    LonePairs lp;
    lp.p = 1000;
    lp.q = partner(lp.p, [](uint32_t) { return true; });
    lp.p2 = 5000;
    lp.q2 = partner(lp.p2, [&](uint32_t r) { return r != lp.q && !matches(lp.p, r); });
    EXPECT_FALSE(matches(lp.p2, lp.q));
    return lp;
}

using plotter::group_slot_count;
using plotter::groups_per_sub_bucket;
using plotter::sub_bucket_count;

// Hands out the records of a vector, in order, to any number of readers.
class VectorSource final : public plotter::RecordSource {
public:
    VectorSource(std::vector<uint8_t> records, uint32_t record_size)
        : records_(std::move(records)), record_size_(record_size) {}

    void read(void* out, uint64_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((taken_ + count) * record_size_ > records_.size()) throw std::runtime_error("read past the bucket");
        std::memcpy(out, records_.data() + taken_ * record_size_, count * record_size_);
        taken_ += count;
    }
    uint64_t taken() const { return taken_; }
    uint64_t record_count() const { return records_.size() / record_size_; }

private:
    std::vector<uint8_t> records_;
    uint32_t record_size_;
    std::mutex mutex_;
    uint64_t taken_ = 0;
};

// Keeps every record written to each of its buckets and the size of each
// write.
class CaptureSink final : public plotter::BucketSink {
public:
    CaptureSink(uint32_t record_size, uint32_t buckets) : record_size_(record_size), buckets_(buckets) {}

    void write(uint64_t bucket, const void* records, uint64_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* p = static_cast<const uint8_t*>(records);
        buckets_.at(bucket).insert(buckets_[bucket].end(), p, p + count * record_size_);
        writes_.push_back(count);
    }
    // The records of a bucket, one vector each.
    std::vector<std::vector<uint8_t>> records(uint64_t bucket) const {
        std::vector<std::vector<uint8_t>> out;
        const std::vector<uint8_t>& b = buckets_.at(bucket);
        for (size_t at = 0; at < b.size(); at += record_size_) out.emplace_back(b.begin() + at, b.begin() + at + record_size_);
        return out;
    }
    const std::vector<uint64_t>& writes() const { return writes_; }
    uint32_t record_size() const { return record_size_; }

private:
    uint32_t record_size_;
    std::vector<std::vector<uint8_t>> buckets_;
    std::vector<uint64_t> writes_;
    std::mutex mutex_;
};

// A block of zero bytes whose untouched pages cost nothing (the saved pairs
// take 291 MB of address space).
struct ZeroBlock {
    void* p = nullptr;
    explicit ZeroBlock(size_t bytes) : p(std::calloc(bytes, 1)) {
        if (p == nullptr) throw std::bad_alloc();
    }
    ~ZeroBlock() { std::free(p); }
    ZeroBlock(const ZeroBlock&) = delete;
    ZeroBlock& operator=(const ZeroBlock&) = delete;
};

// What the plotter will own for its CPU steps, with `capacity` records per
// sub-bucket array instead of slice_entries.
struct StepBuffers {
    uint32_t workers;
    uint64_t capacity;
    uint32_t record_bytes;  // room per record: the level's largest size
    std::vector<uint8_t> subbucket_storage;
    plotter::SubBucketArrays arrays;
    std::vector<std::vector<uint8_t>> scratch;
    std::vector<uint8_t*> scratch_ptrs;
    std::vector<uint64_t> group_starts, group_counts, kept_counts, kept_offsets, match_counts, mark_bitmap;
    ZeroBlock match_pairs{group_slot_count * plotter::pairs_per_group_slot * sizeof(pos::MatchPair)};
    std::vector<plotter::SubBucketStagingWriterHandle> rebucket_writer_handles;
    std::vector<plotter::SubBucketStagingWriter*> rebucket_writers;
    std::vector<plotter::StagingWriterHandle> staging_writer_handles;
    std::vector<plotter::StagingWriter*> staging_writers;
    std::vector<pos::PairMatcherPtr> matcher_handles;
    std::vector<pos::PairMatcher*> pair_matchers;
    runtime::ThreadPool pool;

    explicit StepBuffers(uint32_t worker_count = 3, uint64_t records_per_sub_bucket = 2048, uint32_t max_record = 29)
        : workers(worker_count), capacity(records_per_sub_bucket), record_bytes(max_record) {
        runtime::MemoryAllocator& heap = runtime::heap_allocator();
        const uint64_t array_bytes = capacity * record_bytes;
        subbucket_storage.assign(array_bytes * sub_bucket_count, 0xEE);
        for (uint32_t k = 0; k < sub_bucket_count; ++k)
            arrays.subbucket_spans[k] = {subbucket_storage.data() + k * array_bytes, array_bytes};
        arrays.capacity = capacity;
        for (uint32_t w = 0; w < workers; ++w) {
            scratch.emplace_back(array_bytes);
            scratch_ptrs.push_back(scratch.back().data());
            rebucket_writer_handles.push_back(plotter::make_sub_bucket_staging_writer(heap, heap));
            rebucket_writers.push_back(rebucket_writer_handles.back().get());
            staging_writer_handles.push_back(plotter::make_staging_writer(heap, heap));
            staging_writers.push_back(staging_writer_handles.back().get());
            matcher_handles.push_back(pos::make_pair_matcher(heap));
            pair_matchers.push_back(matcher_handles.back().get());
        }
        for (auto* v : {&group_starts, &group_counts, &kept_counts, &kept_offsets, &match_counts})
            v->assign(group_slot_count, 0);
        mark_bitmap.assign(group_slot_count * plotter::mark_row_words, 0);
        pool.start(workers, heap, 0);
    }

    plotter::GroupIndex groups() { return {group_starts.data(), group_counts.data()}; }
    plotter::MatchArrays marks() {
        return {static_cast<pos::MatchPair*>(match_pairs.p), match_counts.data(), mark_bitmap.data(),
                kept_counts.data(), kept_offsets.data()};
    }
    // The records of a group slot after the sort.
    const uint8_t* group(uint64_t slot, uint32_t record_size) const {
        return arrays.records(static_cast<uint32_t>(slot / groups_per_sub_bucket)) +
               group_starts[slot] * record_size;
    }

    void rebucket(uint32_t table, uint32_t record_size, VectorSource& source) {
        plotter::RebucketStep step{table, record_size, source.record_count(), &source, rebucket_writers};
        plotter::rebucket_step(pool, step, arrays);
    }
    void sort(uint32_t record_size, bool key_sort) {
        plotter::SubBucketSort s{&arrays, groups(), scratch_ptrs, record_size, key_sort};
        pool.parallel_for_256([&](uint64_t w, uint64_t j) { plotter::sort_sub_bucket_task(s, w, j); });
    }
    void mark(uint32_t bucket, uint32_t record_size) {
        plotter::PairMarking m{&arrays, groups(), marks(), pair_matchers, bucket, record_size};
        pool.parallel_for_256([&](uint64_t w, uint64_t b) { plotter::find_and_mark_pairs_task(m, w, b); });
        plotter::mark_boundary_pairs(marks());
    }
};

// The slices a compaction handed over, by index within the step.
struct SliceCapture {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> items = std::vector<std::vector<uint8_t>>(sub_bucket_count);
    std::vector<int> submitted = std::vector<int>(sub_bucket_count, 0);
    std::vector<const void*> addresses = std::vector<const void*>(sub_bucket_count, nullptr);
    uint32_t item_bytes = 8;

    plotter::SubmitSlice submitter() {
        return [this](uint64_t index, const void* p, uint32_t count) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto* b = static_cast<const uint8_t*>(p);
            items.at(index).assign(b, b + uint64_t{count} * item_bytes);
            ++submitted[index];
            addresses[index] = p;
        };
    }
};

// A park slice ring of `slots` slots of `items` 8-byte items each.
struct SliceRing {
    std::vector<uint8_t> storage;
    plotter::ParkSliceRing ring;
    SliceRing(uint32_t slots, uint64_t items, uint32_t tail) : storage(slots * items * 8) {
        ring = {storage.data(), items * 8, slots, tail, items * 8};
    }
};

// What one CPU step made of a bucket: table t + 1's records by output
// bucket, each bucket sorted, and for a stored table t its compacted items in
// slice order.
struct CpuStepOutput {
    std::vector<std::vector<std::vector<uint8_t>>> next = std::vector<std::vector<std::vector<uint8_t>>>(128);
    std::vector<uint8_t> items;
    uint32_t item_bytes = 0;
};

// One whole CPU step of table t over `records` as input bucket `bucket`:
// re-bucket, sort, mark and compact where table t is stored, match.
// `lower_entries` is the entry count of the stored table below t,
// `kept_before` the items that the earlier steps stored.
inline CpuStepOutput run_cpu_step(StepBuffers& cpu, const std::vector<uint8_t>& records, uint32_t t, uint32_t level,
                                  uint32_t bucket, uint64_t lower_entries, uint32_t kept_before) {
    const uint32_t in_size = plotter::entry_size(t - 1, level);
    VectorSource source(records, in_size);
    cpu.rebucket(t, in_size, source);
    cpu.sort(in_size, plotter::sorted_by_key(t, level));
    CpuStepOutput out;
    if (plotter::computed_from_matches(t + 1, level)) {
        cpu.mark(bucket, in_size);
        SliceRing ring(512, 4096, 0);
        SliceCapture slices;
        const plotter::ParkItemKind kind = plotter::park_item_kind(t, level, lower_entries);
        slices.item_bytes = out.item_bytes = kind.item_bytes();
        const plotter::Compaction compaction{&cpu.arrays, cpu.groups(), cpu.marks(), in_size,
                                             kind,        ring.ring,    slices.submitter()};
        cpu.pool.parallel_for_256([&](uint64_t w, uint64_t b) { plotter::compact_entries_task(compaction, w, b); });
        plotter::compute_kept_offsets(cpu.marks());
        for (const auto& s : slices.items) out.items.insert(out.items.end(), s.begin(), s.end());
    }
    CaptureSink sink(plotter::entry_size(t, level), 128);
    for (plotter::StagingWriter* w : cpu.staging_writers) w->bind(sink);
    const plotter::NextTableStep step{&cpu.arrays, cpu.groups(), cpu.staging_writers, cpu.pair_matchers, cpu.marks(),
                                      kept_before, bucket,       t + 1,               level};
    cpu.pool.parallel_for_256([&](uint64_t w, uint64_t item) { plotter::match_task(step, w, item); });
    for (plotter::StagingWriter* w : cpu.staging_writers) w->flush();
    for (uint32_t b = 0; b < 128; ++b) {
        out.next[b] = sink.records(b);
        std::sort(out.next[b].begin(), out.next[b].end());
    }
    return out;
}

}  // namespace plotter_test
