/*
 * Decides from a scanned file's header fields and its name whether the file may be used.
 * take_empty_file_as_ours runs first on a zero-length file and marks it `empty` when its name is
 * one this code makes, and classify_file then accepts it without further checks. A temporary file
 * is accepted only under the exact temp_file_name. For a plot, plot_extension_fits matches the
 * ending to the header's sparse and completed flags. A damaged file with a fitting name is kept
 * and only warned about.
 */
#include "farm/disks/file_classification.h"

#include <cctype>

#include "crypto/text_encoding.h"
#include "runtime/message_text.h"

namespace {

std::string change_extension_hint(const char* extension)
{
    return std::string(", it will be ignored, change extension to \"") + extension + "\" to use this file";
}

// A stem that reads like a hexadecimal plot id: long, with many decimal
// digits or several runs of them.
bool looks_like_hex_id(const std::string& stem)
{
    // Example: a 36-character stem holding four single digits between letters gives 4 digits and 4
    // runs, so it counts as hex-like. A stem of 35 characters or fewer never does.
    if (stem.size() <= 35) return false;
    size_t digits = 0, runs = 0;
    bool in_run = false;
    for (char c : stem) {
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        digits += digit;
        if (digit && !in_run) ++runs;
        in_run = digit;
    }
    return digits > 7 || runs > 3;
}

// Which endings a plot of that kind may have, and what the first scan says
// about any other.
bool plot_extension_fits(const ScannedFile& f, const std::filesystem::path& path, std::string& warning)
{
    const bool spt = path_ends_with(path, ".spt"), fpt = path_ends_with(path, ".fpt");
    const bool spt_part = path_ends_with(path, ".spt_part"), fpt_part = path_ends_with(path, ".fpt_part");
    const std::string q = quoted_path(path);
    if (!f.header_valid) {
        // Without a valid header the sparse and completed flags mean nothing, so any of the four
        // plot endings is accepted.
        if (spt || fpt || spt_part || fpt_part) return true;
        warning = "WARNING: Found partially copied or damaged plot with strange extension " + q + ", it will be ignored";
        return false;
    }
    if (f.sparse) {
        if (f.completed) {
            if (spt) return true;
            warning = (spt_part ? "WARNING: Found completed sparse plot with wrong extension "
                                : "WARNING: Found sparse plot with strange extension ") +
                      q + change_extension_hint(".spt");
            return false;
        }
        // An unfinished plot may already carry its final ending; only a completed one is held to a
        // single ending.
        if (spt_part || spt) return true;
        warning = "WARNING: Found uncompleted sparse plot with strange extension " + q + change_extension_hint(".spt_part");
        return false;
    }
    if (f.completed) {
        if (fpt) return true;
        warning = (fpt_part ? "WARNING: Found completed final plot with wrong extension "
                            : "WARNING: Found final plot with strange extension ") +
                  q + change_extension_hint(".fpt");
        return false;
    }
    if (fpt_part || fpt) return true;
    warning = "WARNING: Found uncompleted final plot with wrong extension " + q + change_extension_hint(".fpt_part");
    return false;
}

}  // namespace

bool path_ends_with(const std::filesystem::path& path, std::string_view ending)
{
    const std::string& text = path.native();
    // Compares the bytes of the native string, so case matters and an empty ending always matches.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

bool has_plot_extension(const std::filesystem::path& path)
{
    return path_ends_with(path, ".fpt") || path_ends_with(path, ".spt") || path_ends_with(path, ".fpt_part") ||
           path_ends_with(path, ".spt_part");
}

void take_empty_file_as_ours(ScannedFile& f, const std::filesystem::path& path)
{
    // Only a zero-length file whose header gave no type is taken; a file with content keeps the
    // type its magic gave.
    if (f.file_type != unknown_file || f.file_size != 0) return;
    if (path.filename() == temp_file_name)
        f.file_type = temp_file;
    else if (path_ends_with(path, ".fpt_part"))
        f.file_type = plot_file;
    else
        return;
    // Marking it `empty` makes classify_file accept it at once, before the name and header checks.
    f.empty = 1;
}

bool classify_file(const ScannedFile& f, const std::filesystem::path& path, bool first_scan,
                   const std::function<void(const std::string&)>& log)
{
    auto warn = [&](const std::string& line) {
        // The result never depends on `first_scan`; later scans apply every rule and only the
        // messages are dropped.
        if (first_scan) log(line);
    };
    // Its name is already known to fit, and there is nothing in it to doubt.
    if (f.empty) return true;
    if (f.file_type == temp_file) {
        if (path.filename() != temp_file_name) {
            warn("WARNING: Found temporary file with strange name " + quoted_path(path) +
                 ", it will be ignored, delete this file if it is not needed");
            return false;
        }
        // A temporary file with the right name is accepted even when damaged, meaning its header
        // failed its checks or a sealed file's stored check value differs.
        if (!f.header_valid || (f.sealed && !f.check_value_matches))
            warn("WARNING: Found partially copied or damaged temporary file " + quoted_path(path));
        return true;
    }
    if (f.file_type != plot_file) return false;

    std::string warning;
    if (!plot_extension_fits(f, path, warning)) {
        warn(warning);
        return false;
    }
    if (!f.header_valid || (f.sealed && !f.check_value_matches)) {
        warn("WARNING: Found partially copied or damaged plot " + quoted_path(path));
    } else if (f.check_value_matches && first_scan) {
        const std::string name = path.filename().string();
        const size_t dot = name.rfind('.');
        // The stem is the name up to its last dot, so "x.y.fpt" gives "x.y", and a name with no
        // dot is its own stem.
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string id = crypto::hex_upper_32(f.plot_id.data());
        // The comparison is exact, byte for byte, against the text crypto::hex_upper_32 makes of
        // the embedded id.
        if (looks_like_hex_id(stem) && stem != id)
            log("WARNING: Plot file name looks like hex " + quoted_path(path) + " but does not match with embedded plot id \"" +
                id + "\"");
    }
    return true;
}
