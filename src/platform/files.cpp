// The file functions that are the same on every system, built on each system's PrivateFile.
#include "platform/files.hpp"

namespace quelm::platform {

Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes, FileAccess access) {
  auto file = PrivateFile::create(path, access);
  if (!file) return failure(file.error());
  if (auto written = file->append(bytes); !written) return written;
  return file->close();
}

}  // namespace quelm::platform
