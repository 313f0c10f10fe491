#pragma once

// The park writer of one stored table at a time. Each plotting step hands it
// 256 slices of the table's sorted entries: the plotting thread reserves the
// next 256 slots of the ring (acquire_slices), worker tasks fill and encode
// one slice each (submit_slice), and the plotting thread hands the step to
// the emitter (commit_slices). The writer's emitter thread cuts the encoded
// slices into parks strictly in ring order and hands each park to the sink,
// while the next steps are already filling the other half of the ring. At the
// end of the table the writer builds the table's park index.
//
// The entries of a slice belong to the caller but must stay untouched until
// the slice is cut; acquire_slices returns only when the step's slots, and so
// the caller's slice buffers of the same slot numbers, are free again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "plotformat/park_encoder.h"
#include "plotformat/plot_header.h"
#include "plotter/marking.h"
#include "runtime/memory_allocator.h"

namespace plotter {

// Slices of one plotting step.
inline constexpr uint32_t slices_per_step = 256;

// The first entry and the entry count of slice b when a step's d entries are
// cut into slices_per_step slices: sizes differ by at most one and add up to d.
inline std::pair<uint64_t, uint32_t> step_slice_range(uint64_t b, uint32_t d) {
    const uint64_t first = b * d / slices_per_step;
    const uint64_t end = (b + 1) * d / slices_per_step;
    return {first, static_cast<uint32_t>(end - first)};
}

class ParkWriter : public plotformat::ParkEncoder {
public:
    enum State : uint32_t { idle = 0, running = 1, slices_out = 2, finishing = 3 };

    // A ring of slot_count slices of up to slice_entries entries with
    // slice_bytes of encoded stream each, parks of park_size bytes and room
    // for park_range_capacity parks per table. A priority other than 0 sets
    // the emitter's nice value to -19 times it (the plotter's -1 gives 19).
    // Throws "965C9646" when the bit positions of a slice would not fit 32
    // bits.
    ParkWriter(runtime::MemoryAllocator& allocator, uint64_t slice_bytes, uint32_t slice_entries,
               uint32_t slot_count, uint64_t park_size, uint64_t park_range_capacity, int32_t priority = -1);
    ~ParkWriter();
    ParkWriter(const ParkWriter&) = delete;
    ParkWriter& operator=(const ParkWriter&) = delete;

    void set_encode_function(EncodeFunction function) { encode_function_ = function; }
    void set_emit_function(EmitFunction function) { emit_function_ = function; }

    // Prepares the writer for one stored table of entry_bytes-byte cells (6,
    // 8 or 10): installs the sink, the slice encoder and the park cutter of
    // the table's width, clears the ring and the park records, and builds
    // the coding table from the descriptor. Rethrows (and so clears) a
    // failure stored by the previous table; "4E2C1646" while a table is open.
    void start_park_table(const plotformat::PlotTableDescriptor& descriptor, uint32_t entry_bytes,
                          EncodeFunction encoder, EmitFunction cutter, bool with_head,
                          plotformat::ParkSink park_sink);

    // Before a step's slices are filled: waits until the slices_per_step slots
    // from tail() are cut and free. "968109BB" for a ring of 256 slots or
    // fewer, "872EEEE9" while no table runs or a step is already out;
    // rethrows a stored failure, also one that happens while waiting.
    void acquire_slices();

    // Puts slice `index` of the acquired step (count entries of the table's
    // cell kind, at slot (tail() + index) mod slot_count) into the ring and
    // encodes it on the calling thread. Any number of workers may submit
    // different slices at once. "ACD85A90" for an index outside the step,
    // "155E7855" for more than slice_entries entries. An encoder failure is
    // stored as the table's failure and rethrown.
    void submit_slice(uint64_t index, const void* entries, uint32_t count);

    // After all slices of the step were submitted: hands them to the emitter.
    // Slices not submitted count as empty. "DBEA6433" for a ring of 256
    // slots or fewer, "D08F332B" without acquire_slices; rethrows a stored
    // failure.
    void commit_slices();

    // After the table's last step: waits until every slice is cut into parks,
    // builds the park index and releases the sink. "84A3448F" while no table
    // runs or a step is out. A stored failure ends the table and is rethrown.
    void finish_table();

    // Writes the finished table's entry count, park count and park index
    // into its descriptor.
    void store_table_index(plotformat::PlotTableDescriptor& descriptor) const;

    // The compaction's view of the acquired step: the caller's slice buffers
    // (slot i at slot_stride * i), the ring size and tail().
    ParkSliceRing step_slices(uint8_t* slice_buffers, uint64_t slot_stride) const;
    // Hands a compacted slice to submit_slice.
    SubmitSlice slice_submitter() {
        return [this](uint64_t index, const void* items, uint32_t count) { submit_slice(index, items, count); };
    }

    // The slot of the acquired (or next) step's slice 0.
    uint32_t tail() const { return tail_; }
    uint32_t entry_bytes() const { return entry_bytes_; }
    uint64_t slice_bytes() const { return slice_bytes_; }
    State state() const { return state_.load(); }
    uint64_t entries_emitted() const { return next_position; }
    uint64_t park_count() const { return park_range_count; }
    uint64_t index_scale = 0;
    plotformat::ParkIndexCorrection index_corrections[256] = {};

private:
    void emitter_main();
    bool emitter_has_work() const;
    bool step_slots_free() const;
    void store_failure(std::exception_ptr failure);
    // Under the mutex: waits for the emitter to leave the cutter, ends the
    // table and rethrows the stored failure (clearing it) if there is one.
    void end_failed_table(std::unique_lock<std::mutex>& lock);
    void build_park_index();

    uint64_t slice_bytes_;
    uint64_t slice_entries_;
    int32_t priority_;
    uint32_t entry_bytes_ = 0;
    std::vector<runtime::AllocatedArray<uint8_t>> streams_;
    std::vector<runtime::AllocatedArray<uint32_t>> step_ends_;
    std::vector<runtime::AllocatedArray<uint16_t>> step_states_;
    runtime::AllocatedArray<plotformat::ParkSlice> ring_;
    runtime::AllocatedArray<uint8_t> ready_;  // per slot: committed and not yet cut
    runtime::AllocatedArray<uint8_t> park_bytes_;
    runtime::AllocatedArray<plotformat::ParkRange> ranges_;

    EncodeFunction encode_function_ = nullptr;
    EmitFunction emit_function_ = nullptr;

    // The writer mutex guards everything below, the slots' sizes and ready
    // flags outside the acquired step, current_slice and the stored failure.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<State> state_{idle};
    uint32_t tail_ = 0;
    // Slots committed and slots cut in the current table; the slots from
    // current_slice up to tail_ are those committed and not yet cut.
    uint64_t slots_committed_ = 0;
    uint64_t slots_emitted_ = 0;
    bool emitting_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::thread emitter_;
};

// Slice b of a step whose d entries of the table's cell kind lie in one
// array: submits entries floor(b*d/256) to floor((b+1)*d/256) - 1.
void slice_task(ParkWriter& writer, const void* entries, uint32_t d, uint64_t b);

}  // namespace plotter
