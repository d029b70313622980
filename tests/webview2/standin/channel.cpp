/*
 * Talks to the test through plain files: events go out as appended lines, while failures and
 * commands come in as files that are read and then deleted. The object keeps nothing but the
 * folder path, so what has been used up is recorded by the file system and also holds for a
 * process started later. Commands are listed first and then taken one at a time.
 */
#include "standin/channel.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/win32/wide.hpp"

namespace quelm::webview2_standin {
namespace {

using platform::win32::UniqueHandle;

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::ostringstream content;
  content << stream.rdbuf();
  // An empty file sets the fail bit of `content`, not the bad bit of `stream`, so it yields an
  // empty string rather than none; take_failure relies on that.
  if (stream.bad()) return std::nullopt;
  return content.str();
}

}  // namespace

std::optional<Channel> Channel::from_environment() {
  const DWORD length = ::GetEnvironmentVariableW(L"QUELM_WEBVIEW2_STANDIN", nullptr, 0);
  if (length == 0) return std::nullopt;
  std::wstring folder(length, L'\0');
  // The first call counts the terminating null, the second does not: a four-character path gives
  // 5, then 4, and the resize drops the terminator.
  folder.resize(::GetEnvironmentVariableW(L"QUELM_WEBVIEW2_STANDIN", folder.data(), length));
  if (folder.empty()) return std::nullopt;
  return Channel(std::filesystem::path(folder));
}

void Channel::log(nlohmann::json event) const {
  event["pid"] = ::GetCurrentProcessId();
  // Invalid UTF-8 is replaced because dump would otherwise throw; the indent of -1 keeps the event
  // on one line.
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const UniqueHandle file(::CreateFileW((folder_ / "events.jsonl").c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  DWORD written = 0;
  ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::optional<Failure> Channel::take_failure(std::wstring_view name) const {
  const std::filesystem::path file = folder_ / name;
  const auto content = read_file(file);
  if (!content) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::istringstream words(*content);
  std::string code, when;
  words >> code >> when;
  Failure failure;
  // An empty file keeps the defaults, E_FAIL reported through the completion. Base 0 below lets
  // strtoul accept the 0x prefix.
  if (!code.empty()) {
    failure.result = static_cast<HRESULT>(std::strtoul(code.c_str(), nullptr, 0));
  }
  failure.now = when == "now";
  return failure;
}

bool Channel::has_file(std::wstring_view name) const {
  std::error_code ignored;
  return std::filesystem::exists(folder_ / name, ignored);
}

std::vector<std::filesystem::path> Channel::pending_commands() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // A folder that does not exist sets `error` and gives an empty list.
  for (std::filesystem::directory_iterator entry(folder_ / "commands", error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".json") files.push_back(entry->path());
  }
  // The order is by character, so 10.json runs before 2.json unless the numbers are padded.
  std::ranges::sort(files);
  return files;
}

std::optional<nlohmann::json> Channel::take_command(const std::filesystem::path& file) const {
  const auto content = read_file(file);
  std::error_code ignored;
  // Deleted even when reading failed, so that a bad file is not offered again on the next poll.
  std::filesystem::remove(file, ignored);
  if (!content) return std::nullopt;
  auto command = nlohmann::json::parse(*content, nullptr, false);
  // run_pending_commands reads "id" outside its try block, and value() throws on anything but an
  // object.
  if (command.is_discarded() || !command.is_object()) return std::nullopt;
  return command;
}

std::string utf8(std::wstring_view text) { return platform::win32::narrow(text); }
std::wstring wide(std::string_view text) { return platform::win32::widen(text); }

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // The cast stops bytes from 0x80 up from being sign-extended over the group. "M" gives the
      // group 0x4D0000, whose first two digits are 19 and 16, hence "TQ==".
      group = (group << 8) | (j < left ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= left ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return out;
}

std::string hresult_text(HRESULT result) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%08lX", static_cast<unsigned long>(result));
  return text.data();
}

}  // namespace quelm::webview2_standin
