#include "print_server/job.hpp"

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "support/loopback.hpp"
#include "support/system_errors.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;

PrintJob network_job(std::uint16_t port, std::uint32_t copies, std::uint32_t retries) {
  return PrintJob{.data = {0x1b, 0x40, 'H', 'i', '\n'},
                  .target = NetworkTarget{"127.0.0.1", port},
                  .copies = copies,
                  .retries = retries};
}

// A pause is a lower bound only: a busy machine may make it longer, never shorter.
TEST(RunPrintJob, SendsEachCopyOnItsOwnConnectionWithPauses) {
  testing::Printer printer;
  const auto start = std::chrono::steady_clock::now();
  const PrintReply reply = run_print_job(network_job(printer.port(), 3, 0));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.success) << reply.error;
  auto jobs = printer.wait_for(3, 5s);
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) EXPECT_EQ(job.bytes, "\x1b@Hi\n");
  // Three copies have two 500 ms pauses between them.
  EXPECT_GE(elapsed, 1000ms);
}

TEST(RunPrintJob, RetriesAFailedCopyAndReportsTheLastError) {
  const auto start = std::chrono::steady_clock::now();
  const PrintReply reply = run_print_job(network_job(testing::refused_port(), 1, 2));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.error,
            "Error de conexión: " + platform::os_error_text(testing::kConnectionRefused));
  // Three attempts have two 250 ms pauses between them; the exact number of attempts is counted
  // through the spooler stand-in, which runs the same loop.
  EXPECT_GE(elapsed, 500ms);
}

TEST(RunPrintJob, StopsAtTheFirstCopyThatFails) {
  testing::Printer printer(/*accept_limit=*/1);
  const PrintReply reply = run_print_job(network_job(printer.port(), 3, 0));
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.error,
            "Error de conexión: " + platform::os_error_text(testing::kConnectionRefused));
  EXPECT_EQ(printer.wait_for(1, 5s).size(), 1u);
}

}  // namespace
}  // namespace quelm::print_server
