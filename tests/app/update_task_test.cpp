// The start-up update check against a loopback HTTPS update server, with an install environment
// that records the launch instead of ending the process.
#include "update_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "print_server/service.hpp"
#include "standard_error_capture.hpp"
#include "support/loopback.hpp"
#include "update_endpoint_test.hpp"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UpdateTaskTest : public updater::UpdateEndpointTest {
 protected:
  struct Outcome {
    std::vector<updater::Launch> launches;
    std::vector<int> exits;
    int clean_ups = 0;
    int restarts = 0;
    std::string standard_error;
    int package_requests = 0;
  };

  void SetUp() override {
    UpdateEndpointTest::SetUp();
    attempt_ = folder_.path() / "data" / "example.quelm.voraridaru" / "update_attempt.txt";
    fs::create_directories(folder_.path() / "tmp");
  }

  // The endpoint offers `version` (or nothing newer when it is the running one), with a package
  // at /package.exe under the platform key `platform` that is served as `package` and signed by
  // the test key.
  void offer(std::string_view version, std::string package = "MZ installer",
             std::string_view platform = "windows-x86_64") {
    const std::string signature = sign(package);
    serve_manifest(
        "/latest.json",
        {{"version", version},
         {"platforms",
          {{platform, {{"url", server_->url("/package.exe")}, {"signature", signature}}}}}});
    server_->serve("/package.exe", testing::Reply(200, std::move(package)));
  }

  void write_attempt(std::string_view content) {
    fs::create_directories(attempt_.parent_path());
    testing::write_file(attempt_, content);
  }
  std::optional<std::string> attempt() const {
    if (!fs::exists(attempt_)) return std::nullopt;
    return testing::read_file(attempt_);
  }

  Outcome run(bool with_attempt_path = true) {
    Outcome outcome;
    UpdateTaskContext context{
        .current = "1.0.2",
        .attempt_path = with_attempt_path ? std::optional(attempt_) : std::nullopt,
        .open_client =
            [this] {
              updater::ClientSettings settings = settings_for({server_->url("/latest.json")});
              settings.stall_limit = stall_limit_;
              if (linux_program_) {
                settings.target = "linux";
                settings.package_kind = updater::PackageKind::Unknown;
              }
              return updater::UpdateClient::open(std::move(settings));
            },
        .install_environment =
            updater::InstallEnvironment{
                .temporary_folder = folder_.path() / "tmp",
                .system_root = std::nullopt,
                .clean_up = [&outcome] { ++outcome.clean_ups; },
                .launch =
                    [this, &outcome](const updater::Launch& launch) {
                      if (on_launch_) on_launch_();
                      outcome.launches.push_back(launch);
                    },
                .exit = [&outcome](int status) { outcome.exits.push_back(status); },
            },
        .restart = [&outcome] { ++outcome.restarts; },
        .finish_print_jobs = finish_print_jobs_,
        .print_jobs_limit = print_jobs_limit_,
    };
    const std::size_t requests_before = server_->requests().size();
    {
      testing::StandardErrorCapture capture(folder_.path() / "stderr");
      run_update_task(context);
      outcome.standard_error = capture.text();
    }
    const auto requests = server_->requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      outcome.package_requests += requests[i].target == "/package.exe";
    }
    return outcome;
  }

  fs::path attempt_;
  std::chrono::milliseconds stall_limit_ = updater::kStallLimit;
  bool linux_program_ = false;  // the client of the Linux program instead of the Windows one
  std::function<bool(std::chrono::milliseconds)> finish_print_jobs_;
  std::chrono::milliseconds print_jobs_limit_ = kPrintJobsLimit;
  std::function<void()> on_launch_;  // the installer stand-in's own step, before it is recorded
};

TEST_F(UpdateTaskTest, FollowsTheAttemptRecordAcrossStarts) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string offered;  // "1.0.2" offers nothing newer
    std::optional<std::string> after;
    bool installs;
    std::string line;
  };
  const Case cases[] = {
      {"nothing recorded, nothing newer", std::nullopt, "1.0.2", std::nullopt, false, ""},
      {"nothing recorded, X offered", std::nullopt, "1.0.3", "1.0.3", true, ""},
      {"X took effect, nothing newer", "1.0.2", "1.0.2", std::nullopt, false, ""},
      {"X took effect, Y offered", "1.0.2", "1.0.3", "1.0.3", true, ""},
      {"X did not take effect, X offered", "1.0.3", "1.0.3", "1.0.3", false,
       "[updater] 1.0.3 ya se intentó y no aplicó; se omite (anti-loop)\n"},
      {"X did not take effect, Y offered", "1.0.3", "1.0.4", "1.0.4", true, ""},
      {"X did not take effect, nothing newer", "1.0.3", "1.0.2", "1.0.3", false, ""},
      {"record read trimmed", "\xc2\xa0 1.0.3\n  \r\n", "1.0.3", "\xc2\xa0 1.0.3\n  \r\n", false,
       "[updater] 1.0.3 ya se intentó y no aplicó; se omite (anti-loop)\n"},
      {"a leading v never matches", "v1.0.2", "1.0.2", "v1.0.2", false, ""},
      {"not UTF-8 counts as no record", "1.0.3\xff", "1.0.3", "1.0.3", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(attempt_.parent_path());
    if (c.before) write_attempt(*c.before);
    offer(c.offered);
    const Outcome outcome = run();
    EXPECT_EQ(attempt(), c.after);
    EXPECT_EQ(outcome.standard_error, c.line);
    EXPECT_EQ(outcome.package_requests, c.installs ? 1 : 0);
    ASSERT_EQ(outcome.launches.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(outcome.exits, c.installs ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(outcome.clean_ups, c.installs ? 1 : 0);
    // Here the installation step returns, so the task restarts the program.
    EXPECT_EQ(outcome.restarts, c.installs ? 1 : 0);
    if (c.installs) {
      const updater::Launch& launch = outcome.launches[0];
      EXPECT_EQ(launch.program.filename(), "QUELM Voraridaru-" + c.offered + "-installer.exe");
      EXPECT_EQ(launch.parameters, "/P /R /UPDATE /ARGS");
      EXPECT_EQ(testing::read_file(launch.program), "MZ installer");
    }
  }
}

// A print service on a free loopback port, run through a ServiceControl on a thread of its own
// as the program runs it.
class ControlledService {
 public:
  ControlledService() {
    auto opened = print_server::PrintService::open(
        print_server::ServiceSettings{.listen_address = "127.0.0.1:0",
                                      .default_printer_host = "127.0.0.1",
                                      .allowed_origins = {}});
    if (!opened) throw std::runtime_error(opened.error());
    port_ = opened->port();
    runner_ = std::thread(
        [this, service = std::move(*opened)]() mutable { control_.run(std::move(service)); });
  }
  ~ControlledService() {
    control_.stop();
    runner_.join();
  }

  std::uint16_t port() const { return port_; }
  print_server::ServiceControl& control() { return control_; }

  // Sends a print job of `bytes` for the printer on `printer_port`, without waiting for the reply.
  void post_print(testing::Client& page, std::string_view bytes, std::uint16_t printer_port) const {
    std::string body = R"({"data":[)";
    for (const char byte : bytes) {
      body += std::to_string(static_cast<unsigned char>(byte));
      body += ',';
    }
    body.back() = ']';
    body += R"(,"port":)" + std::to_string(printer_port) + "}";
    page.send("POST /print HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  }

 private:
  print_server::ServiceControl control_;
  std::uint16_t port_ = 0;
  std::thread runner_;
};

// Events from the test's threads, in the order they happened.
class Events {
 public:
  void add(std::string text) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(text));
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// An update offered while a slow printer prints a receipt: the service turns new jobs away, the
// receipt goes to the printer whole, and the installer starts only once the page's reply is on
// its way.
TEST_F(UpdateTaskTest, LetsTheReceiptBeingPrintedFinishBeforeTheInstallerStarts) {
  using namespace std::chrono_literals;
  offer("1.0.3");
  testing::Printer printer(1, testing::Printer::Reading::Slowly);
  ControlledService service;
  // Far more than the sockets between the service and the printer hold, so the job lasts as long
  // as the printer takes to read it (minutes, at its slow pace).
  std::string receipt(std::size_t{8} << 20, '\0');
  for (std::size_t i = 0; i < receipt.size(); i += 4096) receipt[i] = static_cast<char>(i >> 12);
  testing::Client page(service.port());

  Events events;
  // The printer speeds up once the service turns a new job away, that is once it drains.
  std::atomic<bool> update_over{false};
  std::thread prober;
  finish_print_jobs_ = [&](std::chrono::milliseconds limit) {
    // The receipt starts printing just before the update is ready to end the process: a sender
    // that no printer reads from for some seconds fails on Windows, however slow the printer.
    service.post_print(page, receipt, printer.port());
    EXPECT_TRUE(printer.wait_for_accepted(1, 60s));
    events.add("print jobs asked to finish");
    prober = std::thread([&] {
      while (!update_over) {
        testing::Client probe(service.port());
        service.post_print(probe, "x", testing::refused_port());
        // A probe that came before the drain waits behind the receipt; the next one is sent.
        if (probe.readable_within(200ms) && probe.read_response().body == R"({"error":"Busy"})") {
          events.add("new job turned away");
          printer.release();
          return;
        }
      }
    });
    return service.control().drain(limit);
  };
  // The reply was written before the launch, so it is at the page's end already; the wait only
  // covers its way through loopback.
  on_launch_ = [&] {
    if (page.readable_within(5s)) events.add("reply sent");
    events.add("installer started");
  };
  const Outcome outcome = run();
  update_over = true;
  if (prober.joinable()) prober.join();
  printer.release();

  EXPECT_EQ(outcome.standard_error, "");
  EXPECT_EQ(events.list(),
            (std::vector<std::string>{"print jobs asked to finish", "new job turned away",
                                      "reply sent", "installer started"}));
  EXPECT_EQ(outcome.launches.size(), 1u);
  EXPECT_EQ(page.read_response().body, R"({"success":true})");
  const auto printed = printer.wait_for(1, 60s);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].bytes == receipt) << printed[0].bytes.size() << " bytes printed";
}

// A job that outlasts the limit does not hold the update back: the installer starts after the
// limit, and standard error says why the receipt may be cut.
TEST_F(UpdateTaskTest, GoesOnWhenAPrintJobOutlastsTheLimit) {
  using namespace std::chrono_literals;
  offer("1.0.3");
  testing::SilentPrinter stuck_printer;
  ControlledService service;
  testing::Client page(service.port());
  Events events;
  print_jobs_limit_ = 1s;
  // The job starts just before the update is ready to end the process, so that it is still stuck
  // when the limit passes (the service's write limit ends it a few seconds later).
  finish_print_jobs_ = [&](std::chrono::milliseconds limit) {
    service.post_print(page, std::string(std::size_t{8} << 20, '\0'), stuck_printer.port());
    EXPECT_TRUE(stuck_printer.wait_for_connections(1, 60s));
    events.add("print jobs asked to finish");
    const auto started = std::chrono::steady_clock::now();
    const bool finished = service.control().drain(limit);
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    return finished;
  };
  on_launch_ = [&] { events.add("installer started"); };
  const Outcome outcome = run();
  stuck_printer.close();

  EXPECT_EQ(outcome.standard_error,
            "[updater] la impresión en curso no terminó en 1 s; se sigue con la actualización\n");
  EXPECT_EQ(events.list(),
            (std::vector<std::string>{"print jobs asked to finish", "installer started"}));
  EXPECT_EQ(outcome.launches.size(), 1u);
  EXPECT_EQ(outcome.restarts, 1);
}

TEST_F(UpdateTaskTest, AFailedDownloadIsRecordedAndRefusedNextTime) {
  struct Case {
    std::string_view name;
    testing::Reply package;
    std::string_view error;
  };
  const Case cases[] = {
      {"refused", testing::Reply(404, "gone"),
       "Download request failed with status: 404 Not Found"},
      {"stalled", testing::Reply(200, "MZ installer", testing::BodyFraming::Stalls),
       "Download stalled: nothing received for 2 seconds"},
  };
  stall_limit_ = std::chrono::seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(attempt_.parent_path());
    offer("1.0.3");
    server_->serve("/package.exe", c.package);
    const Outcome first = run();
    EXPECT_EQ(first.standard_error, fmt::format("[updater] fallo instalando 1.0.3: {}\n", c.error));
    EXPECT_EQ(attempt(), "1.0.3");  // the directory was created for it
    EXPECT_TRUE(first.launches.empty());
    EXPECT_EQ(first.restarts, 0);

    const Outcome second = run();
    EXPECT_EQ(second.standard_error,
              "[updater] 1.0.3 ya se intentó y no aplicó; se omite (anti-loop)\n");
    EXPECT_EQ(second.package_requests, 0);
  }
}

TEST_F(UpdateTaskTest, ReportsAPackageThatIsNoInstaller) {
  offer("1.0.3", "M");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.standard_error,
            "[updater] fallo instalando 1.0.3: invalid updater binary format\n");
  EXPECT_TRUE(outcome.launches.empty());
  EXPECT_EQ(outcome.restarts, 0);
  EXPECT_EQ(fs::directory_iterator(folder_.path() / "tmp"), fs::directory_iterator());
}

// The Linux program has no installer yet: an offered Linux package is reported and recorded, the
// program goes on, and nothing is downloaded or started. Windows packages are no offer for it.
TEST_F(UpdateTaskTest, TheLinuxProgramReportsAnOfferItCannotInstallAndGoesOn) {
  linux_program_ = true;
  offer("1.0.3", "MZ installer", "windows-x86_64");
  const Outcome windows_only = run();
  EXPECT_EQ(windows_only.standard_error, "");
  EXPECT_EQ(attempt(), std::nullopt);

  offer("1.0.3", "a Linux package", "linux-x86_64");
  const Outcome first = run();
  EXPECT_EQ(first.standard_error,
            "[updater] fallo instalando 1.0.3: no installer for this platform\n");
  EXPECT_EQ(attempt(), "1.0.3");
  const Outcome second = run();
  EXPECT_EQ(second.standard_error,
            "[updater] 1.0.3 ya se intentó y no aplicó; se omite (anti-loop)\n");
  for (const Outcome* outcome : {&windows_only, &first, &second}) {
    EXPECT_EQ(outcome->package_requests, 0);
    EXPECT_TRUE(outcome->launches.empty());
    EXPECT_TRUE(outcome->exits.empty());
    EXPECT_EQ(outcome->clean_ups, 0);
    EXPECT_EQ(outcome->restarts, 0);
  }
  EXPECT_EQ(fs::directory_iterator(folder_.path() / "tmp"), fs::directory_iterator());
}

TEST_F(UpdateTaskTest, StaysSilentWhenTheCheckFails) {
  for (const auto& reply : {testing::Reply(200, "not json"), testing::Reply(500, "{}"),
                            testing::Reply(200, R"({"version":"1.0.3","platforms":{}})")}) {
    SCOPED_TRACE(reply.body);
    server_->serve("/latest.json", reply);
    const Outcome outcome = run();
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_EQ(attempt(), std::nullopt);
    EXPECT_TRUE(outcome.launches.empty());
  }
}

TEST_F(UpdateTaskTest, InstallsWithoutARecordWhenTheDataFolderIsUnknown) {
  offer("1.0.3");
  const Outcome outcome = run(/*with_attempt_path=*/false);
  EXPECT_EQ(outcome.launches.size(), 1u);
  EXPECT_FALSE(fs::exists(attempt_.parent_path()));
  EXPECT_EQ(attempt_file_path(failure("no home")), std::nullopt);
  EXPECT_EQ(attempt_file_path(fs::path("/data/id")), fs::path("/data/id/update_attempt.txt"));
}

}  // namespace
}  // namespace quelm
