#pragma once

// Folders read and emptied through handles, so that a link or a swap under a
// name met on the way never leads the work somewhere else.

#include <string>
#include <vector>

namespace pool {

// The names in the folder open as `folder`, "." and ".." left out, read
// through a handle of its own. A listing that fails ends the names early and
// keeps its error in *first_error, when given, unless that holds one already.
std::vector<std::string> entry_names(int folder, int* first_error = nullptr);

// Removes the entry `name` of the folder open as `parent`: a file or link
// itself, a folder with everything in it. No link is followed, no other file
// system is entered, and each folder is made writable before it is emptied.
// Returns 0 (also when nothing was there), or the first error met.
int remove_entry_at(int parent, const std::string& name);

}  // namespace pool
