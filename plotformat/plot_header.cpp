/*
 * Checks plot file headers and sizes temporary files and plotter memory. validate_plot_header
 * reads the header and the repeated check value through a caller-supplied reader, so the same
 * checks run over an open descriptor (read_plot_header, through pread in read_at) or over an image
 * in memory (validate_plot_bytes). Each stored descriptor then goes through check_descriptor
 * against its version's limits. may_delete_file decides from the magic and the completed and
 * sealed flags whether a file may be removed. The temporary-file functions derive region offsets
 * and sizes from one per-bucket entry capacity split over n files.
 */
#include "plotformat/plot_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "plotformat/fse_tables.h"
#include "runtime/message_text.h"
#include "runtime/plot_error_texts.h"
#include "runtime/regular_file.h"

namespace plotformat {
namespace {

[[noreturn]] void invalid_plot(const char* code) {
    runtime::throw_coded_error(runtime::invalid_plot_file_text, code);
}

// Reads `size` bytes at `offset`; false on an error or a short file.
bool read_at(int fd, uint64_t offset, void* out, size_t size) {
    // An offset beyond off_t's range would turn negative in the cast, so it is refused before any
    // read.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    auto* at = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t got = ::pread(fd, at, size, static_cast<off_t>(offset));
        // An interrupted read is retried; a return of 0 means end of file before size bytes, which
        // counts as a short file.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Owns a descriptor and closes it on scope exit, so any throw after the open still releases it; a
// negative value from a failed open is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Limits of one format version.
struct VersionLimits {
    uint64_t park_bits;
    uint64_t park_count_limit;
    uint64_t park_bytes;
    // Entries one park can hand out: its decoder's output array.
    uint64_t park_entry_capacity;
    // Fewest raw low bits a table's decoder can take.
    uint32_t min_low_bits;
};

// park_bits is park_bytes times 8 in both versions; version 1 sets no floor on low bits.
constexpr VersionLimits limits_v1{524288, 524288, park_bytes_v1, 65536, 0};
constexpr VersionLimits limits_v2{131072, 2097152, park_bytes_v2, 16384, park_min_low_bits_v2};

void check_descriptor(const PlotTableDescriptor& d, size_t index, const VersionLimits& limits,
                      uint64_t data_end_offset) {
    // Descriptor 5 (table 7) may hold up to 2^33 entries, every other descriptor up to 2^32.
    const uint64_t entry_limit = index == 5 ? (uint64_t{1} << 33) : (uint64_t{1} << 32);
    if (d.entry_count > entry_limit) invalid_plot("5068A65E");
    if (d.park_count > limits.park_count_limit) invalid_plot("C132E4FC");
    if (d.low_bits > 56) invalid_plot("5183D42B");
    for (const ParkIndexCorrection& c : d.park_index_corrections) {
        if (c.max < c.min) invalid_plot("8A8A3F45");
        // The spread max minus min must stay below 32: {-10, 21} gives 31 and passes, {-10, 22}
        // gives 32 and fails.
        if (c.max - c.min >= 32) invalid_plot("2DDC6CFA");
    }
    // A stored table must be readable to its end: the parks it announces lie
    // between the header and the end of the data, they can hold its entries,
    // and the counts its decoding table is built from are a valid set.
    if (d.park_count == 0) {
        // A table without parks must also be empty; it then skips the count and offset checks.
        if (d.entry_count != 0) invalid_plot("298946F9");
        return;
    }
    if (!fse_counts_valid(d.normalized_counts)) invalid_plot("06AEC74D");
    // park_count is 32 bits and park_bytes at most 65536, so the span stays below 2^48 and cannot
    // overflow.
    const uint64_t span = uint64_t{d.park_count} * limits.park_bytes;
    // end - span is only taken after end >= span is known, so it cannot wrap; e.g. end 20,000,000
    // with 100 version-2 parks (1,638,400 bytes) accepts a first park offset from 10056 up to
    // 18,361,600.
    if (d.first_park_offset < plot_header_bytes || data_end_offset < span ||
        d.first_park_offset > data_end_offset - span) {
        invalid_plot("FBCC9D58");
    }
    // Shares the code of the empty-table case; e.g. 10 version-2 parks can hand out at most
    // 163,840 entries.
    if (d.entry_count > uint64_t{d.park_count} * limits.park_entry_capacity) invalid_plot("298946F9");
}

}  // namespace

PlotHeader validate_plot_header(const PlotReadAt& read_at) {
    PlotHeader h;
    if (!read_at(0, &h, sizeof h)) invalid_plot("BCACEF7C");
    if (h.magic != plot_magic) invalid_plot("F5222A80");
    // An unknown version throws the unsupported text, not an invalid-plot code.
    if (h.version != 1 && h.version != 2) {
        throw std::runtime_error(std::string(runtime::unsupported_plot_file_text));
    }
    uint64_t stored_check = 0;
    // The 8 bytes at data_end_offset must repeat check_value; a file cut short before them fails
    // the read.
    if (!read_at(h.data_end_offset, &stored_check, sizeof stored_check)) invalid_plot("9BC69782");
    if (stored_check != h.check_value) invalid_plot("0AD4804F");
    if (h.completed == 0 || h.sealed == 0) invalid_plot("77BC8EBD");
    if (h.version == 1) {
        // Version 1 takes level bytes 0 to 4, version 2 takes 9 to 14.
        if (h.level_byte > 4) invalid_plot("2BCA2123");
    } else if (h.level_byte < 9 || h.level_byte > 14) {
        invalid_plot("773E2E97");
    }

    const VersionLimits& limits = h.version == 1 ? limits_v1 : limits_v2;
    uint64_t most_entries = 0;
    uint32_t fewest_low_bits = 56;
    // Only stored descriptors are checked: index 2 onward for version 2 below level byte 11, index
    // 3 onward above it, all six for version 1.
    for (size_t i = first_stored_descriptor(h.version, h.level_byte); i < plot_descriptor_count; ++i) {
        const PlotTableDescriptor& d = h.tables[i];
        check_descriptor(d, i, limits, h.data_end_offset);
        // An entry takes at least low_bits + 1 bits, so this bounds the entries one park could
        // hold; e.g. version 2 with low_bits 8 gives 131072 / 9 = 14563.
        most_entries = std::max(most_entries, limits.park_bits / (uint64_t{d.low_bits} + 1));
        fewest_low_bits = std::min<uint32_t>(fewest_low_bits, d.low_bits);
    }
    // Table 7 (descriptor 5) may hold entries only when table 6 (descriptor 4) holds some.
    if (h.tables[4].entry_count == 0 && h.tables[5].entry_count != 0) invalid_plot("5608A623");
    // Parks too dense for their decoder: more entries than it can hand out,
    // or (version 2) entries narrower than the 8 bits its end rule needs,
    // whose last entries would be dropped without a word.
    if (most_entries > limits.park_bytes || fewest_low_bits < limits.min_low_bits) invalid_plot("CFA9F4D6");
    return h;
}

PlotHeader validate_plot_bytes(std::span<const uint8_t> file) {
    return validate_plot_header([file](uint64_t offset, void* out, size_t size) {
        // offset is checked against the size before the remainder is compared, so offset + size
        // never has to be formed and cannot overflow.
        if (offset > file.size() || file.size() - offset < size) return false;
        std::memcpy(out, file.data() + offset, size);
        return true;
    });
}

PlotHeader read_plot_header(const std::filesystem::path& path) {
    // The Descriptor closes the file whether validation returns or throws.
    const Descriptor file(runtime::open_regular_file(path, O_RDONLY));
    if (file.get() < 0) throw std::runtime_error("Failed to open file: " + quoted_path(path));
    return validate_plot_header(
        [&file](uint64_t offset, void* out, size_t size) { return read_at(file.get(), offset, out, size); });
}

std::optional<PlotHeader> plot_header_from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < sizeof(PlotHeader)) return std::nullopt;
    PlotHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (h.magic != plot_magic) return std::nullopt;
    return h;
}

std::optional<TempStateRecord> temp_state_record_from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < sizeof(TempStateRecord)) return std::nullopt;
    TempStateRecord r;
    std::memcpy(&r, bytes.data(), sizeof r);
    if (r.magic != temp_magic) return std::nullopt;
    return r;
}

bool temp_state_record_usable(const TempStateRecord& record) {
    return record.magic == temp_magic && record.version == 2 && record.temp_file_count >= 1 &&
           record.temp_file_count <= max_temp_files && record.temp_file_index < record.temp_file_count;
}

// A temporary-file magic alone allows deletion; a plot magic allows it only for a header of
// version 2 or below with a nonzero creation time that lacks the sealed or completed flag. Files
// shorter than the magic or the header, and any other magic, are kept.
bool may_delete_file(int fd, const std::filesystem::path& path) {
    // fail always throws; its bool return type only lets each call read as a return statement.
    const auto fail = [&](const std::string& text) -> bool {
        throw std::runtime_error("Failed to open or read file " + quoted_path(path) + ": " + text);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error_text());
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < 8) return false;
    uint64_t magic = 0;
    if (!read_at(fd, 0, &magic, sizeof magic)) return fail(last_error_text());
    if (magic == temp_magic) return true;
    if (magic != plot_magic) return false;
    if (size < sizeof(PlotHeader)) return false;
    PlotHeader h;
    if (!read_at(fd, 0, &h, sizeof h)) return fail(last_error_text());
    if (h.version > 2) return false;
    // A zero creation time never appears in a valid header, so such a file is kept.
    if (h.creation_time == 0) return false;
    if (h.sealed == 0) return true;
    if (h.completed == 0) return true;
    return false;
}

bool may_delete_file(const std::filesystem::path& path) {
    const Descriptor file(runtime::open_regular_file(path, O_RDONLY));
    if (file.get() < 0) {
        throw std::runtime_error("Failed to open or read file " + quoted_path(path) + ": " +
                                 runtime::open_regular_file_error(errno));
    }
    return may_delete_file(file.get(), path);
}

namespace {

constexpr uint64_t bucket_capacity_all_files = 33619968;  // 2^25 entries plus a margin of 2^16
// Whole 29-byte entries in one MiB: 1048576 / 29 = 36157.
constexpr uint64_t entries_per_mib_at_29_bytes = 36157;
constexpr uint64_t mib = uint64_t{1} << 20;

constexpr uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// This file's share of a bucket, rounded up to whole MiB at 29 bytes an entry, times 128 buckets;
// e.g. n = 1: 33619968 / 36157 rounds up to 930 MiB, so a half is 930 * 128 MiB = 124,822,487,040
// bytes.
uint64_t temp_half_bytes(uint32_t n) {
    if (n == 0 || n > max_temp_files) throw std::runtime_error("2A474139");
    const uint64_t x = div_ceil(bucket_capacity_all_files, n);
    return div_ceil(x, entries_per_mib_at_29_bytes) * temp_buckets_per_half * mib;
}

void compute_temp_file_layout(uint32_t n, uint32_t entry_bytes, uint32_t half,
                              std::span<TempBucketRegion, temp_buckets_per_half> regions) {
    if (half > 1) throw std::runtime_error("4AA18EC96");
    if (n > max_temp_files) throw std::runtime_error("2A474139");
    // An entry must fit a MiB at least once, or no region can hold anything.
    if (entry_bytes == 0 || entry_bytes > mib) throw std::runtime_error("6C69F532");
    // Whole entries per MiB at this entry size; 36157 for 29-byte entries.
    const uint64_t e = mib / entry_bytes;
    // With no files every region sits at temp_data_offset with size 0, and the capacity is the
    // full bucket capacity rounded up to a multiple of e.
    if (n == 0) {
        const uint64_t g = div_ceil(bucket_capacity_all_files, e) * e;
        for (TempBucketRegion& r : regions) r = {temp_data_offset, 0, g};
        return;
    }
    // The second half follows the first, whose length temp_half_bytes sizes from 29-byte entries
    // whatever entry_bytes is.
    const uint64_t base = temp_data_offset + (half == 0 ? 0 : temp_half_bytes(n));
    // f is the region length in MiB: this file's share of a bucket in entries divided by e,
    // rounded up; region b starts b * f MiB into the half, and n * e * f counts entries over all n
    // files.
    const uint64_t f = div_ceil(div_ceil(bucket_capacity_all_files, n), e);
    for (size_t b = 0; b < regions.size(); ++b) {
        regions[b] = {base + b * f * mib, f, n * e * f};
    }
}

uint64_t temp_file_space_needed(uint32_t n) {
    constexpr uint64_t margin = 16789504;  // the record area plus 16,781,312 bytes
    // With no files only the margin is needed; otherwise both halves plus the margin.
    if (n == 0) return margin;
    if (n > max_temp_files) throw std::runtime_error("2A474139");
    return 2 * temp_half_bytes(n) + margin;
}

uint64_t plotter_fixed_memory_bytes(uint32_t worker_threads, uint32_t temp_files, int level_byte,
                                    bool gpu) {
    constexpr uint64_t per_temp_file = 8441344;
    const uint64_t w = worker_threads;
    const uint64_t t = temp_files;
    const bool known_level = level_byte >= 9 && level_byte <= 14;
    // Indexed by level_byte - 9, so only levels 9 to 14 may read it; known_level guards both level
    // arrays.
    constexpr uint64_t table4_entry_bytes[6] = {29, 28, 26, 26, 25, 25};
    if (gpu) {
        constexpr uint64_t gpu_bytes[6] = {4043537408, 3976296448, 3841819648,
                                           3841819648, 3774582784, 3774582784};
        if (!known_level) throw std::runtime_error("1902162E");
        // The figures hold a download buffer of one bucket; it holds 1/512 more.
        constexpr uint64_t download_growth_entries = 65664;
        return gpu_bytes[level_byte - 9] + table4_entry_bytes[level_byte - 9] * download_growth_entries +
               t * per_temp_file;
    }
    constexpr uint64_t slice_entries = 134436;
    // E.g. level byte 9: 29 * 134436 = 3,898,644, rounded up to a multiple of 16 gives 3,898,656;
    // an unknown level adds nothing here.
    const uint64_t a = known_level ? div_ceil(table4_entry_bytes[level_byte - 9] * slice_entries, 16) * 16 : 0;
    // 2,399,887,360 with room for 512 pairs per group slot; the slots hold 576.
    constexpr uint64_t match_pair_growth = 142336ull * 64 * 4;
    // The slice term counts w + 256 slices; the other terms are per thread, shared, or per
    // temporary file.
    return a * (w + 256) + w * 199991 + 2399887360ull + match_pair_growth + t * per_temp_file;
}

}  // namespace plotformat
