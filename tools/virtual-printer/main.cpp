// A raw TCP receipt printer for development without one: it listens on a loopback port, takes
// jobs (each connection is one stream of printer commands), and draws each receipt to a PNG in
// the output folder, with index.html listing them. It answers status requests from a state (paper,
// cover, offline, error) set at start and changed through an optional control port.
//   quelm-virtual-printer [--port N] [--out FOLDER] [--paper 58|80] [--keep N]
//                         [--idle-seconds N] [--job-seconds N] [--paper ok|near-end|end]
//                         [--cover open|closed] [--offline] [--error KIND] [--control-port N]
// Prints the path of each saved receipt on standard output; the listening addresses, what an
// offline printer dropped, changes of state and failures go to standard error. Nothing a client
// does ends the program: every failure is reported and the printer goes on.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "print_job.hpp"
#include "printer_status.hpp"
#include "receipt_folder.hpp"
#include "renderer.hpp"

namespace vp = quelm::virtual_printer;

namespace {

using Clock = std::chrono::steady_clock;

// Jobs served at once; further clients wait in the listening queue. Each job may hold a receipt
// of up to ReceiptLimits::bytes, so this bounds the memory too.
constexpr std::size_t kMaxConnections = 8;
// After accept() fails for want of descriptors or memory, the printer serves the jobs it has for
// this long before it tries again, instead of spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{250};
// Answers to status requests held for a client that has not read them yet. Past this, answers are
// dropped and counted: a client that asks without reading can neither stall the printer nor make
// it hold its answers without end.
constexpr std::size_t kMaxUnsentReplyBytes = 4 * 1024;
// Clients of the control served at once (more wait in the listening queue), the longest command
// line it reads (a longer one is refused and ends its client) and the answers it holds for a
// client that does not read them (beyond, that client is not read until it does, and its idle
// time runs).
constexpr std::size_t kMaxControlClients = 16;
constexpr std::size_t kMaxControlLine = 128;
constexpr std::size_t kMaxControlUnsent = 4 * 1024;

struct Options {
  std::uint16_t port = 9100;
  std::string folder = "receipts";
  vp::PaperWidth paper = vp::PaperWidth::Mm80;
  std::size_t keep = vp::kDefaultKeptReceipts;
  // A client that stops sending without closing ends its job after idle_seconds, as a printer's
  // buffer timeout would. A job lasts job_seconds at most, however fast or slowly its client
  // sends and however much it sent: what is not drawn by then is dropped.
  unsigned idle_seconds = 60;
  unsigned job_seconds = 600;
  vp::PrinterStatus status;
  std::optional<std::uint16_t> control_port;
};

quelm::Result<unsigned> parse_number(std::string_view name, std::string_view value, unsigned least,
                                     unsigned most) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < least ||
      number > most) {
    return quelm::failure(
        fmt::format("{} takes a number from {} to {}: {}", name, least, most, value));
  }
  return number;
}

quelm::Result<Options> parse_options(std::span<char*> arguments) {
  Options options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view name = arguments[i];
    if (name == "--help") return quelm::failure("");
    if (name == "--offline") {
      options.status.held_offline = true;
      continue;
    }
    constexpr std::string_view kTakingValues[] = {"--port",  "--out",          "--paper",
                                                  "--keep",  "--idle-seconds", "--job-seconds",
                                                  "--cover", "--error",        "--control-port"};
    if (std::find(std::begin(kTakingValues), std::end(kTakingValues), name) ==
        std::end(kTakingValues)) {
      return quelm::failure(fmt::format("unknown option {}", name));
    }
    if (i + 1 >= arguments.size()) return quelm::failure(fmt::format("{} needs a value", name));
    const std::string_view value = arguments[++i];
    if (name == "--out") {
      options.folder = value;
      continue;
    }
    // The paper's width or what is left of it: a value is one or the other, and both may be
    // given.
    if (name == "--paper" && (value == "58" || value == "80")) {
      options.paper = value == "58" ? vp::PaperWidth::Mm58 : vp::PaperWidth::Mm80;
      continue;
    }
    if (name == "--paper") {
      auto paper = vp::paper_supply_named(value);
      if (!paper) return quelm::failure("--paper is 58|80 (the width) or ok|near-end|end");
      options.status.paper = *paper;
      continue;
    }
    if (name == "--cover") {
      if (value != "open" && value != "closed") return quelm::failure("--cover is open|closed");
      options.status.cover_open = value == "open";
      continue;
    }
    if (name == "--error") {
      auto fault = vp::fault_named(value);
      if (!fault) return quelm::failure("--error is none|recoverable|unrecoverable|cutter");
      options.status.fault = *fault;
      continue;
    }
    quelm::Result<unsigned> number = quelm::failure(fmt::format("unknown option {}", name));
    if (name == "--port" || name == "--control-port") number = parse_number(name, value, 0, 65535);
    // Each receipt saved rewrites the index of all those kept.
    if (name == "--keep") number = parse_number(name, value, 1, 10000);
    if (name == "--idle-seconds" || name == "--job-seconds") {
      number = parse_number(name, value, 1, 86400);
    }
    if (!number) return quelm::failure(number.error());
    if (name == "--port") options.port = static_cast<std::uint16_t>(*number);
    if (name == "--control-port") options.control_port = static_cast<std::uint16_t>(*number);
    if (name == "--keep") options.keep = *number;
    if (name == "--idle-seconds") options.idle_seconds = *number;
    if (name == "--job-seconds") options.job_seconds = *number;
  }
  return options;
}

// Writes a line and flushes it. A reader that has gone away (standard output closed, say) costs
// the line and nothing else: SIGPIPE is ignored and the failure too.
void say(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::clearerr(stream);
}

void report(const std::string& text) { say(stderr, "quelm-virtual-printer: " + text); }

// The listening socket on 127.0.0.1; port 0 takes a free port.
quelm::Result<int> listen_on_loopback(std::uint16_t port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return quelm::failure(quelm::platform::last_os_error_text());
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    const std::string error = quelm::platform::last_os_error_text();
    close(listener);
    return quelm::failure(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, error));
  }
  return listener;
}

std::uint16_t bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// One client's connection and its job.
struct Connection {
  int socket = -1;  // open until the job ends, so that answers can still go after the stream
  vp::PrintJob job;
  Clock::time_point started;
  Clock::time_point last_data;
  // False once the stream has ended: the client closed it, it failed, or its time was up.
  bool reading = true;
  Clock::time_point stream_ended;
  // Answers not yet taken by the socket, and the length of each, the first less what was sent.
  std::vector<std::uint8_t> unsent;
  std::deque<std::size_t> unsent_lengths;
  bool can_send = true;  // false once sending has failed: the client is gone
  std::size_t replies_not_sent = 0;
  bool done = false;
};

// A client of the control: one command a line, one answer a line.
struct ControlClient {
  int socket = -1;
  std::string received;  // the start of a line whose end has not come yet
  std::string unsent;
  Clock::time_point last_data;
  // It sent a line too long: once told so, its sending side is shut and what it still sends is
  // read and dropped until it closes (or its idle time is up), so that the closing does not
  // reset the connection before the client has read why.
  bool closing = false;
  bool shut = false;
  bool done = false;
};

// Serves every client on one thread: poll() tells which connection has data, each has a decoder
// of its own, and receipts are drawn one at a time, as they are cut. A job goes on by one receipt
// each round, between which poll() is asked again without waiting, so no client holds up the
// others for longer than the drawing of one receipt takes; a job is not read while what it sent
// is still queued.
//
// The state the jobs answer and print by is the server's; the clients of the control change it
// between rounds, on the same thread.
class Server {
 public:
  // `control_listener` is -1 when there is no control.
  Server(int listener, int control_listener, vp::Renderer& renderer, vp::ReceiptFolder& folder,
         const Options& options)
      : listener_(listener),
        control_listener_(control_listener),
        renderer_(renderer),
        folder_(folder),
        options_(options),
        status_(options.status) {}

  [[noreturn]] void run() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
      end_late_jobs();
      end_idle_controls();
      const Clock::time_point now = Clock::now();
      const bool accepting = connections_.size() < kMaxConnections && now >= accept_again_;
      const bool accepting_control =
          control_listener_ >= 0 && controls_.size() < kMaxControlClients && now >= accept_again_;
      std::vector<pollfd> ready;
      std::vector<Connection*> polled;
      if (accepting) ready.push_back({listener_, POLLIN, 0});
      if (accepting_control) ready.push_back({control_listener_, POLLIN, 0});
      bool working = false;
      for (const auto& connection : connections_) {
        const bool queued = connection->job.has_queued();
        const bool sending = connection->can_send && !connection->unsent.empty();
        // A job whose stream has ended and whose answers are all sent ends this round.
        if (queued || (!connection->reading && !sending)) working = true;
        const short events = static_cast<short>((connection->reading && !queued ? POLLIN : 0) |
                                                (sending ? POLLOUT : 0));
        if (events == 0) continue;
        ready.push_back({connection->socket, events, 0});
        polled.push_back(connection.get());
      }
      std::vector<ControlClient*> polled_controls;
      for (const auto& control : controls_) {
        // A client with a full queue of answers is not read until it takes some.
        const bool reading = control->closing || control->unsent.size() < kMaxControlUnsent;
        const short events =
            static_cast<short>((reading ? POLLIN : 0) | (control->unsent.empty() ? 0 : POLLOUT));
        if (events == 0) continue;
        ready.push_back({control->socket, events, 0});
        polled_controls.push_back(control.get());
      }
      if (poll(ready.data(), ready.size(), working ? 0 : wait_milliseconds(now)) < 0) {
        // Interrupted: at once. The kernel short of memory for a moment: after a pause, rather
        // than spinning.
        if (errno != EINTR) poll(nullptr, 0, static_cast<int>(kAcceptPause.count()));
        continue;
      }
      std::size_t at = 0;
      // Clients accepted just now are not in `polled`; the next round polls them.
      if (accepting && ready[at++].revents != 0) accept_job();
      if (accepting_control && ready[at++].revents != 0) accept_control();
      for (Connection* connection : polled) {
        const pollfd& polled_socket = ready[at++];
        if (polled_socket.revents == 0) continue;
        if (polled_socket.events & POLLOUT) send_unsent(*connection);
        if (polled_socket.events & POLLIN) receive(*connection, buffer);
      }
      for (ControlClient* control : polled_controls) {
        const pollfd& polled_socket = ready[at++];
        if (polled_socket.revents == 0) continue;
        if (polled_socket.events & POLLOUT) send_control(*control);
        if ((polled_socket.events & POLLIN) && !control->done) receive_control(*control, buffer);
      }
      for (const auto& connection : connections_) go_on(*connection);
      std::erase_if(connections_, [](const auto& connection) { return connection->done; });
      std::erase_if(controls_, [](const auto& control) { return control->done; });
    }
  }

 private:
  // A new client of `listener`, or -1.
  int accept_from(int listener) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return -1;
      }
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) or anything else: the
      // jobs being served go on, and accepting is tried again in a while. Said once, not at
      // every try.
      const std::string error = quelm::platform::last_os_error_text();
      if (error != accept_error_) report(fmt::format("cannot accept a connection: {}", error));
      accept_error_ = error;
      accept_again_ = Clock::now() + kAcceptPause;
      return -1;
    }
    accept_error_.clear();
    return socket;
  }

  void accept_job() {
    const int socket = accept_from(listener_);
    if (socket < 0) return;
    const Clock::time_point now = Clock::now();
    connections_.push_back(std::unique_ptr<Connection>(
        new Connection{.socket = socket,
                       .job = vp::PrintJob(renderer_, folder_, options_.paper, status_),
                       .started = now,
                       .last_data = now,
                       .reading = true,
                       .stream_ended = {},
                       .unsent = {},
                       .unsent_lengths = {},
                       .can_send = true,
                       .replies_not_sent = 0,
                       .done = false}));
  }

  enum class Received { Data, Nothing, End };

  // Reads once. At the end of the stream (the client closed, or the connection failed) the
  // socket is closed; the job ends once its queued commands are done.
  Received receive(Connection& connection, std::vector<std::uint8_t>& buffer) {
    const ssize_t received = recv(connection.socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return Received::Nothing;
    }
    if (received <= 0) {
      end_stream(connection);
      go_on(connection);
      return Received::End;
    }
    connection.last_data = Clock::now();
    handle(connection,
           connection.job.feed(std::span(buffer).first(static_cast<std::size_t>(received))));
    return Received::Data;
  }

  void end_stream(Connection& connection) {
    connection.reading = false;
    connection.stream_ended = Clock::now();
  }

  // One more receipt of a job with queued commands; the end of a job whose stream has ended,
  // whose commands are all done and whose answers are sent, or whose client has not read them
  // in time.
  void go_on(Connection& connection) {
    if (connection.job.has_queued()) {
      handle(connection, connection.job.go_on());
      // A client waits for the printer while it works through what was sent: idle from now.
      if (!connection.job.has_queued()) connection.last_data = Clock::now();
      return;
    }
    if (connection.reading || connection.done) return;
    if (connection.can_send && !connection.unsent.empty() && Clock::now() < deadline(connection)) {
      return;
    }
    const std::string note = replies_not_sent_note(connection);
    handle(connection, connection.job.finish(note));
    close_job(connection);
  }

  // Gives up the answers not yet sent, and says how many the client did not get, if any.
  static std::string replies_not_sent_note(Connection& connection) {
    connection.replies_not_sent += connection.unsent_lengths.size();
    connection.unsent.clear();
    connection.unsent_lengths.clear();
    connection.can_send = false;
    if (connection.replies_not_sent == 1) {
      return "1 status reply not sent: the client did not read it";
    }
    if (connection.replies_not_sent > 1) {
      return fmt::format("{} status replies not sent: the client did not read them",
                         connection.replies_not_sent);
    }
    return {};
  }

  static void close_job(Connection& connection) {
    close(connection.socket);
    connection.socket = -1;
    connection.reading = false;
    connection.done = true;
  }

  // Ends a job at its time limit: it reads nothing more and draws nothing more. Closing the
  // connection with data unread also tells a client that is still sending.
  void cut_short(Connection& connection) {
    const std::string replies = replies_not_sent_note(connection);
    std::string reason = fmt::format("job ended at its limit of {} s", options_.job_seconds);
    if (!replies.empty()) reason += "; " + replies;
    handle(connection, connection.job.cut_short(reason));
    close_job(connection);
  }

  void handle(Connection& connection, const vp::JobEvents& events) {
    for (const vp::Reply& reply : events.replies) {
      if (!connection.can_send ||
          connection.unsent.size() + reply.bytes.size() > kMaxUnsentReplyBytes) {
        ++connection.replies_not_sent;
        continue;
      }
      connection.unsent.insert(connection.unsent.end(), reply.bytes.begin(), reply.bytes.end());
      connection.unsent_lengths.push_back(reply.bytes.size());
    }
    if (!events.replies.empty()) send_unsent(connection);
    for (const auto& path : events.saved) say(stdout, path.string());
    for (const std::string& dropped : events.dropped) report(dropped);
    for (const std::string& error : events.errors) report(error);
  }

  void accept_control() {
    const int socket = accept_from(control_listener_);
    if (socket < 0) return;
    auto control = std::make_unique<ControlClient>();
    control->socket = socket;
    control->last_data = Clock::now();
    controls_.push_back(std::move(control));
  }

  // Reads once and answers every whole line. A line too long is answered with why, and the client
  // is closed once it has that answer.
  void receive_control(ControlClient& control, std::vector<std::uint8_t>& buffer) {
    // Never more than one byte past the longest line is held.
    const std::size_t room =
        control.closing ? buffer.size()
                        : kMaxControlLine + 1 - std::min(control.received.size(), kMaxControlLine);
    const ssize_t received =
        recv(control.socket, buffer.data(), std::min(buffer.size(), room), MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (received <= 0) {
      close_control(control);
      return;
    }
    if (control.closing) return;
    control.last_data = Clock::now();
    control.received.append(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<std::size_t>(received));
    std::size_t end = 0;
    while ((end = control.received.find('\n')) != std::string::npos && !control.closing) {
      std::string_view line(control.received.data(), end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      answer_control(control, line);
      control.received.erase(0, end + 1);
    }
    if (control.received.size() > kMaxControlLine && !control.closing) {
      control.unsent += R"({"refused":"line too long"})"
                        "\n";
      control.received.clear();
      control.closing = true;
    }
    send_control(control);
  }

  void answer_control(ControlClient& control, std::string_view line) {
    const auto changed = vp::apply_control_command(status_, line);
    if (!changed) {
      control.unsent += fmt::format(R"({{"refused":"{}"}})"
                                    "\n",
                                    changed.error());
      return;
    }
    const std::string state = vp::to_json(*changed);
    // Every change is in the log, with the line that made it.
    if (*changed != status_) report(fmt::format("control: {}: {}", line, state));
    status_ = *changed;
    control.unsent += state + "\n";
  }

  void send_control(ControlClient& control) {
    if (!control.unsent.empty()) {
      const ssize_t sent = send(control.socket, control.unsent.data(), control.unsent.size(),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_control(control);
        return;
      }
      if (sent > 0) control.unsent.erase(0, static_cast<std::size_t>(sent));
    }
    if (control.closing && control.unsent.empty() && !control.shut) {
      shutdown(control.socket, SHUT_WR);
      control.shut = true;
    }
  }

  static void close_control(ControlClient& control) {
    if (control.done) return;
    close(control.socket);
    control.socket = -1;
    control.done = true;
  }

  // A client of the control that has sent nothing for idle_seconds gives its place up.
  void end_idle_controls() {
    const Clock::time_point now = Clock::now();
    for (const auto& control : controls_) {
      if (now >= control_deadline(*control)) close_control(*control);
    }
    std::erase_if(controls_, [](const auto& control) { return control->done; });
  }

  Clock::time_point control_deadline(const ControlClient& control) const {
    return control.last_data + std::chrono::seconds(options_.idle_seconds);
  }

  // Sends what the socket takes without waiting; poll() tells when it takes more.
  void send_unsent(Connection& connection) {
    if (!connection.can_send || connection.unsent.empty()) return;
    const ssize_t sent = send(connection.socket, connection.unsent.data(), connection.unsent.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // The client is gone: what it did not take is counted, and so is every later answer.
      connection.replies_not_sent += connection.unsent_lengths.size();
      connection.unsent.clear();
      connection.unsent_lengths.clear();
      connection.can_send = false;
      return;
    }
    auto left = static_cast<std::size_t>(sent);
    connection.unsent.erase(connection.unsent.begin(), connection.unsent.begin() + sent);
    while (left > 0) {
      const std::size_t taken = std::min(left, connection.unsent_lengths.front());
      left -= taken;
      connection.unsent_lengths.front() -= taken;
      if (connection.unsent_lengths.front() == 0) connection.unsent_lengths.pop_front();
    }
  }

  Clock::time_point time_limit(const Connection& connection) const {
    return connection.started + std::chrono::seconds(options_.job_seconds);
  }

  // While the stream goes on: when the client has been silent too long or its job has gone on
  // too long. While receipts wait to be drawn: the job's time limit. After both: when answers
  // still unread are given up, idle_seconds after the stream's end.
  Clock::time_point deadline(const Connection& connection) const {
    if (connection.reading) {
      return std::min(connection.last_data + std::chrono::seconds(options_.idle_seconds),
                      time_limit(connection));
    }
    if (connection.job.has_queued()) return time_limit(connection);
    return connection.stream_ended + std::chrono::seconds(options_.idle_seconds);
  }

  // Ends the jobs whose time is up, the reading ones and those with receipts still to draw alike;
  // ends the stream of a client silent for too long (a job with queued commands is waiting for
  // the printer, not silent). Checked every round, so a job overruns its limit by one round at
  // most: the drawing of one receipt of each job.
  void end_late_jobs() {
    const Clock::time_point now = Clock::now();
    for (const auto& connection : connections_) {
      if (connection->done) continue;
      const bool queued = connection->job.has_queued();
      if ((connection->reading || queued) && now >= time_limit(*connection)) {
        cut_short(*connection);
      } else if (connection->reading && !queued && now >= deadline(*connection)) {
        end_stream(*connection);
      }
    }
    std::erase_if(connections_, [](const auto& connection) { return connection->done; });
  }

  // Until the first deadline, or until accepting may be tried again; -1 (for ever) when there is
  // nothing to wait for.
  int wait_milliseconds(Clock::time_point now) const {
    Clock::time_point until = Clock::time_point::max();
    for (const auto& connection : connections_) until = std::min(until, deadline(*connection));
    for (const auto& control : controls_) until = std::min(until, control_deadline(*control));
    if (now < accept_again_) until = std::min(until, accept_again_);
    if (until == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }

  int listener_;
  int control_listener_;
  vp::Renderer& renderer_;
  vp::ReceiptFolder& folder_;
  const Options& options_;
  vp::PrinterStatus status_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<ControlClient>> controls_;
  Clock::time_point accept_again_;
  std::string accept_error_;  // the last failure of accept(), until one succeeds
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(std::span(argv, static_cast<std::size_t>(argc)));
  if (!options) {
    const bool asked = options.error().empty();
    if (!asked) report(options.error());
    say(asked ? stdout : stderr,
        "usage: quelm-virtual-printer [--port N] [--out FOLDER] [--paper 58|80] [--keep N]\n"
        "                             [--idle-seconds N] [--job-seconds N]\n"
        "                             [--paper ok|near-end|end] [--cover open|closed]\n"
        "                             [--offline] [--error none|recoverable|unrecoverable|cutter]\n"
        "                             [--control-port N]\n"
        "Listens on 127.0.0.1 (port 9100 unless given; 0 takes a free one) and saves\n"
        "each receipt as a PNG in FOLDER (./receipts unless given) with index.html,\n"
        "keeping the newest N receipts (200 unless given). A job ends when its client\n"
        "closes the connection, sends nothing for --idle-seconds (60) or has been\n"
        "connected for --job-seconds (600); at that limit it reads nothing more, and\n"
        "what it has not drawn is dropped, with a note in the index.\n"
        "--paper takes the paper's width (58 or 80 mm, 80 unless given) or what is left\n"
        "of it (ok unless given); give it twice for both. Status requests (DLE EOT 1-4,\n"
        "GS r 1-2) are answered from that state, the cover and --error; with the paper\n"
        "ended, the cover open, an error or --offline the printer is offline, and what\n"
        "a job sends is read and dropped, which standard error says.\n"
        "--control-port N (on 127.0.0.1; 0 takes a free one) changes the state while the\n"
        "printer runs: one command a line (state, paper ok|near-end|end, cover\n"
        "open|closed, online, offline, error none|recoverable|unrecoverable|cutter),\n"
        "each answered with one line of JSON: the state after it, or why it was refused.");
    return asked ? 0 : 2;
  }
  // A client or a reader of the output that goes away must not end the printer.
  signal(SIGPIPE, SIG_IGN);
  auto renderer = vp::Renderer::open(QUELM_VIRTUAL_PRINTER_FONT_FOLDER);
  auto folder = vp::ReceiptFolder::open(options->folder, options->keep);
  auto listener = listen_on_loopback(options->port);
  quelm::Result<int> control_listener = -1;
  if (options->control_port) control_listener = listen_on_loopback(*options->control_port);
  for (const std::string* error :
       {renderer ? nullptr : &renderer.error(), folder ? nullptr : &folder.error(),
        listener ? nullptr : &listener.error(),
        control_listener ? nullptr : &control_listener.error()}) {
    if (error != nullptr) {
      report(*error);
      return 1;
    }
  }
  report(fmt::format("listening on 127.0.0.1:{}, receipts in {}", bound_port(*listener),
                     options->folder));
  if (*control_listener >= 0) {
    report(fmt::format("control on 127.0.0.1:{}, state {}", bound_port(*control_listener),
                       vp::to_json(options->status)));
  }
  Server(*listener, *control_listener, *renderer, *folder, *options).run();
}
