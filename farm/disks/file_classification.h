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
bool classify_file(const ScannedFile& file, const std::filesystem::path& path, bool first_scan,
                   const std::function<void(const std::string&)>& log);
