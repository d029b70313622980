#include "print_server/network.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <list>
#include <stdexcept>

#include "support/loopback.hpp"
#include "support/system_errors.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A loopback listener that never accepts. With `fill_queue` its queue is filled first, so that
// further connection attempts get no answer at all, like a host that drops packets.
class SilentListener {
 public:
  explicit SilentListener(bool fill_queue) {
    using boost::asio::ip::tcp;
    listener_.open(tcp::v4());
    // A small receive buffer makes a connection that is never read fill up early.
    listener_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    listener_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    listener_.listen(fill_queue ? 0 : 16);
    port_ = listener_.local_endpoint().port();
    if (!fill_queue) return;
    // Never accepted: a connection that completes stays in the listener's queue, which holds
    // one. The queue is full once the first of them has connected; the other one stays unanswered.
    bool connected = false;
    for (int i = 0; i < 2; ++i) {
      tcp::socket& filler = fillers_.emplace_back(io_);
      filler.async_connect(listener_.local_endpoint(),
                           [&connected](boost::system::error_code error) {
                             if (!error) connected = true;
                           });
    }
    while (!connected && io_.run_one_for(30s) > 0) {
    }
    if (!connected) throw std::runtime_error("no filler connection reached the listener's queue");
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor listener_{io_};
  std::list<boost::asio::ip::tcp::socket> fillers_;
  std::uint16_t port_ = 0;
};

TEST(SendNetwork, DeliversTheBytesUnchangedAndCloses) {
  testing::Printer printer;
  std::vector<std::uint8_t> data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(send_network("127.0.0.1", printer.port(), data).has_value());
  auto jobs = printer.wait_for(1, 5s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].bytes, std::string(data.begin(), data.end()));
}

TEST(SendNetwork, NamesEachFailure) {
  const std::uint16_t refused = testing::refused_port();
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  const std::string refused_text =
      "Error de conexión: " + platform::os_error_text(testing::kConnectionRefused);
  const Case cases[] = {
      {"127.0.0.1", refused, refused_text},
      {"127.0.0.1", 0, refused_text},
      // A name with a NUL inside never reaches the resolver in pieces.
      {std::string("127.0.0.1\0.evil", 15), 9100,
       "Dirección inválida: " + testing::unknown_host_text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto sent = send_network(c.host, c.port, bytes("x"));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), c.error);
  }
}

TEST(SendNetwork, GivesUpOnAHostThatNeverAnswers) {
  SilentListener silent(/*fill_queue=*/true);
  auto sent = send_network("127.0.0.1", silent.port(), bytes("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Error de conexión: connection timed out");
  EXPECT_FALSE(probe_network("127.0.0.1", silent.port()));
}

TEST(SendNetwork, GivesUpOnAPrinterThatNeverReads) {
  SilentListener silent(/*fill_queue=*/false);
  // Small data fits in the socket buffers and counts as delivered.
  EXPECT_TRUE(send_network("127.0.0.1", silent.port(), bytes("small")).has_value());
  const std::vector<std::uint8_t> large(16 << 20, 0x1b);
  auto sent = send_network("127.0.0.1", silent.port(), large);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Error de escritura: " + platform::os_error_text(testing::kSendTimedOut));
}

TEST(ProbeNetwork, ConnectsWithoutSending) {
  testing::Printer printer;
  EXPECT_TRUE(probe_network("127.0.0.1", printer.port()));
  auto jobs = printer.wait_for(1, 5s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].bytes, "");
  EXPECT_FALSE(probe_network("127.0.0.1", testing::refused_port()));
}

}  // namespace
}  // namespace quelm::print_server
