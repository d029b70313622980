// The web view backend on Windows: Win32 windows holding WebView2 controllers. The only translation
// unit of the program that sees WebView2.
//
// Start-up runs in the message loop: the first posted message loads WebView2Loader.dll (shipped
// beside the executable) and asks for the environment; its completion creates the configured
// windows and a controller for each; when every controller has its page on the way the set-up hook
// runs. Any failure on that way is the fatal "Failed to setup app: " error, before the hook, so
// that neither the print service nor the update check starts.
//
// Afterwards the backend keeps its windows alive through what real runtimes do over a working day:
// a renderer that ended is reloaded, a browser process that ended is replaced by a new environment
// and new web views (the program restarts if that fails), and a crash loop gives up after a few
// tries, leaving the program up without its page.
#include <fmt/format.h>
#include <windows.h>
// windows.h first: the SDK's header and WRL rely on its types.
#include <WebView2.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <tuple>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "shell/builder.hpp"
#include "shell/local_pages.hpp"
#include "shell/recovery.hpp"
#include "shell/shell_state.hpp"
#include "shell/webview_bridge.hpp"
#include "shell/window_backend.hpp"

namespace quelm::shell {
namespace {

using Microsoft::WRL::ComPtr;
using platform::win32::narrow;
using platform::win32::widen;

constexpr wchar_t kWindowClass[] = L"QuelmVoraridaruWindow";
constexpr wchar_t kMessageClass[] = L"QuelmVoraridaruMessages";
// Messages to the shell's message-only window: the first ready event, an exit request with its
// status in wParam, and work put off until the loop runs again.
constexpr UINT kStartMessage = WM_APP + 1;
constexpr UINT kExitMessage = WM_APP + 2;
constexpr UINT kDeferredMessage = WM_APP + 3;  // runs the tasks of WebView2Backend::defer()
constexpr int kDefaultDpi = 96;
// The runtime version that the SDK the program is built with (1.0.4314.35) targets, as its own
// options class announces it: the loader looks for a runtime at least this new. Changes with the
// SDK version pinned in scripts/webview2-sdk.sh.
constexpr wchar_t kTargetRuntimeVersion[] = L"156.0.4314.35";

// --- COM glue
// ---------------------------------------------------------------------------------------

// A failure that no code path expected, inside a handler the web view called: during start-up one
// of start-up, afterwards the end of the process, as on the main thread of any other backend.
[[noreturn]] void unexpected_failure(const ShellState& state, std::string_view what) {
  platform::fatal_error(state.serving ? fmt::format("unexpected failure in the web view: {}", what)
                                      : fmt::format("Failed to setup app: {}", what));
}

// An interface a COM object of the program's own implements, with the header's IID constant that
// names it: MinGW's __uuidof knows no WebView2 interface.
template <typename Interface, const IID& kIid>
struct Implements {
  using Type = Interface;
  static const IID& iid() { return kIid; }
};

// IUnknown for the COM objects the program makes itself, which implement `Entries`: the first one
// answers for IUnknown. The web view may hold and release them on any thread.
template <typename... Entries>
class ComObject : public Entries::Type... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *object = static_cast<typename std::tuple_element_t<0, std::tuple<Entries...>>::Type*>(this);
    }
    ((*object == nullptr && IsEqualIID(iid, Entries::iid())
          ? * object = static_cast<typename Entries::Type*>(this)
          : nullptr),
     ...);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{0};
};

// A WebView2 completion or event handler calling a function. The interface is named by the
// header's IID constant: MinGW's __uuidof knows no WebView2 interface.
template <typename Interface, const IID& kIid, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, const IID& kIid, typename Owner, typename... Args>
class Handler<Interface, kIid, HRESULT (STDMETHODCALLTYPE Owner::*)(Args...)> final
    : public ComObject<Implements<Interface, kIid>> {
 public:
  Handler(const ShellState& state, std::function<HRESULT(Args...)> invoke)
      : state_(state), invoke_(std::move(invoke)) {}

  // Nothing thrown may cross back into the web view.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return invoke_(args...);
    } catch (const std::exception& error) {
      unexpected_failure(state_, error.what());
    } catch (...) {
      unexpected_failure(state_, "an unknown exception");
    }
  }

 private:
  const ShellState& state_;
  std::function<HRESULT(Args...)> invoke_;
};

// A text the web view allocated, freed with it.
class CoText final {
 public:
  CoText() = default;
  CoText(const CoText&) = delete;
  CoText& operator=(const CoText&) = delete;
  ~CoText() { ::CoTaskMemFree(text_); }

  LPWSTR* out() { return &text_; }
  std::string utf8() const { return text_ == nullptr ? std::string() : narrow(text_); }

 private:
  LPWSTR text_ = nullptr;
};

// A copy of `text` that the web view frees with CoTaskMemFree, as COM's out texts are.
HRESULT co_copy(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), *out);
  (*out)[text.size()] = L'\0';
  return S_OK;
}

// An HRESULT as the system's message table words it, with its code.
std::string hresult_text(HRESULT result) {
  const auto code = static_cast<unsigned long>(result);
  std::string text = platform::win32::system_message(
      HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : code);
  if (text.empty()) text = "Unknown error";
  return fmt::format("{} (0x{:08X})", text, code);
}

// A window or its web view that cannot be made ends start-up; the report names the caller.
[[noreturn]] void setup_failed(std::string_view error,
                               std::source_location where = std::source_location::current()) {
  platform::fatal_error(fmt::format("Failed to setup app: {}", error), where);
}

// --- Environment options
// ---------------------------------------------------------------------------

// The options the environment is created with are COM objects the program hands over. The SDK's
// own implementation lives in a header that needs WRL, which MinGW lacks; these two small classes
// are all the program needs of it.

// The shell's own scheme, quelm://localhost: a secure origin with a host, so that its pages are
// documents of the origin the permission set knows as local. No other origin may use it.
class SchemeRegistration final
    : public ComObject<Implements<ICoreWebView2CustomSchemeRegistration,
                                  IID_ICoreWebView2CustomSchemeRegistration>> {
 public:
  explicit SchemeRegistration(std::wstring scheme) : scheme_(std::move(scheme)) {}

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return co_copy(scheme_, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    if (secure == nullptr) return E_POINTER;
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (count == nullptr || origins == nullptr) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
    if (authority == nullptr) return E_POINTER;
    *authority = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring scheme_;
};

// Nothing but the target runtime version and the shell's scheme. No additional browser arguments:
// runtimes keep Chromium's local network access checks off unless they are given
// "--enable-features=msWebViewAllowLocalNetworkAccessChecks"; the day they are turned on, the
// hosted page's requests to the print service raise a permission request of the loopback kind,
// which answer_permission() allows to the hosted origin once the SDK names that kind.
class EnvironmentOptions final
    : public ComObject<
          Implements<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions>,
          Implements<ICoreWebView2EnvironmentOptions4, IID_ICoreWebView2EnvironmentOptions4>> {
 public:
  EnvironmentOptions() : scheme_(new SchemeRegistration(widen(kShellScheme))) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return co_copy(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return co_copy(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return co_copy(kTargetRuntimeVersion, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }

  // The caller frees the array with CoTaskMemFree and releases each registration.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    if (count == nullptr || registrations == nullptr) return E_POINTER;
    *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (*registrations == nullptr) return E_OUTOFMEMORY;
    scheme_->AddRef();
    (*registrations)[0] = scheme_.Get();
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  ComPtr<ICoreWebView2CustomSchemeRegistration> scheme_;
};

// --- Icons and sizes
// -------------------------------------------------------------------------------

// The window icon from the embedded 32x32 RGBA pixels.
HICON make_icon(WindowIconPixels pixels) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(kWindowIconSide);
  header.bV5Height = -static_cast<LONG>(kWindowIconSide);  // rows top down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  const HDC screen = ::GetDC(nullptr);
  const HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                            DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    out[i] = pixels[i + 2];  // blue, green, red, alpha
    out[i + 1] = pixels[i + 1];
    out[i + 2] = pixels[i];
    out[i + 3] = pixels[i + 3];
  }
  // The alpha channel shapes the icon; the mask is all zeros (every pixel drawn).
  static constexpr std::array<std::uint8_t, kWindowIconSide * kWindowIconSide / 8> kMask{};
  const HBITMAP mask = ::CreateBitmap(kWindowIconSide, kWindowIconSide, 1, 1, kMask.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  const HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

// Dots per inch of a window (Windows 10 and later, like the web view itself).
UINT window_dpi(HWND window) {
  const UINT dpi = ::GetDpiForWindow(window);
  return dpi == 0 ? kDefaultDpi : dpi;
}

int to_physical(int logical, UINT dpi) {
  return ::MulDiv(logical, static_cast<int>(dpi), kDefaultDpi);
}
int to_logical(int physical, UINT dpi) {
  return ::MulDiv(physical, kDefaultDpi, static_cast<int>(dpi));
}

// --- The running shell
// ---------------------------------------------------------------------------------

struct Window {
  const config::WindowConfig* config = nullptr;
  std::string hosted_origin;
  HWND handle = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  RecoveryBudget renderer_recoveries;
};

// Closes a window's web view, once: its browser process may then write the profile out.
void close_web_view(Window& window) {
  if (window.controller) window.controller->Close();
  window.webview.Reset();
  window.controller.Reset();
}

// How a failure of the engine is told apart from the event's kind. Failures of other processes
// (GPU, utilities, a frame's renderer, a renderer that hangs) are the runtime's to recover: a
// page that is only busy must not lose what the user was typing.
std::optional<EngineFailure> engine_failure(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return EngineFailure::kBrowser;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return EngineFailure::kRenderer;
    default:
      return std::nullopt;
  }
}

// The SDK names the kinds up to persistent storage. Once it names LoopbackNetwork and
// LocalNetwork, they are mapped to PermissionKind's two network kinds here.
PermissionKind permission_kind(COREWEBVIEW2_PERMISSION_KIND kind) {
  const bool named = kind > COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION &&
                     kind <= COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE;
  return named ? PermissionKind::kNamed : PermissionKind::kUnnamed;
}

class WebView2Backend final : public WindowBackend {
 public:
  explicit WebView2Backend(ShellState& state) : state_(state) {
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
      setup_failed(fmt::format("COM could not be initialised: {}", hresult_text(com)));
    }
    if (auto prepared = prepare(::GetModuleHandleW(nullptr)); !prepared) {
      setup_failed(prepared.error());
    }
    install_hooks();
  }
  WebView2Backend(const WebView2Backend&) = delete;
  WebView2Backend& operator=(const WebView2Backend&) = delete;

  int run_loop(std::function<void()> windows_ready) override {
    windows_ready_ = std::move(windows_ready);
    ::PostMessageW(messages_, kStartMessage, 0, 0);
    MSG message{};
    while (true) {
      const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) return static_cast<int>(message.wParam);
      if (got == -1) return 0;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  // The message window lives until release(), which the shell calls only once no thread can
  // request an exit any more.
  void request_exit(int status) override {
    ::PostMessageW(messages_, kExitMessage, static_cast<WPARAM>(status), 0);
  }

  // Closes the controllers, then the windows, so that the web view writes its profile out. Before
  // a restart it also waits, a few seconds at most, for the browser processes to let go of the
  // profile: the new instance could not open it while they still hold it.
  void release(ReleaseFor reason) override {
    bool browser_exited = false;
    EventRegistrationToken token{};
    ComPtr<ICoreWebView2Environment5> watched;
    if (reason == ReleaseFor::kRestart && environment_ &&
        SUCCEEDED(environment_->QueryInterface(IID_ICoreWebView2Environment5,
                                               reinterpret_cast<void**>(watched.GetAddressOf())))) {
      watched->add_BrowserProcessExited(
          handler<ICoreWebView2BrowserProcessExitedEventHandler,
                  IID_ICoreWebView2BrowserProcessExitedEventHandler>(
              [&browser_exited](ICoreWebView2Environment*,
                                ICoreWebView2BrowserProcessExitedEventArgs*) {
                browser_exited = true;
                return S_OK;
              })
              .Get(),
          &token);
    }
    for (Window& window : windows_) {
      close_web_view(window);
      if (window.handle != nullptr) ::DestroyWindow(std::exchange(window.handle, nullptr));
    }
    environment_.Reset();
    if (watched) {
      const ULONGLONG deadline = ::GetTickCount64() + 5000;
      MSG message{};
      while (!browser_exited && ::GetTickCount64() < deadline) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
          ::TranslateMessage(&message);
          ::DispatchMessageW(&message);
        }
      }
      watched->remove_BrowserProcessExited(token);
    }
    if (messages_ != nullptr) ::DestroyWindow(std::exchange(messages_, nullptr));
  }

 private:
  template <typename Interface, const IID& kIid, typename Function>
  ComPtr<Interface> handler(Function&& function) const {
    return ComPtr<Interface>(
        new Handler<Interface, kIid>(state_, std::forward<Function>(function)));
  }

  // --- Start-up

  // Registers the window classes and makes the message-only window that other threads post to.
  Result<void> prepare(HINSTANCE instance) {
    instance_ = instance;
    icon_ = make_icon(state_.context.window_icon);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WebView2Backend::window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = icon_;
    window_class.hIconSm = icon_;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    WNDCLASSEXW message_class{};
    message_class.cbSize = sizeof(message_class);
    message_class.lpfnWndProc = &WebView2Backend::message_procedure;
    message_class.hInstance = instance;
    message_class.lpszClassName = kMessageClass;
    if (::RegisterClassExW(&window_class) == 0 || ::RegisterClassExW(&message_class) == 0) {
      return failure(fmt::format("the window class could not be registered: {}",
                                 platform::last_os_error_text()));
    }
    messages_ = ::CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, this);
    if (messages_ == nullptr) {
      return failure(fmt::format("the message window could not be created: {}",
                                 platform::last_os_error_text()));
    }
    return {};
  }

  void install_hooks() {
    state_.windows.labels = [this] {
      std::vector<std::string> labels;
      for (const Window& window : windows_) labels.push_back(window.config->label);
      return labels;
    };
    state_.windows.state = [this](std::string_view label) -> std::optional<WindowState> {
      const Window* window = find(label);
      if (window == nullptr || window->handle == nullptr) return std::nullopt;
      return window_state(window->handle);
    };
    state_.windows.deliver_event = [this](std::string_view label, const nlohmann::json& event) {
      const Window* window = find(label);
      if (window == nullptr || !window->webview) return;
      window->webview->ExecuteScript(
          widen(event_dispatch_script(event)).c_str(),
          handler<ICoreWebView2ExecuteScriptCompletedHandler,
                  IID_ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) {
            return S_OK;
          }).Get());
    };
  }

  // The first ready event: loads the loader and asks for the environment, then the windows.
  void start() {
    if (started_) return;  // the message window's class is known to other processes
    started_ = true;
    loader_ = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (loader_ == nullptr) {
      setup_failed(
          fmt::format("WebView2Loader.dll could not be loaded from the program's folder: {}",
                      platform::last_os_error_text()));
    }
    create_environment_ = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
        reinterpret_cast<void*>(
            ::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create_environment_ == nullptr) {
      setup_failed("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    }
    create_environment([this] { create_windows(); });
  }

  // Asks the loader for an environment and runs `then` once it exists. At start-up and when the
  // browser process has ended.
  void create_environment(std::function<void()> then) {
    // The web view keeps its profile in the per-user data folder of the application, never beside
    // the executable, which may be read-only.
    auto data_dir = app_local_data_dir(state_);
    if (!data_dir) return fail(data_dir.error());
    const std::wstring user_data = (*data_dir / "webview").wstring();
    const ComPtr<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions);
    const HRESULT started = create_environment_(
        nullptr, user_data.c_str(), options.Get(),
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this, then = std::move(then)](HRESULT result, ICoreWebView2Environment* environment) {
              if (FAILED(result) || environment == nullptr) {
                environment_failed(result);
              } else {
                environment_ = environment;
                ++generation_;
                then();
              }
              return S_OK;
            })
            .Get());
    if (FAILED(started)) environment_failed(started);
  }

  void environment_failed(HRESULT result) {
    // The loader answers "file not found" when the machine has no WebView2 runtime.
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      return fail(
          fmt::format("no WebView2 runtime was found (install the Evergreen WebView2 Runtime): {}",
                      hresult_text(result)));
    }
    fail(fmt::format("the WebView2 environment could not be created: {}", hresult_text(result)));
  }

  // A step of making a window's web view failed: at start-up that ends start-up; once the program
  // serves, the web view was being made again after its browser process ended, and a new instance
  // of the program is the remaining way back.
  void fail(std::string_view error, std::source_location where = std::source_location::current()) {
    if (!state_.serving) setup_failed(error, where);
    platform::write_diagnostic_line(fmt::format(
        "[shell] the web engine could not be started again: {}; restarting the program", error));
    state_.restart_requested = true;
    ::PostQuitMessage(0);
  }

  Window* find(std::string_view label) {
    for (Window& window : windows_) {
      if (window.config->label == label) return &window;
    }
    return nullptr;
  }

  void create_windows() {
    for (const config::WindowConfig& config : state_.context.config.windows) {
      if (!config.create) continue;
      Window& window = windows_.emplace_back();
      window.config = &config;
      window.hosted_origin = origin_of_address(config.url);
    }
    pending_ = windows_.size();
    for (Window& window : windows_) {
      if (auto created = create_window(window); !created) return setup_failed(created.error());
      create_web_view(window);
    }
    if (pending_ == 0) windows_ready_();
  }

  // A window is ready once its page is on its way with the bridge in place; the set-up hook runs
  // when all are. Web views made again later do not count.
  void window_ready() {
    if (pending_ > 0 && --pending_ == 0) windows_ready_();
  }

  Result<void> create_window(Window& window) {
    const config::WindowConfig& config = *window.config;
    DWORD style = config.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP;
    if (!config.resizable) style &= ~WS_THICKFRAME;
    if (!config.resizable || !config.maximizable) style &= ~WS_MAXIMIZEBOX;
    if (!config.minimizable) style &= ~WS_MINIMIZEBOX;
    DWORD extended = 0;
    if (config.always_on_top) extended |= WS_EX_TOPMOST;
    if (config.skip_taskbar) extended |= WS_EX_TOOLWINDOW;

    // Made hidden, then sized for the monitor it landed on: the configured size is the content
    // area in logical pixels.
    window.handle = ::CreateWindowExW(extended, kWindowClass, widen(config.title).c_str(), style,
                                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                      nullptr, nullptr, instance_, this);
    if (window.handle == nullptr) {
      return failure(fmt::format("the window `{}` could not be created: {}", config.label,
                                 platform::last_os_error_text()));
    }
    const UINT dpi = window_dpi(window.handle);
    RECT frame{0, 0, to_physical(config.width, dpi), to_physical(config.height, dpi)};
    ::AdjustWindowRectExForDpi(&frame, style, FALSE, extended, dpi);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    UINT placement = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE;
    int x = 0, y = 0;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (config.center &&
        ::GetMonitorInfoW(::MonitorFromWindow(window.handle, MONITOR_DEFAULTTONEAREST), &monitor)) {
      const RECT& area = monitor.rcWork;
      x = area.left + std::max(0L, (area.right - area.left - width) / 2);
      y = area.top + std::max(0L, (area.bottom - area.top - height) / 2);
      placement &= ~SWP_NOMOVE;
    }
    ::SetWindowPos(window.handle, nullptr, x, y, width, height, placement);
    if (!config.closable) {
      ::EnableMenuItem(::GetSystemMenu(window.handle, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    if (config.visible || config.maximized) {
      ::ShowWindow(window.handle, config.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
      ::UpdateWindow(window.handle);
    }
    if (config.focus) ::SetForegroundWindow(window.handle);
    return {};
  }

  // Asks the environment for the window's controller; attach() sets it up once it exists.
  void create_web_view(Window& window) {
    const std::string label = window.config->label;
    const HRESULT started = environment_->CreateCoreWebView2Controller(
        window.handle,
        handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [this, label](HRESULT result, ICoreWebView2Controller* controller) {
              if (FAILED(result) || controller == nullptr) {
                fail(fmt::format("the web view of the window `{}` could not be created: {}", label,
                                 hresult_text(result)));
                return S_OK;
              }
              Window* window = find(label);
              if (window == nullptr || window->handle == nullptr) {
                controller->Close();  // the window was closed while its web view was made
                window_ready();
              } else if (auto attached = attach(*window, controller); !attached) {
                fail(attached.error());
              }
              return S_OK;
            })
            .Get());
    if (FAILED(started)) {
      fail(fmt::format("the web view of the window `{}` could not be created: {}", label,
                       hresult_text(started)));
    }
  }

  // Sets up a new controller for its window, each concern in its own step; the navigation to the
  // configured address comes last, once the bridge script is in place.
  Result<void> attach(Window& window, ICoreWebView2Controller* controller) {
    window.controller = controller;
    if (const HRESULT result = controller->get_CoreWebView2(&window.webview); FAILED(result)) {
      return failure(fmt::format("the web view of the window `{}` could not be reached: {}",
                                 window.config->label, hresult_text(result)));
    }
    fit_to_client_area(window);
    apply_settings(window);
    watch_page(window);
    serve_local_pages(window);
    return open_page(window);
  }

  // What the configuration says of the web view: no developer tools, zoom as configured, drops.
  static void apply_settings(const Window& window) {
    const config::WindowConfig& config = *window.config;
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(window.webview->get_Settings(&settings))) {
      settings->put_AreDevToolsEnabled(FALSE);  // there are no developer tools
      settings->put_IsZoomControlEnabled(config.zoom_hotkeys_enabled ? TRUE : FALSE);
      ComPtr<ICoreWebView2Settings5> pinch;
      if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings5,
                                             reinterpret_cast<void**>(pinch.GetAddressOf())))) {
        pinch->put_IsPinchZoomEnabled(config.zoom_hotkeys_enabled ? TRUE : FALSE);
      }
    }
    ComPtr<ICoreWebView2Controller4> drops;
    if (SUCCEEDED(window.controller->QueryInterface(
            IID_ICoreWebView2Controller4, reinterpret_cast<void**>(drops.GetAddressOf())))) {
      drops->put_AllowExternalDrop(config.drag_drop_enabled ? TRUE : FALSE);
    }
  }

  // The page's side: bridge messages, permission requests, new documents, popups, downloads and
  // the failures of the engine's processes. Registered before the first navigation, so that no
  // event of the page can come first.
  void watch_page(Window& window) {
    EventRegistrationToken token{};
    const std::string label = window.config->label;
    ICoreWebView2* webview = window.webview.Get();
    webview->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler,
                IID_ICoreWebView2WebMessageReceivedEventHandler>(
            [this, label](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
              answer_message(label, sender, args);
              return S_OK;
            })
            .Get(),
        &token);
    webview->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler,
                IID_ICoreWebView2PermissionRequestedEventHandler>(
            [hosted = window.hosted_origin](ICoreWebView2*,
                                            ICoreWebView2PermissionRequestedEventArgs* args) {
              answer_permission_request(hosted, args);
              return S_OK;
            })
            .Get(),
        &token);
    webview->add_ContentLoading(
        handler<ICoreWebView2ContentLoadingEventHandler,
                IID_ICoreWebView2ContentLoadingEventHandler>(
            [this, label](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
              state_.listeners.erase(label);  // the new document has no listeners yet
              return S_OK;
            })
            .Get(),
        &token);
    // Pages open no windows of their own: a popup would be a web view without the bridge's
    // rules or the permission answer above.
    webview->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler,
                IID_ICoreWebView2NewWindowRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
              args->put_Handled(TRUE);
              return S_OK;
            })
            .Get(),
        &token);
    // Nor do they save files: downloads are dropped.
    ComPtr<ICoreWebView2_4> downloads;
    if (SUCCEEDED(webview->QueryInterface(IID_ICoreWebView2_4,
                                          reinterpret_cast<void**>(downloads.GetAddressOf())))) {
      downloads->add_DownloadStarting(
          handler<ICoreWebView2DownloadStartingEventHandler,
                  IID_ICoreWebView2DownloadStartingEventHandler>(
              [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                args->put_Cancel(TRUE);
                return S_OK;
              })
              .Get(),
          &token);
    }
    webview->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
            [this, label, generation = generation_](ICoreWebView2*,
                                                    ICoreWebView2ProcessFailedEventArgs* args) {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
              if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
              const auto failure = engine_failure(kind);
              // Every web view of an environment hears of its browser process; the first one
              // replaces the environment, and the others then belong to one that is gone.
              if (!failure || generation != generation_ || recovering_) return S_OK;
              // The web view is closed outside its own event.
              recovering_ = *failure == EngineFailure::kBrowser;
              defer([this, label, failure = *failure] { recover(label, failure); });
              return S_OK;
            })
            .Get(),
        &token);
  }

  // The shell's own pages, quelm://localhost, answered from the files compiled into the program.
  void serve_local_pages(const Window& window) {
    const std::wstring filter = widen(kShellScheme) + L"://*";
    window.webview->AddWebResourceRequestedFilter(filter.c_str(),
                                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    window.webview->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler,
                IID_ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              answer_local_request(args);
              return S_OK;
            })
            .Get(),
        &token);
  }

  // Adds the bridge script, then navigates; the window counts as ready after both.
  Result<void> open_page(const Window& window) {
    const std::string label = window.config->label;
    const std::wstring address = widen(window.config->url);
    const HRESULT result = window.webview->AddScriptToExecuteOnDocumentCreated(
        widen(bridge_script()).c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [this, label, address](HRESULT added, LPCWSTR) {
              if (FAILED(added)) {
                fail(fmt::format("the page bridge of the window `{}` could not be added: {}", label,
                                 hresult_text(added)));
                return S_OK;
              }
              if (const Window* window = find(label); window != nullptr && window->webview) {
                if (const HRESULT navigated = window->webview->Navigate(address.c_str());
                    FAILED(navigated)) {
                  fail(fmt::format("the window `{}` could not open its address: {}", label,
                                   hresult_text(navigated)));
                  return S_OK;
                }
              }
              window_ready();
              return S_OK;
            })
            .Get());
    if (FAILED(result)) {
      return failure(fmt::format("the page bridge of the window `{}` could not be added: {}", label,
                                 hresult_text(result)));
    }
    return {};
  }

  // --- The page's side

  // One bridge call. The caller's origin is the address of the document that posted the message
  // as the web view reports it; nothing the page wrote into the message counts.
  void answer_message(const std::string& label, ICoreWebView2* webview,
                      ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoText source, message;
    if (FAILED(args->get_Source(source.out())) ||
        FAILED(args->get_WebMessageAsJson(message.out()))) {
      return;
    }
    const Caller caller{origin_of_address(source.utf8()), label, label};
    const auto reply =
        answer_posted_message(message.utf8(), caller, state_.context.permissions, state_.commands);
    if (!reply) return;
    // The reply goes to whatever document is current; one of another origin gets nothing.
    CoText current;
    if (FAILED(webview->get_Source(current.out())) ||
        origin_of_address(current.utf8()) != caller.origin) {
      return;
    }
    webview->PostWebMessageAsJson(widen(*reply).c_str());
  }

  static void answer_permission_request(const std::string& hosted_origin,
                                        ICoreWebView2PermissionRequestedEventArgs* args) {
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    if (FAILED(args->get_PermissionKind(&kind)))
      kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    CoText requester;
    std::string origin = "null";
    if (SUCCEEDED(args->get_Uri(requester.out()))) origin = origin_of_address(requester.utf8());
    switch (answer_permission(permission_kind(kind), origin, hosted_origin)) {
      case PermissionAnswer::kRuntimeDefault:
        break;
      case PermissionAnswer::kAllow:
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
        break;
      case PermissionAnswer::kDeny:
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        break;
    }
  }

  // A request of the shell's scheme: a file compiled into the program, or 404.
  void answer_local_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoText address;
    if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(address.out()))) return;
    const auto page = find_local_page_at(state_.context.assets, address.utf8());
    // The stream comes with one reference, which the ComPtr takes over (MinGW's Attach would
    // add one of its own).
    ComPtr<IStream> content;
    if (page) {
      IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(page->body.data()),
                                            static_cast<UINT>(page->body.size()));
      content = stream;
      if (stream != nullptr) stream->Release();
    }
    const std::wstring headers = page ? L"Content-Type: " + widen(page->mime_type)
                                      : std::wstring(L"Content-Type: text/plain");
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (environment_ && SUCCEEDED(environment_->CreateWebResourceResponse(
                            content.Get(), page ? 200 : 404, page ? L"OK" : L"Not Found",
                            headers.c_str(), &response))) {
      args->put_Response(response.Get());
    }
  }

  // --- Recovery

  // The engine of the window `label` failed. A renderer is reloaded; a browser process takes every
  // web view with it, and a new environment brings them back. Each within its budget: beyond it
  // the window stays without its web view, and the rest of the program goes on.
  void recover(const std::string& label, EngineFailure failure) {
    Window* window = find(label);
    if (window == nullptr) return;
    const auto now = RecoveryBudget::Clock::now();
    const bool recovering = failure == EngineFailure::kRenderer
                                ? window->renderer_recoveries.take(now)
                                : browser_recoveries_.take(now);
    platform::write_diagnostic_line(engine_failure_line(label, failure, recovering));
    if (failure == EngineFailure::kRenderer) {
      if (!recovering) {
        close_web_view(*window);
      } else if (window->webview) {
        window->webview->Reload();
      }
      return;
    }
    for (Window& each : windows_) close_web_view(each);
    environment_.Reset();
    recovering_ = false;
    if (!recovering) return;
    create_environment([this] {
      for (Window& each : windows_) {
        if (each.handle != nullptr) create_web_view(each);
      }
    });
  }

  // --- Window messages

  void fit_to_client_area(const Window& window) {
    if (!window.controller) return;
    RECT bounds{};
    ::GetClientRect(window.handle, &bounds);
    window.controller->put_Bounds(bounds);
  }

  WindowState window_state(HWND handle) const {
    const UINT dpi = window_dpi(handle);
    WindowState state;
    const int length = ::GetWindowTextLengthW(handle);
    std::wstring title(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
    title.resize(static_cast<std::size_t>(::GetWindowTextW(handle, title.data(), length + 1)));
    state.title = narrow(title);
    RECT client{}, frame{};
    ::GetClientRect(handle, &client);
    ::GetWindowRect(handle, &frame);
    POINT origin{0, 0};
    ::ClientToScreen(handle, &origin);
    state.inner_width = to_logical(client.right, dpi);
    state.inner_height = to_logical(client.bottom, dpi);
    state.outer_width = to_logical(frame.right - frame.left, dpi);
    state.outer_height = to_logical(frame.bottom - frame.top, dpi);
    state.inner_x = to_logical(origin.x, dpi);
    state.inner_y = to_logical(origin.y, dpi);
    state.outer_x = to_logical(frame.left, dpi);
    state.outer_y = to_logical(frame.top, dpi);
    state.scale_factor = static_cast<double>(dpi) / kDefaultDpi;
    state.maximized = ::IsZoomed(handle) != FALSE;
    state.minimized = ::IsIconic(handle) != FALSE;
    state.visible = ::IsWindowVisible(handle) != FALSE;
    state.focused = ::GetForegroundWindow() == handle;
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(handle, GWL_STYLE));
    state.resizable = (style & WS_THICKFRAME) != 0;
    state.decorated = (style & WS_CAPTION) != 0;
    return state;
  }

  Window* window_of(HWND handle) {
    for (Window& window : windows_) {
      if (window.handle == handle) return &window;
    }
    return nullptr;
  }

  void exit_if_no_window_is_open() {
    const bool any_open = std::ranges::any_of(
        windows_, [](const Window& window) { return window.handle != nullptr; });
    if (!any_open) ::PostQuitMessage(0);
  }

  // Runs `task` from the message loop, outside whatever handler of the web view asks for it.
  void defer(std::function<void()> task) {
    deferred_.push_back(std::move(task));
    ::PostMessageW(messages_, kDeferredMessage, 0, 0);
  }

  static WebView2Backend* backend_of(HWND handle, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* backend =
          static_cast<WebView2Backend*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(backend));
      return backend;
    }
    return reinterpret_cast<WebView2Backend*>(::GetWindowLongPtrW(handle, GWLP_USERDATA));
  }

  static LRESULT CALLBACK window_procedure(HWND handle, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    WebView2Backend* backend = backend_of(handle, message, lparam);
    Window* window = backend == nullptr ? nullptr : backend->window_of(handle);
    if (window != nullptr) {
      switch (message) {
        case WM_SIZE:
          backend->fit_to_client_area(*window);
          break;
        case WM_MOVE:
          if (window->controller) window->controller->NotifyParentWindowPositionChanged();
          break;
        case WM_SETFOCUS:
          if (window->controller) {
            window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
          }
          break;
        case WM_DPICHANGED: {
          const auto* suggested = reinterpret_cast<const RECT*>(lparam);
          ::SetWindowPos(handle, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
          return 0;
        }
        case WM_CLOSE:
          if (!window->config->closable) return 0;
          break;
        case WM_DESTROY:
          close_web_view(*window);
          window->handle = nullptr;
          backend->exit_if_no_window_is_open();
          return 0;
        default:
          break;
      }
    }
    return ::DefWindowProcW(handle, message, wparam, lparam);
  }

  static LRESULT CALLBACK message_procedure(HWND handle, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
    WebView2Backend* backend = backend_of(handle, message, lparam);
    switch (message) {
      case kStartMessage:
        if (backend == nullptr) break;
        try {
          backend->start();
        } catch (const std::exception& error) {
          setup_failed(error.what());
        }
        return 0;
      case kDeferredMessage:
        if (backend == nullptr) break;
        for (auto tasks = std::exchange(backend->deferred_, {}); auto& task : tasks) task();
        return 0;
      case kExitMessage:
        ::PostQuitMessage(static_cast<int>(wparam));
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(handle, message, wparam, lparam);
  }

  ShellState& state_;
  std::function<void()> windows_ready_;
  HINSTANCE instance_ = nullptr;
  HICON icon_ = nullptr;
  HWND messages_ = nullptr;
  HMODULE loader_ = nullptr;
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_environment_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  // Counts the environments made, so that an event of a web view of an earlier one is told apart.
  std::uint64_t generation_ = 0;
  bool recovering_ = false;  // a browser failure is being handled: the others of it are ignored
  RecoveryBudget browser_recoveries_;
  std::vector<Window> windows_;
  std::vector<std::function<void()>> deferred_;
  std::size_t pending_ = 0;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<WindowBackend> make_window_backend(ShellState& state) {
  return std::make_unique<WebView2Backend>(state);
}

}  // namespace quelm::shell
