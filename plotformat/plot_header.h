#pragma once

// On-disk records of plot files and temporary files, their checks and the
// arithmetic that sizes them. All multi-byte fields are little-endian; the
// structures are read and written as raw bytes on this little-endian machine.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace plotformat {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

// "TRVOPLOT" and "TRVOTEMP" read as one little-endian 64-bit word.
inline constexpr uint64_t plot_magic = 0x544F4C504F565254ull;
inline constexpr uint64_t temp_magic = 0x504D45544F565254ull;

inline constexpr size_t plot_header_bytes = 10056;
inline constexpr size_t plot_table_descriptor_bytes = 1576;
inline constexpr size_t temp_state_record_bytes = 1120;
inline constexpr size_t plot_key_record_bytes = 161;  // the key record at the start of key_block
inline constexpr size_t key_block_bytes = 512;
inline constexpr size_t plot_descriptor_count = 6;    // descriptor i describes table i + 2
inline constexpr size_t normalized_count_symbols = 256;

inline constexpr uint64_t park_bytes_v1 = 65536;
inline constexpr uint64_t park_bytes_v2 = 16384;
// Fewest raw low bits of a version-2 table: the decoder ends a park when
// fewer than 8 stream bits remain, so every entry must take at least 8.
inline constexpr uint32_t park_min_low_bits_v2 = 8;

// The bucket data of a temporary file starts after the reserved record area.
inline constexpr uint64_t temp_data_offset = 8192;

// One {min, max} pair of the park index corrections.
struct ParkIndexCorrection {
    int16_t min;
    int16_t max;
};

struct PlotTableDescriptor {
    uint64_t first_park_offset;  // file offset of the first park
    uint64_t entry_count;
    uint32_t park_count;
    uint8_t reserved0[4];
    uint8_t low_bits;            // raw low bits of each delta, at most 56
    uint8_t reserved1[7];
    int16_t normalized_counts[normalized_count_symbols];
    uint64_t park_index_scale;
    ParkIndexCorrection park_index_corrections[256];
};

struct PlotHeader {
    uint64_t magic;
    uint8_t version;             // 1 or 2
    uint8_t reserved0[7];
    uint64_t data_end_offset;    // the check value is repeated in the 8 bytes here
    uint64_t check_value;
    uint8_t sparse;
    uint8_t completed;
    uint8_t sealed;
    uint8_t level_byte;          // user level minus one
    uint8_t keys_present;
    uint8_t gpu_plotted;
    uint8_t reserved1[2];
    uint64_t link_value;         // shared with the plot's temporary files while it is built
    uint64_t creation_time;      // seconds since 1970, never 0 in a valid header
    uint8_t plot_id[32];
    uint8_t key_block[key_block_bytes];
    PlotTableDescriptor tables[plot_descriptor_count];
};

struct TempStateRecord {
    uint64_t magic;
    uint8_t version;             // 2
    uint8_t reserved0[7];
    uint64_t data_end_offset;
    uint64_t check_value;
    uint64_t link_value;
    uint8_t temp_file_count;     // 1 to 16
    uint8_t temp_file_index;     // below temp_file_count
    uint8_t completed;
    uint8_t sealed;
    uint8_t phase;               // 0 to 8
    uint8_t reserved1;
    uint8_t step;                // 0 to 128
    uint8_t level_byte;
    uint8_t reserved2[8];
    uint8_t plot_id[32];
    uint64_t extra_length;
    uint8_t reserved3[1024];
};

static_assert(sizeof(PlotTableDescriptor) == plot_table_descriptor_bytes);
static_assert(offsetof(PlotTableDescriptor, first_park_offset) == 0);
static_assert(offsetof(PlotTableDescriptor, entry_count) == 8);
static_assert(offsetof(PlotTableDescriptor, park_count) == 16);
static_assert(offsetof(PlotTableDescriptor, low_bits) == 24);
static_assert(offsetof(PlotTableDescriptor, normalized_counts) == 32);
static_assert(offsetof(PlotTableDescriptor, park_index_scale) == 544);
static_assert(offsetof(PlotTableDescriptor, park_index_corrections) == 552);

static_assert(sizeof(PlotHeader) == plot_header_bytes);
static_assert(offsetof(PlotHeader, magic) == 0);
static_assert(offsetof(PlotHeader, version) == 8);
static_assert(offsetof(PlotHeader, data_end_offset) == 16);
static_assert(offsetof(PlotHeader, check_value) == 24);
static_assert(offsetof(PlotHeader, sparse) == 32);
static_assert(offsetof(PlotHeader, completed) == 33);
static_assert(offsetof(PlotHeader, sealed) == 34);
static_assert(offsetof(PlotHeader, level_byte) == 35);
static_assert(offsetof(PlotHeader, keys_present) == 36);
static_assert(offsetof(PlotHeader, gpu_plotted) == 37);
static_assert(offsetof(PlotHeader, link_value) == 40);
static_assert(offsetof(PlotHeader, creation_time) == 48);
static_assert(offsetof(PlotHeader, plot_id) == 56);
static_assert(offsetof(PlotHeader, key_block) == 88);
static_assert(offsetof(PlotHeader, tables) == 600);
static_assert(plot_key_record_bytes <= key_block_bytes);

static_assert(sizeof(TempStateRecord) == temp_state_record_bytes);
static_assert(offsetof(TempStateRecord, data_end_offset) == 16);
static_assert(offsetof(TempStateRecord, check_value) == 24);
static_assert(offsetof(TempStateRecord, link_value) == 32);
static_assert(offsetof(TempStateRecord, temp_file_count) == 40);
static_assert(offsetof(TempStateRecord, temp_file_index) == 41);
static_assert(offsetof(TempStateRecord, completed) == 42);
static_assert(offsetof(TempStateRecord, sealed) == 43);
static_assert(offsetof(TempStateRecord, phase) == 44);
static_assert(offsetof(TempStateRecord, step) == 46);
static_assert(offsetof(TempStateRecord, level_byte) == 47);
static_assert(offsetof(TempStateRecord, plot_id) == 56);
static_assert(offsetof(TempStateRecord, extra_length) == 88);

// Park size in bytes of a plot of that format version (1 or 2).
constexpr uint64_t park_bytes_for_version(uint8_t version) {
    return version == 1 ? park_bytes_v1 : park_bytes_v2;
}

// First descriptor that a plot of that version and level stores; the ones
// before it are neither stored nor read.
constexpr size_t first_stored_descriptor(uint8_t version, uint8_t level_byte) {
    if (version == 1) return 0;
    return level_byte < 11 ? 2 : 3;
}

// Reads size bytes at offset into out; false when they cannot all be read.
using PlotReadAt = std::function<bool(uint64_t offset, void* out, size_t size)>;

// The plot reader's checks of a plot file, in their fixed order; the first
// failure throws std::runtime_error ("invalid plot file: CODE" or
// "unsupported plot file"). Returns the header on success.
PlotHeader validate_plot_header(const PlotReadAt& read_at);

// The same over a whole file image held in memory.
PlotHeader validate_plot_bytes(std::span<const uint8_t> file);

// Opens the file at path, never waiting and only when it is a regular file,
// and validates it as above; an open failure throws
// "Failed to open file: \"path\"".
PlotHeader read_plot_header(const std::filesystem::path& path);

// A header or record copied out of raw bytes; nothing when the bytes are too
// few or the magic is not the record's.
std::optional<PlotHeader> plot_header_from_bytes(std::span<const uint8_t> bytes);
std::optional<TempStateRecord> temp_state_record_from_bytes(std::span<const uint8_t> bytes);

// True when the record can belong to a plot of this system: version 2, a file
// count of 1 to 16 and an index below it.
bool temp_state_record_usable(const TempStateRecord& record);

// The last check before a file is deleted: true for a temporary file and for
// a plot that is not both completed and sealed, false for anything else.
// Throws std::runtime_error when the file cannot be opened or read.
// The open never waits, and anything but a regular file is refused.
bool may_delete_file(const std::filesystem::path& path);
// The same check on a file already open; `path` names it in messages.
bool may_delete_file(int fd, const std::filesystem::path& path);

// One bucket region of a temporary file half.
struct TempBucketRegion {
    uint64_t offset;    // file offset of the region
    uint64_t size_mib;  // length in MiB
    uint64_t capacity;  // entries the bucket may hold over all temporary files
};

inline constexpr size_t temp_buckets_per_half = 128;
inline constexpr uint32_t max_temp_files = 16;

// Bytes of one half of a temporary file when a plot uses n (1 to 16) files.
uint64_t temp_half_bytes(uint32_t n);

// Fills the 128 regions of one half of a temporary file for n (0 to 16)
// files and entries of entry_bytes bytes.
void compute_temp_file_layout(uint32_t n, uint32_t entry_bytes, uint32_t half,
                              std::span<TempBucketRegion, temp_buckets_per_half> regions);

// Free space one temporary file needs when a plot uses n (0 to 16) files.
uint64_t temp_file_space_needed(uint32_t n);

// Host memory the plotter needs besides its bucket nodes, for w worker
// threads and t temporary files at that level, on a GPU or on the CPU.
uint64_t plotter_fixed_memory_bytes(uint32_t worker_threads, uint32_t temp_files, int level_byte,
                                    bool gpu);

}  // namespace plotformat
