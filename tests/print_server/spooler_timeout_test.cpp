// Slow: waits out the 10-second limit of the PowerShell process.
#include <gtest/gtest.h>

#include "print_server/spooler.hpp"
#include "support/standin.hpp"

namespace quelm::print_server {
namespace {

TEST(SendSpoolerTimeout, EndsAHungProcessAfterTenSeconds) {
  testing::StandInPowerShell standin;
  const int descriptors = testing::open_descriptor_count();
  // The child it starts holds the output pipe too; both must end.
  standin.install("sleep 60 & sleep 60");
  auto sent = send_spooler("Caja", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "PowerShell: timeout tras 10s, proceso colgado abortado");
  EXPECT_EQ(standin.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
  EXPECT_FALSE(testing::has_unreaped_child());
}

}  // namespace
}  // namespace quelm::print_server
