// The web view backend: Qt Widgets windows holding Qt WebEngine views. The only translation unit
// of the shell that sees Qt's web engine.
#include <fmt/format.h>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QPixmap>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineSettings>
#include <QtWebEngineCore/QWebEngineUrlRequestInfo>
#include <QtWebEngineCore/QWebEngineUrlRequestInterceptor>
#include <QtWebEngineCore/QWebEngineUrlRequestJob>
#include <QtWebEngineCore/QWebEngineUrlScheme>
#include <QtWebEngineCore/QWebEngineUrlSchemeHandler>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"
#include "platform/self_process.hpp"
#include "shell/builder.hpp"
#include "shell/local_pages.hpp"
#include "shell/recovery.hpp"
#include "shell/shell_state.hpp"
#include "shell/webview_bridge.hpp"
#include "shell/window_backend.hpp"

namespace quelm::shell {
namespace {

// The header through which the backend tells its own bridge which web view a request comes from.
// Its value is a random token per web view, set by that view's request interceptor and unknown to
// every page, so a page that sends the header itself names no web view at all.
constexpr char kCallerHeader[] = "Quelm-Caller";
constexpr char kBridgePath[] = "/ipc";

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string to_std(const QString& text) { return text.toStdString(); }

std::string random_token() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", source());
  return token;
}

// The origin of a request's initiator as the engine reports it: scheme, host and a port that is
// not the scheme's default. An opaque or missing initiator yields "null", which is never local.
std::string origin_text(const QUrl& initiator) {
  if (!initiator.isValid() || initiator.scheme().isEmpty() || initiator.host().isEmpty()) {
    return "null";
  }
  return to_std(initiator.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                   QUrl::RemoveFragment | QUrl::StripTrailingSlash));
}

// --- Qt's own messages
// ----------------------------------------------------------------------------

// Qt's message handler and the exit hook below are plain functions: they reach the shell through
// this pointer, set while the backend exists.
const ShellState* g_state = nullptr;
// While the platform starts, the last message from the platform layer is kept, because Qt's fatal
// message at that point only says that no platform could be initialised, not why.
std::string g_platform_reason;

bool setting_up() { return g_state == nullptr || !g_state->serving; }

// Qt's messages are not the program's diagnostics: they are dropped.
void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (!setting_up()) return;  // a fatal message after set-up still ends the process (Qt aborts)
  const std::string_view category = context.category ? context.category : "";
  if (type == QtFatalMsg) {
    platform::fatal_error(fmt::format(
        "Failed to setup app: {}", g_platform_reason.empty() ? to_std(text) : g_platform_reason));
  }
  if (category.starts_with("qt.qpa") && g_platform_reason.empty()) {
    g_platform_reason = to_std(text.trimmed());
  }
}

// The web engine ends the process itself (exit with status 1) when it cannot start, for instance
// when Chromium refuses to run as root with its sandbox on. Until set-up is over that is a window
// that could not be created, and ends like one.
void report_engine_exit() {
  if (setting_up()) platform::fatal_error("Failed to setup app: the web engine could not start");
}

// --- Pages and views
// ------------------------------------------------------------------------------

class CallerStamp final : public QWebEngineUrlRequestInterceptor {
 public:
  CallerStamp(std::string token, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), token_(std::move(token)) {}

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    // Only requests to the shell's own scheme carry the token; it never leaves the process.
    if (info.requestUrl().scheme() == QLatin1String(kShellScheme.data(), kShellScheme.size())) {
      info.setHttpHeader(kCallerHeader, QByteArray::fromStdString(token_));
    }
  }

 private:
  std::string token_;
};

class Page final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  // Console output of pages is not the program's diagnostic output.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}
};

class View final : public QWebEngineView {
 public:
  explicit View(std::function<void(const View*)> on_closed) : on_closed_(std::move(on_closed)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWebEngineView::closeEvent(event);
    if (event->isAccepted()) on_closed_(this);
  }

  // The standard menu without the developer entries: there are no developer tools.
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu* menu = createStandardContextMenu();
    for (QWebEnginePage::WebAction action :
         {QWebEnginePage::InspectElement, QWebEnginePage::ViewSource}) {
      menu->removeAction(page()->action(action));
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
  }

 private:
  std::function<void(const View*)> on_closed_;
};

// Swallows the zoom gestures (control with the wheel, control with plus, minus or zero, and the
// pinch of a touchpad) before they reach any view: zoom hot keys are off.
class ZoomBlocker final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Wheel:
        return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
      case QEvent::KeyPress:
      case QEvent::ShortcutOverride: {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool zoom_key = key->key() == Qt::Key_Plus || key->key() == Qt::Key_Minus ||
                              key->key() == Qt::Key_Equal || key->key() == Qt::Key_0;
        return zoom_key && key->modifiers().testFlag(Qt::ControlModifier);
      }
      case QEvent::NativeGesture:
        return static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture;
      default:
        return QObject::eventFilter(target, event);
    }
  }
};

struct Window {
  std::string label;
  std::string token;
  QUrl address;          // the configured page, loaded again when nothing else is known
  View* view = nullptr;  // owns the page; deleted by the backend
  Page* page = nullptr;
  RecoveryBudget recoveries{};  // direct-initialised: its constructor is explicit
  bool given_up = false;        // the budget was spent once: the window stays without its page
};

// --- The shell's own scheme
// -------------------------------------------------------------------------

class SchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  SchemeHandler(ShellState& state, const std::vector<Window>& windows, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), state_(state), windows_(windows) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String("localhost")) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    if (url.path() == QLatin1String(kBridgePath)) {
      answer_bridge(job);
      return;
    }
    const auto page = find_local_page(state_.context.assets, to_std(url.path()));
    if (!page) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    reply(job, QByteArray::fromStdString(std::string(page->mime_type)),
          QByteArray::fromStdString(page->body));
  }

 private:
  // A bridge call is a POST whose query is the percent-encoded message; the engine gives a scheme
  // handler no request body. The reply is always 200 with a JSON body, so that the page can read
  // the error text of a refused call whatever its origin.
  void answer_bridge(QWebEngineUrlRequestJob* job) {
    Caller caller;
    caller.origin = origin_text(job->initiator());
    const QByteArray token = job->requestHeaders().value(kCallerHeader);
    for (const Window& window : windows_) {
      if (!token.isEmpty() && token.toStdString() == window.token) {
        caller.window_label = window.label;
        caller.webview_label = window.label;
      }
    }
    std::string reply_text;
    if (job->requestMethod() != "POST") {
      reply_text = R"({"error":"invalid bridge message: bridge calls are POST requests"})";
    } else {
      const QByteArray encoded = job->requestUrl().query(QUrl::FullyEncoded).toLatin1();
      const QByteArray message = QByteArray::fromPercentEncoding(encoded);
      reply_text = handle_bridge_message(std::string_view(message.constData(), message.size()),
                                         caller, state_.context.permissions, state_.commands);
    }
    reply(job, "application/json", QByteArray::fromStdString(reply_text));
  }

  static void reply(QWebEngineUrlRequestJob* job, const QByteArray& mime, const QByteArray& data) {
    auto* buffer = new QBuffer(job);
    buffer->setData(data);
    job->reply(mime, buffer);
  }

  ShellState& state_;
  const std::vector<Window>& windows_;
};

void register_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kShellScheme.data(), kShellScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so that https pages may call the bridge; CORS-enabled, so that a remote page gets the
  // refusal as a readable reply instead of a network error.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// --- The running shell ---------------------------------------------------------------------------

class QtBackend final : public WindowBackend {
 public:
  explicit QtBackend(ShellState& state)
      : state_(state),
        // Qt gets the program's name only: the program has no options of its own, so nothing on
        // its command line is taken as an option by Qt either. The arguments stay as they are for
        // restart.
        program_name_(state.arguments.empty() ? std::string("quelm-voraridaru")
                                              : state.arguments.front()),
        qt_argv_{program_name_.data(), nullptr} {
    g_state = &state;
    qInstallMessageHandler(handle_qt_message);
    std::atexit(report_engine_exit);
    register_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    application_ = std::make_unique<QApplication>(qt_argc_, qt_argv_.data());
    application_->installEventFilter(new ZoomBlocker(application_.get()));
    // The shell decides when the last window has gone (exit_if_no_window_is_open), not Qt's own
    // rule, which also counts windows the web engine keeps for itself.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // However the loop is asked to stop (the last window, the exit command, a restart), what
    // ends afterwards is the program closing down, not a failure to recover from.
    QObject::connect(application_.get(), &QCoreApplication::aboutToQuit,
                     [this] { closing_ = true; });
    install_hooks();
  }
  ~QtBackend() override { g_state = nullptr; }

  int run_loop(std::function<void()> windows_ready) override {
    QTimer::singleShot(0, application_.get(), [this, windows_ready = std::move(windows_ready)] {
      if (auto created = create_windows(); !created) {
        platform::fatal_error(fmt::format("Failed to setup app: {}", created.error()));
      }
      windows_ready();
    });
    return QApplication::exec();
  }

  void request_exit(int status) override {
    QMetaObject::invokeMethod(
        application_.get(), [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
  }

  // Deletes the windows, the profile and the application, in that order, so that the engine
  // writes the profile's storage out before the process ends.
  void release(ReleaseFor) override {
    closing_ = true;
    for (Window& window : windows_) delete window.view;
    windows_.clear();
    profile_.reset();
    application_.reset();
  }

 private:
  // Creates the configured windows; a failure is the error text.
  Result<void> create_windows() {
    auto data_dir = app_local_data_dir(state_);
    if (!data_dir) return failure(data_dir.error());
    profile_ = std::make_unique<QWebEngineProfile>(QStringLiteral("webview"));
    profile_->setPersistentStoragePath(QString::fromStdString((*data_dir / "webview").string()));
    profile_->setCachePath(QString::fromStdString((*data_dir / "webview-cache").string()));
    profile_->installUrlSchemeHandler(QByteArray(kShellScheme.data(), kShellScheme.size()),
                                      new SchemeHandler(state_, windows_, profile_.get()));

    const auto& icon_pixels = state_.context.window_icon;
    const QImage icon_image(icon_pixels.data(), kWindowIconSide, kWindowIconSide,
                            QImage::Format_RGBA8888);
    const QIcon icon(QPixmap::fromImage(icon_image.copy()));

    for (const config::WindowConfig& config : state_.context.config.windows) {
      if (!config.create) continue;
      Window window{config.label, random_token(), QUrl(to_qstring(config.url))};
      window.view = new View([this](const View* closed) { exit_if_no_window_is_open(closed); });
      window.page = new Page(profile_.get(), window.view);
      window.page->setUrlRequestInterceptor(new CallerStamp(window.token, window.page));
      window.view->setPage(window.page);
      window.view->setWindowTitle(to_qstring(config.title));
      window.view->setWindowIcon(icon);
      window.view->resize(config.width, config.height);  // the content area; no position is set
      window.view->setAcceptDrops(config.drag_drop_enabled);
      const std::string label = config.label;
      QObject::connect(window.page, &QWebEnginePage::loadStarted,
                       [this, label] { state_.listeners.erase(label); });
      QObject::connect(window.page, &QWebEnginePage::renderProcessTerminated,
                       [this, label](QWebEnginePage::RenderProcessTerminationStatus, int) {
                         recover_renderer(label);
                       });
      window.page->load(window.address);
      if (config.maximized) {
        window.view->showMaximized();
      } else if (config.visible) {
        window.view->show();
      }
      if (config.focus) window.view->activateWindow();
      if (!window.view->winId()) {
        return failure(fmt::format("the window `{}` could not be created", config.label));
      }
      windows_.push_back(std::move(window));
    }
    // The windows exist once the window system has heard of them, not when the requests to make
    // them are still queued in this process.
    QGuiApplication::sync();
    return {};
  }

  void install_hooks() {
    state_.windows.labels = [this] {
      std::vector<std::string> labels;
      for (const Window& window : windows_) labels.push_back(window.label);
      return labels;
    };
    state_.windows.state = [this](std::string_view label) -> std::optional<WindowState> {
      for (const Window& window : windows_) {
        if (window.label != label) continue;
        const QWidget& view = *window.view;
        WindowState state;
        state.title = to_std(view.windowTitle());
        state.inner_width = view.width();
        state.inner_height = view.height();
        state.outer_width = view.frameGeometry().width();
        state.outer_height = view.frameGeometry().height();
        state.inner_x = view.geometry().x();
        state.inner_y = view.geometry().y();
        state.outer_x = view.frameGeometry().x();
        state.outer_y = view.frameGeometry().y();
        state.scale_factor = view.devicePixelRatioF();
        state.maximized = view.isMaximized();
        state.minimized = view.isMinimized();
        state.fullscreen = view.isFullScreen();
        state.visible = view.isVisible();
        state.focused = view.isActiveWindow();
        state.resizable = view.minimumSize() != view.maximumSize();
        state.decorated = !view.windowFlags().testFlag(Qt::FramelessWindowHint);
        return state;
      }
      return std::nullopt;
    };
    state_.windows.deliver_event = [this](std::string_view webview, const nlohmann::json& event) {
      for (const Window& window : windows_) {
        if (window.label != webview) continue;
        window.page->runJavaScript(to_qstring(event_dispatch_script(event)));
      }
    };
  }

  // When the last window closes the shell asks for exit with no status (0). `closing` is still
  // visible while its close event runs.
  void exit_if_no_window_is_open(const View* closing) {
    const bool any_open = std::ranges::any_of(windows_, [closing](const Window& window) {
      return window.view != closing && window.view->isVisible();
    });
    if (!any_open) {
      closing_ = true;
      QCoreApplication::exit(0);
    }
  }

  // The renderer of the window `label` ended while the program runs (killed, crashed, out of
  // memory, or even a clean exit nobody asked for): the page is loaded again, so that a shop PC
  // does not sit with a blank window all day. A crash loop ends at the window's budget, with one
  // line that says so; the print service and the rest of the program go on either way.
  void recover_renderer(const std::string& label) {
    if (closing_) return;
    const auto window = std::ranges::find(windows_, label, &Window::label);
    if (window == windows_.end() || window->given_up) return;
    if (!window->recoveries.take(RecoveryBudget::Clock::now())) {
      window->given_up = true;
      platform::write_diagnostic_line(engine_failure_line(label, EngineFailure::kRenderer, false));
      return;
    }
    platform::write_diagnostic_line(engine_failure_line(label, EngineFailure::kRenderer, true));
    // The signal comes while the engine is still tearing the old renderer down; a load started
    // inside it would race that. Queued on the page, the load is dropped with the page.
    Page* page = window->page;
    const QUrl address = page->url().isEmpty() ? window->address : page->url();
    QTimer::singleShot(0, page, [this, page, address] {
      if (!closing_) page->load(address);
    });
  }

  ShellState& state_;
  std::string program_name_;
  int qt_argc_ = 1;
  std::array<char*, 2> qt_argv_;
  std::unique_ptr<QApplication> application_;
  std::vector<Window> windows_;
  std::unique_ptr<QWebEngineProfile> profile_;
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<WindowBackend> make_window_backend(ShellState& state) {
  return std::make_unique<QtBackend>(state);
}

}  // namespace quelm::shell
