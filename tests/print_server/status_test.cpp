// A network printer's real-time status, asked over real loopback connections, and the JSON words
// a page reads it in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "print_server/network.hpp"
#include "print_server/printer_state.hpp"
#include "support/loopback.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// A printer on loopback that takes one connection, reads the twelve bytes of the status requests,
// answers `answer` (nothing, when it stays silent) and then reads until the client closes. It
// reports what it received after the requests and whether the client closed within 30 s.
class StatusPrinter {
 public:
  // What the printer does after answering: Wait keeps reading from the client, Close shuts the
  // socket at once.
  enum class After { Wait, Close };
  // The acceptor is bound and listening before the constructor returns, so a test may connect as
  // soon as it has the port, even if the thread has not reached accept yet.
  explicit StatusPrinter(std::string answer, After after = After::Wait)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    // Binding to port 0 lets the system pick a free port, which is read back here for port().
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer = std::move(answer), after] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      Seen seen;
      // The read below ends when the buffer is full or an error occurs, so this size sets how many
      // bytes the printer awaits before it answers.
      seen.requests.resize(REAL_TIME_STATUS_REQUESTS.size());
      boost::system::error_code error;
      boost::asio::read(socket, boost::asio::buffer(seen.requests), error);
      if (!answer.empty()) boost::asio::write(socket, boost::asio::buffer(answer), error);
      if (after == After::Close) {
        socket.close();
      } else {
        // The client's end, within 30 s: a client that leaves the connection open fails here.
        socket.non_blocking(false);
        const auto until = std::chrono::steady_clock::now() + 30s;
        char byte;
        while (std::chrono::steady_clock::now() < until) {
          // Reading on byte by byte collects whatever the client sends beyond the requests, until
          // the read reports an error.
          const std::size_t n = socket.read_some(boost::asio::buffer(&byte, 1), error);
          if (error) {
            // An orderly close shows up as eof and an abrupt one as connection_reset; both count
            // as the client having closed.
            seen.closed =
                error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
            break;
          }
          seen.more.append(&byte, n);
        }
      }
      seen_.set_value(std::move(seen));
    });
  }
  // Joining waits for the whole conversation, and accept has no time limit, so a client must have
  // connected before the printer is destroyed.
  ~StatusPrinter() { thread_.join(); }

  std::uint16_t port() const { return port_; }

  struct Seen {
    std::string requests;
    std::string more;
    // Stays false under After::Close, where the printer hangs up first and does not watch the
    // client's end.
    bool closed = false;
  };
  // Blocks until the thread is done with the connection, so it has to come after the query. A
  // promise hands out its future once; a second call would throw.
  Seen seen() { return seen_.get_future().get(); }

 private:
  // Declared before the acceptor, which is constructed from it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::promise<Seen> seen_;
  std::thread thread_;
};

std::string requests_text() {
  return {REAL_TIME_STATUS_REQUESTS.begin(), REAL_TIME_STATUS_REQUESTS.end()};
}

TEST(NetworkStatus, DecodesEveryStatusBitAPrinterAnswers) {
  struct Case {
    const char* what;
    std::string answers;  // printer, offline cause, error cause, paper sensor
    std::string state;
  };
  // Every answer byte here contains the bits of 0x12, and the cases add to them. Printer byte:
  // 0x08 is offline (0x16 becomes 0x1e), 0x40 the feed button. Offline cause: 0x04 cover, 0x20
  // paper end, 0x40 error. Error cause: 0x08 cutter, 0x20 unrecoverable, 0x40 recoverable. The
  // paper sensor uses pairs: 0x0c is near end and 0x60 is end, while 0x32 holds half of the second
  // pair and still reads as ok. In 0x7e both pairs are set and end wins.
  const Case cases[] = {
      {"ready", "\x16\x12\x12\x12",
       R"({"state":"ready","online":true,"coverOpen":false,"paper":"ok","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"offline", "\x1e\x12\x12\x12",
       R"({"state":"not_ready","online":false,"coverOpen":false,"paper":"ok","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"feed button held", "\x56\x1a\x12\x12",
       R"({"state":"ready","online":true,"coverOpen":false,"paper":"ok","error":"none","paused":null,"feedButton":true,"reason":null})"},
      {"cover open", "\x1e\x16\x12\x12",
       R"({"state":"not_ready","online":false,"coverOpen":true,"paper":"ok","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"paper near its end", "\x16\x12\x12\x1e",
       R"({"state":"ready","online":true,"coverOpen":false,"paper":"near_end","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"paper end", "\x1e\x32\x12\x7e",
       R"({"state":"not_ready","online":false,"coverOpen":false,"paper":"end","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"paper end told by the roll sensor only", "\x16\x12\x12\x72",
       R"({"state":"not_ready","online":true,"coverOpen":false,"paper":"end","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"one bit of a sensor pair is no end", "\x16\x12\x12\x32",
       R"({"state":"ready","online":true,"coverOpen":false,"paper":"ok","error":"none","paused":null,"feedButton":false,"reason":null})"},
      {"cutter error", "\x1e\x52\x1a\x12",
       R"({"state":"not_ready","online":false,"coverOpen":false,"paper":"ok","error":"cutter","paused":null,"feedButton":false,"reason":null})"},
      {"unrecoverable error over a cutter error", "\x1e\x52\x3a\x12",
       R"({"state":"not_ready","online":false,"coverOpen":false,"paper":"ok","error":"unrecoverable","paused":null,"feedButton":false,"reason":null})"},
      {"recoverable error", "\x1e\x52\x52\x12",
       R"({"state":"not_ready","online":false,"coverOpen":false,"paper":"ok","error":"recoverable","paused":null,"feedButton":false,"reason":null})"},
      {"an error with no cause given", "\x1e\x52\x12\x12",
       R"({"state":"not_ready","online":false,"coverOpen":false,"paper":"ok","error":"other","paused":null,"feedButton":false,"reason":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusPrinter printer(c.answers);
    // The whole text is compared, so key order and the null fields are part of what is checked. A
    // paper end makes the state not_ready even while the printer reports itself online.
    EXPECT_EQ(to_json(query_network_status("127.0.0.1", printer.port())), c.state);
    const auto seen = printer.seen();
    EXPECT_EQ(seen.requests, requests_text());
    EXPECT_EQ(seen.more, "") << "only the status requests are sent";
    EXPECT_TRUE(seen.closed) << "the connection is closed once the answers are in";
  }
}

TEST(NetworkStatus, IsUnknownWhenThePrinterSaysNothingUseful) {
  struct Case {
    const char* what;
    std::string answers;
    StatusPrinter::After after;
    std::string reason;
  };
  // Four valid bytes are needed for a state. Three good ones followed by silence time out just
  // like no answer, and a hang-up after one byte is told apart from a timeout. In the last case
  // 0x13 differs from 0x12 by its lowest bit, and that one byte discards the other three; the
  // reason then lists all four in hex.
  const Case cases[] = {
      {"silence", "", StatusPrinter::After::Wait, "Timeout: impresora no responde al estado"},
      {"three answers of four", "\x16\x12\x12", StatusPrinter::After::Wait,
       "Timeout: impresora no responde al estado"},
      {"closed before answering", "\x16", StatusPrinter::After::Close,
       "La impresora cerró la conexión sin responder al estado"},
      {"bytes that are no status", "ABCD", StatusPrinter::After::Wait,
       "Respuesta de estado inválida: 41 42 43 44"},
      {"a fixed bit wrong in one answer", "\x16\x12\x13\x12", StatusPrinter::After::Wait,
       "Respuesta de estado inválida: 16 12 13 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusPrinter printer(c.answers, c.after);
    const PrinterState state = query_network_status("127.0.0.1", printer.port());
    EXPECT_EQ(state.readiness, Readiness::Unknown);
    EXPECT_EQ(state.reason, c.reason);
    // None of the expected reasons holds a character that JSON must escape, so each can be pasted
    // between the quotes as it is.
    EXPECT_EQ(to_json(state), R"({"state":"unknown","online":null,"coverOpen":null,"paper":null,)"
                              R"("error":null,"paused":null,"feedButton":null,"reason":")" +
                                  c.reason + "\"}");
    // The closing flag is not checked here, because in the After::Close case the printer leaves it
    // false.
    EXPECT_EQ(printer.seen().requests, requests_text());
  }

  const PrinterState refused = query_network_status("127.0.0.1", testing::refused_port());
  EXPECT_EQ(refused.readiness, Readiness::Unknown);
  // Only the prefix is compared; the rest of the text is shown if the check fails.
  EXPECT_TRUE(refused.reason.starts_with("Error de conexión: ")) << refused.reason;
}

TEST(PrinterStateJson, ListsInstalledPrintersAndKeepsEveryNameValid) {
  EXPECT_EQ(to_json(std::vector<InstalledPrinter>{}), R"({"printers":[]})");
  const std::vector<InstalledPrinter> printers = {
      {.name = "Caja \"1\"\\\n", .is_default = true, .state = {.readiness = Readiness::Printing}},
      {.name = "Cocina \xe2\x82\xac", .is_default = false, .state = unknown_state("off\x01")},
      {.name = "bad \xff", .is_default = false, .state = {.readiness = Readiness::Ready}},
  };
  EXPECT_EQ(
      to_json(printers),
      R"({"printers":[)"
      R"({"name":"Caja \"1\"\\\u000a","default":true,"status":{"state":"printing","online":null,"coverOpen":null,"paper":null,"error":null,"paused":null,"feedButton":null,"reason":null}},)"
      R"({"name":"Cocina €","default":false,"status":{"state":"unknown","online":null,"coverOpen":null,"paper":null,"error":null,"paused":null,"feedButton":null,"reason":"off\u0001"}},)"
      R"({"name":"bad �","default":false,"status":{"state":"ready","online":null,"coverOpen":null,"paper":null,"error":null,"paused":null,"feedButton":null,"reason":null}}]})");
}

}  // namespace
}  // namespace quelm::print_server
