/*
 * Cuts a table's entry slices into fixed-size parks that the park decoder reads back. encode_slice
 * codes each slice once as one FSE stream over its adjacent pairs, recording for every step the
 * bit position where it ends and the state after it. emit_park then builds one park starting at
 * next_entry of current_slice. It hands whole bytes of the pre-coded streams straight to the sink
 * and writes only the joins, closing states, raw last entries, head and trailer into park_buffer,
 * then records the park's range. prepare_fse_encoder must run first, since both methods use its
 * table, start state and low_bits.
 */
#include "plotformat/park_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "plotformat/park_bit_stream.h"
#include "runtime/plot_error_texts.h"

namespace plotformat {

namespace {

// The closing state written for a run is read back by the decoder as that run's first state, so it
// takes the decoder's table_log bits.
constexpr uint32_t state_bits = fse_table_log;  // a stored state is a decoder state
constexpr uint32_t head_bits = 32;
constexpr uint32_t escape_symbol = 254;
// Every run begins in this symbol's start state, which is how the decoder finds where a run began.
constexpr uint32_t run_symbol = 255;

// Entry kinds of the slices.
template <uint32_t W>
struct TupleKind {
    using Cell = uint64_t;
    static constexpr uint32_t width = W;
    static uint64_t value(const Cell& c) { return c; }
    static void write_raw(ParkBitWriter& w, const Cell& c) { w.write(c, W); }
    static uint64_t key(const Cell& c) { return c; }
};

struct Entry42Kind {
    using Cell = ParkEntry42;
    static constexpr uint32_t width = park_entry42_bits;
    // Joins the halves into one integer so that differences are plain 64-bit subtraction.
    static uint64_t value(const Cell& c) { return (uint64_t{c.high} << 32) | c.low; }
    static void write_raw(ParkBitWriter& w, const Cell& c) { w.write_raw42(value(c)); }
    static uint64_t key(const Cell& c) { return value(c); }
};

struct Entry74Kind {
    using Cell = ParkEntry74;
    static constexpr uint32_t width = park_entry74_bits;
    static void write_raw(ParkBitWriter& w, const Cell& c) { w.write_raw74(c.low, c.high); }
    // The top 32 bits of the 74-bit value: the key of the table-7 park index.
    static uint64_t key(const Cell& c) { return (uint64_t{c.high} << 22) + (c.low >> 42); }
};

// First index in [from, to) whose step end exceeds limit; `to` when none does.
uint32_t first_step_beyond(const uint32_t* step_ends, uint32_t from, uint32_t to, uint64_t limit) {
    // step_ends rises along the slice, so a binary search finds the first step that does not fit;
    // e.g. ends {10, 25, 40} with limit 25 give the index of 40.
    return static_cast<uint32_t>(std::upper_bound(step_ends + from, step_ends + to, limit,
                                                  [](uint64_t l, uint32_t e) { return l < e; }) -
                                 step_ends);
}

// Appends the bits of a stream below bit position `end` that share its last
// byte (the byte itself is not read when there are none).
void write_partial_byte(ParkBitWriter& writer, const uint8_t* stream, uint64_t end) {
    // e.g. end = 21 appends the low 5 bits of byte 2.
    const uint32_t bits = static_cast<uint32_t>(end % 8);
    if (bits != 0) writer.write(stream[end / 8] & ((1u << bits) - 1), bits);
}

}  // namespace

ParkEncoder::ParkEncoder() {
    encoding_table = static_cast<FSEEncodingTable*>(std::malloc(sizeof(FSEEncodingTable)));
    if (encoding_table == nullptr) runtime::throw_coded_error(runtime::allocation_failed_text, "32229AA1");
}

ParkEncoder::~ParkEncoder() { std::free(encoding_table); }

void ParkEncoder::prepare_fse_encoder(const PlotTableDescriptor& descriptor) {
    const FSECounts counts(descriptor.normalized_counts);
    // Every run starts in the state of symbol 255 and escapes need symbol
    // 254: counts without them cannot code a park. Fewer than 8 raw low bits
    // would make entries the decoder drops at a park's end.
    if (build_fse_encoding_table(*encoding_table, counts) != 0 || counts[escape_symbol] == 0 ||
        counts[run_symbol] == 0 || descriptor.low_bits < park_min_low_bits_v2 ||
        descriptor.low_bits > park_max_low_bits) {
        throw std::runtime_error("237AC718");
    }
    // classify turns any quotient whose count is zero into an escape, since the table holds no
    // state for that symbol.
    for (uint32_t s = 0; s < fse_symbol_count; ++s) symbol_coded_[s] = counts[s] != 0;
    low_bits = descriptor.low_bits;
    // Each run's first step starts from this state, which the decoder later reads as symbol 255.
    start_state = static_cast<uint16_t>(fse_start_state(*encoding_table, run_symbol));
}

// Chooses how the step for a pair codes the earlier entry: symbol d >> k with the low k bits of d,
// or an escape once the quotient reaches 254 or has no count; e.g. k = 10 and d = 5000 give symbol
// 4 and low 904.
template <class Kind>
ParkStepCode ParkEncoder::classify(const typename Kind::Cell& earlier, const typename Kind::Cell& later) const {
    const uint32_t k = low_bits;
    uint64_t quotient;
    uint64_t low;
    if constexpr (std::is_same_v<Kind, Entry74Kind>) {
        // The whole 74-bit difference decides: the decoder takes a borrow of
        // at most 1 from the high part, so a pair whose high parts differ by
        // more (or a decreasing pair) must be an escape.
        using u128 = unsigned __int128;
        const u128 a = (u128{earlier.high} << 64) | earlier.low;
        const u128 b = (u128{later.high} << 64) | later.low;
        if (b < a) return {true, escape_symbol, 0};
        const u128 d = b - a;
        const u128 q = d >> k;
        if (q >= escape_symbol) return {true, escape_symbol, 0};
        quotient = static_cast<uint64_t>(q);
        low = static_cast<uint64_t>(d);
    } else {
        // A decreasing pair wraps modulo 2^64 here, and the decoder's subtraction undoes the wrap.
        const uint64_t d = Kind::value(later) - Kind::value(earlier);
        quotient = d >> k;
        low = d;
    }
    // A symbol the table cannot code goes out as an escape as well.
    if (quotient >= escape_symbol || !symbol_coded_[quotient]) return {true, escape_symbol, 0};
    return {false, static_cast<uint32_t>(quotient), k == 0 ? 0 : low & ((uint64_t{1} << k) - 1)};
}

// Codes slice index once, with step i taking the pair (e[i], e[i+1]): the FSE bits for its symbol,
// then the k low bits, or e[i] raw for an escape. A slice of n entries gets n − 1 steps, and
// step_ends and step_states let emit_park cut the stream after any step without coding it again.
template <class Kind>
uint32_t ParkEncoder::encode_slice(uint32_t index) {
    ParkSlice& slice = slices[index];
    const uint32_t n = slice.size;
    // An empty slice writes nothing and reports zero.
    if (n == 0) return 0;
    ParkBitWriter writer(slice.encoded, static_cast<int64_t>(slice.encoded_capacity));
    const auto* e = static_cast<const typename Kind::Cell*>(slice.entries);
    const uint32_t k = low_bits;
    uint32_t state = start_state;
    uint64_t end = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
        const ParkStepCode code = classify<Kind>(e[i], e[i + 1]);
        const FSEEncodeStep step = fse_encode_step(*encoding_table, state, code.symbol);
        writer.write(step.bits, step.bit_count);
        if (code.escape) {
            Kind::write_raw(writer, e[i]);
            end += step.bit_count + Kind::width;
        } else {
            writer.write(code.low, k);
            // e.g. a 7-bit step with k = 12 advances end by 19.
            end += step.bit_count + k;
        }
        slice.step_ends[i] = static_cast<uint32_t>(end);
        slice.step_states[i] = static_cast<uint16_t>(step.next_state);
        state = step.next_state;
    }
    return writer.flush();
}

// Builds one park from next_entry of current_slice and returns how many slices it finished: 0, 1
// when the current slice ran out, or 2 when the following slice did too. next_entry is left
// indexing slice current_slice + result (mod slice_count); current_slice is not changed here.
template <class Kind>
uint32_t ParkEncoder::emit_park(const char* no_head_code) {
    using Cell = typename Kind::Cell;
    constexpr uint32_t w = Kind::width;
    constexpr bool keyed_by_value = std::is_same_v<Kind, Entry74Kind>;
    constexpr uint64_t state_mask = fse_table_size - 1;

    // Everything that can refuse the park is checked before any of it goes
    // to the sink.
    if (!with_head && !keyed_by_value) throw std::runtime_error(no_head_code);
    // The head stores next_position in 32 bits.
    if (with_head && next_position > UINT32_MAX) throw std::runtime_error("CF190850");
    const uint32_t x = current_slice;
    const ParkSlice& slice = slices[x];
    const uint32_t n = slice.size;
    const uint32_t j = next_entry;
    if (j >= n) throw std::runtime_error("AF4EB21F");
    if (park_range_count >= park_range_capacity) throw std::runtime_error("park index is full");

    const uint64_t p = park_size;
    // Room for stream bits after the 32-bit head and the trailer byte; e.g. 8 × 16,384 − 40 =
    // 131,032 for a headed version-2 park.
    const uint64_t capacity = 8 * p - (with_head ? head_bits + 8 : 8);  // C
    // What closes every run: its state and its raw last entry.
    const uint64_t tail = state_bits + w;                                 // T
    const uint32_t k = low_bits;
    const Cell* e = static_cast<const Cell*>(slice.entries);

    // The last byte is kept for the trailer.
    ParkBitWriter writer(park_buffer, static_cast<int64_t>(p - 1));
    uint64_t piece_start = 0;  // first byte of park_buffer not yet handed over
    uint64_t used = 0;         // U: stream bits of the park so far, head excluded
    uint64_t entries = 0;
    uint32_t result = 0;
    const Cell* first = &e[j];
    const Cell* last;

    // First run: from entry j of the current slice.
    if (j == n - 1) {
        Kind::write_raw(writer, e[j]);
        used = w;
        entries = 1;
        last = &e[j];
        next_entry = 0;
        result = 1;
    } else {
        const ParkStepCode code = classify<Kind>(e[j], e[j + 1]);
        // Where step j's payload begins; its state bits are left out because the decoder stops
        // after e[j] and never needs the state before it.
        const uint64_t start = slice.step_ends[j] - (code.escape ? w : k);  // a
        // Copying whole bytes keeps bit alignment, so the park starts at a's byte; the few bits
        // below a are the fewer-than-8 leftovers at which the decoder stops.
        const uint64_t base = start & ~uint64_t{7};
        // The last copied step must end by limit so that the stream from base plus T fits in C.
        const uint64_t limit = base + capacity - tail;
        // s is the first step ending past limit; steps j to s − 1 fit, and e[s] becomes the run's
        // raw last entry.
        const uint32_t s = first_step_beyond(slice.step_ends, j, n - 1, limit);
        // Not even step j fits, since an escape can take w bits, so e[j] goes alone as a raw
        // entry.
        if (s == j) {
            Kind::write_raw(writer, e[j]);
            used = w;
            entries = 1;
            last = &e[j];
            next_entry = j + 1;
        } else {
            const uint64_t end = slice.step_ends[s - 1];
            // e.g. a = 13 and end = 1,000 span bytes 1 to 124: 124 whole bytes go to the sink
            // straight from the slice, and the writer only skips over them.
            const uint64_t whole = end / 8 - start / 8;
            sink(slice.encoded + start / 8, whole);
            writer.skip_bytes(whole);
            // These first bytes of park_buffer are never written or sent; later pieces start here.
            piece_start = whole;
            write_partial_byte(writer, slice.encoded, end);
            // The state after step s − 1 is where the decoder starts, and it gives that step's
            // symbol.
            writer.write(slice.step_states[s - 1] & state_mask, state_bits);
            Kind::write_raw(writer, e[s]);
            // e.g. base = 8 and end = 1,000 use 992 copied bits plus T.
            used = end - base + tail;
            entries = s - j + 1;
            last = &e[s];
            if (s == n - 1) {
                next_entry = 0;
                result = 1;
            } else {
                next_entry = s + 1;
            }
        }
    }

    // Second run: from the start of the following slice.
    if (result == 1) {
        const ParkSlice& next = slices[(x + 1) % slice_count];
        const uint32_t m = next.size;
        const Cell* f = static_cast<const Cell*>(next.entries);
        bool taken = false;
        if (m >= 2) {
            // pad makes used + pad + 3 a multiple of 8 so the next slice's bytes copy in
            // byte-aligned; e.g. used = 100 gives pad 1 and 104.
            const uint64_t pad = 7 - ((used + 2) % 8);
            // Bits left for the next slice's steps after the pad, its 3-bit count and the run's T.
            const int64_t available = static_cast<int64_t>(capacity) - static_cast<int64_t>(used + pad + 3 + tail);
            // With no room at all no step fits, not even one of 0 bits.
            const uint32_t h =
                available < 0 ? 0 : first_step_beyond(next.step_ends, 0, m - 1, static_cast<uint64_t>(available));
            // Steps 0 to h − 1 and f[h] fit; the run keeps step 0's state bits, which lead the
            // decoder back to the start state and so to the pad.
            if (h >= 1) {
                writer.write(0, static_cast<uint32_t>(pad));
                writer.write(pad, 3);
                // Flushing ends the park's own bytes on a byte boundary, and those bytes are sent
                // before the next slice's bytes follow them.
                writer.flush();
                sink(park_buffer + piece_start, writer.byte_offset() - piece_start);
                const uint64_t end = next.step_ends[h - 1];
                // The next slice's stream begins at bit 0, so its first end / 8 bytes go straight
                // to the sink.
                sink(next.encoded, end / 8);
                writer.skip_bytes(end / 8);
                piece_start = writer.byte_offset();
                write_partial_byte(writer, next.encoded, end);
                writer.write(next.step_states[h - 1] & state_mask, state_bits);
                Kind::write_raw(writer, f[h]);
                used += pad + 3 + end + tail;
                entries += h + 1;
                last = &f[h];
                if (h == m - 1) {
                    next_entry = 0;
                    result = 2;
                } else {
                    next_entry = h + 1;
                }
                taken = true;
            }
        }
        // A single-entry run is also used when no step of a longer slice fits, provided T still
        // fits.
        if (!taken && m >= 1 && used + tail <= capacity) {
            // A single-entry run: the start state and the entry, no pad.
            writer.write(start_state & state_mask, state_bits);
            Kind::write_raw(writer, f[0]);
            used += tail;
            entries += 1;
            last = &f[0];
            if (m == 1) {
                next_entry = 0;
                result = 2;
            } else {
                next_entry = 1;
            }
        }
    }

    // Head, zero fill and trailer.
    if (with_head) writer.write(next_position, head_bits);
    writer.flush();
    const uint64_t filled = writer.byte_offset();
    // The zero fill covers every free byte, including the four that a wide free count uses.
    std::memset(park_buffer + filled, 0, p - 1 - filled);
    // Every bit of C left unused is free, and the decoder subtracts these bits to find the
    // stream's end.
    const uint64_t free_bits = capacity - used;
    // Above 254 free bits, at least 31 free bytes exist, so the four bytes before the trailer are
    // zero fill the wide count can take.
    if (free_bits <= 254) {
        park_buffer[p - 1] = static_cast<uint8_t>(free_bits);
    } else {
        const uint32_t wide = static_cast<uint32_t>(free_bits);
        std::memcpy(park_buffer + p - 5, &wide, 4);
        park_buffer[p - 1] = 255;
    }
    // The rest of park_buffer from the last piece, trailer included, completes the park.
    sink(park_buffer + piece_start, p - piece_start);

    last_park_entries = entries;
    // Table-7 parks are indexed by the keys of their first and last entries; the others by the
    // positions the head numbers them from.
    park_ranges[park_range_count++] = keyed_by_value ? ParkRange{Kind::key(*first), Kind::key(*last)}
                                                     : ParkRange{next_position, next_position + entries - 1};
    next_position += entries;
    return result;
}

// Generates the named per-width entry points that the lookups below return.
#define PARK_CODER_WIDTH(W, KIND, NO_HEAD)                                                      \
    uint32_t ParkEncoder::encode_slice_##W##bit(uint32_t slice) { return encode_slice<KIND>(slice); } \
    uint32_t ParkEncoder::emit_park_##W##bit() { return emit_park<KIND>(NO_HEAD); }

// Each width's text is thrown when a park of that width is requested without a head; width 74
// needs none.
PARK_CODER_WIDTH(52, TupleKind<52>, "1FC0939B")
PARK_CODER_WIDTH(38, TupleKind<38>, "A5495A14")
PARK_CODER_WIDTH(63, TupleKind<63>, "59A40DC1")
PARK_CODER_WIDTH(55, TupleKind<55>, "5C23F4D5")
PARK_CODER_WIDTH(47, TupleKind<47>, "14653A33")
PARK_CODER_WIDTH(39, TupleKind<39>, "26D64AB1")
PARK_CODER_WIDTH(42, Entry42Kind, "E5DD8229")
PARK_CODER_WIDTH(74, Entry74Kind, "")

#undef PARK_CODER_WIDTH

ParkEncoder::EncodeFunction ParkEncoder::encoder_for_width(uint32_t width) {
    // Widths other than the eight coded ones give nullptr.
    switch (width) {
        case 38: return &ParkEncoder::encode_slice_38bit;
        case 39: return &ParkEncoder::encode_slice_39bit;
        case 42: return &ParkEncoder::encode_slice_42bit;
        case 47: return &ParkEncoder::encode_slice_47bit;
        case 52: return &ParkEncoder::encode_slice_52bit;
        case 55: return &ParkEncoder::encode_slice_55bit;
        case 63: return &ParkEncoder::encode_slice_63bit;
        case 74: return &ParkEncoder::encode_slice_74bit;
        default: return nullptr;
    }
}

ParkEncoder::EmitFunction ParkEncoder::cutter_for_width(uint32_t width) {
    // Maps a raw width to its emit entry point; any other width gives nullptr.
    switch (width) {
        case 38: return &ParkEncoder::emit_park_38bit;
        case 39: return &ParkEncoder::emit_park_39bit;
        case 42: return &ParkEncoder::emit_park_42bit;
        case 47: return &ParkEncoder::emit_park_47bit;
        case 52: return &ParkEncoder::emit_park_52bit;
        case 55: return &ParkEncoder::emit_park_55bit;
        case 63: return &ParkEncoder::emit_park_63bit;
        case 74: return &ParkEncoder::emit_park_74bit;
        default: return nullptr;
    }
}

}  // namespace plotformat
