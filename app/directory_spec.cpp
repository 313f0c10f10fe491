/*
 * Turns the text attached to -d into a DirectorySpec and expands wildcard directory words by
 * walking the file system. parse_directory_spec splits the spec at commas and routes number-like
 * items to size or plot-count limits and letter items to the allowed file types.
 * expand_directory_pattern splits a word into a fixed base directory and a relative pattern, then
 * walks below the base. match_path_pattern prunes branches that cannot match and reports full
 * matches, while pattern_states and device/inode pairs keep a directory from being walked twice
 * for the same rest of the pattern.
 */
#include "app/directory_spec.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "runtime/unit_suffix.h"

namespace fs = std::filesystem;

namespace {

// Both slash kinds count as separators in specs and patterns.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Empty items are dropped, so ",1TB,,p" gives "1TB" and "p"; the loop runs until start passes the
// size, so the last item is read too.
std::vector<std::string_view> split_items(std::string_view spec)
{
    std::vector<std::string_view> items;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find(',', start);
        if (end == std::string_view::npos)
            end = spec.size();
        if (end > start)
            items.push_back(spec.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

void parse_number_item(const std::string& item, DirectorySpec& out, bool& size_seen, bool& count_seen)
{
    // The rest of the item after the number is its suffix; a suffix mapped to a negative value
    // means a plot count, e.g. "4N" sets plot_count_limit to 4.
    char* end = nullptr;
    const double value = std::strtod(item.c_str(), &end);
    if (value < 0)
        throw std::runtime_error("Directory space limit can't be negative");
    const std::string typed(end);
    if (typed.empty())
        throw std::runtime_error("Directory space declaration requires a suffix");
    const auto found = unit_suffix_map.find(upper_ascii(typed));
    if (found == unit_suffix_map.end())
        throw std::runtime_error("Unknown directory space suffix: " + typed);

    if (found->second < 0) {
        // A count of plots: whole numbers only, and one that fits the field.
        if (item.find('.') != std::string::npos || !std::isfinite(value) || value >= 9.2e18)
            throw std::runtime_error("Plot count limit must be integer");
        if (count_seen)
            throw std::runtime_error("Plot count limit specified more than once");
        count_seen = true;
        out.plot_count_limit = std::lround(value);
        return;
    }
    if (size_seen)
        throw std::runtime_error("Directory size limit specified more than once");
    uint64_t bytes = 0;
    if (!scale_size(value, found->second, bytes))
        throw std::runtime_error("Directory space limit is too large: " + item);
    size_seen = true;
    out.size_limit = int64_t(bytes);
}

// The pattern positions from which the rest of a path must match once `text`
// (from `t` on) has been matched against `pattern` from `p` on. Two
// directories reached with the same positions match the same paths below
// them, whatever their own relative paths.
void pattern_states(const char* pattern, size_t p, const std::string& text, size_t t, std::set<size_t>& out)
{
    if (t == text.size()) {
        out.insert(p);
        return;
    }
    const char c = pattern[p];
    if (c == 0)
        return;
    if (c != '*') {
        // '?' takes any one non-separator character, a separator in the pattern matches either
        // separator in the text, and any other pattern character must equal the text's.
        if (c == '?' ? is_separator(text[t]) : !(is_separator(c) && is_separator(text[t])) && c != text[t])
            return;
        pattern_states(pattern, p + 1, text, t + 1, out);
        return;
    }
    if (pattern[p + 1] != '*') {
        // '*' ends anywhere up to the next separator, or runs on past the text.
        for (size_t k = t;; ++k) {
            pattern_states(pattern, p + 1, text, k, out);
            if (k == text.size()) {
                out.insert(p);
                break;
            }
            if (is_separator(text[k]))
                break;
        }
        return;
    }
    // "**" runs on past the text, or ends within it.
    out.insert(p);
    if (pattern[p + 2] == 0)
        return;
    for (size_t k = t; k < text.size(); ++k)
        pattern_states(pattern, p + 2, text, k, out);
}

}  // namespace

DirectorySpec parse_directory_spec(std::optional<std::string_view> spec, const fs::path& path)
{
    if (path.empty())
        throw std::runtime_error("Empty directory path");

    DirectorySpec out;
    // No spec, or an empty one, allows both temp files and plots.
    if (!spec || spec->empty()) {
        out.temp_allowed = 1;
        out.plots_allowed = 1;
        out.path = path;
        return out;
    }

    bool size_seen = false, count_seen = false, type_seen = false, sparse = false;
    // E.g. ",1TB,p": "1TB" becomes the size limit and "p" allows plots only, leaving temp_allowed
    // at 0.
    for (std::string_view view : split_items(*spec)) {
        const std::string item(view);
        const char first = item[0];
        // Items that start like a number are limits; parse_number_item allows one size and one
        // count.
        if ((first >= '0' && first <= '9') || first == '-' || first == '.') {
            parse_number_item(item, out, size_seen, count_seen);
            continue;
        }
        // After '~' the listed letters are set and then every type flag is flipped, so "~t" allows
        // plots and sparse but no temp files; 'R' cannot be negated, and "~" alone is refused.
        if (first == '~') {
            for (size_t i = 1; i < item.size(); ++i) {
                const char typed = item[i];
                switch (upper_ascii(std::string(1, typed))[0]) {
                case 'F':
                case 'P': out.plots_allowed = 1; break;
                case 'S': sparse = true; break;
                case 'T': out.temp_allowed = 1; break;
                case 'R': throw std::runtime_error(std::string("Unknown directory type: ~") + typed);
                default: throw std::runtime_error(std::string("Unknown directory type: ") + typed);
                }
            }
            if (!out.plots_allowed && !sparse && !out.temp_allowed)
                throw std::runtime_error("Unknown directory type: ~");
            sparse = !sparse;
            out.plots_allowed = !out.plots_allowed;
            out.temp_allowed = !out.temp_allowed;
        } else {
            for (const char typed : item) {
                switch (upper_ascii(std::string(1, typed))[0]) {
                case 'F':
                case 'P': out.plots_allowed = 1; break;
                case 'R': out.readonly = 1; break;
                case 'S': sparse = true; break;
                case 'T': out.temp_allowed = 1; break;
                default: throw std::runtime_error(std::string("Unknown directory type: ") + typed);
                }
            }
        }
        // Only one letter item is allowed per spec, plain or negated.
        if (type_seen)
            throw std::runtime_error("Directory type specified more than once");
        type_seen = true;
    }
    // sparse lives only in this function and counts in this check alongside the stored flags.
    if (out.readonly && (out.plots_allowed || out.temp_allowed || sparse))
        throw std::runtime_error("Readonly directory type can't mix with other types");
    // Limits without any type item, e.g. ",2TB", allow both plots and temp files.
    if (!type_seen) {
        out.plots_allowed = 1;
        out.temp_allowed = 1;
    }
    out.path = path;
    return out;
}

bool match_path_pattern(const char* pattern, const char* text, bool partial)
{
    // An empty pattern matches only empty text.
    if (*pattern == 0)
        return *text == 0;
    while (*pattern != '*') {
        const char c = *pattern;
        if (c == '?') {
            if (*text == 0 || is_separator(*text))
                return false;
        } else {
            if (partial && *text == 0)
                return is_separator(c);
            if (!(is_separator(c) && is_separator(*text)) && c != *text)
                return false;
        }
        ++pattern;
        ++text;
        // At the end of the pattern the match is full only if the text has ended too.
        if (*pattern == 0)
            return *text == 0;
    }
    // A single '*' tries every length up to the next separator, zero included.
    if (pattern[1] != '*') {
        size_t limit = 0;
        while (text[limit] != 0 && !is_separator(text[limit]))
            ++limit;
        for (size_t k = 0; k <= limit; ++k)
            if (match_path_pattern(pattern + 1, text + k, partial))
                return true;
        return false;
    }
    // A trailing "**" matches anything, and in partial mode any text could still lead to a match;
    // otherwise the rest must match fully at some later offset.
    if (partial || pattern[2] == 0)
        return true;
    const size_t length = std::strlen(text);
    for (size_t k = 0; k < length; ++k)
        if (match_path_pattern(pattern + 2, text + k, false))
            return true;
    return false;
}

void expand_directory_pattern(const std::string& text, std::vector<fs::path>& list)
{
    if (text.empty())
        return;
    std::string copy = text;
    if (is_separator(copy.back()))
        copy.pop_back();

    const size_t wildcard = copy.find_first_of("*?");
    // Without a wildcard the word is appended after that trim, with no file-system check.
    if (wildcard == std::string::npos) {
        list.emplace_back(copy);
        return;
    }

    fs::path base;
    std::string pattern;
    size_t separator = std::string::npos;
    for (size_t i = wildcard; i-- > 0;) {
        if (is_separator(copy[i])) {
            separator = i;
            break;
        }
    }
    if (separator != std::string::npos && separator > 0) {
        std::string base_text = copy.substr(0, separator);
        // A base such as "C:" gets a '/' so it names the root of that drive.
        if (base_text.back() == ':')
            base_text.push_back('/');
        base = base_text;
        pattern = copy.substr(separator + 1);
    } else if (separator == 0) {
        // The first component of an absolute path holds a wildcard: walk from the root.
        base = copy.substr(0, 1);
        pattern = copy.substr(1);
    } else {
        // A word whose first component holds a wildcard is matched below the current directory; ec
        // is not checked.
        std::error_code ec;
        base = fs::current_path(ec);
        pattern = copy;
    }

    // A directory is walked again only when it is reached with a relative
    // path that leaves a different rest of the pattern to match: a link
    // alias of a matching directory never hides it, and a symbolic-link
    // cycle ends. Directories reached through links wait until the real
    // tree has been walked, so a directory is added once, under its own
    // name where it has one; the base is never added.
    constexpr size_t base_state = ~size_t{0};
    // walked keys each directory by device, inode and the pattern positions it was reached with;
    // added holds directories already listed and starts with the base.
    std::set<std::tuple<dev_t, ino_t, std::vector<size_t>>> walked;
    std::set<std::pair<dev_t, ino_t>> added;
    std::vector<std::pair<fs::path, std::string>> stack, through_links;
    stack.emplace_back(base, std::string());
    bool first = true, matched = false;
    // Link entries are taken only once the plain stack is empty.
    while (!stack.empty() || !through_links.empty()) {
        if (stack.empty()) {
            stack.push_back(std::move(through_links.back()));
            through_links.pop_back();
        }
        auto [dir, relative] = std::move(stack.back());
        stack.pop_back();
        // Entries whose relative path can no longer lead to a match are dropped before any stat or
        // listing.
        if (!first && !match_path_pattern(pattern.c_str(), relative.c_str(), true))
            continue;
        struct stat st {};
        // When stat fails the directory cannot be identified, so it is walked and, on a match,
        // listed without the duplicate checks.
        const bool known = ::stat(dir.c_str(), &st) == 0;
        if (known) {
            std::set<size_t> states;
            if (first) {
                states.insert(base_state);
                added.emplace(st.st_dev, st.st_ino);
            } else {
                pattern_states(pattern.c_str(), 0, relative, 0, states);
            }
            // The same device, inode and positions means this subtree was already walked for the
            // same rest of the pattern.
            if (!walked.emplace(st.st_dev, st.st_ino, std::vector<size_t>(states.begin(), states.end())).second)
                continue;
        }
        try {
            std::error_code ec;
            // Listing errors end this directory's listing without a report.
            fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code type_ec;
                if (!it->is_directory(type_ec))
                    continue;
                const std::string name = it->path().filename().string();
                // Subdirectories reached through a symbolic link are put off until the real tree
                // is done.
                auto& into = it->is_symlink(type_ec) ? through_links : stack;
                // Children of the base get their bare name as relative path; deeper ones are
                // joined with '/'.
                into.emplace_back(it->path(), first ? name : relative + "/" + name);
            }
        } catch (...) {
        }
        // A full match is listed once per device and inode; matched is set even for a duplicate,
        // so the fallback below is not used.
        if (!first && match_path_pattern(pattern.c_str(), relative.c_str(), false)) {
            if (!known || added.emplace(st.st_dev, st.st_ino).second)
                list.push_back(dir);
            matched = true;
        }
        first = false;
    }
    // When nothing matched, the original word is appended unchanged, wildcards and trailing
    // separator included.
    if (!matched)
        list.emplace_back(text);
}
