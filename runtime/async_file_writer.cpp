/*
 * Streams the data of several sequential writers into one file through one background thread and a
 * shared pool of aligned buffers. Each WriteRequest has two slots: its producer fills the current
 * slot while the other slot waits as pending. The writer thread picks a pending buffer by its
 * distance from the last disk position and by urgency, then writes it. Partial blocks at a
 * region's edges are completed from the file or with zeros before the write. The first write
 * failure stops all further writes and is rethrown to every producer.
 */
#include "runtime/async_file_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "runtime/plot_error_texts.h"

namespace runtime {

namespace {

constexpr uint64_t kBlock = 4096;

// Example: round_up_block(5000) = (5000 + 4095) / 4096 * 4096 = 8192, while 0 stays 0.
uint64_t round_up_block(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Absolute difference, computed so that it never underflows as unsigned.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void AsyncFileWriter::start(BufferPool& pool, MemoryAllocator& allocator, uint64_t request_capacity,
                            const std::atomic<uint16_t>* pause) {
    // Each request can hold two buffers at once, so a pool of 8 buffers allows a capacity of at
    // most 4 requests.
    if (request_capacity > pool.buffer_count() / 2)
        throw std::invalid_argument("the writer's buffer pool needs two buffers per request");
    file_ = nullptr;
    last_position_ = 0;
    stop_ = false;
    registered_ = 0;
    pool_ = &pool;
    allocator_ = &allocator;
    pause_ = pause;
    failure_ = nullptr;
    failed_ = false;
    // One aligned block of scratch space, where write_buffer reads the file's bytes for partial
    // edge blocks.
    scratch_ = static_cast<uint8_t*>(allocator.allocate(kBlock, kBlock));
    if (scratch_ == nullptr) throw_coded_error(allocation_failed_text, "A50DC5CF");
    // If anything fails after the scratch block is taken, the request array and the scratch block
    // are given back before rethrowing.
    try {
        if (!requests_.empty()) throw std::runtime_error(kArrayAlreadyAllocated);
        requests_.allocate(request_capacity, allocator);
        thread_ = std::thread(&AsyncFileWriter::thread_main, this);
    } catch (...) {
        requests_.reset();
        allocator.free(scratch_);
        scratch_ = nullptr;
        throw;
    }
}

void AsyncFileWriter::attach_file(DirectFile* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A file can be changed only when none is attached or no requests are registered, because
    // pending slots hold offsets into the attached file.
    if (file_ != nullptr && registered_ != 0) throw std::runtime_error("3A8EA0B4");
    file_ = file;
}

void AsyncFileWriter::stop() {
    // Returns at once if start never ran or stop already joined the thread, so the destructor can
    // call it again.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under the mutex that thread_main holds while it checks the flag and waits,
        // so the notify below cannot be missed.
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Scratch and the request array are freed only after the join, because the thread's
    // write_buffer calls use both.
    allocator_->free(scratch_);
    scratch_ = nullptr;
    requests_.reset();
    registered_ = 0;
}

void AsyncFileWriter::wait_while_paused() const {
    // Polls the shared pause flag every millisecond. With a null flag, disk access never waits.
    if (pause_ == nullptr) return;
    while (pause_->load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AsyncFileWriter::read_block(uint64_t offset, void* buffer, uint64_t length) {
    wait_while_paused();
    const uint64_t got = file_->read(offset, buffer, length);
    // A short read, at or past the end of the file, leaves the rest of the buffer zeroed.
    // last_position_ records where this access ended, and thread_main measures distances from
    // there.
    if (got < length) std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - got);
    last_position_ = offset + length;
}

std::exception_ptr AsyncFileWriter::failure() const {
    // failure_ is set before failed_ is stored with release, so an acquire load that sees true
    // also sees the pointer.
    return failed_.load(std::memory_order_acquire) ? failure_ : nullptr;
}

void AsyncFileWriter::thread_main() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) return;
        WriteRequestBase* chosen = nullptr;
        uint64_t best = 0;
        bool chosen_urgent = false;
        // One snapshot of the position is used for every distance in this scan.
        const uint64_t last = last_position_.load();
        for (uint64_t i = 0; i < registered_; ++i) {
            WriteRequestBase* r = requests_[i];
            // try_lock means the scan never blocks on a producer that holds its request mutex, for
            // example while that producer waits in next_buffer for a pool buffer only this thread
            // can free.
            if (!r->mutex_.try_lock()) continue;
            const StreamBuffer& pending = r->pending_slot();
            const bool candidate = pending.node != nullptr;
            const uint64_t position = pending.file_offset;
            const bool urgent = r->urgent_.load();
            r->mutex_.unlock();
            if (!candidate) continue;
            const uint64_t d = distance(position, last);
            // A nearer buffer wins, and an urgent one also replaces a non-urgent choice at any
            // distance. Example with last 0: pending at 8192 is chosen, then an urgent one at
            // 1048576 replaces it, then a non-urgent one at 4096 wins because 4096 < 1048576.
            if (chosen == nullptr || d < best || (urgent && !chosen_urgent)) {
                chosen = r;
                best = d;
                chosen_urgent = urgent;
            }
        }
        // With no pending buffer the thread sleeps until a producer swaps, raises urgency or stops
        // the writer; the loop then scans again, so spurious wakeups do no harm.
        if (chosen == nullptr) {
            wake_.wait(lock);
            continue;
        }
        // The writer mutex is dropped before yielding so the producer that holds the request can
        // go on; the scan then starts over.
        if (!chosen->mutex_.try_lock()) {
            lock.unlock();
            std::this_thread::yield();
            continue;
        }
        StreamBuffer& pending = chosen->pending_slot();
        // Checked again under the request mutex, because between the scan and this lock the
        // producer may have written the slot itself in swap_buffers or flush.
        if (pending.node != nullptr) chosen->write_buffer(pending);
        chosen->mutex_.unlock();
    }
}

WriteRequestBase::WriteRequestBase(AsyncFileWriter& writer, uint64_t offset, uint64_t length)
    : writer_(&writer), next_offset_(offset), bytes_left_(length), buffer_size_(writer.pool_->buffer_size()) {
    // Construction fails if the pool's alignment is not a multiple of 4096, or if all
    // request_capacity places are already taken.
    if (writer.pool_->alignment() % kBlock != 0) throw std::runtime_error("2554D2FB");
    std::lock_guard<std::mutex> lock(writer.mutex_);
    if (writer.registered_ >= writer.requests_.size()) throw std::runtime_error("E4983275");
    writer.requests_[writer.registered_++] = this;
}

WriteRequestBase::~WriteRequestBase() {
    {
        std::lock_guard<std::mutex> lock(writer_->mutex_);
        for (uint64_t i = 0; i < writer_->registered_; ++i) {
            if (writer_->requests_[i] != this) continue;
            // The last registered request moves into the freed place, so the order of requests is
            // not kept.
            writer_->requests_[i] = writer_->requests_[writer_->registered_ - 1];
            --writer_->registered_;
            break;
        }
    }
    // Buffers still held go back to their pool unwritten. A throw from put_back cannot leave a
    // destructor, so it ends the program.
    for (StreamBuffer& slot : slots_) {
        if (slot.node == nullptr) continue;
        try {
            slot.node->pool->put_back(slot.node);
        } catch (...) {
            std::terminate();
        }
        slot.node = nullptr;
    }
}

void WriteRequestBase::rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
    // Once writing has stopped for the whole writer, another request's failure is rethrown here as
    // well.
    if (std::exception_ptr shared = writer_->failure()) std::rethrow_exception(shared);
}

void WriteRequestBase::write_buffer(StreamBuffer& slot) {
    AsyncFileWriter& w = *writer_;
    {
        // The file mutex serializes the writer thread with producers that write their own slots,
        // and it guards scratch_.
        std::lock_guard<std::mutex> file_lock(w.file_mutex_);
        // After the first failure of this writer nothing more is written.
        if (!failure_ && !w.failed_.load(std::memory_order_acquire)) {
            try {
                if (w.file_ == nullptr) throw std::runtime_error("no file attached to the writer");
                uint8_t* buffer = slot.node->buffer;
                const int64_t file_size = w.file_->size();
                // A negative size counts as an empty file, so every edge block is zero-filled.
                const auto known = static_cast<uint64_t>(std::max<int64_t>(file_size, 0));
                // Example: stream offset 5000 gives head 904 and file_offset 4096. Those 904 bytes
                // are kept from the file if the file already reaches that block, and zeroed
                // otherwise.
                if (slot.head != 0) {
                    if (slot.file_offset < known) {
                        w.read_block(slot.file_offset, w.scratch_, kBlock);
                        std::memcpy(buffer, w.scratch_, slot.head);
                    } else {
                        std::memset(buffer, 0, slot.head);
                    }
                }
                const uint64_t filled = slot.head + slot.payload;
                // Example: head 904 and payload 100 give filled 1004, length 4096 and tail 3092,
                // which is copied from scratch starting at offset 1004.
                if (filled < slot.length) {
                    const uint64_t tail = slot.length - filled;
                    if (slot.file_offset + filled < known) {
                        // For a one-block region whose head was read, scratch already holds that
                        // same block, so it is not read twice.
                        if (!(slot.head != 0 && slot.length == kBlock))
                            w.read_block(slot.file_offset + slot.length - kBlock, w.scratch_, kBlock);
                        std::memcpy(buffer + filled, w.scratch_ + (kBlock - tail), tail);
                    } else {
                        std::memset(buffer + filled, 0, tail);
                    }
                }
                w.wait_while_paused();
                w.file_->write(slot.file_offset, buffer, slot.length);
                w.last_position_ = slot.file_offset + slot.length;
            } catch (...) {
                failure_ = std::current_exception();
                // The file mutex is held here, so a relaxed read is enough; only the first failure
                // of any request is published to the writer.
                if (!w.failed_.load(std::memory_order_relaxed)) {
                    w.failure_ = failure_;
                    w.failed_.store(true, std::memory_order_release);
                }
            }
        }
    }
    // The buffer goes back to the pool even when nothing was written, so the slot is empty on
    // every path.
    BufferNode* node = std::exchange(slot.node, nullptr);
    node->pool->put_back(node);
}

WriteRequest::WriteRequest(AsyncFileWriter& writer, uint64_t offset, uint64_t length)
    : WriteRequestBase(writer, offset, length) {}

bool WriteRequest::next_buffer(StreamBuffer& slot, bool wait) {
    // A stream of kUnlimited length practically never reaches zero here.
    if (bytes_left_ == 0) throw std::runtime_error("14FFDD70");
    slot.node = writer_->pool_->take(wait);
    if (slot.node == nullptr) return false;
    // Only the first region starts mid-block, and its payload is cut by head so it still fits the
    // buffer. Example: buffer 65536 and offset 5000 give head 904, payload 64632, file_offset
    // 4096, length 65536 and next offset 69632.
    if (first_) {
        slot.head = next_offset_ % kBlock;
        slot.payload = std::min(buffer_size_ - slot.head, bytes_left_);
        slot.file_offset = next_offset_ - slot.head;
        first_ = false;
    } else {
        slot.head = 0;
        slot.payload = std::min(buffer_size_, bytes_left_);
        slot.file_offset = next_offset_;
    }
    slot.length = round_up_block(slot.head + slot.payload);
    bytes_left_ -= slot.payload;
    next_offset_ += slot.payload;
    return true;
}

void WriteRequest::swap_buffers(bool need_more) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rethrow_failure();
        // The filled current buffer becomes pending for the writer thread, and the old pending
        // slot becomes current.
        current_ ^= 1;
        // The writer thread has not got to this buffer yet: write it here.
        if (slots_[current_].node != nullptr) write_buffer(slots_[current_]);
        if (need_more) {
            StreamBuffer& slot = slots_[current_];
            // Waits for a free pool buffer while still holding the request mutex, which is why the
            // writer thread only try-locks it.
            next_buffer(slot, true);
            cursor_ = slot.node->buffer + slot.head;
            // The last sixteenth of the buffer is held back, and append marks the request urgent
            // when it reaches it. Example: payload 65536 gives room 61440 and reserve 4096, while
            // a payload of 3000 gives room 3000 and no reserve.
            const uint64_t last_slice = buffer_size_ / 16;
            if (slot.payload > last_slice) {
                room_ = slot.payload - last_slice;
                reserve_ = last_slice;
            } else {
                room_ = slot.payload;
                reserve_ = 0;
            }
        }
        // Checked again because a write above may have just failed.
        rethrow_failure();
    }
    // Notified after the request mutex is released, so the woken thread can try-lock it.
    writer_->wake_.notify_all();
}

void WriteRequest::append(const void* data, uint64_t size) {
    auto* from = static_cast<const uint8_t*>(data);
    for (;;) {
        // The data fits and stays in this buffer. A size of 0 copies nothing.
        if (room_ >= size) {
            if (size != 0) std::memcpy(cursor_, from, size);
            cursor_ += size;
            room_ -= size;
            return;
        }
        if (room_ != 0) std::memcpy(cursor_, from, room_);
        from += room_;
        size -= room_;
        if (reserve_ != 0) {
            // Opening the buffer's last slice: the writer thread should write
            // the pending buffer before this one is full.
            cursor_ += room_;
            room_ = reserve_;
            reserve_ = 0;
            urgent_ = true;
            writer_->wake_.notify_all();
            continue;
        }
        room_ = 0;
        // No new buffer is taken if nothing is left to copy, so an append that ends exactly at a
        // buffer's end holds no empty buffer; the next append with data swaps again first.
        swap_buffers(size != 0);
    }
}

void WriteRequest::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    rethrow_failure();
    StreamBuffer& pending = pending_slot();
    if (pending.node != nullptr) write_buffer(pending);
    StreamBuffer& current = slots_[current_];
    if (current.node != nullptr) {
        // The unused room and reserve are removed from the current region. Example: payload 65536
        // with room 1000 and reserve 4096 left gives payload 60440 and length 61440.
        const uint64_t unfilled = room_ + reserve_;
        next_offset_ -= unfilled;
        current.payload -= unfilled;
        current.length = round_up_block(current.head + current.payload);
        write_buffer(current);
    }
    // A later append finds no room, so its swap calls next_buffer, which throws because
    // bytes_left_ is 0.
    bytes_left_ = 0;
    room_ = 0;
    reserve_ = 0;
    rethrow_failure();
}

}  // namespace runtime
