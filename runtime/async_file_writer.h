#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/buffer_pool.h"
#include "runtime/direct_file.h"
#include "runtime/memory_allocator.h"

namespace runtime {

class WriteRequestBase;

// One background thread that writes the buffers of registered sequential
// streams (WriteRequests) into one attached DirectFile. Every write is whole
// 4096-byte blocks at 4096-aligned offsets; partial blocks at the ends of a
// region are completed from the file's bytes (zeros beyond its end).
//
// Lock order: writer mutex, a request mutex (the writer thread only
// try-locks it), file mutex, the DirectFile's mutex, the pool mutex.
class AsyncFileWriter {
public:
    AsyncFileWriter() = default;
    AsyncFileWriter(const AsyncFileWriter&) = delete;
    AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;
    ~AsyncFileWriter() { stop(); }

    // Starts the thread. `pool` must hold two buffers per request the writer
    // can register, so that no producer can wait for a buffer forever. While
    // `pause` (may be null) is non-zero, disk reads and writes wait.
    void start(BufferPool& pool, MemoryAllocator& allocator, uint64_t request_capacity,
               const std::atomic<uint16_t>* pause);
    // Sets or clears the file; refused ("3A8EA0B4") while a file is attached
    // and requests are registered.
    void attach_file(DirectFile* file);
    // Stops and joins the thread; pending buffers are not written.
    void stop();
    // Reads one block through the attached file, zero-filled beyond its end.
    // The caller holds the file mutex.
    void read_block(uint64_t offset, void* buffer, uint64_t length);

private:
    friend class WriteRequestBase;
    friend class WriteRequest;

    void thread_main();
    void wait_while_paused() const;
    // The failure that stopped this writer's writing, if any.
    std::exception_ptr failure() const;

    DirectFile* file_ = nullptr;
    std::mutex file_mutex_;
    std::atomic<uint64_t> last_position_{0};
    BufferPool* pool_ = nullptr;
    uint8_t* scratch_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    AllocatedArray<WriteRequestBase*> requests_;
    uint64_t registered_ = 0;
    MemoryAllocator* allocator_ = nullptr;
    const std::atomic<uint16_t>* pause_ = nullptr;
    // The first write failure of any request; written once under the file mutex.
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
};

// One buffer slot of a request: the node it holds and the block-aligned
// region of the file that the buffer covers.
struct StreamBuffer {
    BufferNode* node = nullptr;
    uint64_t file_offset = 0;
    uint64_t length = 0;   // head + payload rounded up to 4096
    uint64_t head = 0;     // bytes before the stream's data in the first block
    uint64_t payload = 0;  // stream bytes in the region
};

// The state of a registered stream; unregistered and its buffers given back
// on destruction, dropping data not yet written.
class WriteRequestBase {
public:
    WriteRequestBase(const WriteRequestBase&) = delete;
    WriteRequestBase& operator=(const WriteRequestBase&) = delete;
    virtual ~WriteRequestBase();

protected:
    WriteRequestBase(AsyncFileWriter& writer, uint64_t offset, uint64_t length);

    // Writes a slot's buffer and empties the slot. The caller holds the request mutex.
    void write_buffer(StreamBuffer& slot);
    StreamBuffer& pending_slot() { return slots_[current_ ^ 1]; }
    void rethrow_failure() const;

    AsyncFileWriter* writer_;
    StreamBuffer slots_[2];
    uint64_t current_ = 0;
    std::exception_ptr failure_;
    uint8_t* cursor_ = nullptr;
    uint64_t room_ = 0;
    uint64_t reserve_ = 0;
    uint64_t next_offset_;
    uint64_t bytes_left_;
    std::atomic<bool> urgent_{false};
    bool first_ = true;
    uint64_t buffer_size_;
    std::mutex mutex_;

    friend class AsyncFileWriter;
};

// A sequential write stream into one region of the writer's file, starting at
// `offset` and `length` bytes long (kUnlimited for no end). One thread appends.
class WriteRequest final : public WriteRequestBase {
public:
    static constexpr uint64_t kUnlimited = UINT64_MAX;

    WriteRequest(AsyncFileWriter& writer, uint64_t offset, uint64_t length = kUnlimited);
    ~WriteRequest() override = default;

    void append(const void* data, uint64_t size);
    // Writes everything appended so far and ends the stream.
    void flush();
    // Gives a slot a buffer and the next region; false without `wait` when no
    // buffer is free.
    bool next_buffer(StreamBuffer& slot, bool wait);

private:
    void swap_buffers(bool need_more);
};

}  // namespace runtime
