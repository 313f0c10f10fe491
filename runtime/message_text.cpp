/*
 * Builds the texts of console and log messages: byte counts in GiB, escaped or quoted names and
 * paths, GPU labels and the texts of error numbers. Plain, quoted and shortened-path forms all go
 * through one escaping routine, append_shown, whose quoted mode also escapes quotes and
 * backslashes. Error numbers become text through strerror_r, whichever of its two signatures the C
 * library declares. The errno helpers save errno before they build any string.
 */
#include "runtime/message_text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "runtime/console.h"

std::string format_gib(uint64_t bytes, int decimals)
{
    // 0x1p-30 is 2^-30, so 1610612736 bytes become 1.5, shown as "1.50" with the default two
    // decimals.
    double gib = static_cast<double>(bytes) * 0x1p-30;
    char text[64];
    // to_chars ignores the locale, so the separator is always a point.
    auto result = std::to_chars(text, text + sizeof text, gib, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

namespace {

// Appends text as a console line may show it. Between double quotes a quote
// and a backslash are escaped as well, so the quoted text ends only at its
// closing quote and reads back unambiguously.
void append_shown(std::string& out, std::string_view text, bool quoted)
{
    out.reserve(out.size() + text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested before the printable case, because a quote and a backslash are themselves
        // printable and would otherwise pass unchanged.
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            out += "\\x";
            // The high nibble and then the low nibble pick the digits, so byte 0x1B is written as
            // \x1B.
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
}

}  // namespace

std::string printable_text(std::string_view text)
{
    std::string out;
    append_shown(out, text, false);
    return out;
}

std::string quoted_text(std::string_view text)
{
    std::string out = "\"";
    append_shown(out, text, true);
    out += '"';
    return out;
}

std::string quoted_path(const std::filesystem::path& path)
{
    return quoted_text(path.native());
}

std::string failure_text(const std::exception& failure)
{
    const auto* error = dynamic_cast<const std::filesystem::filesystem_error*>(&failure);
    if (error == nullptr) return failure.what();
    std::string text = error->code().message();
    const char* separator = ": ";
    // Empty paths are skipped; the first path shown follows ": " and the second follows ", ".
    for (const std::filesystem::path* path : {&error->path1(), &error->path2()}) {
        if (path->empty()) continue;
        text += separator + quoted_path(*path);
        separator = ", ";
    }
    return text;
}

std::string plot_display_path(std::filesystem::path path)
{
    const std::string stem = path.stem().string();
    // Stems of up to 8 characters stay whole; a 9-character stem "abcdefghi" becomes
    // "abcd...fghi", which is longer than the original.
    if (stem.size() > 8)
        path.replace_filename(stem.substr(0, 4) + "..." + stem.substr(stem.size() - 4) + path.extension().string());
    std::string out;
    // Only the inside is escaped; the caller adds the quotes.
    append_shown(out, path.native(), true);
    return out;
}

std::string gpu_label(uint64_t index, const GPUDeviceInfo& device)
{
    // The index is zero-based, so device 0 is shown as #1.
    std::string label = "#" + std::to_string(index + 1) + " \"";
    // The name may fill its array with no terminator, so strnlen stops at the array's size.
    label.append(device.name, strnlen(device.name, sizeof device.name));
    label += "\" (ID:";
    // Every byte of uuid is appended, without looking for a terminator.
    label.append(device.uuid, sizeof device.uuid);
    label += ")";
    return label;
}

namespace {

// strerror_r comes in two shapes; these pick the text from either.
[[maybe_unused]] const char* strerror_result(int status, const char* buffer)
{
    // The XSI form returns 0 or an error number and writes the text into the buffer.
    return status == 0 ? buffer : "Unknown error";
}

// The GNU form returns the text itself, which may be a static string rather than the buffer.
[[maybe_unused]] const char* strerror_result(const char* text, const char*)
{
    return text;
}

}  // namespace

std::string error_text(int error_number)
{
    char buffer[256] = "";
    // The return type of the strerror_r that is declared picks the matching helper at compile
    // time.
    return strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string last_error_text()
{
    return error_text(errno);
}

void throw_errno_error(const char* name)
{
    // Saved first, because building the message can change errno.
    int error_number = errno;
    if (name == nullptr) {
        throw std::runtime_error(error_text(error_number));
    }
    throw std::runtime_error(std::string(name) + ": " + error_text(error_number));
}

void log_errno(const char* name)
{
    int error_number = errno;
    log_line(std::string(name) + ": " + error_text(error_number));
}
