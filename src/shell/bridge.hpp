#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/page_permissions.hpp"
#include "platform/result.hpp"

namespace quelm::shell {

// The origin of the pages the shell serves itself ("/index.html" and the bridge endpoint).
inline constexpr std::string_view kShellScheme = "quelm";
inline constexpr std::string_view kLocalOrigin = "quelm://localhost";

// Who makes a command call. `origin` is the calling document's origin as the web engine reports
// it for the request, never anything the page wrote into its message; the labels come from the
// web view the request was made in.
struct Caller {
  std::string origin;
  std::string window_label;
  std::string webview_label;
};

bool is_local_origin(std::string_view origin);

// Glob matching of labels and origins: "*" is any run of characters, "?" one character, and
// "[...]" (with "!" or "^" to negate, and ranges) one character of a set.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the permission set lets `caller` run `command`.
bool is_allowed(const config::PagePermissionSet& permissions, std::string_view command,
                const Caller& caller);

std::string not_allowed_text(std::string_view command);  // "Command X not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command X not found"

struct Invocation {
  std::string_view command;
  const nlohmann::json& args;  // always an object
  const Caller& caller;
};

using CommandHandler = std::function<Result<nlohmann::json>(const Invocation&)>;

// Every command the shell can run for a page, by full name.
class CommandTable final {
 public:
  void add(std::string name, CommandHandler handler);
  const CommandHandler* find(std::string_view name) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// Messages longer than this are refused unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1 << 20;

// Checks and runs one command call. The order is fixed: a command of "plugin:" form, and any
// command from a remote page, must be allowed by the permission set, else it is refused as not
// allowed whether or not anything handles it; only then is a missing handler "not found".
Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args,
                                const Caller& caller, const config::PagePermissionSet& permissions,
                                const CommandTable& commands);

// A bridge message as read: its JSON value, or why it cannot be run (`error` is then set).
struct ReadMessage {
  nlohmann::json value;
  std::string error;
};

// Reads a message with the bounds every bridge applies (its length and its nesting).
ReadMessage read_bridge_message(std::string_view message);

// The reply to a message that has been read, {"result": value} or {"error": text}; runs the
// command only when the message names one with args that are an object (or left out).
nlohmann::json reply_to_bridge_message(const ReadMessage& message, const Caller& caller,
                                       const config::PagePermissionSet& permissions,
                                       const CommandTable& commands);

// Handles one bridge message, the JSON text {"cmd": name, "args": {...}} ("args" may be left
// out), and gives the reply text: {"result": value} or {"error": text}. A message that is too
// long, not JSON, or without a command name gets an error reply and runs nothing.
std::string handle_bridge_message(std::string_view message, const Caller& caller,
                                  const config::PagePermissionSet& permissions,
                                  const CommandTable& commands);

}  // namespace quelm::shell
