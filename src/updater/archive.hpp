#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace quelm::updater {

// Extracts a ZIP archive held in memory into `directory`, writing nowhere else. An entry whose name
// is absolute or climbs out with "..", or a link whose target leads outside the directory, fails
// the extraction, as does a damaged archive; the text is the archive reader's. Entries extracted
// before the failure stay.
Result<void> extract_zip(std::span<const std::uint8_t> archive,
                         const std::filesystem::path& directory);

// The same for a ZIP archive in the file at `archive`, read from disk as it is extracted.
Result<void> extract_zip_file(const std::filesystem::path& archive,
                              const std::filesystem::path& directory);

}  // namespace quelm::updater
