#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "farm/disks/scan_records.h"
#include "plotformat/plot_header.h"

// Reads what a scan needs of one file: its size, the 32-byte prefix (magic,
// version, data end offset, check value), the 8 bytes at the data end offset
// and the whole plot header or temporary-file record, and fills a record from
// them. `key_block` receives the plot's key block when keys are present.
// An open or read error throws std::runtime_error
// "Failed to open or read file "path": text".
ScannedFile read_scanned_file(const std::filesystem::path& path, uint64_t directory_index,
                              std::array<uint8_t, plotformat::key_block_bytes>& key_block);
