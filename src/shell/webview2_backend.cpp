// The web view backend on Windows: Win32 windows holding WebView2 controllers. The only translation
// unit of the program that sees WebView2.
//
// Start-up runs in the message loop: the first posted message loads WebView2Loader.dll (shipped
// beside the executable) and asks for the environment; its completion creates the configured
// windows and a controller for each; when every controller exists the set-up hook runs. Any
// failure on that way is the fatal "Failed to setup app: " error, before the hook, so that
// neither the print service nor the update check starts.
#include <fmt/format.h>
#include <windows.h>
// windows.h first: the SDK's header and WRL rely on its types.
#include <WebView2.h>
#include <wrl/client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"
#include "platform/os_error.hpp"
#include "platform/self_process.hpp"
#include "platform/win32/wide.hpp"
#include "shell/builder.hpp"
#include "shell/shell_state.hpp"
#include "shell/webview_bridge.hpp"

namespace quelm::shell {
namespace {

using Microsoft::WRL::ComPtr;
using platform::win32::narrow;
using platform::win32::widen;

constexpr wchar_t kWindowClass[] = L"QuelmVoraridaruWindow";
constexpr wchar_t kMessageClass[] = L"QuelmVoraridaruMessages";
// Messages to the shell's message-only window: the first ready event, and an exit request with
// its status in wParam.
constexpr UINT kStartMessage = WM_APP + 1;
constexpr UINT kExitMessage = WM_APP + 2;
constexpr int kDefaultDpi = 96;

// Until the set-up hook has returned, a failure is one of start-up.
bool g_setting_up = true;

[[noreturn]] void unexpected_failure(std::string_view what) {
  platform::fatal_error(g_setting_up ? fmt::format("Failed to setup app: {}", what)
                                     : fmt::format("unexpected failure in the web view: {}", what));
}

// --- COM glue
// ---------------------------------------------------------------------------------------

// A WebView2 completion or event handler calling a function. The interface is named by the
// header's IID constant: MinGW's __uuidof knows no WebView2 interface.
template <typename Interface, const IID& kIid, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, const IID& kIid, typename Owner, typename... Args>
class Handler<Interface, kIid, HRESULT (STDMETHODCALLTYPE Owner::*)(Args...)> final
    : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> invoke) : invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // Nothing thrown may cross back into the web view: what a handler did not catch ends the
  // process as it would on the main thread of any other backend.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return invoke_(args...);
    } catch (const std::exception& error) {
      unexpected_failure(error.what());
    } catch (...) {
      unexpected_failure("an unknown exception");
    }
  }

 private:
  std::atomic<ULONG> references_{0};
  std::function<HRESULT(Args...)> invoke_;
};

template <typename Interface, const IID& kIid, typename Function>
ComPtr<Interface> handler(Function&& function) {
  return ComPtr<Interface>(new Handler<Interface, kIid>(std::forward<Function>(function)));
}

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
};

// Closes a window's web view, once: its browser process may then write the profile out.
void close_web_view(Window& window) {
  if (window.controller) window.controller->Close();
  window.webview.Reset();
  window.controller.Reset();
}

class Backend final {
 public:
  explicit Backend(ShellState& state) : state_(state) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Registers the window classes and makes the message-only window that other threads post to.
  Result<HWND> prepare(HINSTANCE instance) {
    instance_ = instance;
    icon_ = make_icon(state_.context.window_icon);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Backend::window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = icon_;
    window_class.hIconSm = icon_;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    WNDCLASSEXW message_class{};
    message_class.cbSize = sizeof(message_class);
    message_class.lpfnWndProc = &Backend::message_procedure;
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
    return messages_;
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

  // The first ready event: loads the loader and asks for the environment. Everything after that
  // happens in the completion handlers.
  void start() {
    if (started_) return;  // the message window's class is known to other processes
    started_ = true;
    loader_ = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    if (loader_ == nullptr) {
      setup_failed(
          fmt::format("WebView2Loader.dll could not be loaded from the program's folder: {}",
                      platform::last_os_error_text()));
    }
    const auto create_environment =
        reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
            reinterpret_cast<void*>(
                ::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create_environment == nullptr) {
      setup_failed("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    }
    // The web view keeps its profile in the per-user data folder of the application, never beside
    // the executable, which may be read-only.
    auto data_dir = app_local_data_dir(state_);
    if (!data_dir) setup_failed(data_dir.error());
    const std::wstring user_data = (*data_dir / "webview").wstring();
    const HRESULT started =
        create_environment(nullptr, user_data.c_str(), nullptr,
                           handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                               [this](HRESULT result, ICoreWebView2Environment* environment) {
                                 if (FAILED(result) || environment == nullptr)
                                   environment_failed(result);
                                 environment_ = environment;
                                 create_windows();
                                 return S_OK;
                               })
                               .Get());
    if (FAILED(started)) environment_failed(started);
  }

  void exit_if_no_window_is_open() {
    const bool any_open = std::ranges::any_of(
        windows_, [](const Window& window) { return window.handle != nullptr; });
    if (!any_open) ::PostQuitMessage(0);
  }

  // Closes the controllers, then the windows, so that the web view writes its profile out. Before
  // a restart it also waits, a few seconds at most, for the browser processes to let go of the
  // profile: the new instance could not open it while they still hold it.
  void release(bool before_restart) {
    bool browser_exited = false;
    EventRegistrationToken token{};
    ComPtr<ICoreWebView2Environment5> watched;
    if (before_restart && environment_ &&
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

  std::function<void()> on_ready;  // runs once every configured window has its web view

 private:
  [[noreturn]] static void environment_failed(HRESULT result) {
    // The loader answers "file not found" when the machine has no WebView2 runtime.
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      setup_failed(
          fmt::format("no WebView2 runtime was found (install the Evergreen WebView2 Runtime): {}",
                      hresult_text(result)));
    }
    setup_failed(
        fmt::format("the WebView2 environment could not be created: {}", hresult_text(result)));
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
      if (auto created = create_window(window); !created) setup_failed(created.error());
    }
    if (pending_ == 0) ready();
  }

  // A window is ready once its page is on its way with the bridge in place; the set-up hook runs
  // when all are.
  void window_ready() {
    if (--pending_ == 0) ready();
  }

  void ready() {
    if (on_ready) on_ready();
    g_setting_up = false;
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

    const HRESULT started = environment_->CreateCoreWebView2Controller(
        window.handle,
        handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [this, label = config.label](HRESULT result, ICoreWebView2Controller* controller) {
              if (FAILED(result) || controller == nullptr) {
                setup_failed(fmt::format("the web view of the window `{}` could not be created: {}",
                                         label, hresult_text(result)));
              }
              Window* window = find(label);
              if (window == nullptr || window->handle == nullptr) {
                controller->Close();  // the window was closed while its web view was made
                window_ready();
              } else if (auto attached = attach(*window, controller); !attached) {
                setup_failed(attached.error());
              }
              return S_OK;
            })
            .Get());
    if (FAILED(started)) {
      return failure(fmt::format("the web view of the window `{}` could not be created: {}",
                                 config.label, hresult_text(started)));
    }
    return {};
  }

  // Sets up a new controller for its window: bounds, settings, the page bridge and the permission
  // answer, then the navigation to the configured address once the bridge script is in place.
  Result<void> attach(Window& window, ICoreWebView2Controller* controller) {
    const config::WindowConfig& config = *window.config;
    window.controller = controller;
    HRESULT result = controller->get_CoreWebView2(&window.webview);
    if (FAILED(result)) {
      return failure(fmt::format("the web view of the window `{}` could not be reached: {}",
                                 config.label, hresult_text(result)));
    }
    fit_to_client_area(window);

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
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller4,
                                             reinterpret_cast<void**>(drops.GetAddressOf())))) {
      drops->put_AllowExternalDrop(config.drag_drop_enabled ? TRUE : FALSE);
    }

    EventRegistrationToken token{};
    const std::string label = config.label;
    window.webview->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler,
                IID_ICoreWebView2WebMessageReceivedEventHandler>(
            [this, label](ICoreWebView2* webview, ICoreWebView2WebMessageReceivedEventArgs* args) {
              answer_message(label, webview, args);
              return S_OK;
            })
            .Get(),
        &token);
    window.webview->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler,
                IID_ICoreWebView2PermissionRequestedEventHandler>(
            [hosted = window.hosted_origin](ICoreWebView2*,
                                            ICoreWebView2PermissionRequestedEventArgs* args) {
              answer_permission(hosted, args);
              return S_OK;
            })
            .Get(),
        &token);
    window.webview->add_ContentLoading(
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
    window.webview->add_NewWindowRequested(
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
    if (SUCCEEDED(window.webview->QueryInterface(
            IID_ICoreWebView2_4, reinterpret_cast<void**>(downloads.GetAddressOf())))) {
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

    const std::wstring address = widen(config.url);
    result = window.webview->AddScriptToExecuteOnDocumentCreated(
        widen(bridge_script()).c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [this, label, address](HRESULT added, LPCWSTR) {
              if (FAILED(added)) {
                setup_failed(
                    fmt::format("the page bridge of the window `{}` could not be added: {}", label,
                                hresult_text(added)));
              }
              if (const Window* window = find(label); window != nullptr && window->webview) {
                if (const HRESULT navigated = window->webview->Navigate(address.c_str());
                    FAILED(navigated)) {
                  setup_failed(fmt::format("the window `{}` could not open its address: {}", label,
                                           hresult_text(navigated)));
                }
              }
              window_ready();
              return S_OK;
            })
            .Get());
    if (FAILED(result)) {
      return failure(fmt::format("the page bridge of the window `{}` could not be added: {}",
                                 config.label, hresult_text(result)));
    }
    return {};
  }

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

  // The SDK names no kind for a page's access to the loopback or the local network; a runtime
  // that asks for one reports a kind the SDK does not name. Kinds it names keep the runtime's
  // own handling.
  static void answer_permission(const std::string& hosted_origin,
                                ICoreWebView2PermissionRequestedEventArgs* args) {
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    if (FAILED(args->get_PermissionKind(&kind)))
      kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    const bool named = kind > COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION &&
                       kind <= COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE;
    if (named) return;
    CoText requester;
    std::string origin = "null";
    if (SUCCEEDED(args->get_Uri(requester.out()))) origin = origin_of_address(requester.utf8());
    if (answer_unnamed_permission(origin, hosted_origin) == PermissionAnswer::kDeny) {
      args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
    }
  }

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

  static Backend* backend_of(HWND handle, UINT message, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* backend =
          static_cast<Backend*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(backend));
      return backend;
    }
    return reinterpret_cast<Backend*>(::GetWindowLongPtrW(handle, GWLP_USERDATA));
  }

  static LRESULT CALLBACK window_procedure(HWND handle, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    Backend* backend = backend_of(handle, message, lparam);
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
    Backend* backend = backend_of(handle, message, lparam);
    if (backend != nullptr && message == kStartMessage) {
      try {
        backend->start();
      } catch (const std::exception& error) {
        setup_failed(error.what());
      }
      return 0;
    }
    if (message == kExitMessage) {
      ::PostQuitMessage(static_cast<int>(wparam));
      return 0;
    }
    return ::DefWindowProcW(handle, message, wparam, lparam);
  }

  ShellState& state_;
  HINSTANCE instance_ = nullptr;
  HICON icon_ = nullptr;
  HWND messages_ = nullptr;
  HMODULE loader_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  std::vector<Window> windows_;
  std::size_t pending_ = 0;
  bool started_ = false;
};

// Lets other threads post an exit request for as long as the message window exists.
struct ExitPost {
  std::mutex mutex;
  HWND window = nullptr;
};

}  // namespace

void App::run() {
  ShellState& state = *state_;
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) setup_failed(fmt::format("COM could not be initialised: {}", hresult_text(com)));

  static Backend backend(state);
  auto messages = backend.prepare(::GetModuleHandleW(nullptr));
  if (!messages) setup_failed(messages.error());
  backend.install_hooks();

  static ExitPost exit_post;
  {
    const std::lock_guard lock(exit_post.mutex);
    exit_post.window = *messages;
  }
  state.post_exit = [](int status) {
    const std::lock_guard lock(exit_post.mutex);
    if (exit_post.window != nullptr) {
      ::PostMessageW(exit_post.window, kExitMessage, static_cast<WPARAM>(status), 0);
    }
  };
  backend.on_ready = [this] {
    if (state_->setup) {
      if (auto set_up = state_->setup(*this); !set_up) setup_failed(set_up.error());
    }
  };
  ::PostMessageW(*messages, kStartMessage, 0, 0);

  MSG message{};
  int status = 0;
  while (true) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      status = static_cast<int>(message.wParam);
      break;
    }
    if (got == -1) break;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  // The loop has stopped: the exit event, then the release of the shell's resources.
  run_exit_cleanup(state);
  {
    const std::lock_guard lock(exit_post.mutex);
    exit_post.window = nullptr;
  }
  backend.release(state.restart_requested);
  if (state.restart_requested) relaunch_and_exit(state);
  platform::exit_process(status);
}

}  // namespace quelm::shell
