#pragma once

// The page bridge of a web view that carries messages instead of requests (WebView2 on Windows):
// the script that the web view runs in every document, the envelope of its messages, and the
// caller's origin, taken from the address of the document that posted the message. Plain C++, so
// that it is tested on every platform.

#include <optional>
#include <string>
#include <string_view>

#include "config/page_permissions.hpp"
#include "shell/bridge.hpp"

namespace quelm::shell {

// The origin of the document at `address`, serialised as browsers do: "scheme://host" with
// ":port" when the port is not the scheme's default, for http, https, ws, wss and ftp. Every
// other address, and one that does not parse, gives the opaque origin "null", which no
// permission entry for remote pages matches.
std::string origin_of_address(std::string_view address);

// The script run at document creation, before the page's own scripts. It defines
// window.__QUELM_BRIDGE__.invoke(cmd, args), which posts {"id": n, "cmd": cmd, "args": args} and
// resolves with the reply, {"result": value} or {"error": text}, as the shell's scheme answers
// on Linux. Nothing in it is trusted: the page can post whatever it likes.
std::string_view bridge_script();

// The script that hands `event` to the page as a "quelm:event" DOM event, its detail the event.
std::string event_dispatch_script(const nlohmann::json& event);

// Answers one posted message, given as the JSON text of what the page posted. The call is
// handled as handle_bridge_message handles a message, and the reply carries the message's "id"
// back: {"id": id, "result": value} or {"id": id, "error": text}. A message without an integer
// id gets no reply: the page could not tell whose reply it is. A message too long to read still
// gets its error when it starts with {"id":<integer>, as the bridge script writes it.
std::optional<std::string> answer_posted_message(std::string_view message, const Caller& caller,
                                                 const config::PagePermissionSet& permissions,
                                                 const CommandTable& commands);

// The kinds of permission request the shell tells apart. The SDK the program is built with names
// no kind for a page's access to the loopback or the local network (runtimes that check it report
// a kind the SDK does not name), so today every such request is kUnnamed. When the SDK names them
// (LoopbackNetwork, LocalNetwork), the backend maps them to the two kinds below and nothing else
// changes.
enum class PermissionKind {
  kNamed,            // a kind the SDK names, other than the two below
  kUnnamed,          // a kind the SDK does not name
  kLoopbackNetwork,  // a page's requests to this machine's loopback (the print service)
  kLocalNetwork,     // a page's requests to the local network
};

enum class PermissionAnswer {
  kRuntimeDefault,  // left to the web view's own handling (it may ask the user)
  kAllow,
  kDeny,
};

// How the web view answers a permission request of `kind` from a document of `requester_origin`
// while the window shows `hosted_origin`. Named kinds are left to the runtime. The loopback kind is
// allowed to the hosted origin alone, which prints through the loopback service; every other
// unnamed or network kind is denied to every other origin (third-party frames included) and left
// to the runtime for the hosted origin, since allowing it could grant general local-network access.
PermissionAnswer answer_permission(PermissionKind kind, std::string_view requester_origin,
                                   std::string_view hosted_origin);

}  // namespace quelm::shell
