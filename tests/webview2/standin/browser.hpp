/*
 * Declares in-process COM objects that take the place of the WebView2 runtime, so window code can
 * run against them while a test drives and records what happens. Control enters from two sides:
 * the program calls SDK methods, which first pass through check_call for the thread and liveness
 * test, and the channel's commands reach the raise functions, which call the handlers the program
 * registered. A Controller holds a WebView, and both hold their Environment through ComPtr, so the
 * environment outlives them. The single Runtime ties the parts together with the dispatcher, the
 * live object lists and the held script completions. An environment must come first, since logging
 * needs the channel.
 */
#pragma once

// The stand-in's browser: the environment, its controllers and their web views and settings, as
// far as the program's real window code goes, plus the process-wide state that the runtime's
// browser process would hold. Everything runs on the thread that created the environment (the
// program's UI thread); completions arrive later through the dispatcher's message-only window,
// never inside the call that asked, as the runtime delivers them.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

#include "standin/channel.hpp"
#include "standin/com.hpp"
#include "standin/event_args.hpp"

namespace quelm::webview2_standin {

// Runtime's lists hold pointers to these classes and are declared before the classes themselves,
// so the names have to be introduced here. Pointers to incomplete types are enough for the lists,
// because nothing above the class definitions calls a member.
class Environment;
class Controller;
class WebView;

// Runs work later on the UI thread through a message-only window of the stand-in's own, and polls
// the channel's commands from a timer on that window.
class Dispatcher final {
 public:
  // Makes the window on the calling thread once, and starts the ~20 ms poll timer.
  void start(std::function<void()> poll);
  // A task runs after the caller has returned, so whatever it captures must still exist by then. A
  // lambda that uses a COM object should hold a ComPtr to it; a raw pointer or a reference to a
  // local could dangle once the message is handled.
  void post(std::function<void()> task);

 private:
  // Static because Windows calls a window procedure through a plain function pointer, which has no
  // place for a this pointer. The procedure therefore has to find its Dispatcher by some other
  // route before it can touch window_ or poll_.
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Null until start has made the window. Windows delivers a window's messages on the thread that
  // created it, which is how the choice of thread in start decides where posted tasks and the poll
  // run.
  HWND window_ = nullptr;
  std::function<void()> poll_;
};

// The state that the runtime keeps in its browser process: one per program process, as the
// program's objects reach it from a plain exported function. The object lists hold the live
// objects without a reference: each adds itself when made and leaves when destroyed.
struct Runtime {
  // Empty at first, and a Channel cannot be used before one is put here. An optional lets the
  // Runtime exist before the channel can be opened.
  std::optional<Channel> channel;
  Dispatcher dispatcher;
  // These are plain pointers, so an entry is valid just as long as its object lives. A handler
  // called during a walk over a list may release the last reference to an object or create a new
  // one, which changes the vector and invalidates its iterators; a loop that raises events has to
  // allow for that.
  std::vector<Environment*> environments;
  std::vector<Controller*> controllers;
  std::vector<WebView*> web_views;
  // Script completions that wait for release-script while hold-script exists.
  std::vector<std::function<void()>> held_scripts;
  HWND main_parent = nullptr;  // the parent window of the first controller
  // Zero is never a valid Windows thread identifier, so it can stand for a thread that is not yet
  // known.
  DWORD ui_thread = 0;         // the thread that asked for the first environment
  // Kept here and not in WebView, so all web views draw from one sequence and two views cannot be
  // given the same navigation number.
  UINT64 next_navigation = 1;
};
Runtime& runtime();

// Appends to the channel's events (there is always a channel once an environment exists).
void log(nlohmann::json event);

// The runtime's objects answer on their UI thread only: a call from another thread fails with
// RPC_E_WRONG_THREAD, as the runtime's do, and is recorded as a `wrong-thread` event naming it.
// Then, `dead` (a closed or browser-less object) fails with ERROR_INVALID_STATE.
HRESULT check_call(bool dead, const std::source_location& where);

// Raises one event whose arguments `args` are new (count 1, the raiser's) through `invoke`, then
// reads the answer with `answered` once the handlers have returned or, when one of them took a
// deferral, once it is completed. The count must then be back to the raiser's one reference:
// any other count is a reference the program kept or released once too often, recorded as a
// `reference-leak`. A kept object stays alive for the program; an over-released one is deleted.
template <typename Args>
void raise_checked(const char* event, Args* args, const std::function<void(Args*)>& invoke,
                   std::function<void(Args*)> answered = {}) {
  // Pinning comes before the handlers run, because a handler that releases too often can bring the
  // count to zero. The pin keeps the object in memory through that, so the count can still be read
  // afterwards.
  args->pin();
  invoke(args);
  // The lambda may run long after this function has returned, so it copies the pointers and takes
  // over the answered function. It holds args as a raw pointer on purpose: a ComPtr would add a
  // reference of its own and spoil the count. The event name is also copied as a bare pointer, so
  // callers must pass a string that lives on, such as a literal.
  auto finish = [event, args, answered = std::move(answered)] {
    // Runs before the raiser's reference is given up, while the arguments still hold what the
    // handlers set. An empty function means the event has no answer to read.
    if (answered) answered(args);
    // The raiser's one reference is subtracted, so zero means balanced. A handler that calls
    // AddRef once without Release leaves a count of 2 and logs 1; one that calls Release once too
    // often leaves 0 and logs -1. The sign therefore tells a kept object from an over-released
    // one.
    if (const long extra = args->references() - 1; extra != 0) {
      log({{"event", "reference-leak"}, {"of", event}, {"references", extra}});
    }
    // The count is read above, before this Release, as it would otherwise be one lower. The pin
    // goes last, since it is what keeps the object in memory when the count falls to zero. After
    // unpin the object may be gone, so nothing may touch args from there on.
    args->Release();
    args->unpin();
  };
  // Arguments that do not derive from Deferrable have no deferral functions, so this branch must
  // be dropped at compile time. An ordinary if would not compile for those types.
  if constexpr (std::is_base_of_v<Deferrable, Args>) {
    // Asked after invoke, because the handlers are what take a deferral. While one is pending, the
    // program may still change its answer and may rightly hold references, so reading either now
    // would be too early.
    if (args->deferral_pending()) {
      // The closing steps are handed over whole, and the return below keeps them from running here
      // as well. Running them twice would release the raiser's reference twice.
      args->when_completed(std::move(finish));
      return;
    }
  }
  finish();
}

// The loader's CreateCoreWebView2EnvironmentWithOptions.
HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder,
                           ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Runs the commands waiting in the channel (the dispatcher's timer calls this).
void run_pending_commands();

// The browser process ends: ProcessFailed (BROWSER_PROCESS_EXITED) on every live web view,
// BrowserProcessExited (FAILED) on every live environment; all of them are dead from then on.
void end_browser_process();

// The web view that the test's commands address: the oldest one neither closed nor dead.
WebView* current_web_view();

inline constexpr wchar_t kBrowserVersion[] = L"131.0.2903.112";

// Holds one web view's settings as plain values. It has no link back to the web view or the
// environment and no closed or dead flag, so nothing in this class ties a setting to the state of
// its view. The base list names each settings interface identifier from the first to the fifth,
// because C++ inheritance between interfaces does not carry their identifiers.
class Settings final : public Object<ICoreWebView2Settings5, IID_ICoreWebView2Settings,
                                     IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                                     IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5> {
 public:
// Each setting is a getter and a setter that override the SDK's: a macro, since no function can
// declare an override. The members below hold the SDK's defaults, as a new web view has them.
#define QUELM_STANDIN_BOOLEAN(name, member)                                                 \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override { return get(member, value); } \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override { return put(#name, member, value); }
  // This line, for example, becomes get_IsScriptEnabled, which reads script_, and
  // put_IsScriptEnabled, which passes the text "IsScriptEnabled" along with script_ to put. A new
  // setting needs a line here and a bool below; a wrong member name that exists would compile and
  // make two settings share one value.
  QUELM_STANDIN_BOOLEAN(IsScriptEnabled, script_)
  QUELM_STANDIN_BOOLEAN(IsWebMessageEnabled, web_message_)
  QUELM_STANDIN_BOOLEAN(AreDefaultScriptDialogsEnabled, script_dialogs_)
  QUELM_STANDIN_BOOLEAN(IsStatusBarEnabled, status_bar_)
  QUELM_STANDIN_BOOLEAN(AreDevToolsEnabled, dev_tools_)
  QUELM_STANDIN_BOOLEAN(AreDefaultContextMenusEnabled, context_menus_)
  QUELM_STANDIN_BOOLEAN(AreHostObjectsAllowed, host_objects_)
  QUELM_STANDIN_BOOLEAN(IsZoomControlEnabled, zoom_control_)
  QUELM_STANDIN_BOOLEAN(IsBuiltInErrorPageEnabled, error_page_)
  QUELM_STANDIN_BOOLEAN(AreBrowserAcceleratorKeysEnabled, accelerator_keys_)
  QUELM_STANDIN_BOOLEAN(IsPasswordAutosaveEnabled, password_autosave_)
  QUELM_STANDIN_BOOLEAN(IsGeneralAutofillEnabled, general_autofill_)
  QUELM_STANDIN_BOOLEAN(IsPinchZoomEnabled, pinch_zoom_)
#undef QUELM_STANDIN_BOOLEAN

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    // By the SDK's convention a string returned through an LPWSTR pointer belongs to the caller,
    // who frees it with CoTaskMemFree. That is why a getter cannot simply return a pointer into
    // user_agent_.
    return hand_out(user_agent_, value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override;

 private:
  // Takes the value and not the object, so one function serves all the boolean getters. The out
  // parameter is a BOOL, which is an int and not a bool, so the member's address could not be
  // handed out directly.
  static HRESULT get(bool member, BOOL* value);
  // The member comes by reference so that one function can write whichever setting the macro
  // names. The name comes as text because a reference alone cannot tell which setting it belongs
  // to.
  static HRESULT put(const char* name, bool& member, BOOL value);

  bool script_ = true;
  bool web_message_ = true;
  bool script_dialogs_ = true;
  bool status_bar_ = true;
  bool dev_tools_ = true;
  bool context_menus_ = true;
  bool host_objects_ = true;
  bool zoom_control_ = true;
  bool error_page_ = true;
  bool accelerator_keys_ = true;
  // The one boolean here that starts as false. Code that turns password autosave off therefore
  // leaves the value as it was, unlike the same call for general autofill below.
  bool password_autosave_ = false;
  bool general_autofill_ = true;
  bool pinch_zoom_ = true;
  std::wstring user_agent_ = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) QuelmStandIn";
};

// The root of the object graph: controllers and web views hold references to it, while it keeps
// just a count of open controllers and no pointers to them. That one-way ownership avoids a
// reference cycle that would keep all of them alive.
class Environment final
    : public Object<ICoreWebView2Environment5, IID_ICoreWebView2Environment,
                    IID_ICoreWebView2Environment2, IID_ICoreWebView2Environment3,
                    IID_ICoreWebView2Environment4, IID_ICoreWebView2Environment5> {
 public:
  Environment();
  ~Environment() override;

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override;
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                 EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE
  remove_NewBrowserVersionAvailable(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* content, LPCWSTR headers,
                           ICoreWebView2WebResourceRequest** request) override;
  // The parameters are unnamed and never read, and the handler is never called. A caller learns of
  // the refusal from the returned HRESULT alone; one that waits for a completion would wait for
  // ever.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
      HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override;

  bool dead() const { return dead_; }
  // Sets the flag and does nothing more: it raises no event and keeps the registered handlers.
  // From then on, calls that go through usable fail, including those a handler makes from inside
  // an exit event raised after this.
  void kill() { dead_ = true; }
  void raise_browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);
  // A controller of this environment was closed: once none is open, the browser process ends
  // normally, as the runtime's does when its last web view closes.
  void controller_closed();

 private:
  // The default argument is evaluated where usable is called, not here, so the location names the
  // SDK method that the program called. Calling it from a shared helper without passing a location
  // on would record the helper instead.
  HRESULT usable(std::source_location where = std::source_location::current()) const {
    return check_call(dead_, where);
  }
  // A wrong thread or a dead environment is reported ahead of E_NOTIMPL, so misuse is not hidden
  // behind a missing feature. The location is passed on explicitly; without that, usable would
  // record this function and not the method that called it.
  HRESULT unsupported(std::source_location where = std::source_location::current()) const {
    const HRESULT result = usable(where);
    return FAILED(result) ? result : E_NOTIMPL;
  }

  bool dead_ = false;
  // Counts controllers and not references: a closed controller that the program still holds must
  // no longer keep the browser process going. With two open, the first close leaves 1 and the
  // process runs on; the second leaves 0 and ends it.
  int open_controllers_ = 0;
  EventSource<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
  EventSource<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited_;
};

// Models one page host. Nine events have an EventSource field and can be registered and raised;
// the other add and remove methods refuse through unsupported. The SDK methods check thread and
// state first, while the plain functions further down are for the controller and the test's
// commands and return no HRESULT.
class WebView final : public Object<ICoreWebView2_4, IID_ICoreWebView2, IID_ICoreWebView2_2,
                                    IID_ICoreWebView2_3, IID_ICoreWebView2_4> {
 public:
  explicit WebView(ComPtr<Environment> environment);
  ~WebView() override;

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return unsupported(); }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* token) override {
    // Each working event follows this path: the shared add checks the call, then the EventSource
    // stores the handler and gives the token that the matching remove needs. To support a further
    // event, give it a field and route both methods through add and remove.
    return add(navigation_starting_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    return remove(navigation_starting_, token);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* token) override {
    return add(content_loading_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override {
    return remove(content_loading_, token);
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                              EventRegistrationToken*) override {
    // The token is not written on this path. A caller must look at the HRESULT before it keeps the
    // token, or it may later pass an uninitialised value to the matching remove.
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* token) override {
    return add(navigation_completed_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    return remove(navigation_completed_, token);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                    EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* token) override {
    return add(permission_requested_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    return remove(permission_requested_, token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* token) override {
    return add(process_failed_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return remove(process_failed_, token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return add(web_message_received_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return remove(web_message_received_, token);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE GoBack() override { return unsupported(); }
  HRESULT STDMETHODCALLTYPE GoForward() override { return unsupported(); }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return unsupported();
  }
  // Succeeds on a live web view but changes nothing, so a navigation already under way is not
  // cancelled and its events still arrive.
  HRESULT STDMETHODCALLTYPE Stop() override { return usable(); }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return add(new_window_requested_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return remove(new_window_requested_, token);
  }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override;
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return unsupported(); }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return unsupported(); }
  HRESULT STDMETHODCALLTYPE
  add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                                       EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE
  remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) override {
    return add(web_resource_requested_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    return remove(web_resource_requested_, token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
      const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
    return unsupported();
  }
  // ICoreWebView2_2
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(
      ICoreWebView2WebResourceResponseReceivedEventHandler*, EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE
  NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler*,
                                                 EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override;
  // ICoreWebView2_3
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE Resume() override { return unsupported(); }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
      LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override {
    return unsupported();
  }
  // ICoreWebView2_4
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler*,
                                             EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken* token) override {
    return add(download_starting_, h, token);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override {
    return remove(download_starting_, token);
  }

  // What the controller and the test's commands do to it.
  bool closed() const { return closed_; }
  bool dead() const { return dead_; }
  // Unlike close, this leaves the handlers registered, so a ProcessFailed event can still reach
  // the program for a view that is already dead.
  void kill() { dead_ = true; }
  // The controller closed: the runtime lets go of every handler and raises nothing more.
  void close();
  // Writes the address directly, without the thread and state check and without raising an event.
  // A caller that wants the program to notice a navigation must start one instead.
  void set_source(std::wstring uri) { source_ = std::move(uri); }
  // The JSON form is always given, while the text may be absent, because the SDK's
  // TryGetWebMessageAsString fails for a message that is not a string. A page that posts the
  // number 5 has the JSON 5 and no text; one that posts the string hi has the JSON "hi", quotes
  // included, and the text hi.
  void raise_web_message(std::wstring source, std::wstring json, std::optional<std::wstring> text);
  void raise_permission(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind, bool user_initiated);
  void raise_new_window(std::wstring uri);
  void raise_download(std::wstring uri);
  void raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  // A request the page makes: WebResourceRequested when a filter matches, and the response logged.
  void raise_request(std::wstring uri, std::wstring method, HeaderList headers,
                     COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);

 private:
  // The address pattern and the resource context belong together, as both the add and the remove
  // method for filters take the pair. The same pattern may thus stand in the list under two
  // different contexts.
  struct Filter {
    std::wstring uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };

  // Both flags end in the same failure, so a method need not ask which one is set. Methods that
  // skip this check would go on answering after Close, which the SDK's callers must not come to
  // rely on.
  HRESULT usable(std::source_location where = std::source_location::current()) const {
    return check_call(dead_ || closed_, where);
  }
  HRESULT unsupported(std::source_location where = std::source_location::current()) const {
    const HRESULT result = usable(where);
    return FAILED(result) ? result : E_NOTIMPL;
  }
  template <typename Handler>
  HRESULT add(EventSource<Handler>& source, Handler* handler, EventRegistrationToken* token,
              std::source_location where = std::source_location::current()) {
    // The check comes before the source is touched, so a failed call neither stores the handler
    // nor writes the token. The location defaults to the add method that called this helper, and
    // is handed on so that a wrong-thread event names that method.
    if (const HRESULT result = usable(where); FAILED(result)) return result;
    return source.add(handler, token);
  }
  template <typename Handler>
  HRESULT remove(EventSource<Handler>& source, EventRegistrationToken token,
                 std::source_location where = std::source_location::current()) {
    // After Close this fails and the token is not looked up. A program that unregisters its
    // handlers has to do so before it closes the controller, or treat the failure as harmless.
    if (const HRESULT result = usable(where); FAILED(result)) return result;
    return source.remove(token);
  }
  // NavigationStarting, ContentLoading and NavigationCompleted, later on the UI thread.
  void start_navigation(std::wstring uri);
  // The number is passed in and not read from the shared counter, which may have moved on by the
  // time this runs. If navigations 4 and 5 are both waiting, the first must still report 4 in its
  // events.
  void run_navigation(const std::wstring& uri, UINT64 navigation);

  // Keeps the environment alive as long as this view. Members are destroyed in reverse order, so
  // being declared first makes this the last one released, after the settings and the event
  // handlers.
  ComPtr<Environment> environment_;
  ComPtr<Settings> settings_;
  std::wstring source_ = L"about:blank";
  bool closed_ = false;
  bool dead_ = false;
  // A vector keeps the scripts in the order they were added, which a map keyed by identifier would
  // lose, and order matters when a later script builds on an earlier one.
  std::vector<std::pair<std::wstring, std::wstring>> scripts_;  // id, script
  // A counter of its own, because the vector's size would repeat identifiers. With scripts 1 and 2
  // present, removing 1 leaves a size of 1, and size plus one would give 2 again, the identifier
  // of a script still in the list.
  int next_script_ = 1;
  std::vector<Filter> filters_;
  // Each source holds the handlers of one event. Program handlers often hold references back to
  // the window's objects, so a source that is not emptied on close could keep a cycle alive.
  EventSource<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  EventSource<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  EventSource<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  EventSource<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  EventSource<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  EventSource<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
  EventSource<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  EventSource<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
  EventSource<ICoreWebView2DownloadStartingEventHandler> download_starting_;
};

// Ties a web view to a parent window and keeps the window-related state: visibility, bounds, zoom,
// background and scaling. Closing and killing are separate ends, the first asked for by the
// program and the second by the browser process. Either one makes the checked SDK methods fail.
class Controller final : public Object<ICoreWebView2Controller4, IID_ICoreWebView2Controller,
                                       IID_ICoreWebView2Controller2, IID_ICoreWebView2Controller3,
                                       IID_ICoreWebView2Controller4> {
 public:
  Controller(ComPtr<Environment> environment, HWND parent);
  ~Controller() override;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override;
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                  EventRegistrationToken*) override {
    // Changes to the zoom factor are therefore never announced; the program can learn the current
    // value just by asking for it.
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                   EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                         EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                          EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override;
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override;
  // Has no position to update, so it does nothing beyond the check. It still matters as a probe: a
  // call after Close or from another thread fails here as in the other methods.
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return usable(); }
  HRESULT STDMETHODCALLTYPE Close() override;
  // Returns a pointer to a COM object, so by COM's rules the caller receives a reference of its
  // own and must release it. The web view can therefore outlive its controller, which is why it
  // keeps its own closed and dead flags.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) override;
  // ICoreWebView2Controller2
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override;
  // ICoreWebView2Controller3
  HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) override;
  HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) override;
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override;
  HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(
      ICoreWebView2RasterizationScaleChangedEventHandler*, EventRegistrationToken*) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(EventRegistrationToken) override {
    return unsupported();
  }
  HRESULT STDMETHODCALLTYPE get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* mode) override;
  HRESULT STDMETHODCALLTYPE put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE mode) override;
  // ICoreWebView2Controller4
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override;

  // Differs from get_ParentWindow in skipping check_call, so it also answers for a closed or dead
  // controller and records no event.
  HWND parent() const { return parent_; }
  bool closed() const { return closed_; }
  bool dead() const { return dead_; }
  void kill();  // the browser process ended: this controller and its web view are dead

 private:
  HRESULT usable(std::source_location where = std::source_location::current()) const {
    return check_call(dead_ || closed_, where);
  }
  HRESULT unsupported(std::source_location where = std::source_location::current()) const {
    const HRESULT result = usable(where);
    return FAILED(result) ? result : E_NOTIMPL;
  }

  // Declared before web_view_, so it is destroyed after it: the web view lets go of its reference
  // while this one still holds the environment.
  ComPtr<Environment> environment_;
  ComPtr<WebView> web_view_;
  // Has no default value, so the constructor must set it. The handle is borrowed: the window
  // belongs to the program, which may destroy it while this controller still exists.
  HWND parent_;
  // The braces zero the rectangle, so a new controller has an empty area until bounds are set.
  // Without them the four values would be indeterminate.
  RECT bounds_{};
  bool visible_ = true;
  double zoom_ = 1.0;
  // The SDK's colour structure starts with alpha, then red, green and blue, so this is opaque
  // white. The order matters for any other colour: {0, 255, 255, 255} is fully transparent, not
  // cyan.
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  double rasterization_scale_ = 1.0;
  bool detect_scale_changes_ = true;
  // In this mode bounds are physical pixels and the rasterization scale does not change them. At a
  // scale of 1.5, a width of 300 stays 300 pixels; in the SDK's other mode it would cover 450.
  COREWEBVIEW2_BOUNDS_MODE bounds_mode_ = COREWEBVIEW2_BOUNDS_MODE_USE_RAW_PIXELS;
  bool allow_external_drop_ = true;
  // Kept apart from the web view's own flag of the same name, since the program can hold either
  // object alone. The two pairs of flags have to be set together, or one object would still accept
  // calls after the other had ended.
  bool closed_ = false;
  bool dead_ = false;
};

}  // namespace quelm::webview2_standin
