/*
 * Writes parks through a ring of slices shared between the submitting workers and one emitter
 * thread. A step acquires slices_per_step free slots at tail_, workers encode their slices into
 * them, and commit_slices marks them ready and moves tail_ on. The emitter walks the ring from
 * current_slice, cuts each ready non-empty slice outside the lock and frees the slots the cut
 * reports finished, waking the waiters. All shared state sits under mutex_, with changed_ as the
 * one condition variable. The first failure from either side is kept and rethrown by later calls,
 * and finish_table drains the ring and builds the park index from the recorded park ranges.
 */
#include "plotter/park_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace plotter {

using plotformat::ParkIndexCorrection;
using plotformat::ParkRange;
using plotformat::ParkSlice;

ParkWriter::ParkWriter(runtime::MemoryAllocator& allocator, uint64_t slice_bytes, uint32_t slice_entries,
                       uint32_t slot_count, uint64_t park_size_bytes, uint64_t park_range_capacity_count,
                       int32_t priority)
    : slice_bytes_(slice_bytes), slice_entries_(slice_entries), priority_(priority) {
    // A slice's size in bits must fit in 32 bits.
    if (slice_bytes * 8 > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("965C9646");
    if (slot_count < 2) throw std::invalid_argument("a park writer needs at least two slots");
    streams_.resize(slot_count);
    step_ends_.resize(slot_count);
    step_states_.resize(slot_count);
    ring_.allocate_zeroed(slot_count, allocator);
    ready_.allocate_zeroed(slot_count, allocator);
    for (uint32_t i = 0; i < slot_count; ++i) {
        // Each slot has its own encoded buffer and per-entry step arrays, and its ParkSlice points
        // into them.
        streams_[i].allocate_bytes(slice_bytes, allocator);
        step_ends_[i].allocate(slice_entries, allocator);
        step_states_[i].allocate(slice_entries, allocator);
        ParkSlice& slice = ring_[i];
        slice.encoded = streams_[i].data();
        slice.encoded_capacity = slice_bytes;
        slice.step_ends = step_ends_[i].data();
        slice.step_states = step_states_[i].data();
    }
    park_bytes_.allocate_zeroed(park_size_bytes, allocator);
    ranges_.allocate_zeroed(park_range_capacity_count, allocator);

    slices = ring_.data();
    slice_count = slot_count;
    park_size = park_size_bytes;
    park_buffer = park_bytes_.data();
    park_ranges = ranges_.data();
    park_range_capacity = park_range_capacity_count;

    // The thread starts only after every field it reads is set.
    emitter_ = std::thread([this] { emitter_main(); });
}

ParkWriter::~ParkWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set under the lock so the emitter cannot miss it between its check and its
        // wait; the emitter then returns even if slices are pending.
        stop_ = true;
    }
    changed_.notify_all();
    emitter_.join();
}

void ParkWriter::store_failure(std::exception_ptr failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first failure is kept.
        if (!failure_) failure_ = std::move(failure);
    }
    changed_.notify_all();
}

// Returns at once when there is no failure. Otherwise it waits out a running cut, resets the
// writer to idle with no sink, and rethrows while clearing the failure, so the next table can
// start.
void ParkWriter::end_failed_table(std::unique_lock<std::mutex>& lock) {
    if (!failure_) return;
    // The cutter may still be inside a park that uses the sink.
    changed_.wait(lock, [this] { return !emitting_; });
    state_ = idle;
    sink = nullptr;
    std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ParkWriter::start_park_table(const plotformat::PlotTableDescriptor& descriptor, uint32_t cell_bytes,
                                  EncodeFunction encoder, EmitFunction cutter, bool table_with_head,
                                  plotformat::ParkSink park_sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A failure left over from the previous table surfaces here.
    end_failed_table(lock);
    if (state_ != idle) throw std::runtime_error("4E2C1646");
    if (cell_bytes != 6 && cell_bytes != 8 && cell_bytes != 10)
        throw std::invalid_argument("park entries are 6, 8 or 10 bytes");
    prepare_fse_encoder(descriptor);
    entry_bytes_ = cell_bytes;
    set_encode_function(encoder);
    set_emit_function(cutter);
    sink = std::move(park_sink);
    with_head = table_with_head;
    // Every per-table counter and every slot restart at zero, so tail_ and current_slice both
    // begin at slot 0.
    next_entry = 0;
    next_position = 0;
    park_range_count = 0;
    last_park_entries = 0;
    current_slice = 0;
    tail_ = 0;
    slots_committed_ = 0;
    slots_emitted_ = 0;
    for (uint32_t i = 0; i < slice_count; ++i) {
        slices[i].entries = nullptr;
        slices[i].size = 0;
        ready_[i] = 0;
    }
    index_scale = 0;
    std::fill(std::begin(index_corrections), std::end(index_corrections), ParkIndexCorrection{0, 0});
    state_ = running;
}

bool ParkWriter::step_slots_free() const {
    for (uint32_t i = 0; i < slices_per_step; ++i)
        if (ready_[(tail_ + i) % slice_count] != 0) return false;
    return true;
}

void ParkWriter::acquire_slices() {
    if (slice_count <= slices_per_step) throw std::runtime_error("968109BB");
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (state_ != running) throw std::runtime_error("872EEEE9");
    // The state changes before the wait, so a second acquire or a finish_table throws while this
    // one waits.
    state_ = slices_out;
    // The emitter wakes every waiter after each park it cuts.
    changed_.wait(lock, [this] { return failure_ || step_slots_free(); });
    if (failure_) std::rethrow_exception(failure_);
}

void ParkWriter::submit_slice(uint64_t index, const void* entries, uint32_t count) {
    // Only the acquired step's slots are free; a larger index would reach
    // into the previous step, whose slices may still be being cut.
    if (index >= slices_per_step || index >= slice_count) throw std::runtime_error("ACD85A90");
    // Limited by slice_entries, the size of each slot's step arrays.
    if (count > slice_entries_) throw std::runtime_error("155E7855");
    if (state_ != slices_out) throw std::logic_error("a slice submitted outside an acquired step");
    // Between acquire and commit the step's slots are the submitters' alone.
    const auto slot = static_cast<uint32_t>((tail_ + index) % slice_count);
    slices[slot].entries = entries;
    slices[slot].size = count;
    try {
        (this->*encode_function_)(slot);
    } catch (...) {
        // Stored so that the emitter and the later acquire, commit and finish calls see it, then
        // rethrown to the caller.
        store_failure(std::current_exception());
        throw;
    }
}

void ParkWriter::commit_slices() {
    if (slice_count <= slices_per_step) throw std::runtime_error("DBEA6433");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
        if (state_ != slices_out) throw std::runtime_error("D08F332B");
        for (uint32_t i = 0; i < slices_per_step; ++i)
            if (ready_[(tail_ + i) % slice_count] != 0) throw std::runtime_error("EFBE9FB9");
        for (uint32_t i = 0; i < slices_per_step; ++i) ready_[(tail_ + i) % slice_count] = 1;
        // tail_ advances by a whole step; the next acquire waits until the emitter frees these
        // slots.
        tail_ = (tail_ + slices_per_step) % slice_count;
        slots_committed_ += slices_per_step;
        state_ = running;
    }
    changed_.notify_all();
}

bool ParkWriter::emitter_has_work() const {
    if (state_ == idle || failure_ || slots_emitted_ == slots_committed_) return false;
    // An empty slice is only stepped over.
    if (slices[current_slice].size == 0) return true;
    // The cutter may continue into the following slice: it must be committed,
    // or the table is finishing and the following slot is empty.
    return slots_emitted_ + 1 < slots_committed_ || state_ == finishing;
}

void ParkWriter::emitter_main() {
    // A nonzero priority lowers the thread's nice value by 19 times the priority.
    if (priority_ != 0 && nice(-19 * priority_) == -1) {
        // Staying at the inherited priority is harmless.
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || emitter_has_work(); });
        if (stop_) return;
        // Slots to free after this pass; an empty slice frees just itself.
        uint32_t finished = 1;
        if (slices[current_slice].size != 0) {
            emitting_ = true;
            // The lock is released during the cut so submitters can proceed; emitting_ tells
            // end_failed_table and finish_table that a cut is still running.
            lock.unlock();
            std::exception_ptr failure;
            try {
                // The cut returns how many slices it finished, which can be more than one when a
                // park runs into the following slice.
                finished = (this->*emit_function_)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            emitting_ = false;
            if (failure && !failure_) failure_ = failure;
            // After a failure no slot is freed; waiters wake on failure_ instead.
            if (failure_) finished = 0;
        }
        for (uint32_t i = 0; i < finished; ++i) {
            slices[current_slice].entries = nullptr;
            slices[current_slice].size = 0;
            ready_[current_slice] = 0;
            current_slice = (current_slice + 1) % slice_count;
            ++slots_emitted_;
        }
        changed_.notify_all();
    }
}

void ParkWriter::finish_table() {
    std::unique_lock<std::mutex> lock(mutex_);
    end_failed_table(lock);
    if (state_ != running) throw std::runtime_error("84A3448F");
    state_ = finishing;
    changed_.notify_all();
    // Waits until every committed slot has been emitted and no cut is running.
    changed_.wait(lock, [this] { return failure_ || (!emitting_ && slots_emitted_ == slots_committed_); });
    end_failed_table(lock);
    state_ = idle;
    sink = nullptr;
    // The index is built from the park_ranges the cuts recorded.
    build_park_index();
}

void ParkWriter::build_park_index() {
    using u128 = unsigned __int128;
    const uint64_t parks = park_range_count;
    std::fill(std::begin(index_corrections), std::end(index_corrections), ParkIndexCorrection{0, 0});
    index_scale = 0;
    if (parks <= 1) return;
    // The scale maps the last park's first key to the last park. A first key
    // of 0 (every key 0) or below the park count would not give a 64-bit
    // scale: the largest one serves, the corrections make up the difference.
    const uint64_t last_first = park_ranges[parks - 1].first;
    // Estimated park of key k = (k * scale) >> 64, capped at parks - 1. For 4 parks whose last
    // first key is 300, the scale is about 2^64 / 100, so key 250 estimates park 2.
    const u128 scale = last_first == 0 ? std::numeric_limits<uint64_t>::max()
                                       : (u128{parks - 1} << 64) / last_first;
    index_scale = scale > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                : static_cast<uint64_t>(scale);
    // {1, 0} marks a slot that no park has reached yet (max below min).
    for (ParkIndexCorrection& c : index_corrections) c = {1, 0};
    for (uint64_t p = 0; p < parks; ++p) {
        const ParkRange& r = park_ranges[p];
        // a and b estimate the parks of the park's first and last keys; the corrections p - b and
        // p - a make the estimate cover p. A park 2 spanning keys 250 to 299 in the example above
        // gives a = b = 2 and corrections 0.
        const uint64_t a = std::min<uint64_t>(parks - 1, static_cast<uint64_t>((u128{r.first} * index_scale) >> 64));
        const uint64_t b = std::min<uint64_t>(parks - 1, static_cast<uint64_t>((u128{r.last} * index_scale) >> 64));
        const int64_t low = static_cast<int64_t>(p) - static_cast<int64_t>(b);
        const int64_t high = static_cast<int64_t>(p) - static_cast<int64_t>(a);
        // Corrections are stored as int16.
        if (low < -32768 || low > 32767) throw std::runtime_error("D3F0D5E5");
        if (high < -32768 || high > 32767) throw std::runtime_error("325FA14B");
        // Slot s = estimate * 256 / parks; park 2 of 4 falls in slot 128.
        for (uint64_t s = a * 256 / parks; s <= b * 256 / parks; ++s) {
            ParkIndexCorrection& c = index_corrections[s];
            if (c.max < c.min) {
                c = {static_cast<int16_t>(low), static_cast<int16_t>(high)};
            } else {
                c.min = static_cast<int16_t>(std::min<int64_t>(c.min, low));
                c.max = static_cast<int16_t>(std::max<int64_t>(c.max, high));
            }
        }
    }
    // A slot no park's estimate falls in is only reached by keys the table
    // does not hold; reading the estimated park alone answers them, and keeps
    // the slot a well-formed range for the plot reader (tables of fewer parks
    // than slots leave most slots so).
    for (ParkIndexCorrection& c : index_corrections)
        if (c.max < c.min) c = {0, 0};
}

void ParkWriter::store_table_index(plotformat::PlotTableDescriptor& descriptor) const {
    // Meant to be called after finish_table, when the counters and the index are final.
    descriptor.entry_count = next_position;
    descriptor.park_count = static_cast<uint32_t>(park_range_count);
    descriptor.park_index_scale = index_scale;
    std::memcpy(descriptor.park_index_corrections, index_corrections, sizeof(index_corrections));
}

ParkSliceRing ParkWriter::step_slices(uint8_t* slice_buffers, uint64_t slot_stride) const {
    // tail_ is the step's first slot from acquire_slices until commit_slices moves it on; the
    // slice size is capped at the stride so slices never overlap.
    return {slice_buffers, slot_stride, slice_count, tail_, std::min(slot_stride, slice_bytes_)};
}

void slice_task(ParkWriter& writer, const void* entries, uint32_t d, uint64_t b) {
    // step_slice_range gives slice b's first entry and its count, and the entries are offset by
    // first * entry_bytes.
    const auto [first, count] = step_slice_range(b, d);
    writer.submit_slice(b, static_cast<const uint8_t*>(entries) + first * writer.entry_bytes(), count);
}

}  // namespace plotter
