/*
 * Builds staging writers from two separate allocations: the fixed struct from the block allocator
 * and the bucket slot buffer from the buffer allocator, tied together in a handle whose deleter
 * returns both.
 */
#include "plotter/bucket_staging_writer.h"

#include <new>

namespace plotter {

namespace {

template <uint32_t BucketCount>
StagingWriterHandleOf<BucketCount> make_writer(runtime::MemoryAllocator& block_allocator,
                                               runtime::MemoryAllocator& buffer_allocator) {
    using Writer = StagingWriterOf<BucketCount>;
    void* block = block_allocator.allocate(sizeof(Writer), 8);
    if (block == nullptr) throw std::bad_alloc();
    void* buffer = buffer_allocator.allocate(Writer::buffer_bytes, 0);
    // The block is already taken here, so it is given back before throwing.
    if (buffer == nullptr) {
        block_allocator.free(block);
        throw std::bad_alloc();
    }
    // Placement new constructs the writer in the raw block with every slot empty and no sink
    // bound; the deleter later runs the destructor explicitly before freeing the block.
    Writer* writer = new (block) Writer();
    writer->buffer_allocator = &buffer_allocator;
    writer->buffer = static_cast<uint8_t*>(buffer);
    writer->buffer_size = Writer::buffer_bytes;
    return StagingWriterHandleOf<BucketCount>(writer, StagingWriterDeleter<BucketCount>{&block_allocator});
}

}  // namespace

StagingWriterHandle make_staging_writer(runtime::MemoryAllocator& block_allocator,
                                        runtime::MemoryAllocator& buffer_allocator) {
    return make_writer<128>(block_allocator, buffer_allocator);
}

SubBucketStagingWriterHandle make_sub_bucket_staging_writer(runtime::MemoryAllocator& block_allocator,
                                                            runtime::MemoryAllocator& buffer_allocator) {
    return make_writer<256>(block_allocator, buffer_allocator);
}

}  // namespace plotter
