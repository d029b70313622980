#include "print_server/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A loopback listener that never accepts. With `fill_queue` its queue is filled first, so that
// further connection attempts get no answer at all, like a host that drops packets.
class SilentListener {
 public:
  explicit SilentListener(bool fill_queue) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer makes a connection that is never read fill up early.
    const int receive_buffer = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, fill_queue ? 0 : 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; fill_queue && i < 2; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(filler);
    }
    if (fill_queue) std::this_thread::sleep_for(100ms);
  }
  ~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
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
  const Case cases[] = {
      {"127.0.0.1", refused, "Error de conexión: Connection refused (os error 111)"},
      {"127.0.0.1", 0, "Error de conexión: Connection refused (os error 111)"},
      // A name with a NUL inside never reaches the resolver in pieces.
      {std::string("127.0.0.1\0.evil", 15), 9100,
       "Dirección inválida: Name or service not known"},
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
  EXPECT_EQ(sent.error(), "Error de escritura: Resource temporarily unavailable (os error 11)");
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
