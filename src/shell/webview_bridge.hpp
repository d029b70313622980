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

// How the web view answers a permission request it has no name for. The SDK the program is built
// with names no kind for a page's access to the loopback or the local network, so such a request
// reaches the program as a kind it cannot tell apart from other new kinds.
enum class PermissionAnswer {
  kRuntimeDefault,  // left to the web view's own handling (it may ask the user)
  kDeny,
};

// A request of a kind the SDK does not name, from a document of `requester_origin`, while the
// window shows `hosted_origin`: denied to every origin but the hosted one (third-party frames
// included); for the hosted origin left to the runtime, since allowing an unnamed kind could
// grant general local-network access. Kinds the SDK names are left to the runtime.
PermissionAnswer answer_unnamed_permission(std::string_view requester_origin,
                                           std::string_view hosted_origin);

}  // namespace quelm::shell
