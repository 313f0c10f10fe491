/*
 * Locates, reads and walks the parks of an open plot. A lookup asks park_range_for which parks can
 * hold a value, and read_parks copies those parks from disk into the calling read thread's buffer,
 * with the first park at offset 0. The decoders turn one park of that buffer into cells in the
 * thread's decode slot. walk_pair and read_v1_entry then step across those cells to reach an entry
 * and, for pairs, its partner. Damaged data ends in a coded invalid-plot error, and file failures
 * end in a runtime_error naming the path.
 */
#include "lookup/plot_file.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "lookup/lookup_engine.h"
#include "runtime/message_text.h"
#include "runtime/plot_error_texts.h"
#include "runtime/regular_file.h"

using plotformat::DecodedPark;
using plotformat::ParkEntry42;
using plotformat::ParkEntry74;

namespace {

// Throws the coded invalid-plot error; each damage check below passes its own code.
[[noreturn]] void invalid_plot(const char* code) { runtime::throw_coded_error(runtime::invalid_plot_file_text, code); }

// Appends the quoted path to the message, so every file failure names the plot.
[[noreturn]] void file_error(const char* what, const std::filesystem::path& path) {
    throw std::runtime_error(std::string(what) + quoted_path(path));
}

// Cap on one read: together with the buffer-size test in read_parks, a read that would need more
// parks is treated as damage.
constexpr uint64_t max_parks_per_read = 32;

// The cells of the park being walked and the way to the next park of the
// read. Decoding the next park overwrites the cells of the current one.
template <class Cell>
struct ParkCursor {
    const Cell* cells = nullptr;
    uint32_t count = 0;
    uint32_t index = 0;  // cell within the park
    uint64_t park = 0;   // park within the read buffer
};

// The pair walk shared by both entry kinds: finds the park that holds
// `position`, takes its entry, runs forward to the first cell of the next run
// and from there h cells on.
template <class Cell, class DecodeFn, class RunBreaks>
void walk_pair(uint32_t position, uint16_t d, uint64_t parks_read, DecodeFn decode, RunBreaks run_breaks,
               const char* locate_code, const char* run_code, const char* partner_code, Cell& entry, Cell& partner) {
    // Distance to the partner, counted in cells from the first cell of the next run. For example,
    // d = 515 gives h = 3 and d = 500 gives h = 11, while d = 511 and d = 512 both give 0.
    const uint32_t h = d < 512 ? 511u - d : d - 512u;
    if (parks_read == 0) invalid_plot(locate_code);
    // The park that holds the position: the last one whose head is not above it.
    uint64_t park = parks_read;
    uint64_t head = 0;
    // Scans backwards, decoding heads only. Park indices here are relative to the read buffer, so
    // park 0 is the first park read, not park 0 of the table.
    while (park > 0) {
        decode(static_cast<uint32_t>(park - 1), &head, true);
        if (head <= position) break;
        --park;
    }
    // No park that was read starts at or below the position, so the position lies outside what was
    // read.
    if (park == 0) invalid_plot(locate_code);
    ParkCursor<Cell> at;
    at.park = park - 1;
    // Full decode of the found park; u is the position's offset inside it. For example, head 1000
    // and position 1003 give cell 3, which must exist.
    DecodedPark<Cell> decoded = decode(static_cast<uint32_t>(at.park), &head, false);
    const uint64_t u = position - head;
    if (u >= decoded.count) invalid_plot(locate_code);
    at.cells = decoded.first;
    at.count = decoded.count;
    at.index = static_cast<uint32_t>(u);
    // Copied out by value, because a later step may decode the next park into the same slot and
    // overwrite these cells.
    entry = at.cells[at.index];

    // Moves to the next cell, into the next park read when this one ends.
    auto step = [&](const char* code) {
        if (++at.index < at.count) return;
        // Running past the last park read means the run or the partner lies beyond the parks
        // read_pair_parks fetched, which is treated as damage.
        if (++at.park >= parks_read) invalid_plot(code);
        const DecodedPark<Cell> next = decode(static_cast<uint32_t>(at.park), &head, false);
        at.cells = next.first;
        at.count = next.count;
        at.index = 0;
        // An empty following park cannot supply a cell.
        if (at.count == 0) invalid_plot(code);
    };

    // Advances until run_breaks reports a drop, which marks the first cell of the next run.
    // previous is copied by value for the same reason as entry.
    Cell previous = entry;
    for (;;) {
        step(run_code);
        const Cell& cell = at.cells[at.index];
        if (run_breaks(previous, cell)) break;
        previous = cell;
    }
    // Then h cells more; with h = 0 the partner is the first cell of the next run.
    for (uint32_t i = 0; i < h; ++i) step(partner_code);
    partner = at.cells[at.index];
}

}  // namespace

// Members are initialised in declaration order, so path is set before the header read. The read
// must use this->path because the parameter has already been moved from.
PlotFile::PlotFile(LookupEngine* engine, std::filesystem::path path, uint64_t directory_index)
    : path(std::move(path)),
      engine(engine),
      header(plotformat::read_plot_header(this->path)),
      directory_index(directory_index) {}

PlotFile::~PlotFile() = default;

uint64_t PlotFile::last_table_entry_count() const {
    return header.tables[plotformat::plot_descriptor_count - 1].entry_count;
}

plotformat::ParkDecodeSlot& PlotFile::slot(uint64_t read_buffer) const {
    // Rejects a plot without an engine, and any buffer index beyond the engine's read slots,
    // before a slot is touched.
    if (engine == nullptr || read_buffer >= engine->read_slots.size()) {
        throw std::runtime_error("no read buffer " + std::to_string(read_buffer) + " for " + quoted_path(path));
    }
    return *engine->read_slots[read_buffer];
}

ParkSpan PlotFile::park_range_for(uint32_t table, uint64_t value) const {
    const plotformat::PlotTableDescriptor& d = header.tables[table];
    const uint64_t c = d.park_count;
    // A table without parks gives the empty span {1, 0}.
    if (c == 0) return {1, 0};
    // Scales the value to a park guess through a 128-bit product, so value * scale cannot
    // overflow, then clamps the guess into the table.
    uint64_t p = static_cast<uint64_t>((static_cast<unsigned __int128>(value) * d.park_index_scale) >> 64);
    p = std::min(p, c - 1);
    // The correction comes from one of 256 buckets chosen by the guess's share of the park count.
    // With 1,000 parks, guess 500 reads bucket 128. The span p+min..p+max is then cut to 0..c-1.
    const plotformat::ParkIndexCorrection correction = d.park_index_corrections[p * 256 / c];
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(p) + correction.min);
    const int64_t last = std::min<int64_t>(static_cast<int64_t>(c) - 1, static_cast<int64_t>(p) + correction.max);
    return {static_cast<uint64_t>(first), static_cast<uint64_t>(last)};
}

void PlotFile::read_parks(uint32_t table, uint64_t first, uint64_t last, uint64_t read_buffer, uint64_t park_size) {
    // Nothing is read for an empty span or a zero park size.
    if (first > last || park_size == 0) return;
    const uint64_t n = last - first + 1;
    if (n > max_parks_per_read || n * park_size > plotformat::ParkDecodeSlot::read_buffer_bytes) {
        invalid_plot("0EBFD8B2");
    }
    char* out = reinterpret_cast<char*>(slot(read_buffer).read_buffer());
    const uint64_t base = header.tables[table].first_park_offset;
    const uint64_t length = n * park_size;
    const uint64_t max_offset = static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max());
    // Checks that base + first * park_size fits a stream offset without computing the sum: first
    // must not exceed the room left above base, divided by park_size. A failure is reported only
    // once a stream is open, inside read_from.
    const bool offset_ok = first <= (max_offset - std::min(base, max_offset)) / park_size;
    const auto offset = static_cast<std::streamoff>(offset_ok ? base + first * park_size : 0);

    auto read_from = [&](std::ifstream& in) {
        if (!offset_ok) file_error("Failed to seek file: ", path);
        try {
            in.seekg(offset);
        } catch (const std::exception&) {
            file_error("Failed to seek file: ", path);
        }
        try {
            in.read(out, static_cast<std::streamsize>(length));
        } catch (const std::exception&) {
            file_error("Failed to read file: ", path);
        }
    };
    auto open = [&](std::ifstream& in) {
        // Drops the exception mask before clearing, because setting the mask while failbit or
        // badbit is still set would throw at once. Afterwards every failed seek, read or open
        // throws and is turned into a path-naming error.
        in.exceptions(std::ios::goodbit);
        in.clear();
        in.exceptions(std::ios::failbit | std::ios::badbit);
        // The stream opens the file that a non-blocking open found to be a
        // regular file, through its descriptor's name where the system has
        // one, so a pipe swapped in under the plot's name never stalls a read.
        const int fd = runtime::open_regular_file(path, O_RDONLY);
        if (fd < 0) file_error("Failed to open file: ", path);
        // Opens through the descriptor name when that name exists, else through the path. The
        // descriptor is closed in both outcomes, since the stream holds its own.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
        std::error_code ec;
        const bool named = std::filesystem::exists(by_descriptor, ec);
        try {
            in.open(named ? std::filesystem::path(by_descriptor) : path, std::ios::in | std::ios::binary);
        } catch (const std::exception&) {
            ::close(fd);
            file_error("Failed to open file: ", path);
        }
        ::close(fd);
    };
    // Without the mask a failing close does not throw, so this cleanup cannot replace an error
    // already being raised.
    auto close_quietly = [](std::ifstream& in) {
        in.exceptions(std::ios::goodbit);
        in.close();
    };

    // With read threads, each read opens and closes a stream of its own and touches neither stream
    // nor stream_mutex.
    if (engine != nullptr && engine->config().read_threads != 0) {
        // Read threads serve every directory: each read has its own stream.
        std::ifstream in;
        open(in);
        read_from(in);
        close_quietly(in);
        return;
    }
    // Without read threads, all reads share the plot's stream under stream_mutex. A stream that is
    // already open only needs its error state reset.
    std::lock_guard lock(stream_mutex);
    const bool was_open = stream.is_open();
    if (was_open) {
        stream.exceptions(std::ios::goodbit);
        stream.clear();
        stream.exceptions(std::ios::failbit | std::ios::badbit);
    } else {
        open(stream);
    }
    try {
        read_from(stream);
    } catch (...) {
        // A failed read closes the stream only if this call opened it.
        if (!was_open) close_quietly(stream);
        throw;
    }
    // Once no lookup job of the plot is alive, the stream is not kept open after the read.
    if (open_jobs == 0) close_quietly(stream);
}

DecodedPark<ParkEntry42> PlotFile::decode_park42(uint32_t park_index, uint64_t* head, bool head_only,
                                                 uint64_t read_buffer, uint32_t table) {
    return plotformat::decode_park42(slot(read_buffer), park_index, header.tables[table], head, head_only);
}

DecodedPark<uint64_t> PlotFile::decode_park64(uint32_t park_index, uint64_t* head, bool head_only,
                                              uint64_t read_buffer, uint32_t table) {
    return plotformat::decode_park64(slot(read_buffer), park_index, header.tables[table], header.level_byte, head,
                                     head_only);
}

DecodedPark<ParkEntry74> PlotFile::decode_table7_park(uint32_t park_index, bool last_entry_only,
                                                      uint64_t read_buffer) {
    return plotformat::decode_table7_park(slot(read_buffer), park_index,
                                          header.tables[plotformat::plot_descriptor_count - 1], last_entry_only);
}

uint64_t PlotFile::read_pair_parks(uint32_t position, uint16_t d, uint64_t read_buffer, uint32_t table) {
    // The parks of the position and of the furthest partner it can have.
    const uint32_t h = d < 512 ? 511u - d : d - 512u;
    const ParkSpan r1 = park_range_for(table, position);
    const ParkSpan r2 = park_range_for(table, static_cast<uint32_t>(position + h + 512));
    const uint64_t first = std::min(r1.first, r2.first);
    const uint64_t last = std::max(r1.last, r2.last);
    read_parks(table, first, last, read_buffer, plotformat::park_bytes_v2);
    // The count bounds what walk_pair may index; it is 0 when nothing was read.
    return first > last ? 0 : last - first + 1;
}

PairEntries42 PlotFile::read_pair_entries42(uint32_t position, uint16_t d, uint64_t read_buffer, uint32_t table) {
    const uint64_t parks_read = read_pair_parks(position, d, read_buffer, table);
    ParkEntry42 entry{}, partner{};
    walk_pair<ParkEntry42>(
        position, d, parks_read,
        [&](uint32_t park, uint64_t* head, bool head_only) {
            return decode_park42(park, head, head_only, read_buffer, table);
        },
        [](const ParkEntry42& previous, const ParkEntry42& cell) { return cell.high < previous.high; }, "9BA3D4B5",
        "03774BAA", "39715376", entry, partner);
    // d >= 512 puts the entry at the position first; below 512 the partner comes first.
    return d >= 512 ? PairEntries42{{entry, partner}} : PairEntries42{{partner, entry}};
}

PairEntries64 PlotFile::read_pair_entries64(uint32_t position, uint16_t d, uint64_t read_buffer, uint32_t table) {
    const uint64_t parks_read = read_pair_parks(position, d, read_buffer, table);
    uint64_t entry = 0, partner = 0;
    walk_pair<uint64_t>(
        position, d, parks_read,
        [&](uint32_t park, uint64_t* head, bool head_only) {
            return decode_park64(park, head, head_only, read_buffer, table);
        },
        [](uint64_t previous, uint64_t cell) { return cell < previous; }, "2C0EF196", "E951D7E3", "823EA4C8", entry,
        partner);
    return d >= 512 ? PairEntries64{{entry, partner}} : PairEntries64{{partner, entry}};
}

// The version-1 operations work on the base object: this file holds no use
// of the derived classes, whose type information lives with their lookup
// jobs.
DecodedPark<uint64_t> decode_v1_park(PlotFile& file, plotformat::ParkDecodeSlot& slot, uint32_t table,
                                     uint32_t park_index, uint64_t* head, bool head_only, bool last_entry_only) {
    return plotformat::decode_park_v1(slot, table, park_index, file.header.tables[table], head, head_only,
                                      last_entry_only);
}

uint64_t read_v1_entry(PlotFile& file, plotformat::ParkDecodeSlot& slot, uint32_t table, uint64_t position,
                       uint64_t read_buffer) {
    // Descriptor 5's parks have no head to find a position by.
    if (table >= plotformat::plot_descriptor_count - 1) invalid_plot("49A47CDA");
    const ParkSpan span = file.park_range_for(table, position);
    if (span.empty()) invalid_plot("49A47CDA");
    file.read_parks(table, span.first, span.last, read_buffer, plotformat::park_bytes_v1);
    // Uses the same backward search as walk_pair, with park indices relative to the read buffer.
    // The first park whose head is at or below the position must hold it; otherwise the position
    // is treated as damage.
    for (uint64_t park = span.last - span.first + 1; park > 0; --park) {
        uint64_t head = 0;
        decode_v1_park(file, slot, table, static_cast<uint32_t>(park - 1), &head, true, false);
        if (head > position) continue;
        const DecodedPark<uint64_t> decoded =
            decode_v1_park(file, slot, table, static_cast<uint32_t>(park - 1), &head, false, false);
        if (position - head < decoded.count) return decoded.first[position - head];
        break;
    }
    // Reached when no park qualifies, or when the position lies past the found park's cells.
    invalid_plot("49A47CDA");
}
