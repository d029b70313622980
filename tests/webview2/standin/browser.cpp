/*
 * Plays the WebView2 runtime inside the program's own process: it makes the environment,
 * controller and web view objects and logs what the program does with them as JSON events.
 * create_environment has to come first, since it sets the channel, the UI thread and the
 * dispatcher that the rest relies on. Completions and navigations go through the dispatcher's
 * hidden window, so handlers run later from the message loop rather than inside the call that
 * asked for them. Live objects are listed by raw pointer in the shared Runtime, which lets
 * end_browser_process reach them. Failures are injected through files the channel looks up by
 * name.
 */
#include "standin/browser.hpp"

#include <algorithm>

namespace quelm::webview2_standin {
namespace {

constexpr wchar_t kDispatcherClass[] = L"QuelmWebView2StandInMessages";
// WM_APP and above is the range Windows leaves to applications, so this number cannot clash with a
// system message sent to the window.
constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT_PTR kPollTimer = 1;
// At 20 ms the poll runs at most about 50 times a second. Windows produces WM_TIMER only when
// nothing else is queued, so posted tasks go ahead of a poll.
constexpr UINT kPollMilliseconds = 20;

// Called from the destructors. The runtime's lists hold raw pointers without a reference, so an
// object that stayed listed after its end would be a dangling pointer for the next loop over the
// list.
template <typename Object>
void forget(std::vector<Object*>& live, Object* object) {
  std::erase(live, object);
}

nlohmann::json rect_json(const RECT& rect) {
  return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}

nlohmann::json setting(const char* of, const char* name, nlohmann::json value) {
  return {{"event", "setting"}, {"of", of}, {"name", name}, {"value", std::move(value)}};
}

// Keeps a null pointer apart from an empty string in the log: null becomes JSON null, L"" becomes
// "".
nlohmann::json optional_text(PCWSTR text) {
  return text == nullptr ? nlohmann::json() : nlohmann::json(utf8(text));
}

// Takes ownership of a string that a COM getter allocated. The copy has to be made before the
// memory is freed, and the caller must not touch the pointer afterwards.
std::wstring taken_text(LPWSTR text) {
  std::wstring copy = text_or_empty(text);
  ::CoTaskMemFree(text);
  return copy;
}

// What the program passed in its options object: the extra browser arguments, and the custom
// schemes through ICoreWebView2EnvironmentOptions4 when the object offers it.
nlohmann::json describe_options(ICoreWebView2EnvironmentOptions* options) {
  // Each key exists from the start with a null or empty value, so a reader of the log finds the
  // same keys whether the program passed no options, partial ones or full ones. The early returns
  // below depend on this.
  nlohmann::json described = {{"options", options != nullptr},
                              {"additional_browser_arguments", nullptr},
                              {"language", nullptr},
                              {"target_compatible_browser_version", nullptr},
                              {"scheme_registrations", nlohmann::json::array()}};
  if (options == nullptr) return described;
  LPWSTR arguments = nullptr;
  // Success with a null string means the argument was not set. The entry then stays null instead
  // of turning into "".
  if (SUCCEEDED(options->get_AdditionalBrowserArguments(&arguments)) && arguments != nullptr) {
    described["additional_browser_arguments"] = utf8(taken_text(arguments));
  }
  LPWSTR language = nullptr;
  if (SUCCEEDED(options->get_Language(&language)) && language != nullptr) {
    described["language"] = utf8(taken_text(language));
  }
  LPWSTR version = nullptr;
  if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&version)) && version != nullptr) {
    described["target_compatible_browser_version"] = utf8(taken_text(version));
  }
  ComPtr<ICoreWebView2EnvironmentOptions4> schemes;
  // An options object without this interface is normal and not an error: the description is
  // returned with an empty list of schemes.
  if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                     reinterpret_cast<void**>(schemes.GetAddressOf())))) {
    return described;
  }
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  if (FAILED(schemes->GetCustomSchemeRegistrations(&count, &registrations))) return described;
  // The null test covers an object that reports a count but hands over no array. It stands in the
  // loop condition, so the free after the loop still runs, and CoTaskMemFree accepts null.
  for (UINT32 i = 0; i < count && registrations != nullptr; ++i) {
    ICoreWebView2CustomSchemeRegistration* registration = registrations[i];
    if (registration == nullptr) continue;
    nlohmann::json entry;
    LPWSTR name = nullptr;
    // A getter that fails is recorded as null, which keeps it distinct from a scheme whose name is
    // empty. The flags further down follow the same rule.
    entry["scheme"] = SUCCEEDED(registration->get_SchemeName(&name))
                          ? nlohmann::json(utf8(taken_text(name)))
                          : nlohmann::json();
    UINT32 origin_count = 0;
    LPWSTR* origins = nullptr;
    entry["allowed_origins"] = nlohmann::json::array();
    if (SUCCEEDED(registration->GetAllowedOrigins(&origin_count, &origins))) {
      // Each origin string is a separate allocation, freed by taken_text. The array that held the
      // pointers is freed after the loop, once nothing reads from it.
      for (UINT32 j = 0; j < origin_count && origins != nullptr; ++j) {
        entry["allowed_origins"].push_back(utf8(taken_text(origins[j])));
      }
      ::CoTaskMemFree(origins);
    }
    BOOL secure = FALSE;
    BOOL authority = FALSE;
    // BOOL is an int, so it is compared with FALSE to log a true or false instead of a number.
    entry["treat_as_secure"] = SUCCEEDED(registration->get_TreatAsSecure(&secure))
                                   ? nlohmann::json(secure != FALSE)
                                   : nlohmann::json();
    entry["has_authority_component"] =
        SUCCEEDED(registration->get_HasAuthorityComponent(&authority))
            ? nlohmann::json(authority != FALSE)
            : nlohmann::json();
    described["scheme_registrations"].push_back(std::move(entry));
    // The array hands over one reference to each registration, and the array itself.
    registration->Release();
  }
  ::CoTaskMemFree(registrations);
  return described;
}

// The runtime's filter patterns: `*` matches any run of characters, everything else itself.
bool matches_pattern(std::wstring_view pattern, std::wstring_view text) {
  // `star` is the place of the last `*` seen, and `resume` the place in the text where the part
  // after it was last tried. Going back to the last star alone is enough, as an earlier star could
  // not make a match possible that this one misses. Example: `a*bc` against `abbc` first pairs `b`
  // with the first b, fails on `c`, moves `resume` from 1 to 2, and then matches `bc` to the end.
  std::size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the plain comparison, because a `*` in the text would otherwise pair with the
    // pattern's `*` as an ordinary character and the wildcard would be lost.
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      // Mismatch after a star: let the star swallow one more character and try the rest of the
      // pattern again from there.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up, so what is left of the pattern may only have been stars, which also match
  // nothing. `ab*` matches `ab`, while `abc` does not. An empty pattern matches only an empty
  // text.
  return p == pattern.size();
}

const char* permission_state_name(COREWEBVIEW2_PERMISSION_STATE state) {
  switch (state) {
    case COREWEBVIEW2_PERMISSION_STATE_ALLOW:
      return "allow";
    case COREWEBVIEW2_PERMISSION_STATE_DENY:
      return "deny";
    default:
      return "default";
  }
}

}  // namespace

Runtime& runtime() {
  // Never destroyed: objects the program still holds at its exit log through it when released.
  static Runtime* const state = new Runtime();
  return *state;
}

// An event is dropped without notice as long as no channel is set, that is, before the first
// create_environment call that finds one.
void log(nlohmann::json event) {
  if (runtime().channel) runtime().channel->log(std::move(event));
}

// The thread is checked before the state, so a call from the wrong thread to a dead object gets
// RPC_E_WRONG_THREAD and a log entry. A call to a dead object on the right thread gets
// kInvalidState and no entry here. `where` names the calling method in the log.
HRESULT check_call(bool dead, const std::source_location& where) {
  if (const DWORD thread = ::GetCurrentThreadId(); thread != runtime().ui_thread) {
    log({{"event", "wrong-thread"}, {"call", where.function_name()}, {"thread", thread}});
    return RPC_E_WRONG_THREAD;
  }
  return dead ? kInvalidState : S_OK;
}

// Views are listed in the order they were made, so this gives the oldest one still usable, or
// null. The pointer carries no reference: a caller that lets program code run while using it has
// to take one.
WebView* current_web_view() {
  for (WebView* web_view : runtime().web_views) {
    if (!web_view->closed() && !web_view->dead()) return web_view;
  }
  return nullptr;
}

// Acts out a crash of the browser process in three steps: collect, mark dead, then notify. Views
// are told first through ProcessFailed, environments afterwards through BrowserProcessExited with
// the FAILED kind.
void end_browser_process() {
  Runtime& state = runtime();
  // Holds references and not the raw lists, because a handler may release objects. Their
  // destructors erase from the runtime's lists, which would break a loop running over them, and
  // could free the object whose event is being raised.
  std::vector<ComPtr<WebView>> web_views;
  for (WebView* web_view : state.web_views) {
    if (!web_view->closed() && !web_view->dead()) web_views.emplace_back(web_view);
  }
  std::vector<ComPtr<Environment>> environments;
  for (Environment* environment : state.environments) {
    if (!environment->dead()) environments.emplace_back(environment);
  }
  // Dead before the events: a handler that calls back already finds the process gone.
  for (Controller* controller : state.controllers) controller->kill();
  for (const auto& environment : environments) environment->kill();
  for (const auto& web_view : web_views) {
    web_view->raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  }
  for (const auto& environment : environments) {
    environment->raise_browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
  }
}

// --- Dispatcher -------------------------------------------------------------------------------

void Dispatcher::start(std::function<void()> poll) {
  // A second start changes nothing: the first window, timer and poll function stay in use.
  // create_environment relies on this, as it calls start each time.
  if (window_ != nullptr) return;
  // Finds the module that contains this code, which may be a DLL and not the program's executable,
  // so that the window class belongs to the module its procedure lives in. The reference count is
  // left unchanged, so there is no handle to free later.
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&Dispatcher::procedure), &module);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &Dispatcher::procedure;
  window_class.hInstance = module;
  window_class.lpszClassName = kDispatcherClass;
  ::RegisterClassExW(&window_class);
  // A message-only window is invisible and receives no broadcasts. It belongs to the thread that
  // creates it, so tasks and polls run on that thread, and only while it pumps messages.
  window_ = ::CreateWindowExW(0, kDispatcherClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              module, nullptr);
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  poll_ = std::move(poll);
  ::SetTimer(window_, kPollTimer, kPollMilliseconds, nullptr);
}

void Dispatcher::post(std::function<void()> task) {
  // The message can carry only a pointer, so the task moves to the heap and the message owns it.
  // The procedure deletes it after the run. If there is no window or the post fails, it is deleted
  // here and the task does not run.
  auto* posted = new std::function<void()>(std::move(task));
  if (window_ == nullptr ||
      !::PostMessageW(window_, kTaskMessage, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
  }
}

LRESULT CALLBACK Dispatcher::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null for messages that arrive while CreateWindowExW is still running, as the pointer is stored
  // only afterwards. The timer branch tests for that; a task carries what it needs in lparam and
  // does without the dispatcher.
  auto* dispatcher = reinterpret_cast<Dispatcher*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kTaskMessage) {
    // Owned before it runs, so the task and the references it captured are released even when the
    // call leaves by an exception.
    const std::unique_ptr<std::function<void()>> task(
        reinterpret_cast<std::function<void()>*>(lparam));
    (*task)();
    return 0;
  }
  if (message == WM_TIMER && wparam == kPollTimer && dispatcher != nullptr && dispatcher->poll_) {
    dispatcher->poll_();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// --- The loader's entry point -----------------------------------------------------------------

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder,
                           ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime& state = runtime();
  // Read at every call: a program started without the variable gets no runtime at all.
  auto channel = Channel::from_environment();
  // Comes before the handler check, so without a channel the answer is E_FAIL even for a null
  // handler, and the runtime's state stays as it was.
  if (!channel) return E_FAIL;
  if (handler == nullptr) return E_POINTER;
  state.channel = std::move(channel);
  // The first call that gets this far fixes the UI thread. Later environments do not change it,
  // and check_call measures each call against it.
  if (state.ui_thread == 0) state.ui_thread = ::GetCurrentThreadId();
  state.dispatcher.start(&run_pending_commands);

  nlohmann::json event = {{"event", "environment"},
                          {"command_line", utf8(::GetCommandLineW())},
                          {"browser_folder", optional_text(browser_folder)},
                          {"user_data_folder", optional_text(user_data_folder)}};
  event.update(describe_options(options));
  // Taken before the event is logged, so that the event itself shows which failure the program is
  // about to get.
  const auto failure = state.channel->take_failure(L"fail-environment");
  if (failure) event["failure"] = hresult_text(failure->result);
  log(std::move(event));

  // An injected failure comes in two forms. With `now` set the call itself returns the error and
  // the handler is not invoked. Otherwise the call returns S_OK and the handler later receives the
  // error with a null environment.
  if (failure && failure->now) return failure->result;
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completed(handler);
  if (failure) {
    state.dispatcher.post(
        [completed, result = failure->result] { completed->Invoke(result, nullptr); });
    return S_OK;
  }
  // The runtime's list holds no reference, so after this method returns the posted task is what
  // keeps the new environment alive. Unless the handler takes a reference of its own, the
  // environment ends with the task.
  ComPtr<Environment> environment = adopt(new Environment());
  state.dispatcher.post([completed, environment] { completed->Invoke(S_OK, environment.Get()); });
  return S_OK;
}

// --- Settings ---------------------------------------------------------------------------------

HRESULT Settings::get(bool member, BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = member ? TRUE : FALSE;
  return S_OK;
}

// `member` is a reference to the field behind the property, so the matching getter sees the new
// value. `name` serves only the log.
HRESULT Settings::put(const char* name, bool& member, BOOL value) {
  member = value != FALSE;
  log(setting("settings", name, member));
  return S_OK;
}

HRESULT Settings::put_UserAgent(LPCWSTR value) {
  if (value == nullptr) return E_POINTER;
  user_agent_ = value;
  log(setting("settings", "UserAgent", utf8(user_agent_)));
  return S_OK;
}

// --- Environment ------------------------------------------------------------------------------

Environment::Environment() { runtime().environments.push_back(this); }

Environment::~Environment() {
  forget(runtime().environments, this);
  log({{"event", "destroyed"}, {"which", "environment"}});
}

// Follows the pattern of create_environment: bad arguments and `now` failures are returned from
// the call, the rest reaches the handler through a posted task. The window is checked before a
// failure is taken, so a call with a bad parent does not use up an injected failure.
HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (handler == nullptr) return E_POINTER;
  if (!::IsWindow(parent)) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
  Runtime& state = runtime();
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completed(handler);
  if (const auto failure = state.channel->take_failure(L"fail-controller")) {
    log({{"event", "controller-failed"},
         {"failure", hresult_text(failure->result)},
         {"now", failure->now}});
    if (failure->now) return failure->result;
    state.dispatcher.post(
        [completed, result = failure->result] { completed->Invoke(result, nullptr); });
    return S_OK;
  }
  // The controller keeps a ComPtr to this environment, so the environment outlives its controllers
  // even if the program releases it first.
  ComPtr<Controller> controller = adopt(new Controller(this, parent));
  // Balanced by controller_closed, which a controller calls once, from Close or from its
  // destructor. The normal exit event depends on this count.
  ++open_controllers_;
  // Keeps the first parent for as long as that window exists. Only when it is gone does the parent
  // of a newer controller take its place.
  if (state.main_parent == nullptr || !::IsWindow(state.main_parent)) state.main_parent = parent;
  log({{"event", "controller"}, {"parent", reinterpret_cast<std::uintptr_t>(parent)}});
  state.dispatcher.post([completed, controller] { completed->Invoke(S_OK, controller.Get()); });
  return S_OK;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                               LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  // The new object goes straight into the out parameter, so its first reference belongs to the
  // caller. A null reason or null headers count as empty text.
  if (response == nullptr) return E_POINTER;
  *response = new WebResourceResponse(content, status, text_or_empty(reason),
                                      parse_header_lines(text_or_empty(headers)));
  return S_OK;
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* version) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return hand_out(kBrowserVersion, version);
}

HRESULT Environment::add_NewBrowserVersionAvailable(
    ICoreWebView2NewBrowserVersionAvailableEventHandler* handler, EventRegistrationToken* token) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return new_version_.add(handler, token);
}

HRESULT Environment::remove_NewBrowserVersionAvailable(EventRegistrationToken token) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return new_version_.remove(token);
}

HRESULT Environment::CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* content,
                                              LPCWSTR headers,
                                              ICoreWebView2WebResourceRequest** request) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (uri == nullptr || method == nullptr || request == nullptr) return E_POINTER;
  auto* made = new WebResourceRequest(uri, method, parse_header_lines(text_or_empty(headers)));
  made->put_Content(content);
  *request = made;
  return S_OK;
}

HRESULT Environment::add_BrowserProcessExited(
    ICoreWebView2BrowserProcessExitedEventHandler* handler, EventRegistrationToken* token) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return browser_exited_.add(handler, token);
}

HRESULT Environment::remove_BrowserProcessExited(EventRegistrationToken token) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return browser_exited_.remove(token);
}

void Environment::raise_browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
  raise_checked<BrowserProcessExitedArgs>(
      "BrowserProcessExited", new BrowserProcessExitedArgs(kind),
      [this](BrowserProcessExitedArgs* args) { browser_exited_.raise(this, args); });
}

void Environment::controller_closed() {
  // With two controllers open, closing the first leaves 1 and returns here; closing the second
  // gives 0 and posts the exit event. A dead environment is skipped, since end_browser_process has
  // already raised its exit event with the FAILED kind.
  if (--open_controllers_ > 0 || dead_) return;
  // Later, as the process takes its time to end; the task's reference keeps the environment for
  // its handlers even when the program has let go of it meanwhile.
  ComPtr<Environment> self(this);
  runtime().dispatcher.post([self] {
    // Checked again because things may have changed before the task ran: a new controller makes
    // the count 1 again and keeps the process going, and a crash reports its own exit.
    if (self->open_controllers_ == 0 && !self->dead_) {
      self->raise_browser_process_exited(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
    }
  });
}

// --- Controller -------------------------------------------------------------------------------

Controller::Controller(ComPtr<Environment> environment, HWND parent)
    : environment_(std::move(environment)),
      web_view_(adopt(new WebView(environment_))),
      parent_(parent) {
  // The view is built from the member environment_, as the parameter has been moved from by then.
  // Members are initialised in the order the class declares them, so environment_ has to stay
  // declared before web_view_.
  runtime().controllers.push_back(this);
}

Controller::~Controller() {
  forget(runtime().controllers, this);
  // A controller released without Close is closed by the runtime all the same.
  if (!closed_) {
    closed_ = true;
    web_view_->close();
    environment_->controller_closed();
  }
  // Released by hand so that, if this was the last reference, the view's "destroyed" event comes
  // before the controller's. The environment is released after this body, so it can only follow.
  web_view_.Reset();
  log({{"event", "destroyed"}, {"which", "controller"}});
}

// Does not set closed_: a dead controller can still be closed, and must be, for the environment's
// count to come down.
void Controller::kill() {
  dead_ = true;
  web_view_->kill();
}

HRESULT Controller::get_IsVisible(BOOL* visible) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (visible == nullptr) return E_POINTER;
  *visible = visible_ ? TRUE : FALSE;
  return S_OK;
}

// The setters here share one shape: check that the controller is usable, store the value, log it.
// Getters read the stored value back and log nothing, so the log shows changes and not reads.
HRESULT Controller::put_IsVisible(BOOL visible) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  visible_ = visible != FALSE;
  log(setting("controller", "IsVisible", visible_));
  return S_OK;
}

HRESULT Controller::get_Bounds(RECT* bounds) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (bounds == nullptr) return E_POINTER;
  *bounds = bounds_;
  return S_OK;
}

HRESULT Controller::put_Bounds(RECT bounds) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  bounds_ = bounds;
  nlohmann::json event = rect_json(bounds);
  event["event"] = "bounds";
  log(std::move(event));
  return S_OK;
}

HRESULT Controller::get_ZoomFactor(double* zoom) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (zoom == nullptr) return E_POINTER;
  *zoom = zoom_;
  return S_OK;
}

HRESULT Controller::put_ZoomFactor(double zoom) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  zoom_ = zoom;
  log(setting("controller", "ZoomFactor", zoom));
  return S_OK;
}

// Logged as two events, bounds first and then the zoom factor. If the bounds are refused, the zoom
// stays as it was.
HRESULT Controller::SetBoundsAndZoomFactor(RECT bounds, double zoom) {
  if (const HRESULT result = put_Bounds(bounds); FAILED(result)) return result;
  return put_ZoomFactor(zoom);
}

HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  log({{"event", "move-focus"}, {"reason", static_cast<int>(reason)}});
  return S_OK;
}

HRESULT Controller::get_ParentWindow(HWND* parent) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (parent == nullptr) return E_POINTER;
  *parent = parent_;
  return S_OK;
}

// Only this controller's handle changes. The window kept as the runtime's main_parent stays the
// same.
HRESULT Controller::put_ParentWindow(HWND parent) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  parent_ = parent;
  log(setting("controller", "ParentWindow", reinterpret_cast<std::uintptr_t>(parent)));
  return S_OK;
}

HRESULT Controller::Close() {
  // Even a dead controller closes; only the thread matters.
  if (const HRESULT result = check_call(false, std::source_location::current()); FAILED(result)) {
    return result;
  }
  // A repeated Close succeeds without an effect. Going on would lower the environment's count a
  // second time and could report the process as ended while another controller is open.
  if (closed_) return S_OK;
  closed_ = true;
  web_view_->close();
  log({{"event", "controller-closed"}, {"parent", reinterpret_cast<std::uintptr_t>(parent_)}});
  environment_->controller_closed();
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** web_view) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (web_view == nullptr) return E_POINTER;
  return share(web_view_, web_view);
}

HRESULT Controller::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (colour == nullptr) return E_POINTER;
  *colour = background_;
  return S_OK;
}

HRESULT Controller::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  background_ = colour;
  // Logged as an array in the order alpha, red, green, blue: opaque black is [255, 0, 0, 0].
  log(setting("controller", "DefaultBackgroundColor", {colour.A, colour.R, colour.G, colour.B}));
  return S_OK;
}

HRESULT Controller::get_RasterizationScale(double* scale) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (scale == nullptr) return E_POINTER;
  *scale = rasterization_scale_;
  return S_OK;
}

HRESULT Controller::put_RasterizationScale(double scale) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  rasterization_scale_ = scale;
  log(setting("controller", "RasterizationScale", scale));
  return S_OK;
}

HRESULT Controller::get_ShouldDetectMonitorScaleChanges(BOOL* value) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (value == nullptr) return E_POINTER;
  *value = detect_scale_changes_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT Controller::put_ShouldDetectMonitorScaleChanges(BOOL value) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  detect_scale_changes_ = value != FALSE;
  log(setting("controller", "ShouldDetectMonitorScaleChanges", detect_scale_changes_));
  return S_OK;
}

HRESULT Controller::get_BoundsMode(COREWEBVIEW2_BOUNDS_MODE* mode) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (mode == nullptr) return E_POINTER;
  *mode = bounds_mode_;
  return S_OK;
}

HRESULT Controller::put_BoundsMode(COREWEBVIEW2_BOUNDS_MODE mode) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  bounds_mode_ = mode;
  log(setting("controller", "BoundsMode", static_cast<int>(mode)));
  return S_OK;
}

HRESULT Controller::get_AllowExternalDrop(BOOL* value) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (value == nullptr) return E_POINTER;
  *value = allow_external_drop_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT Controller::put_AllowExternalDrop(BOOL value) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  allow_external_drop_ = value != FALSE;
  log(setting("controller", "AllowExternalDrop", allow_external_drop_));
  return S_OK;
}

// --- WebView ----------------------------------------------------------------------------------

WebView::WebView(ComPtr<Environment> environment)
    : environment_(std::move(environment)), settings_(adopt(new Settings())) {
  runtime().web_views.push_back(this);
}

WebView::~WebView() {
  forget(runtime().web_views, this);
  log({{"event", "destroyed"}, {"which", "webview"}});
}

// Dropping the handlers ends the view's events and lets go of what they hold, which may include
// references back to this view. A crash goes through kill instead, because ProcessFailed still has
// to reach the handlers after it.
void WebView::close() {
  closed_ = true;
  navigation_starting_.clear();
  content_loading_.clear();
  navigation_completed_.clear();
  permission_requested_.clear();
  process_failed_.clear();
  web_message_received_.clear();
  new_window_requested_.clear();
  web_resource_requested_.clear();
  download_starting_.clear();
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** settings) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (settings == nullptr) return E_POINTER;
  return share(settings_, settings);
}

HRESULT WebView::get_Source(LPWSTR* uri) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return hand_out(source_, uri);
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (uri == nullptr) return E_INVALIDARG;
  // This failure is always the call's own: Navigate has no completion.
  if (const auto failure = runtime().channel->take_failure(L"fail-navigate")) {
    log({{"event", "navigate-failed"},
         {"uri", utf8(uri)},
         {"failure", hresult_text(failure->result)}});
    return failure->result;
  }
  // Set during the call and not when the navigation runs, so get_Source gives the new address at
  // once, and keeps it even if a NavigationStarting handler cancels.
  source_ = uri;
  log({{"event", "navigate"}, {"uri", utf8(uri)}});
  start_navigation(uri);
  return S_OK;
}

// Runs the same events as Navigate for the current address, but does not look for an injected
// failure.
HRESULT WebView::Reload() {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  log({{"event", "reload"}, {"uri", utf8(source_)}});
  start_navigation(source_);
  return S_OK;
}

void WebView::start_navigation(std::wstring uri) {
  // The number is drawn at the call, so navigations are numbered in the order they were requested.
  // The task's own reference keeps the view alive until it has run.
  const UINT64 navigation = runtime().next_navigation++;
  ComPtr<WebView> self(this);
  runtime().dispatcher.post(
      [self, uri = std::move(uri), navigation] { self->run_navigation(uri, navigation); });
}

// Raises starting, content loading and completed in that order, with one shared navigation number.
// The handlers are program code that may close the view, so usable() is asked again before each
// further event. No page is loaded.
void WebView::run_navigation(const std::wstring& uri, UINT64 navigation) {
  if (FAILED(usable())) return;
  bool cancelled = false;
  // `cancelled` is a local captured by reference, so the last callback has to run before
  // raise_checked returns; the test below reads its result.
  raise_checked<NavigationStartingArgs>(
      "NavigationStarting", new NavigationStartingArgs(uri, navigation),
      [this](NavigationStartingArgs* args) { navigation_starting_.raise(this, args); },
      [&cancelled](NavigationStartingArgs* args) { cancelled = args->cancelled(); });
  if (cancelled) {
    log({{"event", "navigation-cancelled"}, {"uri", utf8(uri)}});
    return;
  }
  if (FAILED(usable())) return;
  raise_checked<ContentLoadingArgs>(
      "ContentLoading", new ContentLoadingArgs(navigation),
      [this](ContentLoadingArgs* args) { content_loading_.raise(this, args); });
  if (FAILED(usable())) return;
  raise_checked<NavigationCompletedArgs>(
      "NavigationCompleted",
      new NavigationCompletedArgs(navigation, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN),
      [this](NavigationCompletedArgs* args) { navigation_completed_.raise(this, args); });
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (script == nullptr) return E_INVALIDARG;
  Runtime& state = runtime();
  const auto failure = state.channel->take_failure(L"fail-script");
  if (failure) {
    log({{"event", "script-failed"},
         {"failure", hresult_text(failure->result)},
         {"now", failure->now}});
    if (failure->now) return failure->result;
  }
  ComPtr<WebView> self(this);
  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> completed(handler);
  // Used for success and for a late failure alike. The id is drawn on delivery, not at the call:
  // if script A is held and B is not, B gets the lower number. The id's text lives only until this
  // function ends, so a handler that wants to keep it must copy it.
  auto deliver = [self, completed, text = std::wstring(script),
                  result = failure ? failure->result : S_OK] {
    std::wstring id;
    if (SUCCEEDED(result)) {
      id = std::to_wstring(self->next_script_++);
      self->scripts_.emplace_back(id, text);
      log({{"event", "script-added"}, {"id", utf8(id)}, {"script", utf8(text)}});
    }
    if (completed) completed->Invoke(result, SUCCEEDED(result) ? id.c_str() : nullptr);
  };
  // A held script is neither registered nor completed until its entry in held_scripts is run. An
  // injected failure takes precedence and is delivered without being held.
  if (!failure && state.channel->has_file(L"hold-script")) {
    log({{"event", "script-held"}});
    state.held_scripts.emplace_back(std::move(deliver));
  } else {
    state.dispatcher.post(std::move(deliver));
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (id == nullptr) return E_INVALIDARG;
  // An unknown id removes nothing, and the call still logs the removal and returns S_OK.
  std::erase_if(scripts_, [&](const auto& entry) { return entry.first == id; });
  log({{"event", "script-removed"}, {"id", utf8(id)}});
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (script == nullptr) return E_INVALIDARG;
  log({{"event", "execute-script"}, {"script", utf8(script)}});
  // The script is logged but not run. A handler gets S_OK and the JSON text `null`, which is how a
  // script without a result value is reported. Without a handler there is nothing to post.
  if (handler != nullptr) {
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> completed(handler);
    runtime().dispatcher.post([completed] { completed->Invoke(S_OK, L"null"); });
  }
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (json == nullptr) return E_INVALIDARG;
  const std::string text = utf8(json);
  // Only the syntax is checked: `{"a":1}` passes, `{a:1}` does not. Both are logged, with `valid`
  // telling them apart, so a rejected message still leaves a trace.
  if (!nlohmann::json::accept(text)) {
    log({{"event", "posted-message"}, {"json", text}, {"valid", false}});
    return E_INVALIDARG;
  }
  log({{"event", "posted-message"}, {"json", text}, {"valid", true}});
  return S_OK;
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (text == nullptr) return E_INVALIDARG;
  log({{"event", "posted-message"}, {"string", utf8(text)}});
  return S_OK;
}

HRESULT WebView::get_BrowserProcessId(UINT32* value) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (value == nullptr) return E_POINTER;
  *value = ::GetCurrentProcessId();
  return S_OK;
}

// No history is kept, so the answer is FALSE after the usual checks. Three other getters whose
// answer is also FALSE pass their calls here.
HRESULT WebView::get_CanGoBack(BOOL* value) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (value == nullptr) return E_POINTER;
  *value = FALSE;
  return S_OK;
}

HRESULT WebView::get_CanGoForward(BOOL* value) { return get_CanGoBack(value); }

HRESULT WebView::get_DocumentTitle(LPWSTR* title) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  return hand_out(L"", title);
}

HRESULT WebView::get_ContainsFullScreenElement(BOOL* value) { return get_CanGoBack(value); }

HRESULT WebView::get_IsSuspended(BOOL* value) { return get_CanGoBack(value); }

HRESULT WebView::AddWebResourceRequestedFilter(const LPCWSTR uri,
                                               const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (uri == nullptr) return E_INVALIDARG;
  // The same pattern and context may be added more than once, and each addition is a separate
  // entry.
  filters_.push_back({uri, context});
  log({{"event", "filter-added"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
  return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                  const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (uri == nullptr) return E_INVALIDARG;
  // Removes each equal entry in one call, so a filter added twice is gone after one removal and a
  // second call returns ERROR_NOT_FOUND. The pattern is compared as written, not applied as a
  // wildcard.
  const auto removed = std::erase_if(filters_, [&](const Filter& filter) {
    return filter.uri == uri && filter.context == context;
  });
  if (removed == 0) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  log({{"event", "filter-removed"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
  return S_OK;
}

HRESULT WebView::get_Environment(ICoreWebView2Environment** environment) {
  if (const HRESULT result = usable(); FAILED(result)) return result;
  if (environment == nullptr) return E_POINTER;
  return share(environment_, environment);
}

void WebView::raise_web_message(std::wstring source, std::wstring json,
                                std::optional<std::wstring> text) {
  raise_checked<WebMessageReceivedArgs>(
      "WebMessageReceived",
      new WebMessageReceivedArgs(std::move(source), std::move(json), std::move(text)),
      [this](WebMessageReceivedArgs* args) { web_message_received_.raise(this, args); });
}

void WebView::raise_permission(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind,
                               bool user_initiated) {
  // Converted before `uri` is moved into the arguments. The answer callback captures the copy by
  // value, so it does not depend on this method's locals.
  const std::string address = utf8(uri);
  raise_checked<PermissionRequestedArgs>(
      "PermissionRequested", new PermissionRequestedArgs(std::move(uri), kind, user_initiated),
      [this](PermissionRequestedArgs* args) { permission_requested_.raise(this, args); },
      [address, kind](PermissionRequestedArgs* args) {
        log({{"event", "permission-answered"},
             {"uri", address},
             {"kind", static_cast<int>(kind)},
             {"state", permission_state_name(args->state())},
             {"deferral", args->deferral_taken()}});
      });
}

void WebView::raise_new_window(std::wstring uri) {
  const std::string address = utf8(uri);
  raise_checked<NewWindowRequestedArgs>(
      "NewWindowRequested", new NewWindowRequestedArgs(std::move(uri)),
      [this](NewWindowRequestedArgs* args) { new_window_requested_.raise(this, args); },
      [address](NewWindowRequestedArgs* args) {
        log({{"event", "new-window-answered"},
             {"uri", address},
             {"handled", args->handled()},
             {"new_window", args->has_new_window()},
             {"deferral", args->deferral_taken()}});
        // Let go only after the log entry, which still asks whether a window was supplied.
        args->drop_new_window();
      });
}

void WebView::raise_download(std::wstring uri) {
  const std::string address = utf8(uri);
  raise_checked<DownloadStartingArgs>(
      "DownloadStarting", new DownloadStartingArgs(std::move(uri)),
      [this](DownloadStartingArgs* args) { download_starting_.raise(this, args); },
      [address](DownloadStartingArgs* args) {
        log({{"event", "download-answered"},
             {"uri", address},
             {"cancel", args->cancelled()},
             {"handled", args->handled()},
             {"deferral", args->deferral_taken()}});
      });
}

// Makes no usable() check, since end_browser_process calls it for views it has just marked dead.
void WebView::raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  raise_checked<ProcessFailedArgs>(
      "ProcessFailed", new ProcessFailedArgs(kind),
      [this](ProcessFailedArgs* args) { process_failed_.raise(this, args); });
}

void WebView::raise_request(std::wstring uri, std::wstring method, HeaderList headers,
                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  const std::string address = utf8(uri);
  // A filter applies when its context is ALL or equals the request's, and its pattern also matches
  // the address. This has to run before `uri` is moved into the request below.
  const bool filtered = std::ranges::any_of(filters_, [&](const Filter& filter) {
    return (filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context) &&
           matches_pattern(filter.uri, uri);
  });
  // Both cases leave a null response, and `filtered` tells them apart: false means no filter
  // matched, true means one did but no handler is registered.
  if (!filtered || web_resource_requested_.empty()) {
    log({{"event", "resource-response"},
         {"uri", address},
         {"filtered", filtered},
         {"response", nullptr}});
    return;
  }
  auto request =
      adopt(new WebResourceRequest(std::move(uri), std::move(method), std::move(headers)));
  raise_checked<WebResourceRequestedArgs>(
      "WebResourceRequested", new WebResourceRequestedArgs(std::move(request), context),
      [this](WebResourceRequestedArgs* args) { web_resource_requested_.raise(this, args); },
      [address](WebResourceRequestedArgs* args) {
        nlohmann::json event = {{"event", "resource-response"},
                                {"uri", address},
                                {"filtered", true},
                                {"deferral", args->deferral_taken()},
                                {"response", nullptr}};
        // Stays null when the handler set no response. The response is described before
        // drop_response lets go of it.
        if (args->response() != nullptr) event["response"] = describe_response(args->response());
        log(std::move(event));
        args->drop_response();
      });
}

}  // namespace quelm::webview2_standin
