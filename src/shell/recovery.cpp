/*
 * Keeps a sliding record of recent recoveries and words the diagnostic line; the caller asks the
 * budget first and passes its answer on as `recovering`.
 */
#include "shell/recovery.hpp"

#include <fmt/format.h>

namespace quelm::shell {

// Needs calls in time order: expiry stops at the first entry still within the period.
bool RecoveryBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= period_) taken_.pop_front();
  // With the defaults, takes at 0, 10 and 20 s refuse one at 59 s, but not at 60 s. Refusals go
  // unrecorded, so they don't prolong the wait.
  if (static_cast<int>(taken_.size()) >= limit_) return false;
  taken_.push_back(now);
  return true;
}

std::string engine_failure_line(std::string_view label, EngineFailure failure, bool recovering) {
  const std::string_view what = failure == EngineFailure::kRenderer
                                    ? "the page's renderer ended"
                                    : "the web engine's browser process ended";
  if (recovering) {
    return fmt::format("[shell] window `{}`: {}; {}", label, what,
                       failure == EngineFailure::kRenderer ? "reloading the page"
                                                           : "starting the web engine again");
  }
  // The count and the minute are the defaults, so this wording fits only default-built budgets.
  return fmt::format(
      "[shell] window `{}`: {} again, {} times within a minute; the window stays without its page "
      "until the program is started again",
      label, what, RecoveryBudget::kDefaultLimit);
}

}  // namespace quelm::shell
