#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.hpp"

namespace quelm::platform {

std::filesystem::path temporary_directory() {
  // A relative value would name a different folder from each working directory, so only an
  // absolute one counts, as for the XDG variables.
  const char* folder = std::getenv("TMPDIR");
  if (folder != nullptr && folder[0] == '/') return folder;
  return "/tmp";
}

Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::Executable ? 0700 : 0600;
  // O_EXCL with O_NOFOLLOW creates a new inode or fails; an older entry of ours is removed first.
  // In a sticky folder like /tmp an entry of another user cannot be removed, so it is refused.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int descriptor = ::open(path.c_str(), kFlags, mode);
  if (descriptor < 0 && errno == EEXIST) {
    if (::unlink(path.c_str()) != 0) return failure(last_os_error_text());
    descriptor = ::open(path.c_str(), kFlags, mode);
  }
  if (descriptor < 0) return failure(last_os_error_text());
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const std::string text = last_os_error_text();
      ::close(descriptor);
      return failure(text);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  if (::close(descriptor) != 0) return failure(last_os_error_text());
  return {};
}

Result<void> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return failure(last_os_error_text());
  return {};
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace quelm::platform
