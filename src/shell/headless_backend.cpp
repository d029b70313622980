// The window backend of test variants that run where no web view can (Wine has no WebView2
// runtime): no window at all, everything else as in the program. The set-up hook runs at once on
// the main thread, which then waits for an exit or a restart request.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "shell/shell_state.hpp"
#include "shell/window_backend.hpp"

namespace quelm::shell {
namespace {

class HeadlessBackend final : public WindowBackend {
 public:
  explicit HeadlessBackend(ShellState& state) {
    state.windows.labels = [] { return std::vector<std::string>(); };
    state.windows.state = [](std::string_view) { return std::optional<WindowState>(); };
    state.windows.deliver_event = [](std::string_view, const nlohmann::json&) {};
  }

  int run_loop(std::function<void()> windows_ready) override {
    windows_ready();
    std::unique_lock lock(mutex_);
    requested_.wait(lock, [this] { return status_.has_value(); });
    return *status_;
  }

  void request_exit(int status) override {
    {
      const std::lock_guard lock(mutex_);
      if (!status_) status_ = status;
    }
    requested_.notify_all();
  }

  void release(ReleaseFor) override {}

 private:
  std::mutex mutex_;
  std::condition_variable requested_;
  std::optional<int> status_;
};

}  // namespace

std::unique_ptr<WindowBackend> make_window_backend(ShellState& state) {
  return std::make_unique<HeadlessBackend>(state);
}

}  // namespace quelm::shell
