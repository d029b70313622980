// The spooler transport on CUPS against a real scheduler: a private cupsd on a loopback port picked
// at run time, with its configuration, spool and logs in a temporary folder, and raw queues whose
// backend writes each job to a file. libcups finds that cupsd through CUPS_SERVER; it reads the
// variable once per thread, so a case that needs another server runs on a thread of its own.
#include <cups/cups.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "print_server/service.hpp"
#include "print_server/spooler.hpp"
#include "running_service.hpp"
#include "support/loopback.hpp"
#include "support/standin.hpp"

namespace quelm::print_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTimeLimitText = "PowerShell: timeout tras 10s, proceso colgado abortado";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Called without arguments a backend lists its devices (none here); with them it prints one job,
// from the file of argument 6 or from standard input. Each job lands whole in its own file, named
// after the job id, in the folder of the queue's device URI. While a file "hold" is in that folder
// the job waits, so that a case can see a queue busy with it.
constexpr std::string_view kCaptureBackend = R"(#!/bin/sh
[ $# -eq 0 ] && exit 0
folder="${DEVICE_URI#capture://}"
while [ -e "$folder/hold" ]; do sleep 0.05; done
cat ${6:+"$6"} > "$folder/$1.part" && mv "$folder/$1.part" "$folder/$1.job"
)";

// The longest name a queue can have: 127 bytes.
constexpr std::string_view kLongestName =
    "cola-larga-larga-larga-larga-larga-larga-larga-larga-larga-larga"
    "-larga-larga-larga-larga-larga-larga-larga-larga-larga-larga-xx";
static_assert(kLongestName.size() == 127);

// The queues of the private scheduler, raw (no PPD), each with its own capture folder.
struct Queue {
  std::string_view name;
  std::string_view state;  // Idle or Stopped
  bool accepting;
  // The printer-state-reasons that the scheduler starts with, separated by spaces, as a backend
  // would have reported them.
  std::string_view reasons = {};
};
constexpr Queue kQueues[] = {
    {"caja", "Idle", true},         // prints
    {"detenida", "Stopped", true},  // stopped by an operator or after a failed job
    {"rechaza", "Idle", false},     // rejecting jobs
    {"defecto", "Idle", true},      // the default destination of the cases that set one
    {kLongestName, "Idle", true},
    {"sin-papel", "Idle", true, "media-empty-error"},
    {"necesita-papel", "Idle", true, "media-needed"},
    {"poco-papel", "Idle", true, "media-low-warning"},
    {"tapa-abierta", "Idle", true, "cover-open-error"},
    {"puerta-abierta", "Idle", true, "door-open-report"},
    {"desconectada", "Idle", true, "offline-report"},
    {"atascada", "Idle", true, "media-jam-error media-low-report"},
    {"averiada", "Idle", true, "other-error"},
    {"toner", "Idle", true, "toner-low-warning"},
    {"ocupada", "Idle", true},  // holds its jobs while a case wants it busy
};

class PrivateCups {
 public:
  PrivateCups() {
    char pattern[] = "/tmp/quelm-cups-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* folder : {"conf/ppd", "spool/tmp", "cache", "state", "log", "bin/backend"}) {
      fs::create_directories(root_ / folder);
    }
    // cupsd runs its backends through its own helper, cups-exec, from the same folder.
    fs::create_directory_symlink("/usr/lib/cups/daemon", root_ / "bin" / "daemon");
    write_file(root_ / "bin/backend/capture", kCaptureBackend);
    fs::permissions(root_ / "bin/backend/capture",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    std::ostringstream printers;
    for (const Queue& queue : kQueues) {
      fs::create_directories(captures(queue.name));
      printers << "<Printer " << queue.name << ">\nDeviceURI capture://"
               << captures(queue.name).string() << "\nState " << queue.state << "\nAccepting "
               << (queue.accepting ? "Yes" : "No") << "\n";
      std::istringstream reasons{std::string(queue.reasons)};
      for (std::string reason; reasons >> reason;) printers << "Reason " << reason << "\n";
      printers << "</Printer>\n";
    }
    write_file(root_ / "conf/printers.conf", printers.str());
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  ~PrivateCups() {
    // The scheduler and any backend it started end with it; nothing outlives the test.
    scheduler_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts cupsd on a free loopback port. cupsd refuses to run its jobs as root, so under root
  // the whole scheduler runs as nobody instead, over a folder that it owns; otherwise it runs as
  // the user who runs the test.
  ::testing::AssertionResult start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::refused_port();
      write_configuration();
      // setpriv ties cupsd's life to this process, so that not even a test killed at its time
      // limit leaves a scheduler behind.
      std::vector<std::string> arguments = {"--pdeathsig=KILL"};
      if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("nobody");
        const group* group = ::getgrnam("nogroup");
        if (user == nullptr || group == nullptr) {
          return ::testing::AssertionFailure() << "no user nobody or group nogroup";
        }
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
          ::lchown(entry.path().c_str(), user->pw_uid, group->gr_gid);
        }
        ::lchown(root_.c_str(), user->pw_uid, group->gr_gid);
        for (std::string argument :
             {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(group->gr_gid),
              std::string("--clear-groups")}) {
          arguments.push_back(argument);
        }
      }
      arguments.push_back("/usr/sbin/cupsd");
      for (std::string argument : {"-f", "-c"}) arguments.push_back(argument);
      arguments.push_back((root_ / "conf/cupsd.conf").string());
      arguments.push_back("-s");
      arguments.push_back((root_ / "conf/cups-files.conf").string());
      auto started = platform::ChildProcess::start("setpriv", arguments);
      if (!started) return ::testing::AssertionFailure() << "setpriv: " << started.error();
      scheduler_.emplace(std::move(*started));
      if (wait_until_listening()) return ::testing::AssertionSuccess();
      scheduler_.reset();  // most likely the port was taken in between: another one
    }
    return ::testing::AssertionFailure() << "cupsd did not start: " << read_file(log("error_log"));
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  // While held, the queue's backend keeps its job unprinted.
  void hold(std::string_view queue) const { write_file(captures(queue) / "hold", ""); }
  void release(std::string_view queue) const { fs::remove(captures(queue) / "hold"); }

  // The jobs that the queue's backend wrote, in job order, once `count` of them are there or
  // `limit` has passed.
  std::vector<std::string> captured(std::string_view queue, std::size_t count,
                                    std::chrono::milliseconds limit = 30s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::map<int, fs::path> jobs;
      for (const auto& entry : fs::directory_iterator(captures(queue))) {
        if (entry.path().extension() == ".job") {
          jobs.emplace(std::stoi(entry.path().stem().string()), entry.path());
        }
      }
      if (jobs.size() >= count || std::chrono::steady_clock::now() >= end) {
        std::vector<std::string> contents;
        for (const auto& [id, path] : jobs) contents.push_back(read_file(path));
        return contents;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // How many Create-Job requests for `queue` the scheduler answered, from its access log.
  int create_job_requests(std::string_view queue) const {
    std::istringstream lines(read_file(log("access_log")));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      count += line.find(fmt::format("/printers/{} ", queue)) != std::string::npos &&
               line.find(" Create-Job ") != std::string::npos;
    }
    return count;
  }

 private:
  fs::path captures(std::string_view queue) const { return root_ / "out" / queue; }
  fs::path log(std::string_view name) const { return root_ / "log" / name; }

  void write_configuration() const {
    const fs::path& r = root_;
    write_file(r / "conf/cups-files.conf",
               fmt::format("ServerRoot {0}/conf\nRequestRoot {0}/spool\nTempDir {0}/spool/tmp\n"
                           "CacheDir {0}/cache\nStateDir {0}/state\nServerBin {0}/bin\n"
                           "ErrorLog {0}/log/error_log\nAccessLog {0}/log/access_log\n"
                           "PageLog {0}/log/page_log\nPrintcap {0}/state/printcap\n",
                           r.string()));
    // FatalErrors all: a port taken in between ends cupsd instead of leaving it without one.
    write_file(r / "conf/cupsd.conf", fmt::format(R"(Listen 127.0.0.1:{}
FatalErrors all
LogLevel warn
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)",
                                                  port_));
  }

  bool wait_until_listening() {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      auto waited = scheduler_->wait_for(100ms);
      if (!waited || *waited == platform::ChildProcess::Wait::Exited) return false;
      // Whoever answers on the port must be this scheduler.
      try {
        testing::Client probe(port_);
        probe.send("HEAD / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const auto reply = probe.read_response(true);
        return testing::header_value(reply.head, "Server").starts_with("CUPS/");
      } catch (const std::exception&) {
      }
    }
    return false;
  }

  fs::path root_;
  std::uint16_t port_ = 0;
  std::optional<platform::ChildProcess> scheduler_;
};

// Runs `action` on a new thread with the environment changed as given (nullopt removes a
// variable), so that libcups reads that environment afresh; then puts the environment back.
template <typename Action>
auto with_environment(const std::map<std::string, std::optional<std::string>>& changes,
                      Action action) {
  std::map<std::string, std::optional<std::string>> saved;
  const auto apply = [](const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  };
  for (const auto& [name, value] : changes) {
    const char* current = std::getenv(name.c_str());
    saved[name] = current ? std::optional<std::string>(current) : std::nullopt;
    apply(name, value);
  }
  std::optional<decltype(action())> result;
  std::thread([&] { result.emplace(action()); }).join();
  for (const auto& [name, value] : saved) apply(name, value);
  return std::move(*result);
}

// A name as a trace shows it: bytes that are not printable as \x escapes.
std::string printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
  }
  return shown;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Each case has a scheduler of its own, and every attempt runs on a fresh thread, so that libcups
// reads CUPS_SERVER anew even when the cases share one process.
class SpoolerCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto started = cups_.start();
    ASSERT_TRUE(started);
    // Threads started from here on (the print service's too) use this scheduler, with no user
    // default destination unless a case sets one.
    ::setenv("CUPS_SERVER", cups_.server().c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
  }

  Result<void> send(std::string_view printer, std::span<const std::uint8_t> data,
                    const std::map<std::string, std::optional<std::string>>& changes = {}) {
    const std::string name(printer);
    return with_environment(changes, [&] { return send_spooler(name, data); });
  }

  PrivateCups cups_;
};

TEST_F(SpoolerCupsTest, DeliversTheExactBytesAsOneRawJobEach) {
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
  // A few MiB with every byte value again, including what a text filter would change (NUL, CR,
  // form feed, ESC, bytes that are not UTF-8) and what would be read as PostScript or PDF.
  std::vector<std::uint8_t> large = bytes_of("%!PS-Adobe-3.0\n%PDF-1.7\r\n\x1b@\f");
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> byte(0, 255);
  while (large.size() < (3u << 20) + 17) large.push_back(static_cast<std::uint8_t>(byte(random)));

  ASSERT_TRUE(send("caja", every_byte).has_value());
  const auto sent = send("caja", large);
  ASSERT_TRUE(sent.has_value()) << sent.error();

  const auto jobs = cups_.captured("caja", 2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], std::string(every_byte.begin(), every_byte.end()));
  EXPECT_TRUE(jobs[1] == std::string(large.begin(), large.end()))
      << "received " << jobs[1].size() << " bytes of " << large.size();
}

TEST_F(SpoolerCupsTest, ReportsWhatKeepsAJobFromTheQueue) {
  const std::uint16_t nothing_there = testing::refused_port();
  struct Case {
    std::string_view name;
    std::string printer;
    std::map<std::string, std::optional<std::string>> environment;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"unknown queue, no default", "Impresora EPSON", {}, "RAW:OPEN_FAIL:1801"},
      {"unknown queue, the default unknown too",
       "nadie",
       {{"LPDEST", "tampoco"}},
       "RAW:OPEN_FAIL:1801"},
      {"a NUL cuts no name short", std::string("caja\0x", 6), {}, "RAW:OPEN_FAIL:1801"},
      {"a path is no name", "caja/../caja", {}, "RAW:OPEN_FAIL:1801"},
      {"no name is no default either", "nadie", {{"LPDEST", "../caja"}}, "RAW:OPEN_FAIL:1801"},
      {"stopped queue", "detenida", {}, "RAW:STARTDOC_FAIL:printer-stopped"},
      {"rejecting queue", "rechaza", {}, "RAW:STARTDOC_FAIL:server-error-not-accepting-jobs"},
      {"the default is stopped",
       "nadie",
       {{"LPDEST", "detenida"}},
       "RAW:STARTDOC_FAIL:printer-stopped"},
      {"no scheduler",
       "caja",
       {{"CUPS_SERVER", "127.0.0.1:" + std::to_string(nothing_there)}},
       "CUPS: ..."},
      {"no scheduler socket", "caja", {{"CUPS_SERVER", "/nonexistent/cups.sock"}}, "CUPS: ..."},
  };
  const auto data = bytes_of("\x1b@Hola\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = send(c.printer, data, c.environment);
    ASSERT_FALSE(sent.has_value());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(sent.error().starts_with(c.error.substr(0, c.error.size() - 3))) << sent.error();
      EXPECT_NE(sent.error(), kTimeLimitText);
    } else {
      EXPECT_EQ(sent.error(), c.error);
    }
  }
  // None of them left a job behind: the stopped queue was never asked to take one, the
  // rejecting one refused it, and no backend ran.
  EXPECT_EQ(cups_.create_job_requests("detenida"), 0);
  EXPECT_EQ(cups_.create_job_requests("rechaza"), 1);
  for (const Queue& queue : kQueues) {
    EXPECT_EQ(cups_.captured(queue.name, 0, 0ms), std::vector<std::string>{}) << queue.name;
  }
}

// A page written for Windows names its printer as Windows does; with no such queue the job goes
// to the user's default destination, as the Windows program falls back to the default printer.
TEST_F(SpoolerCupsTest, AnUnknownNameFallsBackToTheDefaultDestination) {
  const auto data = bytes_of("\x1b@por defecto\n");
  const auto sent = send("EPSON TM-T20II Receipt", data, {{"LPDEST", "caja"}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(cups_.captured("caja", 1), std::vector<std::string>{"\x1b@por defecto\n"});
}

// A name that the scheduler would never give a queue is no queue: the job goes to the default
// destination like any unknown name, and the scheduler is not asked about it (a name with '/'
// would otherwise be read as a path, and answered "Forbidden" or sent to another queue).
TEST_F(SpoolerCupsTest, ANameNoQueueCanHaveFallsBackToTheDefaultDestination) {
  const std::string names[] = {
      "caja/../x",
      "../caja",
      "caja/",
      "/caja",
      "a#b",
      "caja#",
      "caja?x",
      "caja\\x",
      "ca'ja",
      "ca\"ja",
      "",
      " caja",
      "caja ",
      "ca\tja",
      "caja\n",
      "ca\x01ja",
      "ca\x1bja",
      "ca\x7fja",
      std::string(kLongestName) + "x",
      "caja" + std::string(124, 'x'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + printable(name) + "\"");
    const auto sent = send(name, bytes_of("[" + name + "]"), {{"LPDEST", "defecto"}});
    EXPECT_TRUE(sent.has_value()) << sent.error();
  }
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back("[" + name + "]");
  EXPECT_EQ(cups_.captured("defecto", expected.size()), expected);
  EXPECT_EQ(cups_.captured("caja", 0, 0ms), std::vector<std::string>{});
  EXPECT_EQ(cups_.create_job_requests("caja"), 0);
  // The longest name a queue can have still names it.
  const auto sent = send(kLongestName, bytes_of("127"), {{"LPDEST", "defecto"}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(cups_.captured(kLongestName, 1), std::vector<std::string>{"127"});
}

TEST_F(SpoolerCupsTest, UsbPrintRequestsGoThroughTheServiceWithRetries) {
  testing::RunningService service;
  const auto post = [&](std::string_view body) { return service.post_print(body); };

  EXPECT_EQ(post(R"({"data":[72,105,0,255],"usb":true,"printerName":"caja","copies":5})"),
            R"({"success":true})");
  EXPECT_EQ(post(R"({"data":[1],"usb":true,"printerName":"rechaza","retries":2})"),
            R"({"success":false,"error":"RAW:STARTDOC_FAIL:server-error-not-accepting-jobs"})");

  service.stop();
  // One copy in USB mode; three attempts for the refused job.
  EXPECT_EQ(cups_.captured("caja", 2, 3s), std::vector<std::string>{std::string("Hi\0\xff", 4)});
  EXPECT_EQ(cups_.create_job_requests("caja"), 1);
  EXPECT_EQ(cups_.create_job_requests("rechaza"), 3);
}

// A scheduler that takes the connection and never answers: the attempt ends at the time limit
// with the Windows program's text, and takes no thread or connection with it.
TEST(SpoolerCupsTimeLimit, EndsAnAttemptThatTheSchedulerNeverAnswers) {
  const int handles = testing::open_handle_count();
  {
    testing::SilentPrinter silent;
    const auto sent =
        with_environment({{"CUPS_SERVER", "127.0.0.1:" + std::to_string(silent.port())}},
                         [] { return send_spooler("caja", bytes_of("never")); });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), kTimeLimitText);
    EXPECT_TRUE(silent.wait_for_connections(1, 0ms));
  }
  EXPECT_EQ(testing::open_handle_count(), handles);
}

// A scheduler of the test's own making, for what a real one does not do on request: it answers
// one kind of request per connection at most and then ends the connection.
//   Unauthorized      every request gets 401, as a scheduler that wants a password;
//   DropsCreateJob    the queue lookup finds an idle "caja"; the job request gets no reply.
class FakeScheduler {
 public:
  enum class Mode { Unauthorized, DropsCreateJob };

  explicit FakeScheduler(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the fake scheduler could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeScheduler() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      while (answer(client)) {
      }
      ::close(client);
    }
  }

  // Reads one request and answers it; false when the connection is to end.
  bool answer(int client) {
    std::string request;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = request.substr(0, head_end);
    if (mode_ == Mode::Unauthorized) {
      reply(client, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"CUPS\"\r\n", "");
      return false;
    }
    if (head.find("Expect: 100-continue") != std::string::npos) {
      reply(client, "100 Continue", "", "", false);
    }
    const auto length_at = head.find("Content-Length: ");
    const std::size_t length =
        length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    std::string body = request.substr(head_end + 4);
    while (body.size() < length) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      body.append(buffer, static_cast<std::size_t>(got));
    }
    if (body.size() < 8) return false;
    const auto operation = static_cast<ipp_op_t>((static_cast<unsigned char>(body[2]) << 8) |
                                                 static_cast<unsigned char>(body[3]));
    if (operation != IPP_OP_GET_PRINTER_ATTRIBUTES) return false;  // Create-Job: no reply
    int request_id = 0;
    for (int i = 4; i < 8; ++i)
      request_id = (request_id << 8) | static_cast<unsigned char>(body[i]);
    reply(client, "200 OK", "Content-Type: application/ipp\r\n", idle_queue(request_id));
    return true;
  }

  static std::string idle_queue(int request_id) {
    ipp_t* response = ippNew();
    ippSetVersion(response, 2, 0);
    ippSetStatusCode(response, IPP_STATUS_OK);
    ippSetRequestId(response, request_id);
    ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr,
                 "utf-8");
    ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language",
                 nullptr, "en");
    ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "caja");
    ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    std::string encoded;
    ippSetState(response, IPP_STATE_IDLE);
    ippWriteIO(
        &encoded,
        [](void* out, ipp_uchar_t* bytes, size_t count) -> ssize_t {
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), count);
          return static_cast<ssize_t>(count);
        },
        1, nullptr, response);
    ippDelete(response);
    return encoded;
  }

  static void reply(int client, std::string_view status, std::string_view headers,
                    std::string_view body, bool with_length = true) {
    const std::string message =
        fmt::format("HTTP/1.1 {}\r\n{}{}\r\n{}", status, headers,
                    with_length ? fmt::format("Content-Length: {}\r\n", body.size()) : "", body);
    ::send(client, message.data(), message.size(), MSG_NOSIGNAL);
  }

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(SpoolerCupsFakeScheduler, AConnectionLostAtTheJobIsNotAJobRefused) {
  FakeScheduler scheduler(FakeScheduler::Mode::DropsCreateJob);
  const auto sent = with_environment({{"CUPS_SERVER", scheduler.server()}},
                                     [] { return send_spooler("caja", bytes_of("x")); });
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("CUPS: ")) << sent.error();
}

// A scheduler that wants a password gets none, even from a program started in a terminal:
// libcups would ask on it and wait for ever. The attempt runs in a child process whose
// controlling terminal is a pseudo-terminal that nobody types into.
TEST(SpoolerCupsFakeScheduler, NeverAsksForAPasswordOnTheTerminal) {
  FakeScheduler scheduler(FakeScheduler::Mode::Unauthorized);
  ::setenv("CUPS_SERVER", scheduler.server().c_str(), 1);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    // The terminal becomes the controlling one and the standard streams too, so that a prompt
    // waits whichever of them it uses.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) ::_exit(2);
    const int slave = ::open(::ptsname(terminal), O_RDWR);
    if (slave < 0) ::_exit(2);
    for (int stream : {0, 1, 2}) ::dup2(slave, stream);
    const auto sent = send_spooler("caja", bytes_of("x"));
    const std::string text = sent ? "printed" : sent.error();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  ::unsetenv("CUPS_SERVER");
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    FAIL() << "the attempt still waited after 30 s, on a password prompt";
  }
  std::string text(256, '\0');
  const ssize_t got = ::read(report[0], text.data(), text.size());
  ::close(report[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_TRUE(text.starts_with("CUPS: ")) << text;
}

// What the scheduler says of its queues, as a page asks for it: the state of one printer and the
// list of them all.

using Environment = std::map<std::string, std::optional<std::string>>;

PrinterState state_of(std::string_view printer, const Environment& changes = {}) {
  const std::string name(printer);
  return with_environment(changes, [&] { return spooler_printer_state(name); });
}

Result<std::vector<InstalledPrinter>> list_printers(const Environment& changes = {}) {
  return with_environment(changes, [] { return installed_printers(); });
}

// The state a queue is in when the scheduler knows nothing against it; a case changes from it.
PrinterState ready_queue() {
  return PrinterState{.readiness = Readiness::Ready,
                      .online = true,
                      .cover_open = false,
                      .paper = Paper::Ok,
                      .error = PrinterError::None,
                      .paused = false};
}

// Sends one administrative request about `queue` to the scheduler of CUPS_SERVER, as lpadmin,
// cupsdisable and cupsenable do.
::testing::AssertionResult administer(ipp_op_t operation, std::string_view queue) {
  return with_environment({}, [&]() -> ::testing::AssertionResult {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", std::string(queue).c_str());
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
    if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
      return ::testing::AssertionFailure()
             << ippOpString(operation) << ": " << cupsLastErrorString();
    }
    return ::testing::AssertionSuccess();
  });
}

// Asks for the state of `queue` until it is `wanted` or 15 s have passed; the last answer.
PrinterState wait_for_state(std::string_view queue, Readiness wanted) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  PrinterState state = state_of(queue);
  while (state.readiness != wanted && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    state = state_of(queue);
  }
  return state;
}

TEST_F(SpoolerCupsTest, DescribesEachQueueAsTheSchedulerReportsIt) {
  struct Case {
    std::string_view queue;
    PrinterState expected;
  };
  const auto with = [](auto change) {
    PrinterState state = ready_queue();
    change(state);
    state.readiness = readiness_of(state);
    return state;
  };
  const Case cases[] = {
      {"caja", ready_queue()},
      {"detenida", with([](PrinterState& s) { s.paused = true, s.reason = "paused"; })},
      {"rechaza", with([](PrinterState& s) {
         s.paused = true, s.reason = "server-error-not-accepting-jobs";
       })},
      {"sin-papel",
       with([](PrinterState& s) { s.paper = Paper::End, s.reason = "media-empty-error"; })},
      {"necesita-papel",
       with([](PrinterState& s) { s.paper = Paper::End, s.reason = "media-needed"; })},
      {"poco-papel",
       with([](PrinterState& s) { s.paper = Paper::NearEnd, s.reason = "media-low-warning"; })},
      {"tapa-abierta",
       with([](PrinterState& s) { s.cover_open = true, s.reason = "cover-open-error"; })},
      {"puerta-abierta",
       with([](PrinterState& s) { s.cover_open = true, s.reason = "door-open-report"; })},
      {"desconectada",
       with([](PrinterState& s) { s.online = false, s.reason = "offline-report"; })},
      {"atascada", with([](PrinterState& s) {
         s.error = PrinterError::Other, s.paper = Paper::NearEnd,
         s.reason = "media-jam-error, media-low-report";
       })},
      {"averiada",
       with([](PrinterState& s) { s.error = PrinterError::Other, s.reason = "other-error"; })},
      {"toner", with([](PrinterState& s) { s.reason = "toner-low-warning"; })},
      // The scheduler spells the name its own way; the state is the same.
      {"CAJA", ready_queue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    EXPECT_EQ(to_json(state_of(c.queue)), to_json(c.expected));
  }
}

// Each question goes to the scheduler: what an operator or a job changes shows at once.
TEST_F(SpoolerCupsTest, FollowsAQueueThatAnOperatorOrAJobChanges) {
  ASSERT_TRUE(administer(IPP_OP_PAUSE_PRINTER, "caja"));
  PrinterState paused = ready_queue();
  paused.paused = true;
  paused.reason = "paused";
  paused.readiness = Readiness::NotReady;
  EXPECT_EQ(to_json(state_of("caja")), to_json(paused));
  ASSERT_TRUE(administer(IPP_OP_RESUME_PRINTER, "caja"));
  EXPECT_EQ(to_json(state_of("caja")), to_json(ready_queue()));

  cups_.hold("ocupada");
  ASSERT_TRUE(send("ocupada", bytes_of("ocupada")).has_value());
  PrinterState printing = ready_queue();
  printing.readiness = Readiness::Printing;
  EXPECT_EQ(to_json(wait_for_state("ocupada", Readiness::Printing)), to_json(printing));
  cups_.release("ocupada");
  EXPECT_EQ(cups_.captured("ocupada", 1), std::vector<std::string>{"ocupada"});
  EXPECT_EQ(to_json(wait_for_state("ocupada", Readiness::Ready)), to_json(ready_queue()));
}

TEST_F(SpoolerCupsTest, ANameThatIsNoQueueIsNotInstalled) {
  // No name falls back to the default destination, as a job would: the state of another printer
  // would mislead.
  const std::string names[] = {
      "nadie",
      "EPSON TM-T20II Receipt",
      "caja/../caja",
      "../caja",
      "caja#",
      "",
      " caja",
      std::string("caja\0x", 6),
      std::string(kLongestName) + "x",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + printable(name) + "\"");
    EXPECT_EQ(to_json(state_of(name, {{"LPDEST", "caja"}})),
              to_json(unknown_state("Impresora no instalada")));
  }
  EXPECT_EQ(state_of(kLongestName).readiness, Readiness::Ready);
}

TEST_F(SpoolerCupsTest, ListsEveryQueueWithItsStateAndTheDefault) {
  const auto listed = list_printers();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names, expected_names;
  for (const InstalledPrinter& printer : *listed) {
    SCOPED_TRACE(printer.name);
    names.push_back(printer.name);
    EXPECT_EQ(to_json(printer.state), to_json(state_of(printer.name)));
  }
  for (const Queue& queue : kQueues) expected_names.emplace_back(queue.name);
  std::ranges::sort(names);
  std::ranges::sort(expected_names);
  EXPECT_EQ(names, expected_names);

  // The default is the destination that a job for an unknown printer goes to: the user's
  // (LPDEST, else PRINTER), else the scheduler's.
  struct Case {
    std::string_view name;
    Environment environment;
    std::string_view default_queue;  // empty: none marked
  };
  const auto defaults_of = [](const Environment& environment) {
    const auto printers = list_printers(environment);
    std::vector<std::string> marked;
    if (!printers) return std::vector<std::string>{"error: " + printers.error()};
    for (const InstalledPrinter& printer : *printers) {
      if (printer.is_default) marked.push_back(printer.name);
    }
    return marked;
  };
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected =
        c.default_queue.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{std::string(c.default_queue)};
    EXPECT_EQ(defaults_of(c.environment), expected);
  };
  for (const Case& c : {
           Case{"no default anywhere", {}, ""},
           Case{"LPDEST", {{"LPDEST", "poco-papel"}}, "poco-papel"},
           Case{"PRINTER, spelled otherwise", {{"PRINTER", "Detenida"}}, "detenida"},
           Case{"LPDEST before PRINTER", {{"LPDEST", "caja"}, {"PRINTER", "detenida"}}, "caja"},
           Case{"a user default that is no queue", {{"LPDEST", "nadie"}}, ""},
       }) {
    check(c);
  }
  ASSERT_TRUE(administer(IPP_OP_CUPS_SET_DEFAULT, "defecto"));
  for (const Case& c : {
           Case{"the scheduler's default", {}, "defecto"},
           Case{"the user's before the scheduler's", {{"LPDEST", "caja"}}, "caja"},
       }) {
    check(c);
  }

  // A system without printers has an empty list, which is no failure.
  for (const Queue& queue : kQueues)
    ASSERT_TRUE(administer(IPP_OP_CUPS_DELETE_PRINTER, queue.name));
  const auto none = list_printers();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty()) << to_json(*none);
}

// A scheduler that cannot be asked: the state is unknown and the list fails, with CUPS's words
// or the time limit, never a prompt for a password or a wait without end.
TEST(SpoolerCupsStatus, SaysWhyTheSchedulerCouldNotBeAsked) {
  FakeScheduler wants_password(FakeScheduler::Mode::Unauthorized);
  testing::SilentPrinter silent;
  struct Case {
    std::string_view name;
    std::string server;
    std::string reason;  // the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"nothing listens", "127.0.0.1:" + std::to_string(testing::refused_port()), "CUPS: ..."},
      {"no socket", "/nonexistent/cups.sock", "CUPS: ..."},
      {"wants a password", wants_password.server(), "CUPS: ..."},
      {"never answers", "127.0.0.1:" + std::to_string(silent.port()),
       "CUPS: sin respuesta tras 5s"},
  };
  const auto check = [](const Case& c, const std::string& reason) {
    if (c.reason.ends_with("...")) {
      EXPECT_TRUE(reason.starts_with(c.reason.substr(0, c.reason.size() - 3))) << reason;
      EXPECT_NE(reason, "CUPS: sin respuesta tras 5s");
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrinterState state = state_of("caja", {{"CUPS_SERVER", c.server}});
    EXPECT_EQ(state.readiness, Readiness::Unknown);
    check(c, state.reason);
    const auto listed = list_printers({{"CUPS_SERVER", c.server}});
    ASSERT_FALSE(listed.has_value());
    check(c, listed.error());
  }
}

}  // namespace
}  // namespace quelm::print_server
