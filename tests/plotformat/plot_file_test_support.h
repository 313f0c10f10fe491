#pragma once

// Small plot files for the plot-object and lookup tests: stored tables
// written through the park writer (version 2) or laid out bit by bit
// (version 1), assembled behind a valid header.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "plotformat/park_encoder.h"
#include "plotformat/plot_header.h"
#include "plotter/park_writer.h"
#include "runtime/memory_allocator.h"
#include "tests/plotformat/park_test_support.h"

namespace plot_file_test {

using plotformat::PlotHeader;
using plotformat::PlotTableDescriptor;

// One stored table: its descriptor (without the file offset) and its parks.
struct StoredTable {
    PlotTableDescriptor descriptor{};
    std::vector<uint8_t> parks;
    std::vector<plotformat::ParkRange> ranges;  // version 2: as the writer recorded them
};

// A version-2 table of that width through the plotter's park writer, with
// the park index the writer builds.
inline StoredTable write_v2_table(const park_test::WidthCase& c, const park_test::TableEntries& t) {
    constexpr uint32_t slice_entries = 16384;  // more than a park holds: parks end where their bits run out
    // A ring of two steps, as the plotter runs it; only the slots in use are touched.
    plotter::ParkWriter writer(runtime::heap_allocator(), slice_entries * 11 + 16, slice_entries,
                               2 * plotter::slices_per_step, plotformat::park_bytes_v2, 4096);
    StoredTable out;
    out.descriptor = park_test::plot_descriptor(c);
    writer.start_park_table(out.descriptor, static_cast<uint32_t>(t.cell_bytes()),
                            plotformat::ParkEncoder::encoder_for_width(c.width),
                            plotformat::ParkEncoder::cutter_for_width(c.width), c.width != 74,
                            [&](const uint8_t* bytes, size_t length) {
                                out.parks.insert(out.parks.end(), bytes, bytes + length);
                            });
    const auto* base = static_cast<const uint8_t*>(t.data());
    for (size_t at = 0; at < t.size();) {
        writer.acquire_slices();
        for (uint64_t slice = 0; slice < plotter::slices_per_step && at < t.size(); ++slice) {
            const auto count = static_cast<uint32_t>(std::min<size_t>(slice_entries, t.size() - at));
            writer.submit_slice(slice, base + at * t.cell_bytes(), count);
            at += count;
        }
        writer.commit_slices();
    }
    writer.finish_table();
    writer.store_table_index(out.descriptor);
    // Slots that no park's estimate falls in keep the writer's empty marker
    // {1, 0}, which the header check refuses; lookups never consult them.
    for (auto& c : out.descriptor.park_index_corrections)
        if (c.max < c.min) c = {0, 0};
    out.ranges.assign(writer.park_ranges, writer.park_ranges + writer.park_count());
    return out;
}

// Writes the low `width` bits of v at stream bit `position` (bit i of byte j
// is stream bit 8j + i).
inline void put_bits(std::vector<uint8_t>& park, uint64_t position, uint64_t v, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) {
        if ((v >> i) & 1) park[(position + i) / 8] |= static_cast<uint8_t>(1u << ((position + i) % 8));
    }
}

// The free-bit count of a park in its trailer.
inline void put_trailer(std::vector<uint8_t>& park, uint32_t free_bits) {
    if (free_bits <= 254) {
        park.back() = static_cast<uint8_t>(free_bits);
    } else {
        std::memcpy(&park[park.size() - 5], &free_bits, 4);
        park.back() = 255;
    }
}

// Normalised counts that give every state to symbol 0: every step of a
// version-1 park then reads k raw bits and nothing else.
inline void single_symbol_counts(PlotTableDescriptor& d) {
    std::fill(std::begin(d.normalized_counts), std::end(d.normalized_counts), int16_t{0});
    d.normalized_counts[0] = static_cast<int16_t>(plotformat::fse_table_size);
}

// A version-1 table of ascending values (neighbours less than 2^k apart),
// `per_park` values a park, with a park index that sends every value to all
// parks (at most 32).
inline StoredTable write_v1_table(uint32_t descriptor_index, const std::vector<uint64_t>& values, size_t per_park,
                                  uint32_t k = 40) {
    StoredTable out;
    PlotTableDescriptor& d = out.descriptor;
    d.low_bits = static_cast<uint8_t>(k);
    single_symbol_counts(d);
    d.entry_count = values.size();
    const bool has_head = descriptor_index != 5;
    for (size_t first = 0; first < values.size(); first += per_park) {
        const size_t n = std::min(per_park, values.size() - first);
        // Fields in reading order: head, last value raw, state, one k-bit
        // difference per earlier value.
        std::vector<std::pair<uint64_t, uint32_t>> fields;
        if (has_head) fields.push_back({first, 32});
        fields.push_back({values[first + n - 1], has_head ? 63u : 64u});
        if (n > 1) fields.push_back({0, 14});
        for (size_t i = first + n - 1; i > first; --i) {
            const uint64_t delta = values[i] - values[i - 1];
            EXPECT_LT(delta, uint64_t{1} << k);
            fields.push_back({delta, k});
        }
        uint64_t bits = 0;
        for (const auto& f : fields) bits += f.second;
        std::vector<uint8_t> park(plotformat::park_bytes_v1, 0);
        uint64_t position = bits;
        for (const auto& f : fields) {
            position -= f.second;
            put_bits(park, position, f.first, f.second);
        }
        put_trailer(park, static_cast<uint32_t>(8 * (plotformat::park_bytes_v1 - 1) - bits));
        out.parks.insert(out.parks.end(), park.begin(), park.end());
    }
    d.park_count = static_cast<uint32_t>(out.parks.size() / plotformat::park_bytes_v1);
    EXPECT_LE(d.park_count, 32u);
    d.park_index_scale = 0;
    for (auto& c : d.park_index_corrections) c = {0, static_cast<int16_t>(d.park_count == 0 ? 0 : d.park_count - 1)};
    return out;
}

// A plot file image: a valid header and the stored tables behind it.
class PlotImage {
public:
    PlotImage(uint8_t version, uint8_t level_byte) {
        header.magic = plotformat::plot_magic;
        header.version = version;
        header.completed = 1;
        header.sealed = 1;
        header.level_byte = level_byte;
        header.creation_time = 1700000000;
        header.check_value = 0x5EEDC0DE12345678ull;
        for (int i = 0; i < 32; ++i) header.plot_id[i] = static_cast<uint8_t>(3 * i + 11);
        for (auto& d : header.tables) d.low_bits = 31;  // empty tables still bound the park contents
    }

    void put(uint32_t descriptor, const StoredTable& table) {
        PlotTableDescriptor& d = header.tables[descriptor];
        d = table.descriptor;
        d.first_park_offset = data_start + data.size();
        data.insert(data.end(), table.parks.begin(), table.parks.end());
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(data_start, 0);
        PlotHeader h = header;
        h.data_end_offset = data_start + data.size();
        std::memcpy(out.data(), &h, sizeof h);
        out.insert(out.end(), data.begin(), data.end());
        const auto* check = reinterpret_cast<const uint8_t*>(&h.check_value);
        out.insert(out.end(), check, check + 8);
        return out;
    }

    static constexpr uint64_t data_start = 16384;
    PlotHeader header{};
    std::vector<uint8_t> data;
};

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace plot_file_test
