/*
 * Holds the process-wide profile state (worker id, session token, cached server list, DNS cache)
 * and stores it as text in two files, "cache" and "workerid", inside a profile directory. The
 * directory comes from the -s option, XDG_CONFIG_HOME, HOME or the program's own directory, in
 * that order. load_profile must run first: it creates the directory, opens and locks both files
 * through LockedFile, restores the worker id and the cache, and generates and saves a new worker
 * id when none can be read. save_profile writes both files back and does nothing until
 * load_profile has succeeded. Files are parsed as whitespace-separated words, and restoring stops
 * at the first bad word while keeping everything parsed before it.
 */
#include "runtime/profile.h"

#include "runtime/console.h"
#include "runtime/message_text.h"
#include "runtime/openssl_error.h"
#include "runtime/hex_text.h"

#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace runtime {

std::filesystem::path profile_directory;
std::optional<LockedFile> profile_cache_file;
std::optional<LockedFile> profile_workerid_file;

// Stored as its 8 bytes in memory order, written as 16 hex digits.
uint64_t worker_id = 0;
std::array<uint8_t, 16> session_token{};
int64_t cached_server_list_time = 0;
std::array<uint8_t, 32> cached_plot_id{};
std::vector<std::string> cached_server_list;
// Restored entries are added without replacing keys that are already present.
std::map<uint64_t, DnsCacheEntry> dns_cache;

namespace {

// A larger file is not read at all and counts as empty.
constexpr size_t max_profile_file_size = 65536;
// A cache file with any other version is ignored as a whole.
constexpr int cache_format_version = 2;
// The upper bound on the server count, the DNS entry count and each entry's address count read
// back.
constexpr int32_t max_cache_count = 32;

bool is_letter_or_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A hex field: the word begins with exactly 2 * count digits and the character
// after them, if any, is neither a letter nor a digit.
bool parse_hex_field(std::string_view word, uint8_t* out, size_t count)
{
    const size_t digits = 2 * count;
    if (word.size() < digits) {
        return false;
    }
    // With count 8, "0011223344556677-x" is accepted, but a 17th digit or a letter right after the
    // 16 digits rejects the word.
    if (word.size() > digits && is_letter_or_digit(word[digits])) {
        return false;
    }
    // All digits are checked before any byte is written, so a failed parse leaves out unchanged.
    for (size_t i = 0; i < digits; ++i) {
        if (runtime::hex_digit_value(word[i]) < 0) {
            return false;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // The even digit gives the high nibble: "a5" becomes 0xA5.
        out[i] = static_cast<uint8_t>((runtime::hex_digit_value(word[2 * i]) << 4) | runtime::hex_digit_value(word[2 * i + 1]));
    }
    return true;
}

bool is_space(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Words of a profile file, separated by any white space.
class WordReader {
public:
    explicit WordReader(std::string_view text) : text_(text) {}

    std::optional<std::string_view> next()
    {
        while (position_ < text_.size() && is_space(text_[position_])) {
            ++position_;
        }
        // Each call continues where the previous one stopped; nullopt at the end of the text.
        if (position_ == text_.size()) {
            return std::nullopt;
        }
        const size_t start = position_;
        while (position_ < text_.size() && !is_space(text_[position_])) {
            ++position_;
        }
        return text_.substr(start, position_ - start);
    }

    template <typename Number>
    std::optional<Number> number()
    {
        const auto word = next();
        if (!word) {
            return std::nullopt;
        }
        Number value{};
        // The word is consumed even when it is not a number.
        const auto [end, error] = std::from_chars(word->data(), word->data() + word->size(), value);
        // A word with trailing characters, such as "12x", or a value out of range for Number is
        // rejected, not truncated.
        if (error != std::errc() || end != word->data() + word->size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

std::string compose_workerid_text()
{
    uint8_t bytes[sizeof(worker_id)];
    // memcpy matches restore_worker_id, which copies the parsed bytes back in the same order.
    std::memcpy(bytes, &worker_id, sizeof(bytes));
    std::string text;
    runtime::append_hex(text, bytes, sizeof(bytes));
    return text;
}

// Writes the new content over the old one and only then cuts the file to its
// length, so a crash mid-save leaves the old content or the new one (possibly
// followed by old bytes), never an empty file.
void write_profile_file(const LockedFile& file, const std::string& text)
{
    // pwrite at offset 0 does not depend on the file position that read_profile_file left behind.
    const ssize_t written = ::pwrite(file.descriptor(), text.data(), text.size(), 0);
    // A failure is only logged; the caller goes on.
    if (written != static_cast<ssize_t>(text.size()) ||
        ::ftruncate(file.descriptor(), static_cast<off_t>(text.size())) != 0) {
        ::log_line("Error writing: " + file.path());
    }
}

bool restore_worker_id(const std::string& text)
{
    WordReader reader(text);
    const auto word = reader.next();
    uint8_t bytes[sizeof(worker_id)];
    // Only the first word counts; anything after it is ignored.
    if (!word || !parse_hex_field(*word, bytes, sizeof(bytes))) {
        return false;
    }
    std::memcpy(&worker_id, bytes, sizeof(bytes));
    return true;
}

void open_profile_file(std::optional<LockedFile>& holder, const std::filesystem::path& path)
{
    // Destroying an earlier LockedFile closes its descriptor, which gives up its lock, before the
    // file is opened again.
    holder.reset();
    holder.emplace();
    try {
        holder->open(path);
    } catch (...) {
        // On failure the holder is left empty, so save_profile skips saving.
        holder.reset();
        throw;
    }
}

}  // namespace

LockedFile::~LockedFile()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void LockedFile::open(const std::filesystem::path& path)
{
    // The path is recorded first, so the error texts and the read and write logs can name it.
    path_ = path.string();
    descriptor_ = -1;
    // Created with mode 0600, owner read and write only; O_CLOEXEC keeps the descriptor out of
    // child processes.
    const int descriptor = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throw std::runtime_error("Can't open file " + quoted_path(path_) + ": " + last_error_text());
    }
    // F_TLOCK fails at once instead of waiting; from offset 0 with length 0 the lock covers the
    // whole file and lasts as long as the descriptor.
    if (::lockf(descriptor, F_TLOCK, 0) != 0) {
        // Saved before close, which can change errno.
        const int error = errno;
        ::close(descriptor);
        // POSIX allows either code for a lock held by another process.
        if (error == EAGAIN || error == EACCES) {
            throw std::runtime_error("Failed to lock file " + quoted_path(path_) +
                                     ": Another instance of the program may be running. Use -s "
                                     "switch to run multiple clients in parallel.");
        }
        throw std::runtime_error("Failed to lock file " + quoted_path(path_) + ": " +
                                 error_text(error));
    }
    descriptor_ = descriptor;
}

std::filesystem::path executable_path()
{
    // The link is read once and then cached; the mutex keeps threads that call at the same time
    // from reading it twice. If read_symlink throws, path stays empty and the next call tries
    // again.
    static std::mutex mutex;
    static std::optional<std::filesystem::path> path;
    std::lock_guard lock(mutex);
    if (!path) {
        path = std::filesystem::read_symlink("/proc/self/exe");
    }
    return *path;
}

std::filesystem::path choose_profile_directory(const char* option_s,
                                               const EnvironmentLookup& environment,
                                               const PathSource& program_path)
{
    // An explicit directory is taken as it is, without checking that it exists.
    if (option_s != nullptr) {
        return std::filesystem::path(option_s);
    }
    try {
        // Each variable is used only when the directory it names exists; otherwise the next
        // candidate is tried.
        if (const char* xdg = environment("XDG_CONFIG_HOME");
            xdg != nullptr && std::filesystem::exists(xdg)) {
            return std::filesystem::path(xdg) / "Tarvo";
        }
        if (const char* home = environment("HOME");
            home != nullptr && std::filesystem::exists(home)) {
            return std::filesystem::path(home) / ".config" / "Tarvo";
        }
        const std::filesystem::path program = program_path();
        if (program.has_parent_path()) {
            // canonical resolves links and throws for a missing path; any exception gives the
            // empty path, which load_profile rejects.
            return std::filesystem::canonical(program.parent_path());
        }
        return std::filesystem::current_path();
    } catch (const std::exception&) {
        return {};
    }
}

std::string read_profile_file(const LockedFile& file)
{
    const int descriptor = file.descriptor();
    // Seeking to the end gives the size, which is negative on failure.
    const off_t size = ::lseek(descriptor, 0, SEEK_END);
    // A file that is too large or cannot be read is logged and read as empty, so a worker id file
    // of that kind leads to a new random id.
    if (size >= 0 && static_cast<size_t>(size) <= max_profile_file_size &&
        ::lseek(descriptor, 0, SEEK_SET) == 0) {
        std::string text(static_cast<size_t>(size), '\0');
        // A short read counts as a failure.
        if (::read(descriptor, text.data(), text.size()) == static_cast<ssize_t>(size)) {
            return text;
        }
    }
    ::log_line("Error reading: " + file.path());
    return {};
}

std::string compose_cache_text()
{
    // Header line "2 count token time plotid", with a token of 32 hex digits and a plot id of 64.
    // Then one address per line, the DNS entry count, and for each entry a "key time n" line
    // followed by n addresses.
    std::string text = std::to_string(cache_format_version) + " " +
                       std::to_string(cached_server_list.size()) + " ";
    runtime::append_hex(text, session_token.data(), session_token.size());
    text += " " + std::to_string(cached_server_list_time) + " ";
    runtime::append_hex(text, cached_plot_id.data(), cached_plot_id.size());
    text += "\n";
    for (const auto& address : cached_server_list) {
        text += address + "\n";
    }
    text += std::to_string(dns_cache.size()) + "\n";
    for (const auto& [key, entry] : dns_cache) {
        text += std::to_string(key) + " " + std::to_string(entry.time) + " " +
                std::to_string(entry.addresses.size()) + "\n";
        for (const auto& address : entry.addresses) {
            text += address + "\n";
        }
    }
    return text;
}

void restore_cache(const std::string& text)
{
    // Only the server list is cleared; the token, time and plot id are overwritten one by one as
    // parsing gets that far.
    cached_server_list.clear();
    WordReader reader(text);
    const auto version = reader.number<int32_t>();
    const auto server_count = reader.number<int32_t>();
    if (!version || *version != cache_format_version || !server_count) {
        return;
    }
    const auto token = reader.next();
    if (!token || !parse_hex_field(*token, session_token.data(), session_token.size())) {
        return;
    }
    const auto time = reader.number<int64_t>();
    if (!time) {
        return;
    }
    cached_server_list_time = *time;
    const auto plot_id = reader.next();
    if (!plot_id || !parse_hex_field(*plot_id, cached_plot_id.data(), cached_plot_id.size())) {
        return;
    }
    // Checked only after the header fields are stored, so a count above 32 drops the list but
    // keeps the token, time and plot id.
    if (*server_count > max_cache_count) {
        return;
    }
    for (int32_t i = 0; i < *server_count; ++i) {
        const auto address = reader.next();
        if (!address) {
            return;
        }
        cached_server_list.emplace_back(*address);
    }
    const auto entry_count = reader.number<int32_t>();
    if (!entry_count || *entry_count > max_cache_count) {
        return;
    }
    for (int32_t i = 0; i < *entry_count; ++i) {
        const auto key = reader.number<uint64_t>();
        const auto entry_time = reader.number<int64_t>();
        const auto address_count = reader.number<int32_t>();
        // A missing or malformed number, or an address count outside 0..32, ends restoring;
        // entries read before it stay.
        if (!key || !entry_time || !address_count || *address_count < 0 ||
            *address_count > max_cache_count) {
            return;
        }
        DnsCacheEntry entry{*entry_time, {}};
        for (int32_t j = 0; j < *address_count; ++j) {
            const auto address = reader.next();
            if (!address) {
                return;
            }
            entry.addresses.emplace_back(*address);
        }
        // For a duplicate key the entry already in the map is kept.
        dns_cache.try_emplace(*key, std::move(entry));
    }
}

void load_profile(const std::filesystem::path& directory)
{
    // The empty path that choose_profile_directory gives on failure is reported as a
    // filesystem_error, so failure_text shows it like any other file-system failure.
    if (directory.empty()) {
        throw std::filesystem::filesystem_error(
            "create_directories", directory, std::make_error_code(std::errc::invalid_argument));
    }
    // A directory that already exists is not an error.
    std::filesystem::create_directories(directory);
    // absolute keeps the stored paths independent of later changes to the working directory; both
    // files are locked before anything is read, so a second instance fails here.
    open_profile_file(profile_cache_file, std::filesystem::absolute(directory / "cache"));
    open_profile_file(profile_workerid_file, std::filesystem::absolute(directory / "workerid"));
    // Set only after both files are locked, since save_profile checks it.
    profile_directory = directory;

    bool save_due = false;
    // A missing, unreadable or malformed worker id gets a new random id from OpenSSL's generator.
    if (!restore_worker_id(read_profile_file(*profile_workerid_file))) {
        uint8_t bytes[sizeof(worker_id)];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
            throw_openssl_error();
        }
        std::memcpy(&worker_id, bytes, sizeof(bytes));
        save_due = true;
    }
    restore_cache(read_profile_file(*profile_cache_file));
    // Runs after restore_cache, so the cache written back holds the restored data rather than
    // empty defaults; a profile that loaded fully is not rewritten.
    if (save_due) {
        save_profile();
    }
}

void save_profile()
{
    try {
        // Nothing is saved before load_profile has succeeded.
        if (profile_directory.empty() || !profile_cache_file || !profile_workerid_file) {
            return;
        }
        // Each write logs its own failure; exceptions, such as a failed allocation while
        // composing, are swallowed below.
        write_profile_file(*profile_cache_file, compose_cache_text());
        write_profile_file(*profile_workerid_file, compose_workerid_text());
    } catch (...) {
        // Saving is best effort: the next change saves again.
    }
}

}  // namespace runtime
