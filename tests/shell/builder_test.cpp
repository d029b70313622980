/*
 * Builds the application without opening a window and checks what the builder wires together:
 * plugins, configuration, permissions and the built-in commands. Plugins are initialised during
 * the build, in the order they were added, and the first failure ends it with that plugin's error.
 * Afterwards the tests send JSON calls through the same bridge a page would use and compare the
 * parsed replies. The shared runtime, which runs posted work on a thread of its own, is tested
 * last.
 */
#include "shell/builder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "shell/page_permissions.hpp"
#include "shell/runtime.hpp"

namespace quelm::shell {
namespace {

using nlohmann::json;

// Four bytes for each pixel of a square icon, all zero, since no test here looks at the image.
const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> kIcon{};

// Made afresh for each build, from the real configuration and permission set but with no embedded
// assets.
AppContext test_context() {
  auto config = config::build_app_config();
  EXPECT_TRUE(config.has_value());
  return AppContext{.config = std::move(*config),
                    .permissions = shell::build_page_permission_set(),
                    .assets = {},
                    .window_icon = WindowIconPixels(kIcon)};
}

const Caller kLocalMain{std::string(kLocalOrigin), "main", "main"};

// Sends the message as text and parses the reply, so the tests compare JSON values and not spacing
// or key order. A reply that is not JSON would throw and fail the test.
json call(App& app, const json& message, const Caller& caller = kLocalMain) {
  return json::parse(app.bridge_call(message.dump(), caller));
}

TEST(Builder, InitialisesPluginsInOrderWithTheirSections) {
  std::vector<std::string> order;
  json updater_section;
  Builder builder;
  builder
      .plugin({.name = "process",
               .commands = {"exit"},
               .handle_command = nullptr,
               .initialise = [&](const nlohmann::ordered_json& section) -> Result<void> {
                 order.push_back("process");
                 // The configuration has no section for this plugin, which it is told by a null
                 // value rather than by being skipped.
                 EXPECT_TRUE(section.is_null());
                 return {};
               }})
      .plugin({.name = "updater",
               .commands = {"check"},
               .handle_command = nullptr,
               .initialise = [&](const nlohmann::ordered_json& section) -> Result<void> {
                 order.push_back("updater");
                 // Copied into a plain json, which sorts its keys, so the comparison at the end
                 // does not depend on the order in the configuration.
                 updater_section = section;
                 return {};
               }});
  // A second context, made the same way as the one being built, supplies the expected section
  // without reading it back from the application.
  const AppContext context = test_context();
  const json expected_section = context.config.updater;
  auto app = builder.build(test_context());
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(order, (std::vector<std::string>{"process", "updater"}));
  EXPECT_EQ(updater_section, expected_section);
}

TEST(Builder, AFailingInitialisationFailsTheBuild) {
  bool later_initialised = false;
  Builder builder;
  builder
      .plugin({.name = "updater",
               .commands = {},
               .handle_command = nullptr,
               .initialise = [](const nlohmann::ordered_json&) -> Result<void> {
                 return failure(
                     "The configured updater endpoint must use a secure protocol like "
                     "`https`.");
               }})
      .plugin({.name = "later",
               .commands = {},
               .handle_command = nullptr,
               .initialise = [&](const nlohmann::ordered_json&) -> Result<void> {
                 // Must not run: the plugin added before this one has already failed the build.
                 later_initialised = true;
                 return {};
               }});
  auto app = builder.build(test_context());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  // Together with the unchanged error text above, this shows that the build stops at the failing
  // plugin.
  EXPECT_FALSE(later_initialised);
}

TEST(Builder, PluginCommandsAreRegisteredButGrantedToNoPage) {
  int runs = 0;
  Builder builder;
  builder.plugin(
      {.name = "process",
       .commands = {"exit", "restart"},
       .handle_command = [&](std::string_view, const json&, const AppHandle&) -> Result<json> {
         // Would answer successfully if it were reached, so a refusal below can only come from the
         // check in front of it.
         ++runs;
         return json(nullptr);
       },
       .initialise = nullptr});
  auto app = builder.build(test_context());
  ASSERT_TRUE(app.has_value());
  // Being local does not help here: the page's own origin is refused with the same text as a
  // remote one.
  for (const Caller& caller : {kLocalMain, Caller{"https://app.quelm.example", "main", "main"}}) {
    EXPECT_EQ(call(*app, {{"cmd", "plugin:process|exit"}, {"args", {{"code", 3}}}}, caller),
              json({{"error", "Command plugin:process|exit not allowed by ACL"}}));
    EXPECT_EQ(call(*app, {{"cmd", "plugin:process|restart"}}, caller),
              json({{"error", "Command plugin:process|restart not allowed by ACL"}}));
  }
  EXPECT_EQ(runs, 0);
}

TEST(CoreCommands, EveryGrantedCommandIsHandled) {
  auto app = Builder().build(test_context());
  ASSERT_TRUE(app.has_value());
  // Walks the real permission set, so a command granted there without a handler fails here by
  // name.
  for (const auto& [command, entries] : shell::build_page_permission_set().allowed) {
    SCOPED_TRACE(command);
    const json reply = call(*app, {{"cmd", command}});
    // No window is open and no arguments are sent, so many commands may rightly answer with an
    // error. Two texts are ruled out: not found, meaning no handler, and not allowed, meaning the
    // grant did not work.
    if (reply.contains("error")) {
      EXPECT_NE(reply["error"], "Command " + command + " not found");
      EXPECT_NE(reply["error"], "Command " + command + " not allowed by ACL");
    }
  }
}

TEST(CoreCommands, AnswerFromTheConfigurationAndPathArithmetic) {
  // The final 1 replaces a value already in the environment, so the expected paths do not depend
  // on the user's own data directory.
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "/tmp/quelm-data-test", 1), 0);
  auto app = Builder().build(test_context());
  ASSERT_TRUE(app.has_value());
  const std::string identifier = app->handle().config().identifier;
  struct Case {
    json message;
    json reply;
  };
  // Paths are worked out as text: joining "a", "b/../c" and "d.txt" lets ".." cancel "b" and gives
  // "a/c/d.txt", and the extension of "y.tar.gz" is just "gz". Wrong argument types are reported
  // with the argument, the command and the expected type. The last case is granted and handled,
  // but fails because no window was opened.
  const Case cases[] = {
      {{{"cmd", "plugin:app|name"}}, {{"result", "QUELM Voraridaru"}}},
      {{{"cmd", "plugin:app|version"}}, {{"result", "1.0.2"}}},
      {{{"cmd", "plugin:app|identifier"}}, {{"result", identifier}}},
      {{{"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", "appLocalData"}}}},
       {{"result", "/tmp/quelm-data-test/" + identifier}}},
      {{{"cmd", "plugin:path|resolve_directory"}, {"args", {{"directory", "nowhere"}}}},
       {{"error", "unknown directory `nowhere`"}}},
      {{{"cmd", "plugin:path|join"}, {"args", {{"paths", {"a", "b/../c", "d.txt"}}}}},
       {{"result", "a/c/d.txt"}}},
      {{{"cmd", "plugin:path|join"}, {"args", {{"paths", {"a", 1}}}}},
       {{"error",
         "invalid args `paths` for command `plugin:path|join`: expected an array of strings"}}},
      {{{"cmd", "plugin:path|basename"}, {"args", {{"path", "/x/y.tar.gz"}}}},
       {{"result", "y.tar.gz"}}},
      {{{"cmd", "plugin:path|extname"}, {"args", {{"path", "/x/y.tar.gz"}}}}, {{"result", "gz"}}},
      {{{"cmd", "plugin:path|dirname"}, {"args", {{"path", "/x/y"}}}}, {{"result", "/x"}}},
      {{{"cmd", "plugin:path|is_absolute"}, {"args", {{"path", "x/y"}}}}, {{"result", false}}},
      {{{"cmd", "plugin:path|normalize"}, {"args", json::object()}},
       {{"error", "invalid args `path` for command `plugin:path|normalize`: expected a string"}}},
      {{{"cmd", "plugin:event|listen"}, {"args", {{"event", "bad name!"}}}},
       {{"error", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."}}},
      {{{"cmd", "plugin:window|title"}}, {{"error", "window not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(call(*app, c.message), c.reply);
  }
  // The program's own handle must give the same directory as the page's appLocalData call above.
  auto data_dir = app->handle().local_data_dir();
  ASSERT_TRUE(data_dir.has_value());
  EXPECT_EQ(*data_dir, std::filesystem::path("/tmp/quelm-data-test") / identifier);
}

TEST(SharedRuntime, RunsSpawnedWorkOnAnotherThread) {
  std::promise<std::thread::id> ran_on;
  // The task writes to a local promise by reference, so the test has to wait for it before
  // returning.
  boost::asio::post(shared_runtime(), [&] { ran_on.set_value(std::this_thread::get_id()); });
  auto future = ran_on.get_future();
  // The time limit turns a runtime that never runs the task into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  // Repeated calls must return one and the same object.
  EXPECT_EQ(&shared_runtime(), &shared_runtime());
}

}  // namespace
}  // namespace quelm::shell
