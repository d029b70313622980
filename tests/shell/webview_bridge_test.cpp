#include "shell/webview_bridge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/page_permissions.hpp"

namespace quelm::shell {
namespace {

using nlohmann::json;

// Tuple origins as browsers serialise them; every other address is opaque. That includes blob:
// and about: documents, which a browser would give their creator's origin: the bridge grants them
// nothing rather than guess.
TEST(OriginOfAddress, SerialisesTupleOriginsAndMakesTheRestOpaque) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.quelm.example/", "https://app.quelm.example"},
      {"https://app.quelm.example/a/b?q=1#top", "https://app.quelm.example"},
      {"HTTPS://App.Quelm.Example:443/", "https://app.quelm.example"},
      {"https://app.quelm.example:8443/x", "https://app.quelm.example:8443"},
      {"http://127.0.0.1:3001/health", "http://127.0.0.1:3001"},
      {"http://[::1]:80/", "http://[::1]"},
      {"https://user:secret@app.quelm.example/", "https://app.quelm.example"},
      {"https://a@b@app.quelm.example:1/", "https://app.quelm.example:1"},
      {"wss://app.quelm.example/socket", "wss://app.quelm.example"},
      {"about:blank", "null"},
      {"data:text/html,<p>hi</p>", "null"},
      {"file:///C:/Users/page.html", "null"},
      {"blob:https://app.quelm.example/1234", "null"},
      {"quelm://localhost/index.html", "quelm://localhost"},
      {"quelm://localhost/", "quelm://localhost"},
      {"quelm://localhost.evil/index.html", "null"},
      {"quelm://other/index.html", "null"},
      {"", "null"},
      {"not an address", "null"},
  };
  for (const auto& [address, origin] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(origin_of_address(address), origin);
  }
}

// The permission set as the program ships it, with one command granted to the hosted origin and
// the "main" window, and one plugin command that no page is granted.
struct Fixture {
  config::PagePermissionSet permissions = shell::build_page_permission_set();
  CommandTable commands;
  int runs = 0;

  Fixture() {
    config::PermissionEntry hosted;
    hosted.context = config::PermissionContext::Remote;
    hosted.remote_url_pattern = "https://app.quelm.example";
    hosted.windows = {"main"};
    permissions.allowed["plugin:app|version"].push_back(hosted);
    for (const char* name : {"plugin:app|version", "plugin:process|exit"}) {
      commands.add(name, [this](const Invocation& call) -> Result<json> {
        ++runs;
        return json(call.args);
      });
    }
  }
};

TEST(PostedMessage, RepliesWithTheIdOrNotAtAll) {
  const Caller hosted{"https://app.quelm.example", "main", "main"};
  const std::string too_long(kMaxBridgeMessageBytes, ' ');
  const std::string deep = std::string(R"({"id":8,"args":)") + std::string(100, '[');
  struct Case {
    std::string message;
    std::optional<json> reply;
    int runs;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"plugin:app|version","args":{"a":"ñ"}})",
       json{{"id", 1}, {"result", {{"a", "ñ"}}}}, 1},
      {R"({"id":2,"cmd":"plugin:app|version"})", json{{"id", 2}, {"result", json::object()}}, 1},
      // Refused whatever the message says about its own origin or window.
      {R"({"id":3,"cmd":"plugin:process|exit","args":{"code":3},"origin":"quelm://localhost"})",
       json{{"id", 3}, {"error", "Command plugin:process|exit not allowed by ACL"}}, 0},
      {R"({"id":4,"cmd":"no_such"})",
       json{{"id", 4}, {"error", "Command no_such not allowed by ACL"}}, 0},
      {R"({"id":5,"cmd":"plugin:app|version","args":[1]})",
       json{{"id", 5}, {"error", "invalid bridge message: args must be an object"}}, 0},
      {R"({"id":6,"cmd":7})",
       json{{"id", 6}, {"error", "invalid bridge message: missing command name"}}, 0},
      {R"({"id":-7})", json{{"id", -7}, {"error", "invalid bridge message: missing command name"}},
       0},
      {R"({"id":9,"cmd":"x","pad":")" + too_long + "\"}",
       json{{"id", 9},
            {"error", "invalid bridge message: longer than " +
                          std::to_string(kMaxBridgeMessageBytes) + " bytes"}},
       0},
      {deep, json{{"id", 8}, {"error", "invalid bridge message: nested more than 64 levels"}}, 0},
      // Nothing to match a reply to.
      {R"({"cmd":"plugin:app|version"})", std::nullopt, 0},
      {R"({"id":"1","cmd":"plugin:app|version"})", std::nullopt, 0},
      {R"({"id":1.5,"cmd":"plugin:app|version"})", std::nullopt, 0},
      {R"("{\"id\":1,\"cmd\":\"plugin:app|version\"}")", std::nullopt, 0},
      {"not json", std::nullopt, 0},
      {"[1,2]", std::nullopt, 0},
      {R"({"cmd":"x","id":1,"pad":")" + too_long + "\"}", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    Fixture fixture;
    const auto reply =
        answer_posted_message(c.message, hosted, fixture.permissions, fixture.commands);
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (reply) {
      EXPECT_EQ(json::parse(*reply), *c.reply);
    }
    EXPECT_EQ(fixture.runs, c.runs);
  }
}

TEST(PostedMessage, TheCallerDecidesNotTheMessage) {
  const std::string message = R"({"id":1,"cmd":"plugin:app|version"})";
  Fixture fixture;
  for (const Caller& caller :
       {Caller{"https://evil.example", "main", "main"}, Caller{"null", "main", "main"},
        Caller{"https://app.quelm.example", "other", "other"}}) {
    SCOPED_TRACE(caller.origin + " " + caller.window_label);
    const auto reply =
        answer_posted_message(message, caller, fixture.permissions, fixture.commands);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::parse(*reply)["error"], "Command plugin:app|version not allowed by ACL");
  }
  EXPECT_EQ(fixture.runs, 0);
}

TEST(Permission, NamedKindsAreTheRuntimesAndTheRestIsDeniedToOtherOrigins) {
  const std::string hosted = "https://app.quelm.example";
  using enum PermissionKind;
  using enum PermissionAnswer;
  struct Case {
    PermissionKind kind;
    const char* origin;
    PermissionAnswer answer;
  };
  const Case cases[] = {
      {kNamed, "https://app.quelm.example", kRuntimeDefault},
      {kNamed, "https://ads.example", kRuntimeDefault},
      {kUnnamed, "https://app.quelm.example", kRuntimeDefault},
      {kLocalNetwork, "https://app.quelm.example", kRuntimeDefault},
      {kLoopbackNetwork, "https://app.quelm.example", kAllow},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.origin);
    EXPECT_EQ(answer_permission(row.kind, row.origin, hosted), row.answer);
  }
  // Every other origin: a third-party frame, another port or scheme, an opaque document.
  for (const char* other : {"https://ads.example", "https://app.quelm.example:8443",
                            "http://app.quelm.example", "null"}) {
    for (PermissionKind kind : {kUnnamed, kLoopbackNetwork, kLocalNetwork}) {
      SCOPED_TRACE(other);
      EXPECT_EQ(answer_permission(kind, other, hosted), kDeny);
    }
  }
  EXPECT_EQ(answer_permission(kLoopbackNetwork, "null", "null"), kDeny);
}

// The script runs in Node against a stand-in of the web view's messaging object.
TEST(BridgeScript, PostsTheEnvelopeAndSettlesReplies) {
  const auto script = std::filesystem::path(testing::TempDir()) / "bridge_script.js";
  std::ofstream(script, std::ios::binary) << bridge_script();
  const std::string command =
      std::string("node ") + QUELM_BRIDGE_SCRIPT_CHECK + " " + script.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace quelm::shell
