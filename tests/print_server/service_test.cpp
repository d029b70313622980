// The print service over real loopback sockets: exact replies, connection handling, and that one
// client never holds up another.
#include "print_server/service.hpp"

#include <gtest/gtest.h>

#include <future>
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
  void SetUp() override { start(ServiceLimits{}); }
  void TearDown() override { stop(); }

  void start(ServiceLimits limits) {
    auto opened = PrintService::open(ServiceSettings{.listen_address = "127.0.0.1:0",
                                                     .default_printer_host = "127.0.0.1",
                                                     .allowed_origins = {"https://app.example"},
                                                     .limits = limits});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    service_.emplace(std::move(*opened));
    port_ = service_->port();
    runner_ = std::thread([this] { service_->run(); });
  }
  void stop() {
    if (service_) service_->stop();
    if (runner_.joinable()) runner_.join();
    service_.reset();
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
  std::string health_body() const { return R"({"status":"ok","version":"desktop-1.0.0"})"; }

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

// A job's "data" as JSON and as the bytes the printer must receive.
struct JobData {
  std::string json;
  std::string bytes;
};

JobData job_data(std::size_t size, int offset = 0) {
  JobData data{.json = "[", .bytes = {}};
  for (std::size_t i = 0; i < size; ++i) {
    const int value = static_cast<int>((i + offset) % 256);
    data.json += std::to_string(value) + (i + 1 < size ? "," : "]");
    data.bytes.push_back(static_cast<char>(value));
  }
  return data;
}

// A job of `size` zero bytes, made quickly.
JobData zeros(std::size_t size) {
  JobData data{.json = "[", .bytes = std::string(size, '\0')};
  data.json.reserve(2 * size + 1);
  for (std::size_t i = 0; i < size; ++i) data.json += i + 1 < size ? "0," : "0]";
  return data;
}

std::string print_job(const JobData& data, std::uint16_t port, int copies = 1) {
  return R"({"data":)" + data.json + R"(,"port":)" + std::to_string(port) + R"(,"copies":)" +
         std::to_string(copies) + "}";
}

TEST_F(PrintServiceTest, PrintsWholeDataAndRunsJobsOneAtATimeInArrivalOrder) {
  testing::Printer printer;
  const JobData first_data = job_data(1 << 20);
  const JobData second_data = job_data(1000, 7);

  // Two copies keep the first job busy for the 500 ms pause between them; a second job that did
  // not wait for the whole first one would reach the printer in that pause.
  Client first(port_);
  first.send(post("/print", print_job(first_data, printer.port(), 2)));
  ASSERT_EQ(printer.wait_for(1, 30s).size(), 1u);
  Client second(port_);
  second.send(post("/print", print_job(second_data, printer.port())));

  EXPECT_EQ(first.read_response().body, R"({"success":true})");
  EXPECT_EQ(second.read_response().body, R"({"success":true})");
  auto jobs = printer.wait_for(3, 30s);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].bytes, first_data.bytes);
  EXPECT_EQ(jobs[1].bytes, first_data.bytes);
  EXPECT_EQ(jobs[2].bytes, second_data.bytes);
}

TEST_F(PrintServiceTest, AnswersWhatNeedsNoPrinterWhileAJobIsStuck) {
  testing::SilentPrinter stuck_printer;
  testing::Printer printer;
  // More than the sockets on both sides hold, so the job blocks in its send.
  Client stuck(port_);
  stuck.send(post("/print", print_job(zeros(std::size_t{8} << 20), stuck_printer.port())));
  ASSERT_TRUE(stuck_printer.wait_for_connections(1, 30s));
  Client waiting(port_);
  waiting.send(post("/print", print_job(job_data(10), printer.port())));

  EXPECT_EQ(round_trip(port_, get("/health")).body, health_body());
  EXPECT_EQ(
      round_trip(port_, "OPTIONS /print HTTP/1.1\r\n" + host_line() + "\r\n").head.substr(0, 12),
      "HTTP/1.1 204");
  EXPECT_EQ(round_trip(port_, get("/nowhere")).body, R"({"error":"Not found"})");
  EXPECT_EQ(round_trip(port_, get("/health", "Origin: https://evil.example\r\n")).body,
            R"({"error":"Origin not allowed"})");
  // All of that came while the job was stuck, and the waiting one did not jump the queue.
  EXPECT_FALSE(stuck.readable_within(10ms));
  EXPECT_TRUE(printer.jobs().empty());

  stuck_printer.close();
  EXPECT_TRUE(
      stuck.read_response().body.starts_with(R"({"success":false,"error":"Error de escritura: )"));
  EXPECT_EQ(waiting.read_response().body, R"({"success":true})");
}

TEST_F(PrintServiceTest, AnswersPrinterQueriesWhileAJobIsStuck) {
  testing::SilentPrinter stuck_printer;
  Client stuck(port_);
  stuck.send(post("/print", print_job(zeros(std::size_t{8} << 20), stuck_printer.port())));
  ASSERT_TRUE(stuck_printer.wait_for_connections(1, 30s));

  // The stuck printer is not asked on a second connection: it is printing this service's job.
  const auto busy =
      round_trip(port_, post("/status", R"({"host":"127.0.0.1","port":)" +
                                            std::to_string(stuck_printer.port()) + "}"));
  EXPECT_EQ(lines_of(busy.head).front(), "HTTP/1.1 200 OK");
  EXPECT_EQ(busy.body,
            R"({"state":"printing","online":null,"coverOpen":null,"paper":null,"error":null,)"
            R"("paused":null,"feedButton":null,"reason":null})");
  // Answered while the job was stuck. The job's own write limit ends it after a few seconds, so
  // the slower questions below (the spooler's list loads its library) prove only that they are
  // answered.
  EXPECT_FALSE(stuck.readable_within(10ms));
  // Another printer is asked, and a page of another site is refused either route.
  const auto other = round_trip(
      port_, post("/status", R"({"port":)" + std::to_string(testing::refused_port()) + "}"));
  EXPECT_TRUE(other.body.starts_with(R"({"state":"unknown",)")) << other.body;
  const auto listed = round_trip(port_, get("/printers"));
  EXPECT_TRUE(listed.body.starts_with(R"({"printers":[)") ||
              listed.body.starts_with(R"({"error":)"))
      << listed.body;
  for (const std::string& request :
       {get("/printers", "Origin: https://evil.example\r\n"),
        "POST /status HTTP/1.1\r\n" + host_line() +
            "Origin: https://evil.example\r\nContent-Length: 2\r\n\r\n{}"}) {
    EXPECT_EQ(round_trip(port_, request).body, R"({"error":"Origin not allowed"})");
  }

  stuck_printer.close();
  EXPECT_TRUE(
      stuck.read_response().body.starts_with(R"({"success":false,"error":"Error de escritura: )"));
}

TEST_F(PrintServiceTest, RefusesWhatItWillNotTakeBeforeReadingTheBody) {
  stop();
  start(ServiceLimits{.max_body = 1000});
  // Heads that announce a terabyte and send nothing more: a reply that needed the body would
  // never come.
  const std::string terabyte = "Content-Length: 1099511627776\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string allow_origin;
    std::string body;
  };
  const Case cases[] = {
      {"foreign origin",
       "POST /print HTTP/1.1\r\n" + host_line() + "Origin: https://evil.example\r\n" + terabyte +
           "\r\n",
       "HTTP/1.1 403 Forbidden", "", R"({"error":"Origin not allowed"})"},
      {"foreign host", "POST /print HTTP/1.1\r\nHost: evil.example:3001\r\n" + terabyte + "\r\n",
       "HTTP/1.1 403 Forbidden", "", R"({"error":"Host not allowed"})"},
      {"announced too large",
       "POST /print HTTP/1.1\r\n" + host_line() + "Origin: https://app.example\r\n" + terabyte +
           "\r\n{",
       "HTTP/1.1 413 Payload Too Large", "https://app.example", R"({"error":"Payload too large"})"},
      {"chunks too large",
       "POST /print HTTP/1.1\r\n" + host_line() + "Transfer-Encoding: chunked\r\n\r\n258\r\n" +
           std::string(600, ' ') + "\r\n258\r\n" + std::string(600, ' ') + "\r\n",
       "HTTP/1.1 413 Payload Too Large", "*", R"({"error":"Payload too large"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request);
    const auto reply = client.read_response();
    EXPECT_EQ(lines_of(reply.head).front(), c.status_line);
    EXPECT_EQ(header_value(reply.head, "Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(header_value(reply.head, "Connection"), "close");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(client.closed_within(5s));
  }

  // A client that asks first is told to go on only when the head passed.
  Client asking(port_);
  asking.send("POST /print HTTP/1.1\r\n" + host_line() +
              "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(asking.read_response(/*head_only=*/true).head, "HTTP/1.1 100 Continue");
  asking.send("{}");
  EXPECT_EQ(asking.read_response().body, R"({"success":false,"error":"Missing data array"})");

  EXPECT_EQ(round_trip(port_, get("/health")).body, health_body());
}

TEST_F(PrintServiceTest, TurnsAwayJobsAndConnectionsBeyondItsLimits) {
  stop();
  start(ServiceLimits{.max_waiting = 1, .max_connections = 4});
  testing::SilentPrinter stuck_printer;
  Client stuck(port_);
  stuck.send(post("/print", print_job(zeros(std::size_t{8} << 20), stuck_printer.port())));
  ASSERT_TRUE(stuck_printer.wait_for_connections(1, 30s));
  const std::string refused_job = print_job(job_data(1), testing::refused_port());
  Client waiting(port_);
  waiting.send(post("/print", refused_job));
  // The waiting job is queued once its reply to a third one says Busy.
  Client third(port_);
  for (int attempt = 0;; ++attempt) {
    third.send(post("/test", refused_job));
    const auto reply = third.read_response();
    if (reply.body == R"({"error":"Busy"})") {
      EXPECT_EQ(lines_of(reply.head).front(), "HTTP/1.1 503 Service Unavailable");
      break;
    }
    ASSERT_LT(attempt, 100) << reply.body;  // the waiting job never arrived
  }

  // Three connections are open; the fourth is taken, the fifth closed at once.
  Client fourth(port_);
  EXPECT_FALSE(fourth.closed_within(500ms));
  Client fifth(port_);
  EXPECT_TRUE(fifth.closed_within(5s));

  stuck_printer.close();
  EXPECT_TRUE(
      stuck.read_response().body.starts_with(R"({"success":false,"error":"Error de escritura: )"));
  EXPECT_TRUE(
      waiting.read_response().body.starts_with(R"({"success":false,"error":"Error de conexión: )"));
}

// Before the process ends for an update: no new print job is taken, the running one and those
// waiting finish and are answered, and the wait has a limit.
TEST_F(PrintServiceTest, DrainsTheJobsItHasAndTurnsAwayNewOnes) {
  stop();
  start(ServiceLimits{.max_waiting = 1});
  testing::SilentPrinter stuck_printer;
  testing::Printer printer;
  const JobData waiting_data = job_data(10);
  Client stuck(port_);
  stuck.send(post("/print", print_job(zeros(std::size_t{8} << 20), stuck_printer.port())));
  ASSERT_TRUE(stuck_printer.wait_for_connections(1, 30s));
  Client waiting(port_);
  waiting.send(post("/print", print_job(waiting_data, printer.port())));
  // The waiting job is queued once a probe is turned away because the queue is full.
  Client probe(port_);
  for (int attempt = 0;; ++attempt) {
    probe.send(post("/test", print_job(job_data(1), testing::refused_port())));
    const auto reply = probe.read_response();
    if (reply.body == R"({"error":"Busy"})") break;
    ASSERT_LT(attempt, 100) << reply.body;
  }

  // The limit passes while the stuck job still runs.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(service_->drain(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  auto drained = std::async(std::launch::async, [this] { return service_->drain(60s); });
  EXPECT_EQ(round_trip(port_, get("/health")).body, health_body());
  stuck_printer.close();
  EXPECT_TRUE(
      stuck.read_response().body.starts_with(R"({"success":false,"error":"Error de escritura: )"));
  EXPECT_EQ(waiting.read_response().body, R"({"success":true})");
  EXPECT_TRUE(drained.get());
  const auto printed = printer.wait_for(1, 30s);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].bytes, waiting_data.bytes);

  // Nothing waits now, and still a new job or connection test is turned away, in the reply shape
  // of a full queue; what needs no printer is answered.
  for (const std::string_view target : {"/print", "/test"}) {
    SCOPED_TRACE(target);
    const auto refused = round_trip(port_, post(target, print_job(job_data(10), printer.port())));
    EXPECT_EQ(lines_of(refused.head).front(), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.body, R"({"error":"Busy"})");
  }
  EXPECT_EQ(round_trip(port_, get("/health")).body, health_body());
  EXPECT_TRUE(service_->drain(0ms));
  EXPECT_EQ(printer.jobs().size(), 1u);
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
