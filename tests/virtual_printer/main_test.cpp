// The real program on a free loopback port: a job sent over TCP becomes PNG files and an index.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "png.hpp"

namespace {

using namespace std::string_literals;

using namespace std::chrono_literals;

// The program with its standard output and standard error on pipes; killed at the end.
class PrinterProcess {
 public:
  explicit PrinterProcess(const std::filesystem::path& folder) {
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
    const char* arguments[] = {QUELM_VIRTUAL_PRINTER, "--port",  "0",  "--out",
                               folder_text.c_str(),   "--paper", "58", nullptr};
    EXPECT_EQ(posix_spawn(&pid_, QUELM_VIRTUAL_PRINTER, &actions, nullptr,
                          const_cast<char* const*>(arguments), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(error[1]);
    out_ = out[0];
    error_ = error[0];
  }
  ~PrinterProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
    close(error_);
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

void send_job(std::uint16_t port, const std::string& job) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(client, job.data(), job.size(), MSG_NOSIGNAL), static_cast<ssize_t>(job.size()));
  close(client);
}

// Asks for the printer's status as a program would before printing, and yields the answer.
int printer_status(std::uint16_t port) {
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int status = -1;
  if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(client, "\x10\x04\x01", 3, MSG_NOSIGNAL) == 3) {
    pollfd ready{client, POLLIN, 0};
    unsigned char answer = 0;
    if (poll(&ready, 1, 20000) == 1 && recv(client, &answer, 1, 0) == 1) status = answer;
  }
  close(client);
  return status;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(VirtualPrinter, SavesEachReceiptOfAJobAndListsThemNewestFirst) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("quelm-virtual-printer-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  PrinterProcess printer(folder);
  const std::string listening = printer.error_line(20s);
  const std::string prefix = "quelm-virtual-printer: listening on 127.0.0.1:";
  ASSERT_TRUE(listening.starts_with(prefix)) << listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(prefix.size())));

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

  EXPECT_EQ(printer_status(port), 0x16);  // online, nothing wrong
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

}  // namespace
