#pragma once

// What a window does when its web engine dies under it. Shop PCs run the program all day: a
// renderer that ended is brought back by reloading the page, a browser process that ended by
// starting the engine again. A crash loop must not spin, so recoveries are counted.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace quelm::shell {

// At most `limit` recoveries within any `period`; the one beyond is refused, and the window then
// stays without a web view.
class RecoveryBudget final {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultLimit = 3;
  static constexpr Clock::duration kDefaultPeriod = std::chrono::minutes(1);

  explicit RecoveryBudget(int limit = kDefaultLimit, Clock::duration period = kDefaultPeriod)
      : limit_(limit), period_(period) {}

  // Takes one recovery at `now`, unless `limit` were already taken in the period before it.
  bool take(Clock::time_point now);

 private:
  int limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> taken_;
};

// What failed, as the backends tell it apart.
enum class EngineFailure {
  kRenderer,  // the page's renderer ended or hangs: the engine itself still runs
  kBrowser,   // the engine's browser process ended: every web view of it is gone
};

// The diagnostic line for a failure of the window `label`'s engine, and what the shell does
// about it: recovers (`recovering`), or gives up because the budget is spent.
std::string engine_failure_line(std::string_view label, EngineFailure failure, bool recovering);

}  // namespace quelm::shell
