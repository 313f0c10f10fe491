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
// and errno; and what runs just before a checked name is moved aside.
struct NameMoveSeams {
    std::function<int(int directory, const char* from, const char* to)> rename_noreplace;
    std::function<int(int directory, const char* from, const char* to)> link;
    std::function<void()> before_removal;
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
// inode), and only then unlinked. Anything else found there is put back
// under its name. Throws std::runtime_error with the reason when nothing was
// removed; when the name was taken again meanwhile, the reason names where
// the other file stays. The private name starts with a dot and ends in
// ".removing", never like a plot or a temporary file: the scan passes over a
// file left there when the client ended between the move and the removal.
void remove_checked_name(int directory, const std::filesystem::path& path, const FileIdentity& id,
                         const NameMoveSeams& seams);
