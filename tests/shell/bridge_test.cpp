/*
 * Checks the path of a page's call into the program: a JSON message is validated, the caller is
 * held against the permission set, and a handler is looked up in the command table and run. Window
 * and webview names are matched with glob patterns, which are tested on their own first. The
 * permission check comes before the lookup, so its refusal hides whether a command exists.
 * Handlers count their runs, which lets the tests prove that a refused or malformed call ran
 * nothing. The last test pins down what the real permission set grants.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/page_permissions.hpp"

namespace quelm::shell {
namespace {

using nlohmann::json;

TEST(GlobMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A star may match nothing, while a question mark needs exactly one character, so "m?in" refuses
  // "min". Both ! and ^ negate a set, and a bracket that is never closed stands for itself. The
  // last case forces the matcher to retry its stars before it can give up.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"*", "anything", true},
      {"ma*", "main", true},
      {"*in", "main", true},
      {"m*n", "main", true},
      {"m*x", "main", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*a*i*", "main", true},
      {"[mn]ain", "main", true},
      {"[!m]ain", "main", false},
      {"[a-z]ain", "main", true},
      {"[^a-l]ain", "main", true},
      {"[", "[", true},
      {"", "", true},
      {"", "main", false},
      {"**", "main", true},
      {"a*a*a*b", "aaaaaaaaac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches);
  }
}

// A command table holding one command of a granted group, one plugin command that no page is
// granted, and one command of the program's own kind (without the "plugin:" form).
struct Fixture {
  // The real set rather than a made-up one, so these tests also depend on what it grants.
  config::PagePermissionSet permissions = shell::build_page_permission_set();
  CommandTable commands;
  // Counts handler runs over all the commands of this fixture.
  int runs = 0;

  Fixture() {
    for (const char* name : {"plugin:window|title", "plugin:process|exit", "own_command"}) {
      // The handler captures this, so a fixture must stay where it was built; a copy's handlers
      // would count in the original. Returning the command name shows which command was reached.
      commands.add(name, [this](const Invocation& call) -> Result<json> {
        ++runs;
        return json(std::string(call.command));
      });
    }
  }
};

TEST(Dispatch, DecidesByOriginWindowAndCommand) {
  const std::string local(kLocalOrigin);
  const std::string remote = "https://app.quelm.example";
  struct Case {
    std::string origin;
    std::string window;
    std::string command;
    std::string outcome;  // "run", or the error text
  };
  // Origins are compared exactly: a port or another scheme makes the caller a stranger, as does
  // the opaque origin "null". A plugin command needs a grant even from the local page, so
  // plugin:updater|check is refused by the ACL although the table does not hold it. A name without
  // the plugin form passes for the local page and then fails, if at all, as not found.
  const Case cases[] = {
      {local, "main", "plugin:window|title", "run"},
      {remote, "main", "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {local, "other", "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {local, "", "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"null", "main", "plugin:window|title", "Command plugin:window|title not allowed by ACL"},
      {"quelm://localhost:1", "main", "plugin:window|title",
       "Command plugin:window|title not allowed by ACL"},
      {"http://localhost", "main", "plugin:window|title",
       "Command plugin:window|title not allowed by ACL"},
      // Granted to nobody, handled or not.
      {local, "main", "plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {remote, "main", "plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {local, "main", "plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
      // Granted but handled by nothing in this table.
      {local, "main", "plugin:window|inner_size", "Command plugin:window|inner_size not found"},
      // Unknown to everything: a remote page learns only that it is not allowed.
      {remote, "main", "no_such_command", "Command no_such_command not allowed by ACL"},
      {local, "main", "no_such_command", "Command no_such_command not found"},
      {remote, "main", "own_command", "Command own_command not allowed by ACL"},
      {local, "main", "own_command", "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.window + " " + c.command);
    Fixture fixture;
    // The window name is used for the webview as well; the next test tells the two apart.
    const Caller caller{c.origin, c.window, c.window};
    auto result =
        dispatch(c.command, json::object(), caller, fixture.permissions, fixture.commands);
    if (c.outcome == "run") {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, json(c.command));
      EXPECT_EQ(fixture.runs, 1);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.outcome);
      EXPECT_EQ(fixture.runs, 0);
    }
  }
}

TEST(Dispatch, WebviewPatternsAndRemoteEntriesMatchAsWritten) {
  config::PagePermissionSet permissions;
  config::PermissionEntry by_webview;
  // The windows list stays empty, so this entry can match by the webview name alone.
  by_webview.webviews = {"side-*"};
  permissions.allowed["plugin:window|title"].push_back(by_webview);
  config::PermissionEntry remote;
  remote.context = config::PermissionContext::Remote;
  remote.remote_url_pattern = "https://*.quelm.example";
  remote.windows = {"main"};
  permissions.allowed["plugin:app|version"].push_back(remote);
  CommandTable commands;
  for (const char* name : {"plugin:window|title", "plugin:app|version"}) {
    commands.add(name, [](const Invocation&) { return Result<json>(json(true)); });
  }

  const std::string local(kLocalOrigin);
  // The caller holds origin, window and webview in that order. Here side-1 is the webview and
  // matches side-*; the next call swaps the two names and is refused, since a webview pattern is
  // not tried on the window.
  EXPECT_TRUE(dispatch("plugin:window|title", json::object(), {local, "x", "side-1"}, permissions,
                       commands));
  EXPECT_FALSE(dispatch("plugin:window|title", json::object(), {local, "side-1", "x"}, permissions,
                        commands));
  EXPECT_TRUE(dispatch("plugin:app|version", json::object(),
                       {"https://app.quelm.example", "main", "main"}, permissions, commands));
  EXPECT_FALSE(dispatch("plugin:app|version", json::object(),
                        {"https://evil.example", "main", "main"}, permissions, commands));
  // A remote entry grants nothing to the local origin, even for the right window.
  EXPECT_FALSE(dispatch("plugin:app|version", json::object(), {local, "main", "main"}, permissions,
                        commands));

  // A denial outweighs a grant.
  permissions.denied["plugin:window|title"].push_back(by_webview);
  // The same call succeeded at the start of this test; the added denial is the one difference.
  EXPECT_FALSE(dispatch("plugin:window|title", json::object(), {local, "x", "side-1"}, permissions,
                        commands));
}

TEST(BridgeMessage, RunsAWellFormedCall) {
  Fixture fixture;
  const Caller caller{std::string(kLocalOrigin), "main", "main"};
  EXPECT_EQ(handle_bridge_message(R"({"cmd":"plugin:window|title","args":{}})", caller,
                                  fixture.permissions, fixture.commands),
            R"({"result":"plugin:window|title"})");
  // A message without args is accepted just like one with an empty object.
  EXPECT_EQ(handle_bridge_message(R"({"cmd":"plugin:window|title"})", caller, fixture.permissions,
                                  fixture.commands),
            R"({"result":"plugin:window|title"})");
  EXPECT_EQ(fixture.runs, 2);
  EXPECT_EQ(handle_bridge_message(R"({"cmd":"plugin:window|title"})",
                                  {"https://app.quelm.example", "main", "main"},
                                  fixture.permissions, fixture.commands),
            R"({"error":"Command plugin:window|title not allowed by ACL"})");
  // Still two: the refused remote call did not reach the handler.
  EXPECT_EQ(fixture.runs, 2);
}

TEST(BridgeMessage, MalformedMessagesGetAnErrorAndRunNothing) {
  std::string huge = R"({"cmd":"plugin:window|title","args":{"x":")";
  // The filler alone is as long as the limit, so the text around it pushes the message over.
  huge.append(kMaxBridgeMessageBytes, 'a');
  huge += R"("}})";
  std::string deep = R"({"cmd":"plugin:window|title","args":{"x":)";
  // The brackets are balanced, which keeps the message valid JSON, and at about 200,000 bytes it
  // is under the length limit. Depth is therefore the one thing wrong with it.
  deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
  struct Case {
    std::string message;
    std::string reply;
  };
  // The first group fails as JSON, which includes a string holding the invalid UTF-8 byte 0xff. An
  // empty, numeric or null command name counts as missing, and args that are present must be an
  // object.
  const Case cases[] = {
      {"", R"({"error":"invalid bridge message: not JSON"})"},
      {"plugin:window|title", R"({"error":"invalid bridge message: not JSON"})"},
      {R"({"cmd":"plugin:window|title")", R"({"error":"invalid bridge message: not JSON"})"},
      {"\"\xff\"", R"({"error":"invalid bridge message: not JSON"})"},
      {"[]", R"({"error":"invalid bridge message: missing command name"})"},
      {"{}", R"({"error":"invalid bridge message: missing command name"})"},
      {R"({"args":{}})", R"({"error":"invalid bridge message: missing command name"})"},
      {R"({"cmd":""})", R"({"error":"invalid bridge message: missing command name"})"},
      {R"({"cmd":7})", R"({"error":"invalid bridge message: missing command name"})"},
      {R"({"cmd":null})", R"({"error":"invalid bridge message: missing command name"})"},
      {R"({"cmd":"plugin:window|title","args":[1]})",
       R"({"error":"invalid bridge message: args must be an object"})"},
      {R"({"cmd":"plugin:window|title","args":"x"})",
       R"({"error":"invalid bridge message: args must be an object"})"},
      {huge, R"({"error":"invalid bridge message: longer than 1048576 bytes"})"},
      {deep, R"({"error":"invalid bridge message: nested more than 64 levels"})"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because the longest message is over a megabyte.
    SCOPED_TRACE(c.message.substr(0, 60));
    Fixture fixture;
    const Caller caller{std::string(kLocalOrigin), "main", "main"};
    EXPECT_EQ(handle_bridge_message(c.message, caller, fixture.permissions, fixture.commands),
              c.reply);
    EXPECT_EQ(fixture.runs, 0);
  }
}

TEST(PagePermissionSet, HoldsOneLocalGrantForMainPerCommand) {
  const config::PagePermissionSet permissions = shell::build_page_permission_set();
  EXPECT_TRUE(permissions.denied.empty());
  ASSERT_FALSE(permissions.allowed.empty());
  // Each entry must be local, name the window main and carry neither webview patterns nor a scope,
  // so a grant cannot widen unnoticed.
  for (const auto& [command, entries] : permissions.allowed) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(command.starts_with("plugin:"));
    EXPECT_FALSE(command.starts_with("plugin:process|") || command.starts_with("plugin:updater|"));
    // An assertion that stops the test, because the checks below index the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].context, config::PermissionContext::Local);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webviews.empty());
    EXPECT_FALSE(entries[0].scope.has_value());
  }
  // Commands that act on the window or print must stay out of the grants; adding one of them to
  // the set fails here.
  for (const char* changing : {"plugin:window|close", "plugin:window|set_title",
                               "plugin:window|set_size", "plugin:webview|print"}) {
    EXPECT_FALSE(permissions.allowed.contains(changing)) << changing;
  }
}

}  // namespace
}  // namespace quelm::shell
