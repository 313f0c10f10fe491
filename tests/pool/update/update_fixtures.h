#pragma once

// Scratch directories, archives built with the archive library's writer and
// small shell-script programs for the updater's tests.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace update_fixtures {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "updater_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

struct Entry {
    std::string name;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
    std::string content;
    unsigned mode = 0644;
    std::string symlink;   // target of an AE_IFLNK entry
    std::string hardlink;  // a hard link to this earlier entry
};

inline Entry file_entry(std::string name, std::string content, unsigned mode = 0644)
{
    return Entry{std::move(name), AE_IFREG, std::move(content), mode, {}, {}};
}
inline Entry dir_entry(std::string name) { return Entry{std::move(name), AE_IFDIR, {}, 0755, {}, {}}; }
inline Entry symlink_entry(std::string name, std::string target)
{
    return Entry{std::move(name), AE_IFLNK, {}, 0777, std::move(target), {}};
}
inline Entry hardlink_entry(std::string name, std::string target)
{
    return Entry{std::move(name), AE_IFREG, {}, 0644, {}, std::move(target)};
}

// Writes the entries as a zip archive or, with tar set, as a POSIX tar.
inline void write_archive(const fs::path& path, const std::vector<Entry>& entries, bool tar = false)
{
    fs::create_directories(path.parent_path());
    struct archive* a = archive_write_new();
    if (tar)
        archive_write_set_format_pax_restricted(a);
    else
        archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot create test archive");
    for (const Entry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (!e.symlink.empty())
            archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty())
            archive_entry_set_hardlink(entry, e.hardlink.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("test archive: ") + archive_error_string(a));
        if (!e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

inline void write_text(const fs::path& path, const std::string& text, unsigned mode = 0644)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program that ends with status 0 only when its one argument is
// "--internal-tests" and self_test_status is 0.
inline std::string program_script(int self_test_status, const std::string& version)
{
    return "#!/bin/sh\n# version " + version + "\n[ \"$#\" = 1 ] && [ \"$1\" = --internal-tests ] && exit " +
           std::to_string(self_test_status) + "\nexit 99\n";
}

// A release archive as published: the program and a data file below
// "<top>/linux_x64", and a file for another system.
inline void write_release(const fs::path& path, const std::string& program_name, int self_test_status,
                          const std::string& version = "2")
{
    write_archive(path, {
                            dir_entry("release/"),
                            dir_entry("release/linux_x64/"),
                            file_entry("release/linux_x64/" + program_name, program_script(self_test_status, version), 0755),
                            file_entry("release/linux_x64/data/words.txt", "words " + version),
                            file_entry("release/windows/" + program_name + ".exe", "MZ"),
                        });
}

}  // namespace update_fixtures
