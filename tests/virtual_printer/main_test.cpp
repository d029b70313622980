// The real program on a free loopback port: a job sent over TCP becomes PNG files and an index;
// slow, silent and too many clients, and a closed output, do not stop it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "png.hpp"

namespace {

using namespace std::string_literals;

using namespace std::chrono_literals;

// The program with its standard output and standard error on pipes; killed at the end.
class PrinterProcess {
 public:
  explicit PrinterProcess(const std::filesystem::path& folder,
                          const std::vector<std::string>& options = {}) {
    int out[2];
    int error[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(error), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, error[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, error[0]);
    const std::string folder_text = folder.string();
    std::vector<const char*> arguments = {QUELM_VIRTUAL_PRINTER, "--port",  "0", "--out",
                                          folder_text.c_str(),   "--paper", "58"};
    for (const std::string& option : options) arguments.push_back(option.c_str());
    arguments.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, QUELM_VIRTUAL_PRINTER, &actions, nullptr,
                          const_cast<char* const*>(arguments.data()), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(error[1]);
    out_ = out[0];
    error_ = error[0];
  }
  ~PrinterProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    close(error_);
  }

  pid_t pid() const { return pid_; }

  // The port named on standard error once the printer listens, or 0.
  std::uint16_t port() {
    const std::string listening = error_line(std::chrono::seconds(20));
    const std::string prefix = "quelm-virtual-printer: listening on 127.0.0.1:";
    EXPECT_TRUE(listening.starts_with(prefix)) << listening;
    if (!listening.starts_with(prefix)) return 0;
    return static_cast<std::uint16_t>(std::stoi(listening.substr(prefix.size())));
  }

  // The control's port, named on standard error after the printer's, or 0.
  std::uint16_t control_port() {
    const std::string line = error_line(std::chrono::seconds(20));
    const std::string prefix = "quelm-virtual-printer: control on 127.0.0.1:";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (!line.starts_with(prefix)) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }

  // The first line of standard error from now on that holds `text`, or "" when none comes
  // within `limit`.
  std::string error_line_with(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = error_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  // For a printer that ends by itself: what it said on standard error, and its exit status
  // (-1 when it did not end within 20 s).
  std::pair<std::string, int> said_and_exit_status() {
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char part[4096];
    pollfd ready{error_, POLLIN, 0};
    bool ended = false;  // its standard error closed: it is ending
    while (!ended && std::chrono::steady_clock::now() < deadline && poll(&ready, 1, 20000) == 1) {
      const ssize_t length = read(error_, part, sizeof part);
      ended = length <= 0;
      if (!ended) said.append(part, static_cast<std::size_t>(length));
    }
    int status = 0;
    if (!ended || waitpid(pid_, &status, 0) != pid_) return {said, -1};
    pid_ = -1;
    return {said, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Stops reading the printer's standard output, as a pipe to a program that ended would.
  void close_output() {
    close(out_);
    out_ = -1;
  }

  // One line of standard output or standard error, waiting at most `limit`; "" when none comes.
  std::string output_line(std::chrono::milliseconds limit) { return read_line(out_, limit); }
  std::string error_line(std::chrono::milliseconds limit) { return read_line(error_, limit); }

 private:
  static std::string read_line(int descriptor, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{descriptor, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
      char c = 0;
      if (read(descriptor, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int error_ = -1;
};

// A client connected to the printer, or -1.
// A client connected to the printer, or -1; a `receive_buffer` other than 0 sets the window it
// offers the printer.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client >= 0 && receive_buffer != 0) {
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (client >= 0 &&
      connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return client;
  }
  if (client >= 0) close(client);
  return -1;
}

void send_job(std::uint16_t port, const std::string& job) {
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(send(client, job.data(), job.size(), MSG_NOSIGNAL), static_cast<ssize_t>(job.size()));
  close(client);
}

// The height of a saved receipt, or 0.
int image_height(const std::filesystem::path& path) {
  const auto image = quelm::virtual_printer::read_png(path);
  return image ? image->height : 0;
}

std::filesystem::path test_folder(const std::string& name) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("quelm-virtual-printer-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  return folder;
}

// Asks for the printer's status as a program would before printing, and yields the answer.
int printer_status(std::uint16_t port) {
  const int client = connect_to(port);
  if (client < 0) return -1;
  int status = -1;
  if (send(client, "\x10\x04\x01", 3, MSG_NOSIGNAL) == 3) {
    pollfd ready{client, POLLIN, 0};
    unsigned char answer = 0;
    if (poll(&ready, 1, 20000) == 1 && recv(client, &answer, 1, 0) == 1) status = answer;
  }
  close(client);
  return status;
}

// Sends `requests` on one connection and yields the first `count` bytes of the answer, or fewer
// when no more come within 20 s.
std::string ask(std::uint16_t port, const std::string& requests, std::size_t count) {
  const int client = connect_to(port);
  if (client < 0) return {};
  std::string answer;
  if (send(client, requests.data(), requests.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(requests.size())) {
    pollfd ready{client, POLLIN, 0};
    char part[64];
    while (answer.size() < count && poll(&ready, 1, 20000) == 1) {
      const ssize_t length = recv(client, part, std::min(sizeof part, count - answer.size()), 0);
      if (length <= 0) break;
      answer.append(part, static_cast<std::size_t>(length));
    }
  }
  close(client);
  return answer;
}

// The four real-time status requests and the paper sensor request, in this order.
const std::string kStatusRequests = "\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04\x1dr\x01"s;

std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Reads one line (without its end) from a connected client; "" when the connection ends or
// nothing comes within 20 s.
std::string read_line_from(int client) {
  std::string line;
  pollfd ready{client, POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, 20000) == 1 && recv(client, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

// One command to the control on a connection of its own, and its answer.
std::string control(std::uint16_t port, const std::string& command) {
  const int client = connect_to(port);
  if (client < 0) return {};
  const std::string line = command + "\n";
  std::string answer;
  if (send(client, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    answer = read_line_from(client);
  }
  close(client);
  return answer;
}

std::size_t count_receipts(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.path().extension() == ".png" ? 1 : 0;
  }
  return count;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(VirtualPrinter, SavesEachReceiptOfAJobAndListsThemNewestFirst) {
  const std::filesystem::path folder = test_folder("jobs");
  PrinterProcess printer(folder);
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);

  // Two receipts in one stream, with a drawer kick that is skipped; after the last cut, a
  // command that the end of the stream cuts short is shown with the last receipt.
  send_job(port,
           "\x1b@first\n\x1dVA\x03second \x1bp\x00\x19\xfa"s
           "caf\x82\n\x1dV\x00\x1b(x\x05");
  const std::filesystem::path first = printer.output_line(20s);
  const std::filesystem::path second = printer.output_line(20s);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.parent_path(), folder);
  for (const auto& path : {first, second}) {
    const auto image = quelm::virtual_printer::read_png(path);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 464);  // 58 mm
  }

  EXPECT_EQ(printer_status(port), 0x12);  // online, nothing wrong
  // A connection with only settings prints nothing.
  send_job(port, "\x1b@\x1b!\x08");
  send_job(port, "third\n");
  const std::filesystem::path third = printer.output_line(20s);
  ASSERT_FALSE(third.empty());

  const std::string index = read_file(folder / "index.html");
  const auto at_first = index.find(first.filename().string());
  const auto at_second = index.find(second.filename().string());
  const auto at_third = index.find(third.filename().string());
  ASSERT_NE(at_first, std::string::npos);
  ASSERT_NE(at_second, std::string::npos);
  ASSERT_NE(at_third, std::string::npos);
  EXPECT_LT(at_third, at_second);
  EXPECT_LT(at_second, at_first);
  const auto drawer_kick = index.find("offset 19, 5 bytes: 1B 70 00 19 FA: command not drawn here");
  const auto cut_short =
      index.find("offset 32, 4 bytes: 1B 28 78 05: the stream ended inside this command");
  EXPECT_LT(at_second, drawer_kick) << index;
  EXPECT_LT(drawer_kick, cut_short) << index;
  EXPECT_LT(cut_short, at_first) << index;
  std::filesystem::remove_all(folder);
}

TEST(VirtualPrinter, ServesOtherClientsWhileOneIsSilentAndEndsTheSilentOnesJob) {
  const std::filesystem::path folder = test_folder("silent");
  PrinterProcess printer(folder, {"--idle-seconds", "2"});
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  // One line from the silent client, which then neither sends nor closes; two from the other.
  const int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(send(silent, "slow\n", 5, MSG_NOSIGNAL), 5);
  send_job(port, "quick\nquick\n");
  const std::filesystem::path first = printer.output_line(20s);
  const std::filesystem::path second = printer.output_line(20s);
  EXPECT_GT(image_height(first), image_height(second)) << "the quick client's job came first";
  EXPECT_GT(image_height(second), 0);
  // The printer ended the silent job and closed its connection.
  pollfd closed{silent, POLLIN, 0};
  char byte = 0;
  EXPECT_EQ(poll(&closed, 1, 20000), 1);
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);
  close(silent);
  std::filesystem::remove_all(folder);
}

// Thousands of receipts arrive in one read; the printer draws them one at a time and answers
// another client in between, not after the last of them.
TEST(VirtualPrinter, AnswersAnotherClientWhileAJobOfManyReceiptsIsDrawn) {
  const std::filesystem::path folder = test_folder("many");
  auto printer =
      std::make_unique<PrinterProcess>(folder, std::vector<std::string>{"--keep", "10000"});
  const std::uint16_t port = printer->port();
  ASSERT_NE(port, 0);
  // Its paths are not read, and a full pipe must not stop the printer.
  printer->close_output();
  constexpr int kReceipts = 3000;
  std::string job;
  for (int i = 0; i < kReceipts; ++i) job += "x\x1dV\x00"s;
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(send(client, job.data(), job.size(), MSG_NOSIGNAL), static_cast<ssize_t>(job.size()));
  EXPECT_EQ(printer_status(port), 0x12);
  int saved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    saved += entry.path().extension() == ".png" ? 1 : 0;
  }
  EXPECT_LT(saved, kReceipts) << "the status request waited for the whole job";
  close(client);
  printer.reset();
  std::filesystem::remove_all(folder);
}

// A client that asks for the status over and over without reading the answers: the printer
// holds the first of them for it, counts those it had no room for, and serves others meanwhile.
TEST(VirtualPrinter, HoldsAnswersForAClientThatDoesNotReadAndCountsThoseDropped) {
  const std::filesystem::path folder = test_folder("unread");
  // Paper near its end: the printer prints, and the three requests below have different answers.
  PrinterProcess printer(folder, {"--paper", "near-end"});
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  // A small window, so that the kernel holds few of the answers and the printer the rest.
  const int asking = connect_to(port, 4096);
  ASSERT_GE(asking, 0);
  // Three requests with different answers, in an order that does not repeat, so that answers
  // out of order or twice show.
  constexpr int kRequests = 3'000'000;
  std::string requests;
  std::string expected;
  std::uint32_t state = 1;
  for (int i = 0; i < kRequests; ++i) {
    state = state * 1103515245u + 12345u;
    switch ((state >> 16) % 3) {
      case 0:
        requests += "\x10\x04\x01"s;
        expected += '\x12';
        break;
      case 1:
        requests += "\x10\x04\x04"s;
        expected += '\x1e';
        break;
      default:
        requests += "\x1dr\x01"s;
        expected += '\x03';
    }
  }
  for (std::size_t sent = 0; sent < requests.size();) {
    const ssize_t part = send(asking, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(part, 0);
    sent += static_cast<std::size_t>(part);
  }
  send_job(port, "meanwhile\n");
  EXPECT_GT(image_height(printer.output_line(20s)), 0) << "the printer waited for the reader";

  ASSERT_EQ(shutdown(asking, SHUT_WR), 0);
  std::string received;
  char part[64 * 1024];
  pollfd ready{asking, POLLIN, 0};
  while (poll(&ready, 1, 20000) == 1) {
    const ssize_t length = recv(asking, part, sizeof part, 0);
    if (length <= 0) break;
    received.append(part, static_cast<std::size_t>(length));
  }
  close(asking);
  const std::filesystem::path entry = printer.output_line(20s);
  ASSERT_FALSE(entry.empty());
  const std::string notes = read_file(std::filesystem::path(entry).replace_extension(".txt"));
  const std::string said = " status replies not sent: the client did not read them";
  const auto at_said = notes.find(said);
  ASSERT_NE(at_said, std::string::npos) << notes;
  const auto at_number = notes.find_last_not_of("0123456789", at_said - 1) + 1;
  const std::size_t not_sent = std::stoul(notes.substr(at_number, at_said - at_number));
  EXPECT_EQ(received.size() + not_sent, expected.size());
  EXPECT_GT(not_sent, 0u);
  // The first answers all came, as many as the printer holds at least, and the rest in order.
  const auto first_difference =
      std::mismatch(received.begin(), received.end(), expected.begin()).first;
  EXPECT_GE(first_difference - received.begin(), 4096);
  auto at_expected = expected.begin();
  for (const char answer : received) {
    at_expected = std::find(at_expected, expected.end(), answer);
    ASSERT_NE(at_expected, expected.end()) << "an answer out of order";
    ++at_expected;
  }
  std::filesystem::remove_all(folder);
}

// All the jobs served at once are of clients that send nothing; one more client waits until the
// time of one of them is up, and is then served.
TEST(VirtualPrinter, ServesANinthClientOnceASilentClientsTimeIsUp) {
  const std::filesystem::path folder = test_folder("ninth");
  PrinterProcess printer(folder, {"--idle-seconds", "1"});
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(connect_to(port));
    ASSERT_GE(silent.back(), 0);
  }
  send_job(port, "ninth\n");
  EXPECT_GT(image_height(printer.output_line(20s)), 0);
  for (const int client : silent) close(client);
  std::filesystem::remove_all(folder);
}

TEST(VirtualPrinter, EndsAJobThatGoesOnPastItsTime) {
  const std::filesystem::path folder = test_folder("endless");
  PrinterProcess printer(folder, {"--idle-seconds", "2", "--job-seconds", "3"});
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  // A character every quarter of a second never leaves the job idle; at most 40 of them.
  std::string saved;
  int sent = 0;
  while (saved.empty() && sent < 40) {
    if (send(client, "x", 1, MSG_NOSIGNAL) == 1) ++sent;
    saved = printer.output_line(250ms);
  }
  EXPECT_FALSE(saved.empty()) << "the job went on for " << sent << " characters";
  EXPECT_LT(sent, 40);
  close(client);
  std::filesystem::remove_all(folder);
}

// A connection's life as its client saw it.
struct Flooded {
  std::chrono::steady_clock::time_point connected;
  std::optional<std::chrono::milliseconds> lasted;  // nothing: still open when the client gave up
};

// Sends `chunk` over and over (`total` bytes, or without end when 0) and then waits, its sending
// side shut, for the printer to end the connection, `give_up` at most.
Flooded flood(std::uint16_t port, const std::string& chunk, std::size_t total,
              std::chrono::milliseconds give_up) {
  const auto start = std::chrono::steady_clock::now();
  const auto lasted = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  };
  const int client = connect_to(port);
  if (client < 0) return {start, std::nullopt};
  // Each blocked call comes back within a second, so that `give_up` is kept.
  const timeval second{.tv_sec = 1, .tv_usec = 0};
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  std::optional<std::chrono::milliseconds> ended;
  std::size_t sent = 0;
  while ((total == 0 || sent < total) && lasted() < give_up && !ended) {
    const std::size_t at = sent % chunk.size();
    const ssize_t part = send(client, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
    if (part > 0) {
      sent += static_cast<std::size_t>(part);
    } else if (part == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = lasted();
    }
  }
  shutdown(client, SHUT_WR);
  char answer[4096];
  while (!ended && lasted() < give_up) {
    const ssize_t got = recv(client, answer, sizeof answer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = lasted();
    }
  }
  close(client);
  return {start, ended};
}

std::string repeated(const std::string& part, std::size_t size) {
  std::string whole;
  while (whole.size() < size) whole += part;
  return whole;
}

// Clients that send without end, or that sent far more than can be drawn in time, end at the
// job's limit: the printer reads nothing more from them and drops what it has not drawn, says so
// in the index, and answers another client while they run.
TEST(VirtualPrinter, EndsEveryJobAtItsLimitWhateverItSentAndServesOthersMeanwhile) {
  const std::filesystem::path folder = test_folder("limit");
  constexpr auto kLimit = 4s;
  // Generous: a job overruns its limit by the drawing of one receipt of each job at most.
  constexpr auto kOverrun = 15s;
  constexpr auto kGiveUp = kLimit + kOverrun + 10s;
  // Every receipt drawn stays in the index, however fast this machine draws: the notes are
  // counted there.
  PrinterProcess printer(folder, {"--job-seconds", "4", "--keep", "10000"});
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  printer.close_output();

  const std::string plain =
      repeated("\x1b@Recibo 0001 caja 2  total 12.345,67\n"s, 160) + "\x1dV\x00"s;
  // Characters eight times as wide and as tall: a few of them fill a receipt of many rows.
  const std::string dense = "\x1d!\x77"s + repeated("W", 120) + "\x1dV\x00"s;
  struct Client {
    std::string_view name;
    const std::string& chunk;
    std::size_t total;  // 0: without end
  };
  const Client clients[] = {
      {"endless receipts 1", plain, 0},
      {"endless receipts 2", plain, 0},
      {"endless receipts 3", plain, 0},
      {"endless receipts 4", plain, 0},
      {"endless dense receipts", dense, 0},
      // Closes its side at once: every receipt it sent is queued when the limit comes.
      {"dense receipts, then closed", dense, 48 * 1024},
  };
  std::vector<Flooded> flooded(std::size(clients));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(clients); ++i) {
    threads.emplace_back(
        [&, i] { flooded[i] = flood(port, clients[i].chunk, clients[i].total, kGiveUp); });
  }
  // Once the printer draws, another client is answered before any of those jobs ends.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < kLimit &&
         !std::filesystem::exists(folder / "index.html")) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(printer_status(port), 0x12);
  const auto answered = std::chrono::steady_clock::now();
  for (std::thread& thread : threads) thread.join();

  for (std::size_t i = 0; i < std::size(clients); ++i) {
    SCOPED_TRACE(clients[i].name);
    const auto& lasted = flooded[i].lasted;
    if (!lasted) {
      ADD_FAILURE() << "still connected after " << kGiveUp.count() << " s";
      continue;
    }
    EXPECT_LT(*lasted, kLimit + kOverrun) << "lasted " << lasted->count() << " ms";
    EXPECT_GT(flooded[i].connected + *lasted, answered)
        << "ended before another client was answered";
  }
  const std::string index = read_file(folder / "index.html");
  std::size_t notes = 0;
  for (auto at = index.find("job ended at its limit of 4 s; "); at != std::string::npos;
       at = index.find("job ended at its limit of 4 s; ", at + 1)) {
    ++notes;
  }
  EXPECT_EQ(notes, std::size(clients)) << index;
  EXPECT_NE(index.find(" not drawn by then dropped"), std::string::npos) << index;
  std::filesystem::remove_all(folder);
}

TEST(VirtualPrinter, GoesOnWhenItRunsOutOfDescriptors) {
  const std::filesystem::path folder = test_folder("descriptors");
  PrinterProcess printer(folder);
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  // Descriptors are numbered from the lowest free one, and the limit bounds their numbers: room
  // for the lowest free one alone, which the first client takes.
  std::set<int> open_descriptors;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(printer.pid()) + "/fd")) {
    open_descriptors.insert(std::stoi(entry.path().filename().string()));
  }
  int lowest_free = 0;
  while (open_descriptors.contains(lowest_free)) ++lowest_free;
  rlimit limit{};
  ASSERT_EQ(prlimit(printer.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(prlimit(printer.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(port));
  EXPECT_TRUE(printer.error_line(20s).starts_with(
      "quelm-virtual-printer: cannot accept a connection: Too many open files"));
  ASSERT_EQ(prlimit(printer.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  for (const int client : clients) close(client);
  send_job(port, "after\n");
  EXPECT_FALSE(printer.output_line(20s).empty());
  std::filesystem::remove_all(folder);
}

TEST(VirtualPrinter, GoesOnWhenItsOutputIsClosed) {
  const std::filesystem::path folder = test_folder("output");
  PrinterProcess printer(folder);
  const std::uint16_t port = printer.port();
  ASSERT_NE(port, 0);
  printer.close_output();
  // Saving writes the receipt's path to the closed output.
  send_job(port, "first\n");
  send_job(port, "second\n");
  EXPECT_EQ(printer_status(port), 0x12);
  std::filesystem::remove_all(folder);
}

// Each state set at start, as a printer answers DLE EOT 1 to 4 and GS r 1 in it.
TEST(VirtualPrinter, AnswersStatusRequestsFromTheStateItStartedIn) {
  struct Case {
    std::string_view name;
    std::vector<std::string> options;
    std::string answers;
  };
  const Case cases[] = {
      {"ready", {}, bytes_of({0x12, 0x12, 0x12, 0x12, 0x00})},
      {"paper near its end: still online",
       {"--paper", "near-end"},
       bytes_of({0x12, 0x12, 0x12, 0x1E, 0x03})},
      {"paper end", {"--paper", "end"}, bytes_of({0x1A, 0x32, 0x12, 0x7E, 0x0F})},
      {"cover open", {"--cover", "open"}, bytes_of({0x1A, 0x16, 0x12, 0x12, 0x00})},
      {"cover closed", {"--cover", "closed"}, bytes_of({0x12, 0x12, 0x12, 0x12, 0x00})},
      {"held offline", {"--offline"}, bytes_of({0x1A, 0x12, 0x12, 0x12, 0x00})},
      {"recoverable error", {"--error", "recoverable"}, bytes_of({0x3A, 0x52, 0x52, 0x12, 0x00})},
      {"unrecoverable error",
       {"--error", "unrecoverable"},
       bytes_of({0x1A, 0x52, 0x32, 0x12, 0x00})},
      {"cutter error", {"--error", "cutter"}, bytes_of({0x1A, 0x52, 0x1A, 0x12, 0x00})},
      {"cover open and paper end, width given after",
       {"--cover", "open", "--paper", "end", "--paper", "80"},
       bytes_of({0x1A, 0x36, 0x12, 0x7E, 0x0F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = test_folder("states");
    PrinterProcess printer(folder, c.options);
    const std::uint16_t port = printer.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ask(port, kStatusRequests, 5), c.answers);
    std::filesystem::remove_all(folder);
  }
}

TEST(VirtualPrinter, RefusesAStateItDoesNotKnow) {
  struct Case {
    std::vector<std::string> options;
    std::string_view said;
  };
  const Case cases[] = {
      {{"--paper", "70"}, "--paper is 58|80 (the width) or ok|near-end|end"},
      {{"--paper", "END"}, "--paper is 58|80 (the width) or ok|near-end|end"},
      {{"--cover", "ajar"}, "--cover is open|closed"},
      {{"--error", "minor"}, "--error is none|recoverable|unrecoverable|cutter"},
      {{"--control-port", "70000"}, "--control-port takes a number from 0 to 65535: 70000"},
      {{"--offline", "yes"}, "unknown option yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const std::filesystem::path folder = test_folder("refused");
    PrinterProcess printer(folder, c.options);
    const auto [said, status] = printer.said_and_exit_status();
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(said.starts_with("quelm-virtual-printer: " + std::string(c.said) + "\n")) << said;
    EXPECT_NE(said.find("usage: quelm-virtual-printer"), std::string::npos) << said;
    std::filesystem::remove_all(folder);
  }
}

// Commands to the control, each on a connection of its own, and what a later connection to the
// printer is answered after each.
TEST(VirtualPrinter, TheControlChangesTheAnswersOfLaterConnections) {
  const std::filesystem::path folder = test_folder("control");
  PrinterProcess printer(folder, {"--control-port", "0"});
  const std::uint16_t port = printer.port();
  const std::uint16_t control_port = printer.control_port();
  ASSERT_NE(port, 0);
  ASSERT_NE(control_port, 0);
  struct Step {
    std::string command;
    std::string answer;
    std::string status;
  };
  const Step steps[] = {
      {"state",
       R"({"online":true,"paper":"ok","cover":"closed","error":"none","heldOffline":false})",
       bytes_of({0x12, 0x12, 0x12, 0x12, 0x00})},
      {"paper near-end",
       R"({"online":true,"paper":"near-end","cover":"closed","error":"none","heldOffline":false})",
       bytes_of({0x12, 0x12, 0x12, 0x1E, 0x03})},
      {"paper end",
       R"({"online":false,"paper":"end","cover":"closed","error":"none","heldOffline":false})",
       bytes_of({0x1A, 0x32, 0x12, 0x7E, 0x0F})},
      {"cover open",
       R"({"online":false,"paper":"end","cover":"open","error":"none","heldOffline":false})",
       bytes_of({0x1A, 0x36, 0x12, 0x7E, 0x0F})},
      {"paper ok",
       R"({"online":false,"paper":"ok","cover":"open","error":"none","heldOffline":false})",
       bytes_of({0x1A, 0x16, 0x12, 0x12, 0x00})},
      {"cover closed\r",
       R"({"online":true,"paper":"ok","cover":"closed","error":"none","heldOffline":false})",
       bytes_of({0x12, 0x12, 0x12, 0x12, 0x00})},
      {"offline",
       R"({"online":false,"paper":"ok","cover":"closed","error":"none","heldOffline":true})",
       bytes_of({0x1A, 0x12, 0x12, 0x12, 0x00})},
      {"error recoverable",
       R"({"online":false,"paper":"ok","cover":"closed","error":"recoverable","heldOffline":true})",
       bytes_of({0x3A, 0x52, 0x52, 0x12, 0x00})},
      {"error none",
       R"({"online":false,"paper":"ok","cover":"closed","error":"none","heldOffline":true})",
       bytes_of({0x1A, 0x12, 0x12, 0x12, 0x00})},
      {"online",
       R"({"online":true,"paper":"ok","cover":"closed","error":"none","heldOffline":false})",
       bytes_of({0x12, 0x12, 0x12, 0x12, 0x00})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(control(control_port, step.command), step.answer);
    EXPECT_EQ(ask(port, kStatusRequests, 5), step.status);
  }
  EXPECT_EQ(printer.error_line_with("control: paper end: ", 20s),
            "quelm-virtual-printer: control: paper end: " + steps[2].answer);
  std::filesystem::remove_all(folder);
}

// Lines it does not know, lines too long, commands sent in pieces and many clients at once: each
// is answered, and neither the control nor the printer ends.
TEST(VirtualPrinter, TheControlAnswersEveryClientAndRefusesWhatItDoesNotKnow) {
  const std::filesystem::path folder = test_folder("control-clients");
  PrinterProcess printer(folder, {"--control-port", "0"});
  const std::uint16_t port = printer.port();
  const std::uint16_t control_port = printer.control_port();
  ASSERT_NE(port, 0);
  ASSERT_NE(control_port, 0);
  const std::string refused_start = R"({"refused":")";
  for (const std::string& command :
       {"paper"s, "paper gone"s, "cover"s, "cover half"s, "error minor"s, "state now"s,
        "PAPER END"s, ""s, "online please"s, "paper\0end"s}) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(control(control_port, command).starts_with(refused_start));
  }
  // Twelve clients connected at once, the first one's command in pieces; each gets its answer.
  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(connect_to(control_port));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_EQ(send(clients[0], "pap", 3, MSG_NOSIGNAL), 3);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_EQ(send(clients[i], "state\n", 6, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(read_line_from(clients[i]).starts_with(R"({"online":true,)")) << i;
  }
  ASSERT_EQ(send(clients[0], "er end\nstate\n", 14, MSG_NOSIGNAL), 14);
  EXPECT_TRUE(read_line_from(clients[0]).starts_with(R"({"online":false,"paper":"end")"));
  EXPECT_TRUE(read_line_from(clients[0]).starts_with(R"({"online":false,"paper":"end")"));
  for (const int client : clients) close(client);

  // A line past the limit is refused and its client closed, the first part of it not obeyed.
  const int long_line = connect_to(control_port);
  ASSERT_GE(long_line, 0);
  const std::string too_long = "paper ok" + std::string(4096, ' ') + "\n";
  ASSERT_EQ(send(long_line, too_long.data(), too_long.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(too_long.size()));
  EXPECT_EQ(read_line_from(long_line), R"({"refused":"line too long"})");
  char byte = 0;
  pollfd ready{long_line, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 20000), 1);
  EXPECT_LE(recv(long_line, &byte, 1, 0), 0);
  close(long_line);
  EXPECT_TRUE(control(control_port, "state").starts_with(R"({"online":false,"paper":"end")"));

  EXPECT_EQ(control(control_port, "paper ok"),
            R"({"online":true,"paper":"ok","cover":"closed","error":"none","heldOffline":false})");
  send_job(port, "still printing\n");
  EXPECT_GT(image_height(printer.output_line(20s)), 0);
  std::filesystem::remove_all(folder);
}

// While offline a job is read and dropped, its status requests answered and the drop logged; no
// receipt is drawn. Back online, the printer prints again.
TEST(VirtualPrinter, DropsJobsWhileOfflineAndPrintsOnceBackOnline) {
  const std::filesystem::path folder = test_folder("offline");
  PrinterProcess printer(folder, {"--control-port", "0"});
  const std::uint16_t port = printer.port();
  const std::uint16_t control_port = printer.control_port();
  ASSERT_NE(port, 0);
  ASSERT_NE(control_port, 0);
  struct Case {
    std::string stop;
    std::string said;
    int printer_status;
    std::string go_on;
  };
  const Case cases[] = {
      {"paper end", "not printed (paper end): ", 0x1A, "paper ok"},
      {"cover open", "not printed (cover open): ", 0x1A, "cover closed"},
      {"offline", "not printed (offline): ", 0x1A, "online"},
      {"error cutter", "not printed (cutter error): ", 0x1A, "error none"},
  };
  std::size_t printed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    EXPECT_TRUE(control(control_port, c.stop).starts_with(R"({"online":false,)"));
    // The status request inside the job is answered; the receipt around it is not drawn.
    EXPECT_EQ(ask(port, "\x1b@lost \x10\x04\x01receipt\n\x1dV\x00"s, 1),
              std::string(1, static_cast<char>(c.printer_status)));
    EXPECT_EQ(printer.error_line_with(c.said, 20s),
              "quelm-virtual-printer: " + c.said + "5 commands of a receipt dropped");
    EXPECT_EQ(count_receipts(folder), printed);

    EXPECT_TRUE(control(control_port, c.go_on).starts_with(R"({"online":true,)"));
    send_job(port, "printed\n");
    const std::filesystem::path saved = printer.output_line(20s);
    ASSERT_FALSE(saved.empty());
    const auto image = quelm::virtual_printer::read_png(saved);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 464);  // 58 mm, the width given beside the state
    EXPECT_EQ(count_receipts(folder), ++printed);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
