// Slow: waits out the 10-second limit of the PowerShell process.
#include <gtest/gtest.h>

#include "print_server/spooler.hpp"
#include "support/standin.hpp"

namespace quelm::print_server {
namespace {

TEST(SendSpoolerTimeout, EndsAHungProcessAfterTenSeconds) {
  testing::StandInPowerShell standin;
  const int handles = testing::open_handle_count();
  // The child it starts holds the output pipe too; both must end.
  testing::StandInBehaviour hangs;
  hangs.hang = true;
  standin.install(hangs);
  auto sent = send_spooler_powershell("Caja", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "PowerShell: timeout tras 10s, proceso colgado abortado");
  EXPECT_EQ(standin.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(testing::open_handle_count(), handles);
  EXPECT_FALSE(testing::has_leftover_child());
}

}  // namespace
}  // namespace quelm::print_server
