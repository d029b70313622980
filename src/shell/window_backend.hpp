#pragma once

// The part of the shell that differs by web engine: Qt WebEngine on Linux, WebView2 on Windows,
// none at all in test variants. App::run (app_run.cpp) drives every one of them through the same
// start-up and exit; a backend only runs its loop, makes its windows and lets go of them.

#include <functional>
#include <memory>

namespace quelm::shell {

struct ShellState;

enum class ReleaseFor { kExit, kRestart };

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // Runs the event loop on the main thread until an exit is requested, and gives the status asked
  // for. On the loop's first ready event it creates the configured windows and, once each has its
  // page on its way with the bridge in place, calls `windows_ready` once. A window that cannot be
  // made ends start-up with the fatal "Failed to setup app: " error.
  virtual int run_loop(std::function<void()> windows_ready) = 0;

  // Any thread, while the loop runs: asks the loop to end with `status`.
  virtual void request_exit(int status) = 0;

  // Main thread, once the loop has ended: closes the web views, then the windows, so that the
  // engine writes its profile out. Before a restart the engine is also given a few seconds to let
  // go of the profile, which the new instance could not open otherwise.
  virtual void release(ReleaseFor reason) = 0;
};

// The backend this program is linked with, for `state`, which outlives it.
std::unique_ptr<WindowBackend> make_window_backend(ShellState& state);

}  // namespace quelm::shell
