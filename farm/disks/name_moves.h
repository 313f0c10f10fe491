#pragma once

// Moving and removing names inside a directory open as a descriptor, where
// another process may rename or swap any name between two calls. A check
// made by name says nothing about the next call by name, so a name is only
// ever removed after it was moved to a private name of ours and the file
// behind that private name was found to be the one meant.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "farm/disks/scan_records.h"

// The calls that tests steer: the no-replace rename (empty: renameat2), the
// second name that stands in for it (empty: linkat), each returning 0, or -1
// and errno; what runs just before a checked name is moved aside, and just
// before a file left under a private name is checked to be put back.
struct NameMoveSeams {
    std::function<int(int directory, const char* from, const char* to)> rename_noreplace;
    std::function<int(int directory, const char* from, const char* to)> link;
    std::function<void()> before_removal;
    std::function<void()> before_put_back;
};

// Moves the name `from` to `to` in the directory open as `directory`, never
// over an existing name where the file system can help it: the no-replace
// rename; where the file system does not offer it and `linked` names the
// file under `from`, a second name, after which the old name is removed
// while it still leads to that file; else the plain rename once nothing holds
// `to`. Throws std::runtime_error with the system's reason.
void rename_without_replacing(int directory, const std::string& from, const std::string& to,
                              const NameMoveSeams& seams, const std::optional<FileIdentity>& linked = {});

// Removes the name of `path` from the directory open as `directory` only
// while it leads to the file `id`: the name is moved aside to a private name,
// the file behind that name is checked (a regular file, that device and
// inode), and only then unlinked. Where the name is only a second name of
// the file, `kept_name` (in the same directory) must still lead to it too, or
// the name would be the file's last. Anything else found there, or a file
// that lost its other name, is put back under its name. Throws std::runtime_error with the reason when nothing was
// removed; when the name was taken again meanwhile, the reason names where
// the other file stays. The private name is "." + the name + "." + 16
// lower-case hexadecimal digits + ".removing" (a name too long for that
// gets ".<digits>.removing"), never like a plot or a temporary file.
void remove_checked_name(int directory, const std::filesystem::path& path, const FileIdentity& id,
                         const NameMoveSeams& seams, const std::string& kept_name = {});

// The name that `name` was moved aside from, when `name` is a private name
// that remove_checked_name gives; none for any other name.
std::optional<std::string> name_before_removal(const std::string& name);

// What became of a file left under a private name.
enum class PutBack {
    done,        // it is back under its name
    name_taken,  // another file holds the name: it stays where it is
    held,        // someone holds its lock, a removal on its way most likely: it stays for now
    gone,        // the private name is gone meanwhile, and the file with it
};

// Puts a file left under the private name `aside` (a removal cut short, or a
// swapped-in file whose name was taken again) back under the name it was
// moved aside from, in the directory open as `directory`, while `aside`
// still leads, without a link, to the regular file `id`; never over another
// file. A removal holds the file's lock from before it moves the name aside
// until the private name is gone, so the file is first locked, without
// waiting, and left alone while someone else holds it. Where the name
// already leads to that very file, the private name goes instead. Throws
// std::runtime_error with the reason when the private name leads to
// another file or the move fails.
PutBack put_back_name(int directory, const std::string& aside, const FileIdentity& id, const NameMoveSeams& seams);
