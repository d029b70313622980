#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/os_error.hpp"

namespace quelm::platform {

std::filesystem::path temporary_directory() {
  // A relative value would name a different folder from each working directory, so only an
  // absolute one counts, as for the XDG variables.
  const char* folder = std::getenv("TMPDIR");
  if (folder != nullptr && folder[0] == '/') return folder;
  return "/tmp";
}

struct PrivateFile::Handle {
  int descriptor = -1;
  ~Handle() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

PrivateFile::PrivateFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PrivateFile::PrivateFile(PrivateFile&&) noexcept = default;
PrivateFile& PrivateFile::operator=(PrivateFile&&) noexcept = default;
PrivateFile::~PrivateFile() = default;

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& path, FileAccess access) {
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
  auto handle = std::make_unique<Handle>();
  handle->descriptor = descriptor;
  return PrivateFile(std::move(handle));
}

Result<void> PrivateFile::append(std::span<const std::uint8_t> bytes) {
  if (!handle_ || handle_->descriptor < 0) return failure(os_error_text(EBADF));
  while (!bytes.empty()) {
    const ssize_t written = ::write(handle_->descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(last_os_error_text());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> PrivateFile::close() {
  if (!handle_ || handle_->descriptor < 0) return failure(os_error_text(EBADF));
  const int descriptor = std::exchange(handle_->descriptor, -1);
  if (::close(descriptor) != 0) return failure(last_os_error_text());
  return {};
}

Result<void> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return failure(last_os_error_text());
  return {};
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace quelm::platform
