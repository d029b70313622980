/*
 * Links a script inside the page to native commands through JSON messages that the page numbers.
 * Each posted message is parsed once and its integer id picked out; the command's reply then goes
 * back as JSON under the same id, by which the script finds the waiting promise. Addresses are
 * reduced to origin strings, and permission answers rest on comparing two such strings as text.
 */
#include "shell/webview_bridge.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "url/url.hpp"

namespace quelm::shell {
namespace {

constexpr std::string_view kOpaqueOrigin = "null";

// The id of a message too long to parse, when it starts as the bridge script writes it.
std::optional<nlohmann::json> leading_id(std::string_view message) {
  constexpr std::string_view kStart = R"({"id":)";
  if (!message.starts_with(kStart)) return std::nullopt;
  message.remove_prefix(kStart.size());
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(message.data(), message.data() + message.size(), id);
  // The number must be followed by a comma or brace, so `{"id":7,` gives 7 while `{"id":7.5` stops
  // at the dot and gives nothing. Digits that run to the end of the text are refused too, as more
  // could have followed.
  if (error != std::errc() || end == message.data() || end == message.data() + message.size() ||
      (*end != ',' && *end != '}')) {
    return std::nullopt;
  }
  return nlohmann::json(id);
}

}  // namespace

std::string origin_of_address(std::string_view address) {
  auto parsed = url::parse_url(address);
  if (!parsed) return std::string(kOpaqueOrigin);
  // The shell's own pages: only the shell answers requests of its scheme, so a document there is
  // one of the files compiled into the program.
  if (parsed->scheme == kShellScheme && parsed->host == "localhost")
    return std::string(kLocalOrigin);
  constexpr std::array<std::string_view, 5> kTupleSchemes = {"http", "https", "ws", "wss", "ftp"};
  if (std::ranges::find(kTupleSchemes, parsed->scheme) == kTupleSchemes.end() ||
      parsed->host.empty()) {
    return std::string(kOpaqueOrigin);
  }
  std::string origin = parsed->scheme + "://" + parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

// Ids count from 1 in each document, and an entry leaves `pending` before its promise settles, so
// a second reply with that id is ignored. A postMessage that throws resolves with an error object
// instead of rejecting. The own-property check makes a second run return early, since redefining
// the fixed property would throw.
std::string_view bridge_script() {
  return R"js((() => {
  "use strict";
  const webview = window.chrome && window.chrome.webview;
  if (!webview || Object.prototype.hasOwnProperty.call(window, "__QUELM_BRIDGE__")) return;
  const pending = new Map();
  let next = 1;
  webview.addEventListener("message", (event) => {
    const reply = event.data;
    if (reply === null || typeof reply !== "object" || !pending.has(reply.id)) return;
    const settle = pending.get(reply.id);
    pending.delete(reply.id);
    const {id, ...answer} = reply;
    settle(answer);
  });
  const invoke = (cmd, args) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    try {
      webview.postMessage({id, cmd, args: args === undefined ? {} : args});
    } catch (error) {
      pending.delete(id);
      resolve({error: "invalid bridge message: " + error.message});
    }
  });
  Object.defineProperty(window, "__QUELM_BRIDGE__", {value: Object.freeze({invoke})});
})();
)js";
}

std::string event_dispatch_script(const nlohmann::json& event) {
  // ASCII-only JSON is a valid script expression, line separators included.
  return "window.dispatchEvent(new CustomEvent('quelm:event', {detail: " +
         event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}))";
}

std::optional<std::string> answer_posted_message(std::string_view message, const Caller& caller,
                                                 const config::PagePermissionSet& permissions,
                                                 const CommandTable& commands) {
  const ReadMessage read = read_bridge_message(message);
  std::optional<nlohmann::json> id;
  if (read.error.empty()) {
    // `find` is asked only of an object; any other JSON value takes the end iterator and so has no
    // id.
    const auto found = read.value.is_object() ? read.value.find("id") : read.value.end();
    if (found != read.value.end() && found->is_number_integer()) id = *found;
  } else {
    id = leading_id(message);
  }
  // Returning before the call below means that a message without an id runs no command.
  if (!id) return std::nullopt;
  nlohmann::json reply = reply_to_bridge_message(read, caller, permissions, commands);
  reply["id"] = std::move(*id);
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PermissionAnswer answer_permission(PermissionKind kind, std::string_view requester_origin,
                                   std::string_view hosted_origin) {
  // Two opaque origins are equal as text yet may belong to unrelated documents, so "null" never
  // counts as hosted.
  const bool hosted = requester_origin != kOpaqueOrigin && requester_origin == hosted_origin;
  switch (kind) {
    case PermissionKind::kNamed:
      return PermissionAnswer::kRuntimeDefault;
    case PermissionKind::kLoopbackNetwork:
      return hosted ? PermissionAnswer::kAllow : PermissionAnswer::kDeny;
    case PermissionKind::kLocalNetwork:
    case PermissionKind::kUnnamed:
      break;
  }
  return hosted ? PermissionAnswer::kRuntimeDefault : PermissionAnswer::kDeny;
}

}  // namespace quelm::shell
