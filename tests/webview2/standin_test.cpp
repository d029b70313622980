// The stand-in WebView2 runtime as a client of the SDK's interfaces sees it, loaded from beside
// this executable as the program loads its loader: completions later on the calling thread, the
// channel's events, reference counts checked and objects destroyed when released, and everything
// dead after the browser process ends. The window tests trust what it reports; this is why.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the SDK's header and WRL rely on its types.
#include <WebView2.h>
#include <wrl/client.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

// The longest a wait may take before it counts as failed; a wait whose condition holds sooner
// returns sooner.
constexpr auto kPatience = std::chrono::seconds(20);

// A completion or event handler calling a function, counted by hand as the program's are.
template <typename Interface, const IID& kIid, typename Method = decltype(&Interface::Invoke)>
class Callback;

// The argument types come from the interface itself: the default Method is the type of its Invoke,
// and this specialization takes it apart into Args. For the environment handler they are HRESULT
// and ICoreWebView2Environment*, so a test passes a lambda with those two parameters.
template <typename Interface, const IID& kIid, typename Owner, typename... Args>
class Callback<Interface, kIid, HRESULT (STDMETHODCALLTYPE Owner::*)(Args...)> final
    : public Interface {
 public:
  explicit Callback(std::function<void(Args...)> call) : call_(std::move(call)) {}
  // Knows IUnknown and the one handler interface. The pointer is set to null on refusal, as COM
  // requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because the object, and its member with it, is gone after the
    // delete.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Answers S_OK whatever the function did; a test reports its findings through captured variables
  // and EXPECT macros.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    call_(args...);
    return S_OK;
  }

 private:
  // Starts at zero, not one: the ComPtr made in callback() adds the first reference. Using a
  // Callback without such a holder would let the first AddRef and Release pair delete it.
  ULONG references_ = 0;
  std::function<void(Args...)> call_;
};

template <typename Interface, const IID& kIid, typename Function>
ComPtr<Interface> callback(Function&& function) {
  return ComPtr<Interface>(new Callback<Interface, kIid>(std::forward<Function>(function)));
}

// The stand-in's channel folder for this process: the stand-in keeps one per process, as the
// program has one, so every test of this executable shares it and reads the events it adds.
std::filesystem::path channel_folder() {
  // A static local is filled once, so the folder is emptied on first use and not again between
  // tests.
  static const std::filesystem::path folder = [] {
    wchar_t temporary[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, temporary);
    // The process id keeps executables running at the same time out of each other's channel.
    auto made = std::filesystem::path(temporary) /
                ("quelm-standin-test-" + std::to_string(::GetCurrentProcessId()));
    // An earlier process may have had the same id; its leftover events would otherwise be read as
    // ours.
    std::filesystem::remove_all(made);
    // command() writes straight into this subfolder, so it has to exist beforehand.
    std::filesystem::create_directories(made / "commands");
    return made;
  }();
  return folder;
}

class StandIn : public ::testing::Test {
 protected:
  // The variable is set anew for every test because one of them clears it.
  void SetUp() override {
    ::SetEnvironmentVariableW(L"QUELM_WEBVIEW2_STANDIN", channel_folder().c_str());
    // The flag limits the search to the executable's own folder, so a loader elsewhere on the path
    // cannot be picked up in its place.
    loader_ = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    ASSERT_NE(loader_, nullptr);
    // decltype takes the signature from the SDK's declaration, so the pointer's type follows the
    // header.
    create_ = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
        reinterpret_cast<void*>(
            ::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(create_, nullptr);
    // Everything already in the file belongs to earlier tests. Were this left at zero, counts such
    // as "one navigate" would include theirs.
    first_event_ = all_events().size();
  }

  // The events written since this test started.
  std::vector<nlohmann::json> events() const {
    // The file is read again on each call, so a result is a snapshot; call again after running
    // messages to see newer events.
    auto all = all_events();
    return {all.begin() + static_cast<std::ptrdiff_t>(first_event_), all.end()};
  }
  std::vector<nlohmann::json> events_named(std::string_view name) const {
    std::vector<nlohmann::json> named;
    for (auto& event : events()) {
      if (event["event"] == name) named.push_back(event);
    }
    return named;
  }

  // Runs the thread's messages until `done` holds; false when it did not within kPatience.
  static bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    MSG message{};
    // The condition is tested before any message runs, so one that already holds returns at once
    // and leaves the queue untouched.
    while (!done()) {
      // The wait below lasts 10 milliseconds at most, so a condition that changes without a
      // message, such as a new line in the events file, is noticed too.
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      // Empties the queue before the condition is tested again, as the wait above wakes for new
      // input and not for messages already seen. Several completions may therefore run between two
      // tests of the condition.
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
    return true;
  }

  // Drops a command into the channel and runs messages until the stand-in reports it done.
  void command(nlohmann::json command) {
    // The counter belongs to the fixture object, so ids start again at "test-1" in each test. That
    // does not confuse the search below, since events_named leaves out the "done" events of
    // earlier tests.
    const std::string id = "test-" + std::to_string(++commands_);
    command["id"] = id;
    // Written under another extension and then renamed, so that the .json name appears only with
    // the whole text in it.
    const auto staged = channel_folder() / "commands" / (id + ".partial");
    // The temporary stream closes at the end of this statement, which puts the text on disk before
    // the rename.
    std::ofstream(staged) << command.dump();
    std::filesystem::rename(staged, channel_folder() / "commands" / (id + ".json"));
    // On failure ASSERT_TRUE returns from this helper alone; the calling test is marked failed but
    // runs on.
    ASSERT_TRUE(pump_until([&] {
      for (const auto& event : events_named("done")) {
        if (event["id"] == id) return true;
      }
      return false;
    })) << "the command "
        << command.dump() << " was not done";
    // A command counts as done even when it failed, so its event is looked up once more for an
    // error.
    for (const auto& event : events_named("done")) {
      if (event["id"] == id) {
        EXPECT_FALSE(event.contains("error")) << event.dump();
      }
    }
  }

  // Starts an environment, checks that the completion has not come inside the call, then runs
  // messages until it has. The result is null if the completion never came or brought none, so
  // callers that need it should assert it.
  ComPtr<ICoreWebView2Environment> make_environment() {
    ComPtr<ICoreWebView2Environment> made;
    bool completed = false;
    const HRESULT started =
        create_(nullptr, L"C:\\profile", nullptr,
                callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                         IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                    [&](HRESULT result, ICoreWebView2Environment* environment) {
                      EXPECT_EQ(result, S_OK);
                      // The assignment takes a reference of its own, which keeps the environment
                      // alive after the handler returns.
                      made = environment;
                      completed = true;
                    })
                    .Get());
    EXPECT_EQ(started, S_OK);
    EXPECT_FALSE(completed) << "the completion came inside the call";
    EXPECT_TRUE(pump_until([&] { return completed; }));
    return made;
  }

  // Works as make_environment does, for a controller in the given parent window; the same later
  // completion is checked.
  ComPtr<ICoreWebView2Controller> make_controller(ICoreWebView2Environment* environment,
                                                  HWND parent) {
    ComPtr<ICoreWebView2Controller> made;
    bool completed = false;
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  parent, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                              [&](HRESULT result, ICoreWebView2Controller* controller) {
                                EXPECT_EQ(result, S_OK);
                                made = controller;
                                completed = true;
                              })
                              .Get()),
              S_OK);
    EXPECT_FALSE(completed) << "the completion came inside the call";
    EXPECT_TRUE(pump_until([&] { return completed; }));
    return made;
  }

  // A window to parent the web view: message-only, as these tests run without a display.
  static HWND parent_window() {
    return ::CreateWindowExW(0, L"STATIC", L"parent", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
  }

  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_ = nullptr;

 private:
  static std::vector<nlohmann::json> all_events() {
    // Before the first event there may be no file; the stream then fails to open and the list is
    // empty.
    std::ifstream file(channel_folder() / "events.jsonl");
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(file, line);) {
      // parse throws on a malformed line, which GoogleTest reports as a failure of the test.
      if (!line.empty()) events.push_back(nlohmann::json::parse(line));
    }
    return events;
  }

  HMODULE loader_ = nullptr;
  // Index into the whole file of the first event that belongs to this test.
  std::size_t first_event_ = 0;
  int commands_ = 0;
};

TEST_F(StandIn, RefusesAnEnvironmentWithoutItsChannel) {
  ::SetEnvironmentVariableW(L"QUELM_WEBVIEW2_STANDIN", nullptr);
  bool completed = false;
  EXPECT_EQ(create_(nullptr, nullptr, nullptr,
                    callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                        [&](HRESULT, ICoreWebView2Environment*) { completed = true; })
                        .Get()),
            E_FAIL);
  EXPECT_FALSE(completed);
  EXPECT_TRUE(events().empty());
}

// Follows one web view from creation to release: handlers and a script are added, a page is
// navigated to, messages are posted, and the references are dropped. What the interfaces answer is
// compared with what the channel recorded.
TEST_F(StandIn, ServesAWindowsWebViewAndDestroysWhatIsReleased) {
  const HWND parent = parent_window();
  auto environment = make_environment();
  ASSERT_TRUE(environment);
  auto controller = make_controller(environment.Get(), parent);
  ASSERT_TRUE(controller);
  ComPtr<ICoreWebView2> web_view;
  ASSERT_EQ(controller->get_CoreWebView2(&web_view), S_OK);
  EXPECT_EQ(controller->put_Bounds(RECT{0, 0, 640, 480}), S_OK);

  std::vector<std::string> seen;
  // One token serves all three handlers, each call overwriting it, because none of them is removed
  // again.
  EventRegistrationToken token{};
  web_view->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler,
               IID_ICoreWebView2NavigationStartingEventHandler>(
          [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) {
            seen.push_back("starting");
          })
          .Get(),
      &token);
  web_view->add_ContentLoading(
      callback<ICoreWebView2ContentLoadingEventHandler,
               IID_ICoreWebView2ContentLoadingEventHandler>(
          [&](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) { seen.push_back("loading"); })
          .Get(),
      &token);
  web_view->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler,
               IID_ICoreWebView2NavigationCompletedEventHandler>(
          [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            seen.push_back(success ? "completed" : "failed");
          })
          .Get(),
      &token);

  // Doubles as the sign that the completion came: it is empty until the handler stores the id.
  std::wstring script_id;
  ASSERT_EQ(web_view->AddScriptToExecuteOnDocumentCreated(
                L"window.marker = 1;",
                callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                         IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                    [&](HRESULT result, LPCWSTR id) {
                      EXPECT_EQ(result, S_OK);
                      script_id = id;
                    })
                    .Get()),
            S_OK);
  EXPECT_TRUE(script_id.empty()) << "the completion came inside the call";
  ASSERT_TRUE(pump_until([&] { return !script_id.empty(); }));
  ASSERT_EQ(web_view->Navigate(L"https://127.0.0.1:43001/"), S_OK);
  // No message has run since Navigate, so an event seen by now would have been raised inside the
  // call.
  EXPECT_TRUE(seen.empty()) << "navigation events came inside Navigate";
  ASSERT_TRUE(pump_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"starting", "loading", "completed"}));
  // The string belongs to the caller, who frees it with CoTaskMemFree, as is COM's rule for
  // returned strings.
  LPWSTR source = nullptr;
  ASSERT_EQ(web_view->get_Source(&source), S_OK);
  EXPECT_STREQ(source, L"https://127.0.0.1:43001/");
  ::CoTaskMemFree(source);
  EXPECT_EQ(web_view->PostWebMessageAsJson(L"{\"id\":1}"), S_OK);
  EXPECT_EQ(web_view->PostWebMessageAsJson(L"{not json"), E_INVALIDARG);

  ASSERT_EQ(events_named("bounds").size(), 1u);
  EXPECT_EQ(events_named("bounds")[0]["right"], 640);
  ASSERT_EQ(events_named("script-added").size(), 1u);
  EXPECT_EQ(events_named("script-added")[0]["script"], "window.marker = 1;");
  ASSERT_EQ(events_named("navigate").size(), 1u);
  // Both posts are recorded, the one refused with E_INVALIDARG included, in the order they were
  // made.
  ASSERT_EQ(events_named("posted-message").size(), 2u);
  EXPECT_EQ(events_named("posted-message")[0]["json"], "{\"id\":1}");
  EXPECT_EQ(events_named("environment")[0]["user_data_folder"], "C:\\profile");

  // Released in the order the program releases them; each reaches zero and says so.
  EXPECT_EQ(controller->Close(), S_OK);
  // Close leaves the web view object alive, since this test still holds it, but its calls now
  // fail.
  EXPECT_EQ(web_view->Navigate(L"https://127.0.0.1:43001/"),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // The order matters: the destroyed events are compared below with web view, controller,
  // environment.
  web_view.Reset();
  controller.Reset();
  environment.Reset();
  ASSERT_TRUE(pump_until([&] { return events_named("destroyed").size() == 3; }))
      << events_named("destroyed").size() << " objects destroyed";
  std::vector<std::string> destroyed;
  for (const auto& event : events_named("destroyed")) destroyed.push_back(event["which"]);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"webview", "controller", "environment"}));
  EXPECT_EQ(events_named("controller-closed").size(), 1u);
  EXPECT_TRUE(events_named("reference-leak").empty());
  ::DestroyWindow(parent);
}

// Sends the same permission request three times to one handler: used properly, with its arguments
// kept, and with them released once too often. The first round shows that correct use reports
// nothing.
TEST_F(StandIn, ReportsAnEventArgumentKeptOrReleasedTwice) {
  const HWND parent = parent_window();
  auto environment = make_environment();
  auto controller = make_controller(environment.Get(), parent);
  ComPtr<ICoreWebView2> web_view;
  ASSERT_EQ(controller->get_CoreWebView2(&web_view), S_OK);

  // The handler captures this by reference, so changing it between commands changes what the same
  // handler does next.
  enum class Misuse { kNone, kKeep, kReleaseTwice } misuse = Misuse::kNone;
  ComPtr<ICoreWebView2PermissionRequestedEventArgs> kept;
  EventRegistrationToken token{};
  web_view->add_PermissionRequested(
      callback<ICoreWebView2PermissionRequestedEventHandler,
               IID_ICoreWebView2PermissionRequestedEventHandler>(
          [&](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            if (misuse == Misuse::kKeep) kept = args;
            // Gives up a reference the handler does not own, as arguments are lent for the length
            // of the call.
            if (misuse == Misuse::kReleaseTwice) args->Release();
          })
          .Get(),
      &token);
  const nlohmann::json permission = {
      {"command", "permission"}, {"uri", "https://127.0.0.1:43001/"}, {"kind", 0}};

  command(permission);
  EXPECT_TRUE(events_named("reference-leak").empty());
  ASSERT_EQ(events_named("permission-answered").size(), 1u);
  EXPECT_EQ(events_named("permission-answered")[0]["state"], "deny");

  misuse = Misuse::kKeep;
  command(permission);
  ASSERT_EQ(events_named("reference-leak").size(), 1u);
  EXPECT_EQ(events_named("reference-leak")[0]["references"], 1);
  kept.Reset();  // the stand-in let the kept object live for its holder

  misuse = Misuse::kReleaseTwice;
  command(permission);
  // Events add up over the test, so the second leak is the entry at index 1.
  ASSERT_EQ(events_named("reference-leak").size(), 2u);
  EXPECT_EQ(events_named("reference-leak")[1]["of"], "PermissionRequested");
  // The number is the difference from correct use: 1 for a reference kept, -1 for one released too
  // many.
  EXPECT_EQ(events_named("reference-leak")[1]["references"], -1);

  controller->Close();
  ::DestroyWindow(parent);
}

// Contrasts two failures: after a renderer's end the web view still answers, while after the
// browser process ends its objects refuse calls, Close excepted, until a new environment is made.
TEST_F(StandIn, LeavesEverythingDeadOnceTheBrowserProcessEnds) {
  const HWND parent = parent_window();
  auto environment = make_environment();
  auto controller = make_controller(environment.Get(), parent);
  ComPtr<ICoreWebView2> web_view;
  ASSERT_EQ(controller->get_CoreWebView2(&web_view), S_OK);
  // The exit event is declared on this later interface, so the environment is asked for it.
  ComPtr<ICoreWebView2Environment5> watched;
  ASSERT_EQ(environment->QueryInterface(IID_ICoreWebView2Environment5,
                                        reinterpret_cast<void**>(watched.GetAddressOf())),
            S_OK);

  std::vector<int> failures;
  std::vector<int> exits;
  // Holds what Reload answered inside the latest ProcessFailed event, and is overwritten by each
  // one.
  HRESULT call_during_event = S_OK;
  EventRegistrationToken token{};
  web_view->add_ProcessFailed(
      callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
          [&](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            failures.push_back(kind);
            call_during_event = sender->Reload();
          })
          .Get(),
      &token);
  watched->add_BrowserProcessExited(
      callback<ICoreWebView2BrowserProcessExitedEventHandler,
               IID_ICoreWebView2BrowserProcessExitedEventHandler>(
          [&](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs* args) {
            COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind{};
            args->get_BrowserProcessExitKind(&kind);
            exits.push_back(kind);
          })
          .Get(),
      &token);

  command({{"command", "process-failed"},
           {"kind", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED}});
  EXPECT_EQ(failures, std::vector<int>{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED});
  EXPECT_EQ(call_during_event, S_OK) << "a renderer's end leaves the web view usable";

  command({{"command", "browser-exit"}});
  // The browser's end adds one failure to the earlier one, and reaches the environment's exit
  // handler as well.
  EXPECT_EQ(failures, (std::vector<int>{COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                        COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED}));
  EXPECT_EQ(exits, std::vector<int>{COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED});
  const HRESULT dead = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // The objects are dead by the time the handler runs, not just after it returns.
  EXPECT_EQ(call_during_event, dead);
  EXPECT_EQ(web_view->Navigate(L"https://127.0.0.1:43001/"), dead);
  ComPtr<ICoreWebView2Settings> settings;
  EXPECT_EQ(web_view->get_Settings(&settings), dead);
  EXPECT_EQ(controller->put_IsVisible(TRUE), dead);
  // With a null handler the answer is still the invalid state, so that is what a dead environment
  // reports first.
  EXPECT_EQ(environment->CreateCoreWebView2Controller(parent, nullptr), dead);
  // Close still succeeds, so cleanup need not know whether the browser is alive.
  EXPECT_EQ(controller->Close(), S_OK);

  // A new environment serves again.
  auto next = make_environment();
  ASSERT_TRUE(next);
  EXPECT_TRUE(make_controller(next.Get(), parent));
  ::DestroyWindow(parent);
}

TEST_F(StandIn, AnswersOnItsUiThreadOnly) {
  const HWND parent = parent_window();
  auto environment = make_environment();
  auto controller = make_controller(environment.Get(), parent);
  ComPtr<ICoreWebView2> web_view;
  ASSERT_EQ(controller->get_CoreWebView2(&web_view), S_OK);
  HRESULT navigated = S_OK;
  // Joining at once makes the result ready to read and means the two threads never use the web
  // view together.
  std::thread([&] { navigated = web_view->Navigate(L"https://127.0.0.1:43001/"); }).join();
  EXPECT_EQ(navigated, RPC_E_WRONG_THREAD);
  ASSERT_EQ(events_named("wrong-thread").size(), 1u);
  // Looks for the method's name within the text, so the recorded call may say more than that.
  EXPECT_NE(events_named("wrong-thread")[0]["call"].get<std::string>().find("Navigate"),
            std::string::npos);
  // The refused call stopped before it was recorded as a navigation.
  EXPECT_TRUE(events_named("navigate").empty());
  controller->Close();
  ::DestroyWindow(parent);
}

// A file in the channel folder named after a step makes that step fail once with the code written
// in it. Controller creation can fail in two places, in the call or in its completion, and both
// are tried.
TEST_F(StandIn, FailsEachStepOnceAsTheChannelAsks) {
  const HWND parent = parent_window();
  auto environment = make_environment();
  auto write = [](const char* name, const char* text) {
    std::ofstream(channel_folder() / name) << text;
  };

  // With "now" the call itself returns the error; 0x80070005 is E_ACCESSDENIED.
  write("fail-controller", "0x80070005 now");
  EXPECT_EQ(environment->CreateCoreWebView2Controller(
                parent, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                            [](HRESULT, ICoreWebView2Controller*) {})
                            .Get()),
            E_ACCESSDENIED);
  // The file is gone once used, which is what limits the failure to one call.
  EXPECT_FALSE(std::filesystem::exists(channel_folder() / "fail-controller"));

  // Without "now" the call succeeds and the error arrives in the completion.
  write("fail-controller", "0x80070005");
  HRESULT completed_with = S_OK;
  bool completed = false;
  EXPECT_EQ(environment->CreateCoreWebView2Controller(
                parent, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                 IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                            [&](HRESULT result, ICoreWebView2Controller* controller) {
                              completed_with = result;
                              // Set only when no controller came with the error; otherwise the
                              // wait below would run out and fail the test.
                              completed = controller == nullptr;
                            })
                            .Get()),
            S_OK);
  ASSERT_TRUE(pump_until([&] { return completed; }));
  EXPECT_EQ(completed_with, E_ACCESSDENIED);

  // Used up: the next one works, and so does a navigation after its one failure.
  auto controller = make_controller(environment.Get(), parent);
  ASSERT_TRUE(controller);
  ComPtr<ICoreWebView2> web_view;
  ASSERT_EQ(controller->get_CoreWebView2(&web_view), S_OK);
  // Navigate returns this error directly, without "now" in the file; 0x80070057 is E_INVALIDARG.
  write("fail-navigate", "0x80070057");
  EXPECT_EQ(web_view->Navigate(L"https://127.0.0.1:43001/"), E_INVALIDARG);
  EXPECT_EQ(web_view->Navigate(L"https://127.0.0.1:43001/"), S_OK);
  controller->Close();
  ::DestroyWindow(parent);
}

}  // namespace
