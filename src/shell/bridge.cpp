/*
 * Decides whether a page may run a command, and turns its JSON message into a JSON reply. A
 * message is bounded and parsed first, then checked for its shape, then dispatched, where the
 * permission check comes before the handler is looked up. A failure at one of these stages becomes
 * an {"error": text} reply. Reading needs neither caller nor permissions, so it can be done apart
 * from the rest.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quelm::shell {
namespace {

// Matches one "[...]" set at the start of `pattern` against `c`. Yields the length of the set's
// text, or 0 when the bracket is not closed (and then stands for itself).
std::size_t match_set(std::string_view pattern, char c, bool& matched) {
  std::size_t i = 1;
  const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negate) ++i;
  bool found = false;
  bool first = true;
  // A "]" in first place, also after a negation, is a member and not the end: "[]a]" matches "]"
  // or "a".
  for (; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
    const char low = pattern[i];
    // A hyphen just before the closing bracket is literal, so "[a-]" matches "a" or "-". A
    // reversed range such as "z-a" matches nothing.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      found = found || (low <= c && c <= pattern[i + 2]);
      i += 3;
    } else {
      found = found || low == c;
      ++i;
    }
  }
  if (i >= pattern.size()) return 0;
  matched = found != negate;
  return i + 1;
}

// A local entry never serves a remote caller, nor a remote entry a local one. The two label lists
// are alternatives: a window pattern covers every web view in that window, and an entry with both
// lists empty matches nobody.
bool entry_matches(const config::PermissionEntry& entry, const Caller& caller, bool local) {
  const bool context_fits = entry.context == config::PermissionContext::Local
                                ? local
                                : !local && glob_match(entry.remote_url_pattern, caller.origin);
  if (!context_fits) return false;
  const auto label_matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::any_of(
        patterns, [&](const std::string& pattern) { return glob_match(pattern, label); });
  };
  return label_matches(entry.webviews, caller.webview_label) ||
         label_matches(entry.windows, caller.window_label);
}

nlohmann::json error_reply(std::string_view text) { return {{"error", text}}; }

}  // namespace

bool is_local_origin(std::string_view origin) { return origin == kLocalOrigin; }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last "*": linear in practice and never
  // recursive, whatever the pattern.
  std::size_t p = 0, t = 0;
  // The last "*" seen, and where in the text its run ends. On a mismatch the run takes one more
  // character and matching resumes after the star: "*ab" on "aab" fails at the second "a", moves
  // star_text from 0 to 1 and then matches.
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, which would otherwise let a "*" in the text use up the
    // star as a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
      continue;
    }
    if (p < pattern.size()) {
      // The width of the pattern element at p, and whether it matches text[t].
      bool matched = pattern[p] == '?' || pattern[p] == text[t];
      std::size_t width = 1;
      // An unclosed bracket has width 0 and leaves the literal comparison above in force.
      if (pattern[p] == '[') {
        bool in_set = false;
        if (const std::size_t set_width = match_set(pattern.substr(p), text[t], in_set);
            set_width != 0) {
          matched = in_set;
          width = set_width;
        }
      }
      if (matched) {
        p += width;
        ++t;
        continue;
      }
    }
    // Also reached when the pattern has run out with text left, so "ab" does not match "abc".
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_allowed(const config::PagePermissionSet& permissions, std::string_view command,
                const Caller& caller) {
  const bool local = is_local_origin(caller.origin);
  const auto matches = [&](const auto& table) {
    const auto found = table.find(command);
    return found != table.end() &&
           std::ranges::any_of(found->second, [&](const config::PermissionEntry& entry) {
             return entry_matches(entry, caller, local);
           });
  };
  // Denial wins over a matching allowed entry, and a command found in neither table is refused.
  if (matches(permissions.denied)) return false;
  return matches(permissions.allowed);
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

// A second handler under the same name replaces the first.
void CommandTable::add(std::string name, CommandHandler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

// The pointer leads into the map, whose entries stay in place when others are added, so it is good
// for as long as the table is.
const CommandHandler* CommandTable::find(std::string_view name) const {
  const auto found = handlers_.find(name);
  return found == handlers_.end() ? nullptr : &found->second;
}

Result<nlohmann::json> dispatch(std::string_view command, const nlohmann::json& args,
                                const Caller& caller, const config::PagePermissionSet& permissions,
                                const CommandTable& commands) {
  // A local page's call without the prefix skips the permission set, so a handler added under such
  // a name is open to every local page.
  const bool checked = command.starts_with("plugin:") || !is_local_origin(caller.origin);
  if (checked && !is_allowed(permissions, command, caller)) {
    return failure(not_allowed_text(command));
  }
  const CommandHandler* handler = commands.find(command);
  if (handler == nullptr) return failure(not_found_text(command));
  // The Invocation only refers to the caller's data; a handler that keeps any of it past the call
  // must copy it.
  return (*handler)(Invocation{command, args, caller});
}

ReadMessage read_bridge_message(std::string_view message) {
  ReadMessage read;
  if (message.size() > kMaxBridgeMessageBytes) {
    read.error =
        fmt::format("invalid bridge message: longer than {} bytes", kMaxBridgeMessageBytes);
    return read;
  }
  // The depth bound keeps a hostile message from exhausting the stack of the main thread.
  std::size_t depth = 0;
  // Stays set once the 65th open bracket is met; 64 levels still pass.
  bool too_deep = false;
  const auto limit_depth = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start ||
        event == nlohmann::json::parse_event_t::array_start) {
      if (++depth > 64) too_deep = true;
    } else if (event == nlohmann::json::parse_event_t::object_end ||
               event == nlohmann::json::parse_event_t::array_end) {
      --depth;
    }
    return !too_deep;
  };
  // The last argument turns exceptions off: bad text yields a discarded value.
  read.value = nlohmann::json::parse(message.begin(), message.end(), limit_depth, false);
  // Tested first, since a message nested too deeply may be discarded as well and would then be
  // reported as not JSON.
  if (too_deep) {
    read.error = "invalid bridge message: nested more than 64 levels";
  } else if (read.value.is_discarded()) {
    read.error = "invalid bridge message: not JSON";
  }
  return read;
}

nlohmann::json reply_to_bridge_message(const ReadMessage& message, const Caller& caller,
                                       const config::PagePermissionSet& permissions,
                                       const CommandTable& commands) {
  if (!message.error.empty()) return error_reply(message.error);
  const nlohmann::json& parsed = message.value;
  // For a message that is not an object, such as a bare array, both iterators are end(), which
  // leads to the missing-name error below.
  const auto command = parsed.is_object() ? parsed.find("cmd") : parsed.end();
  const auto args = parsed.is_object() ? parsed.find("args") : parsed.end();
  if (command == parsed.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return error_reply("invalid bridge message: missing command name");
  }
  if (args != parsed.end() && !args->is_object()) {
    return error_reply("invalid bridge message: args must be an object");
  }
  // Stands in for "args" left out, so that handlers are still given an object.
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  auto result = dispatch(command->get_ref<const std::string&>(),
                         args != parsed.end() ? *args : kNoArgs, caller, permissions, commands);
  return result ? nlohmann::json{{"result", std::move(*result)}} : error_reply(result.error());
}

std::string handle_bridge_message(std::string_view message, const Caller& caller,
                                  const config::PagePermissionSet& permissions,
                                  const CommandTable& commands) {
  // With the replace handler, invalid UTF-8 in a result or error text becomes U+FFFD; by default
  // dump would throw and the page would get no reply.
  return reply_to_bridge_message(read_bridge_message(message), caller, permissions, commands)
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quelm::shell
