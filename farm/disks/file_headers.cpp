/*
 * Fills a ScannedFile from the first bytes of one file. HeaderReader refuses anything but a
 * regular file, reads exact byte ranges and turns each failure into a ReadFailure. read_headers
 * chooses how much to read from the file size. read_scanned_file turns a ReadFailure into a
 * std::runtime_error that names the path. Fields are filled in stages, so a short or malformed
 * file leaves the later ones, header_valid among them, untouched.
 */
#include "farm/disks/file_headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/message_text.h"

namespace {

struct ReadFailure {
    std::string text;
};

// One open file, read at positions; closed when it goes.
class HeaderReader {
public:
    // Opening never waits (a pipe put in a file's place), and only a regular
    // file is read.
    explicit HeaderReader(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))
    {
        // A constructor that throws never runs the destructor, so the descriptor is closed here
        // before throwing.
        if (fd_ < 0) throw ReadFailure{last_error_text()};
        struct stat st {};
        const bool known = ::fstat(fd_, &st) == 0;
        if (!known || !S_ISREG(st.st_mode)) {
            const std::string text = known ? "not a regular file" : last_error_text();
            ::close(fd_);
            throw ReadFailure{text};
        }
    }
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;
    ~HeaderReader() { ::close(fd_); }

    uint64_t size() const
    {
        struct stat st {};
        // The size is asked of the open descriptor on each call, not kept from opening.
        if (::fstat(fd_, &st) != 0) throw ReadFailure{last_error_text()};
        return static_cast<uint64_t>(st.st_size);
    }

    void read(uint64_t offset, void* out, size_t bytes) const
    {
        auto* at = static_cast<uint8_t*>(out);
        while (bytes > 0) {
            // pread may return fewer bytes than asked; the loop carries on from where it stopped,
            // and an interrupted call is simply repeated.
            const ssize_t got = ::pread(fd_, at, bytes, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw ReadFailure{last_error_text()};
            }
            // The file became shorter since its size was taken.
            if (got == 0) throw ReadFailure{"unexpected end of file"};
            at += got;
            offset += static_cast<uint64_t>(got);
            bytes -= static_cast<size_t>(got);
        }
    }

private:
    int fd_;
};

int32_t type_of_magic(uint64_t magic)
{
    if (magic == plotformat::temp_magic) return temp_file;
    if (magic == plotformat::plot_magic) return plot_file;
    return unknown_file;
}

bool temp_level_fits(uint8_t version, uint8_t level)
{
    // Version 1 takes levels 0 to 4 and version 2 takes levels 9 to 14; any other version passes.
    if (version == 1) return level < 5;
    if (version == 2) return level >= 9 && level <= 14;
    return true;
}

void read_headers(const HeaderReader& in, ScannedFile& f, std::array<uint8_t, plotformat::key_block_bytes>& key_block)
{
    f.file_size = in.size();
    // Under 8 bytes not even the magic can be read, so only the size is recorded.
    if (f.file_size < 8) return;
    if (f.file_size < 32) {
        uint64_t magic = 0;
        in.read(0, &magic, sizeof magic);
        f.file_type = type_of_magic(magic);
        return;
    }

    struct Prefix {
        uint64_t magic;
        uint8_t version;
        uint8_t reserved[7];
        uint64_t data_end_offset;
        uint64_t check_value;
    } prefix{};
    static_assert(sizeof(Prefix) == 32);
    in.read(0, &prefix, sizeof prefix);
    f.file_type = type_of_magic(prefix.magic);
    if (prefix.version == 0) return;
    f.version = prefix.version;
    // The check value is compared only when 8 whole bytes lie at data_end_offset. For a 1000-byte
    // file, offset 992 is read, while offset 993 leaves check_value_matches as it was.
    if (prefix.data_end_offset <= f.file_size && f.file_size - prefix.data_end_offset >= 8) {
        uint64_t stored = 0;
        in.read(prefix.data_end_offset, &stored, sizeof stored);
        f.check_value_matches = stored == prefix.check_value;
    }

    if (f.file_type == temp_file) {
        if (f.file_size < plotformat::temp_state_record_bytes) return;
        plotformat::TempStateRecord r;
        in.read(0, &r, sizeof r);
        // The record's own version byte picks the level range, and the file count must lie between
        // 1 and max_temp_files with the index below it.
        if (!temp_level_fits(r.version, r.level_byte) || r.temp_file_count < 1 ||
            r.temp_file_count > plotformat::max_temp_files || r.temp_file_index >= r.temp_file_count)
            return;
        f.temp_file_count = r.temp_file_count;
        f.temp_file_index = r.temp_file_index;
        f.level = r.level_byte;
        f.sealed = r.sealed != 0;
        f.completed = r.completed != 0;
        f.link_value = r.link_value;
        std::memcpy(f.plot_id.data(), r.plot_id, 32);
        // header_valid is set last, so it means every field above came from a record that passed
        // all the checks.
        f.header_valid = 1;
    } else if (f.file_type == plot_file) {
        if (f.file_size < plotformat::plot_header_bytes) return;
        // The header is large; it lives on the heap, not on a scan worker's stack.
        auto h = std::make_unique<plotformat::PlotHeader>();
        in.read(0, h.get(), sizeof *h);
        // Version 2 also demands sparse == 0, so a valid version-2 plot always has `sparse` false.
        const bool level_fits = h->version == 1   ? h->level_byte < 5
                                : h->version == 2 ? h->level_byte >= 9 && h->level_byte <= 14 && h->sparse == 0
                                                  : true;
        if (!level_fits || h->creation_time == 0) return;
        f.sealed = h->sealed != 0;
        f.completed = h->completed != 0;
        f.level = h->level_byte;
        f.sparse = h->sparse != 0;
        f.keys_present = h->keys_present != 0;
        f.link_value = h->link_value;
        std::memcpy(f.plot_id.data(), h->plot_id, 32);
        // key_block is left untouched when the header says no keys are present.
        if (f.keys_present) std::memcpy(key_block.data(), h->key_block, key_block.size());
        f.header_valid = 1;
    }
}

}  // namespace

ScannedFile read_scanned_file(const std::filesystem::path& path, uint64_t directory_index,
                              std::array<uint8_t, plotformat::key_block_bytes>& key_block)
{
    ScannedFile f;
    f.directory_index = directory_index;
    f.key_state = not_evaluated;
    try {
        const HeaderReader in(path);
        read_headers(in, f, key_block);
    } catch (const ReadFailure& failure) {
        // `in` is destroyed during unwinding, so the file is already closed when this throws.
        throw std::runtime_error("Failed to open or read file " + quoted_path(path) + ": " + failure.text);
    }
    return f;
}
