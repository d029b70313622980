#include "shell/recovery.hpp"

#include <gtest/gtest.h>

namespace quelm::shell {
namespace {

using std::chrono::seconds;

TEST(RecoveryBudget, AllowsThreeWithinAMinuteAndMoreOnceTheOldestHaveAged) {
  const RecoveryBudget::Clock::time_point start{};
  RecoveryBudget budget;
  struct Case {
    int at_seconds;
    bool taken;
  };
  // Three at once, a fourth refused (a refusal takes nothing), and room again only when the
  // first recovery is a full minute old.
  const Case cases[] = {{0, true},  {1, true},   {2, true},  {3, false}, {59, false},
                        {60, true}, {60, false}, {61, true}, {200, true}};
  for (const Case& step : cases) {
    SCOPED_TRACE(step.at_seconds);
    EXPECT_EQ(budget.take(start + seconds(step.at_seconds)), step.taken);
  }
}

TEST(EngineFailureLine, SaysWhatFailedAndWhatTheShellDoes) {
  EXPECT_EQ(engine_failure_line("main", EngineFailure::kRenderer, true),
            "[shell] window `main`: the page's renderer ended; reloading the page");
  EXPECT_EQ(engine_failure_line("main", EngineFailure::kBrowser, true),
            "[shell] window `main`: the web engine's browser process ended; starting the web "
            "engine again");
  EXPECT_EQ(engine_failure_line("main", EngineFailure::kBrowser, false),
            "[shell] window `main`: the web engine's browser process ended again, 3 times within "
            "a minute; the window stays without its page until the program is started again");
}

}  // namespace
}  // namespace quelm::shell
