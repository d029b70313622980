#pragma once

// The stand-in runtime's channel to the test that runs the program: a folder named by the
// environment variable QUELM_WEBVIEW2_STANDIN (a Windows path) holding
//   events.jsonl   what the stand-in saw and answered, one JSON object a line, appended;
//   commands/      one JSON file per command of the test, run in file-name order and deleted;
//   fail-<step>    one-shot failures ("0x80004005" [now]), deleted when used, so that a
//                  relaunched program does not fail again;
//   hold-script    present: script-added completions wait for the release-script command.

#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::webview2_standin {

// A failure the test asked for: the HRESULT, and whether the call itself returns it (`now`)
// rather than its completion.
struct Failure {
  HRESULT result = E_FAIL;
  bool now = false;
};

class Channel final {
 public:
  // The channel named by the environment, or none when the variable is unset: the stand-in then
  // refuses to create an environment and writes nothing.
  static std::optional<Channel> from_environment();

  // Appends `event` with "pid" added, as one line written by one WriteFile on a handle opened for
  // appending only, so that the lines of several processes never interleave.
  void log(nlohmann::json event) const;

  // The failure file `name` when present, deleted before it is returned.
  std::optional<Failure> take_failure(std::wstring_view name) const;
  bool has_file(std::wstring_view name) const;

  // The command files waiting, in file-name order. Files not ending in .json (a command still
  // being written) are left alone.
  std::vector<std::filesystem::path> pending_commands() const;
  // The command in `file`, which is deleted; none when it cannot be read or parsed.
  std::optional<nlohmann::json> take_command(const std::filesystem::path& file) const;

 private:
  explicit Channel(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
};

// UTF-8 for the events file from the runtime's UTF-16, and back.
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);
std::string base64(std::string_view bytes);
std::string hresult_text(HRESULT result);  // "0x80004005"

}  // namespace quelm::webview2_standin
