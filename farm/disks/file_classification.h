#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "farm/disks/scan_records.h"

// Whether a found file is usable: whether its name fits what its header says
// it is. On the first scan a doubtful file gets one warning through `log`,
// naming the extension it should have where that is known; later scans apply
// the same rules silently. Files that are not usable take no part in planning
// or mining and are never deleted.
// Takes an empty file under the temporary file's name or a working plot's
// name (".fpt_part") for the stale file of ours it is: a temporary file or a
// plot file marked `empty`. Any other file is left as its header made it.
void take_empty_file_as_ours(ScannedFile& file, const std::filesystem::path& path);

bool classify_file(const ScannedFile& file, const std::filesystem::path& path, bool first_scan,
                   const std::function<void(const std::string&)>& log);
