#pragma once

// Owners of a run of per-worker or per-file objects whose entries are taken
// from one MemoryAllocator as one block. Each entry owns its object (or its
// buffer) and gives it back to the allocator it came from; the owner tears
// the entries down in index order and then returns the block.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "plotter/bucket_staging_writer.h"
#include "pos/kbc_match.h"
#include "runtime/async_file_writer.h"
#include "runtime/direct_file.h"
#include "runtime/memory_allocator.h"

namespace plotter {

template <typename Entry>
class OwnerArray {
public:
    OwnerArray() = default;
    OwnerArray(const OwnerArray&) = delete;
    OwnerArray& operator=(const OwnerArray&) = delete;
    ~OwnerArray() { reset(); }

    // `count` empty entries in one block. "D6181804" when the owner already
    // holds entries; std::bad_alloc when the allocator has no block.
    void allocate(uint64_t count, runtime::MemoryAllocator& allocator) {
        if (entries_ != nullptr) throw std::runtime_error(runtime::kArrayAlreadyAllocated);
        allocator_ = &allocator;
        if (count == 0) return;
        if (count > UINT64_MAX / sizeof(Entry)) throw std::bad_alloc();
        void* block = allocator.allocate(count * sizeof(Entry), alignof(Entry) > 16 ? alignof(Entry) : 0);
        if (block == nullptr) throw std::bad_alloc();
        entries_ = static_cast<Entry*>(block);
        for (uint64_t i = 0; i < count; ++i) new (entries_ + i) Entry();
        count_ = count;
    }

    // Tears every entry down in index order, then returns the block.
    void reset() noexcept {
        if (entries_ == nullptr) return;
        for (uint64_t i = 0; i < count_; ++i) entries_[i].~Entry();
        allocator_->free(entries_);
        entries_ = nullptr;
        count_ = 0;
    }

    Entry& operator[](uint64_t index) const { return entries_[index]; }
    uint64_t size() const { return count_; }
    Entry* begin() const { return entries_; }
    Entry* end() const { return entries_ + count_; }

private:
    runtime::MemoryAllocator* allocator_ = nullptr;
    Entry* entries_ = nullptr;
    uint64_t count_ = 0;
};

// Per worker one buffer.
using BufferArray = OwnerArray<runtime::AllocatedArray<uint8_t>>;
// Per worker one 128-bucket staging writer bound to the bucket pipeline.
using StagingWriterArray = OwnerArray<StagingWriterHandle>;
// Per worker one 256-bucket staging writer of the re-bucketing step.
using RebucketWriterArray = OwnerArray<SubBucketStagingWriterHandle>;
// Per worker one pair matcher.
using PairMatcherArray = OwnerArray<pos::PairMatcherPtr>;
// Per temporary file one file and one background writer, built in place.
using DirectFileArray = OwnerArray<std::optional<runtime::DirectFile>>;
using AsyncFileWriterArray = OwnerArray<std::optional<runtime::AsyncFileWriter>>;

}  // namespace plotter
