// The print service over real loopback sockets: exact replies, connection handling, and that one
// client never holds up another.
#include "print_server/service.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/os_error.hpp"
#include "support/loopback.hpp"
#include "support/system_errors.hpp"

namespace quelm::print_server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::header_value;
using testing::round_trip;

class PrintServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PrintService::open(ServiceSettings{.listen_address = "127.0.0.1:0",
                                                     .default_printer_host = "127.0.0.1",
                                                     .allowed_origins = {"https://app.example"}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    service_.emplace(std::move(*opened));
    port_ = service_->port();
    runner_ = std::thread([this] { service_->run(); });
  }
  void TearDown() override {
    if (service_) service_->stop();
    if (runner_.joinable()) runner_.join();
  }

  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string get(std::string_view target, std::string_view extra = "") const {
    return std::string("GET ") + std::string(target) + " HTTP/1.1\r\n" + host_line() +
           std::string(extra) + "\r\n";
  }
  std::string post(std::string_view target, std::string_view body) const {
    return std::string("POST ") + std::string(target) + " HTTP/1.1\r\n" + host_line() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  std::optional<PrintService> service_;
  std::uint16_t port_ = 0;
  std::thread runner_;
};

std::vector<std::string> lines_of(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Every header line but Date, which is checked for its form.
std::vector<std::string> without_date(const std::string& head) {
  std::vector<std::string> kept;
  for (const std::string& line : lines_of(head)) {
    if (line.starts_with("Date: ")) {
      static const std::regex kImfFixdate(
          R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
      EXPECT_TRUE(std::regex_match(line, kImfFixdate)) << line;
      kept.push_back("Date");
    } else {
      kept.push_back(line);
    }
  }
  return kept;
}

std::vector<std::string> expected_head(std::string status_line, std::string length_line) {
  return {std::move(status_line),
          "Server: quelm-print-service",
          "Date",
          "Content-Type: application/json",
          "Access-Control-Allow-Origin: *",
          "Access-Control-Allow-Methods: POST, GET, OPTIONS",
          "Access-Control-Allow-Headers: Content-Type",
          "Access-Control-Allow-Private-Network: true",
          std::move(length_line)};
}

TEST_F(PrintServiceTest, RepliesWithExactHeadsAndBodies) {
  auto health = round_trip(port_, get("/health"));
  EXPECT_EQ(without_date(health.head), expected_head("HTTP/1.1 200 OK", "Content-Length: 41"));
  EXPECT_EQ(health.body, R"({"status":"ok","version":"desktop-1.0.0"})");

  auto preflight = round_trip(port_, "OPTIONS /anything HTTP/1.1\r\n" + host_line() +
                                         "Access-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(without_date(preflight.head),
            expected_head("HTTP/1.1 204 No Content", "Content-Length: 0"));
  EXPECT_EQ(preflight.body, "");

  auto missing = round_trip(port_, get("/print"));
  EXPECT_EQ(without_date(missing.head),
            expected_head("HTTP/1.1 404 Not Found", "Content-Length: 21"));
  EXPECT_EQ(missing.body, R"({"error":"Not found"})");

  auto empty = round_trip(port_, post("/print", ""));
  EXPECT_EQ(empty.body,
            R"({"success":false,"error":"EOF while parsing a value at line 1 column 0"})");
}

TEST_F(PrintServiceTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  Client client(port_);
  client.send("HEAD /health HTTP/1.1\r\n" + host_line() + "\r\n");
  auto head = client.read_response(/*head_only=*/true);
  EXPECT_EQ(without_date(head.head), expected_head("HTTP/1.1 404 Not Found", "Content-Length: 21"));
  // Had the body been sent, it would stand where the next reply's status line is read.
  client.send("OPTIONS / HTTP/1.1\r\n" + host_line() + "\r\n" + get("/health"));
  EXPECT_TRUE(client.read_response().head.starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(client.read_response().body, R"({"status":"ok","version":"desktop-1.0.0"})");
  // Without Connection: close the connection stays open.
  EXPECT_FALSE(client.closed_within(200ms));
  client.send(get("/health", "Connection: close\r\n"));
  EXPECT_TRUE(client.read_response().head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(client.closed_within(5s));
}

TEST_F(PrintServiceTest, AnswersHttp10InKindAndCloses) {
  Client client(port_);
  client.send("GET /health HTTP/1.0\r\n\r\n");
  auto reply = client.read_response();
  EXPECT_TRUE(reply.head.starts_with("HTTP/1.0 200 OK\r\n")) << reply.head;
  EXPECT_EQ(header_value(reply.head, "Connection"), "");
  EXPECT_TRUE(client.closed_within(5s));
}

TEST_F(PrintServiceTest, SendsLongRepliesChunkedToHttp11Only) {
  // A long value of the wrong type is quoted in the error text, which makes the reply long.
  const std::string body = R"({"copies":")" + std::string(40000, 'x') + R"("})";
  const std::string expected = R"({"success":false,"error":"invalid type: string ')" +
                               std::string(40000, 'x') +
                               R"(', expected u32 at line 1 column 40012"})";

  auto chunked = round_trip(port_, post("/print", body));
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(header_value(chunked.head, "Content-Length"), "");
  EXPECT_EQ(chunked.body, expected);

  auto plain =
      round_trip(port_, "POST /print HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
  EXPECT_FALSE(plain.chunked);
  EXPECT_EQ(header_value(plain.head, "Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(plain.body, expected);

  // Just below the threshold the reply still carries its length.
  const std::size_t filler = 32767 - expected.size() + 40000;
  auto below =
      round_trip(port_, post("/print", R"({"copies":")" + std::string(filler, 'x') + R"("})"));
  EXPECT_EQ(below.body.size(), 32767u);
  EXPECT_FALSE(below.chunked);
}

TEST_F(PrintServiceTest, SlowOrBrokenClientsDoNotHoldUpOthers) {
  Client idle(port_);  // connects and says nothing
  Client half_head(port_);
  half_head.send("GET /health HTTP/1.1\r\nHost: 127.0");
  Client short_body(port_);
  short_body.send("POST /print HTTP/1.1\r\n" + host_line() + "Content-Length: 100\r\n\r\n{\"da");
  {
    Client gone(port_);
    // To a port where nothing listens: a test never prints on the default printer.
    gone.send(
        post("/print", R"({"data":[1],"port":)" + std::to_string(testing::refused_port()) + "}"));
  }  // disconnects before its reply

  auto reply = round_trip(port_, get("/health"));
  EXPECT_EQ(reply.body, R"({"status":"ok","version":"desktop-1.0.0"})");

  // A request head that is not HTTP closes only that connection.
  Client garbage(port_);
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(garbage.closed_within(5s));
  EXPECT_EQ(round_trip(port_, get("/health")).body, R"({"status":"ok","version":"desktop-1.0.0"})");
}

TEST_F(PrintServiceTest, PrintsWholeDataAndAnswersRequestsInArrivalOrder) {
  testing::Printer printer;
  std::string data_json = "[";
  std::string expected_bytes;
  for (int i = 0; i < (1 << 20); ++i) {
    data_json += std::to_string(i % 256) + (i + 1 < (1 << 20) ? "," : "]");
    expected_bytes.push_back(static_cast<char>(i % 256));
  }
  // Two copies keep the service busy for the 500 ms pause between them.
  const std::string job = R"({"data":)" + data_json + R"(,"port":)" +
                          std::to_string(printer.port()) + R"(,"copies":2})";

  Client first(port_);
  first.send(post("/print", job));
  std::this_thread::sleep_for(100ms);
  Client second(port_);
  second.send(get("/health"));

  EXPECT_EQ(first.read_response().body, R"({"success":true})");
  const auto first_done = std::chrono::steady_clock::now();
  EXPECT_EQ(second.read_response().body, R"({"status":"ok","version":"desktop-1.0.0"})");
  EXPECT_GE(std::chrono::steady_clock::now(), first_done);

  auto jobs = printer.wait_for(2, 5s);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].bytes, expected_bytes);
  EXPECT_EQ(jobs[1].bytes, expected_bytes);
}

TEST_F(PrintServiceTest, ConnectionTestReportsReachability) {
  testing::Printer printer;
  const auto reachable = round_trip(
      port_, post("/test", R"({"port":)" + std::to_string(printer.port()) + R"(,"usb":true})"));
  EXPECT_EQ(reachable.body, R"({"success":true})");
  auto jobs = printer.wait_for(1, 5s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].bytes, "");  // connected, sent nothing

  const auto refused = round_trip(
      port_, post("/test", R"({"port":)" + std::to_string(testing::refused_port()) + "}"));
  EXPECT_EQ(refused.body, R"({"success":false,"error":"Timeout: impresora no responde"})");
}

TEST(PrintServiceOpen, FailsWithTheSystemTextWhenThePortIsTaken) {
  auto first = PrintService::open(ServiceSettings{.listen_address = "127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  auto second = PrintService::open(
      ServiceSettings{.listen_address = "127.0.0.1:" + std::to_string(first->port())});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), platform::os_error_text(testing::kAddressInUse));
}

}  // namespace
}  // namespace quelm::print_server
