// Jobs cut into receipts, drawn with the real fonts and saved in a real folder.
#include "print_job.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "png.hpp"

namespace quelm::virtual_printer {
namespace {

using namespace std::string_literals;

const std::string kEsc = "\x1b";
const std::string kGs = "\x1d";
const std::string kCut = kGs + "V\x00"s;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

class PrintJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer_.has_value()) << renderer_.error();
    std::filesystem::remove_all(folder_path_);
    auto opened = ReceiptFolder::open(folder_path_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    folder_.emplace(std::move(*opened));
  }
  void TearDown() override { std::filesystem::remove_all(folder_path_); }

  // The receipts that a whole job saves.
  std::vector<std::filesystem::path> print(const std::string& stream, ReceiptLimits limits = {}) {
    PrintJob job(*renderer_, *folder_, PaperWidth::Mm58, ready_, limits);
    JobEvents events = job.feed(as_bytes(stream));
    JobEvents last = job.finish();
    events.saved.insert(events.saved.end(), last.saved.begin(), last.saved.end());
    EXPECT_EQ(events.errors, std::vector<std::string>{});
    return events.saved;
  }

  // The image of a stream drawn alone, from the power-on settings.
  GrayImage drawn_alone(const std::string& stream) {
    return renderer_->render(decode(as_bytes(stream)), PaperWidth::Mm58).image;
  }

  static void expect_same_image(const std::filesystem::path& path, const GrayImage& expected) {
    const auto image = read_png(path);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, expected.width);
    EXPECT_EQ(image->height, expected.height);
    EXPECT_TRUE(image->pixels == expected.pixels) << path;
  }

  Result<Renderer> renderer_ = Renderer::open(QUELM_VIRTUAL_PRINTER_FONT_FOLDER);
  const std::filesystem::path folder_path_ =
      std::filesystem::temp_directory_path() / ("quelm-print-job-test-" + std::to_string(getpid()));
  std::optional<ReceiptFolder> folder_;
  const PrinterStatus ready_{};
};

TEST_F(PrintJobTest, KeepsThePrinterSettingsFromOneReceiptToTheNextUntilReset) {
  // Centred, double size, reversed, Font B, bold, underlined, spacing of 50 dots, code page 858.
  const std::string settings = kEsc + "a\x01" + kGs + "!\x11" + kGs + "B\x01" + kEsc + "M\x01" +
                               kEsc + "E\x01" + kEsc + "-\x01" + kEsc + "3\x32" + kEsc + "t\x13";
  const std::string second = "Total \xd5\nnext line\n";
  const std::vector<std::filesystem::path> saved =
      print(settings + "first\n" + kCut + second + kCut + kEsc + "@" + second + kCut);
  ASSERT_EQ(saved.size(), 3u);
  expect_same_image(saved[1], drawn_alone(settings + second));
  // ESC @ brings back the power-on settings, code page 437 included.
  expect_same_image(saved[2], drawn_alone(second));
}

TEST_F(PrintJobTest, EndsAReceiptWithoutACutAtTheLimits) {
  // By the number of commands.
  std::string settings_only;
  for (int i = 0; i < 60; ++i) settings_only += kEsc + "E\x01";
  std::vector<std::filesystem::path> saved = print("x" + settings_only, {50, 64 << 20});
  ASSERT_EQ(saved.size(), 1u);
  std::filesystem::path notes = saved[0];
  EXPECT_EQ(read_file(notes.replace_extension(".txt")),
            "receipt ended after 50 commands without a cut\n");

  // By the memory the commands hold: a barcode's values and text count, not only the operation.
  // Each CODE128 here holds 202 values and 200 characters, about 1 KB; none fits on the paper.
  std::string barcodes;
  for (int i = 0; i < 100; ++i) barcodes += kGs + "kI\xc8" + "{B" + std::string(198, 'A');
  saved = print(barcodes, {1000000, 64 << 10});
  ASSERT_GE(saved.size(), 2u);
  notes = saved[0];
  const std::string first_notes = read_file(notes.replace_extension(".txt"));
  EXPECT_NE(first_notes.find("receipt ended after "), std::string::npos) << first_notes;
  EXPECT_EQ(first_notes.find("receipt ended after 100 "), std::string::npos) << first_notes;
}

TEST_F(PrintJobTest, SavesOneReceiptAtATimeAndKeepsTheRestQueued) {
  PrintJob job(*renderer_, *folder_, PaperWidth::Mm58, ready_);
  // Three receipts, and a status request after the second.
  JobEvents events = job.feed(as_bytes("a" + kCut + "b" + kCut + "\x10\x04\x01" + "c" + kCut));
  EXPECT_EQ(events.saved.size(), 1u);
  EXPECT_TRUE(events.replies.empty());
  EXPECT_TRUE(job.has_queued());
  events = job.go_on();
  EXPECT_EQ(events.saved.size(), 1u);
  EXPECT_TRUE(events.replies.empty());
  events = job.go_on();
  EXPECT_EQ(events.saved.size(), 1u);
  EXPECT_EQ(events.replies, std::vector<Reply>{Reply{{0x12}}});
  EXPECT_FALSE(job.has_queued());
  EXPECT_TRUE(job.finish().saved.empty());
}

// A job cut short at its time limit draws nothing more: what is queued and the receipt begun are
// dropped and counted, beside the job's last receipt or in an entry of their own.
TEST_F(PrintJobTest, DrawsNothingMoreOnceCutShortAndSaysWhatItDropped) {
  struct Case {
    std::string_view name;
    std::string stream;
    std::size_t drawn;      // receipts saved by feeding the stream, before the cut
    std::string_view note;  // what the index says after "limit"
  };
  const Case cases[] = {
      {"nothing sent", "", 0, "limit; nothing was waiting to be drawn"},
      {"one receipt drawn, nothing after", "a" + kCut, 1, "limit; nothing was waiting to be drawn"},
      {"a receipt begun", "a" + kCut + "b", 1, "limit; 1 receipt not drawn by then dropped"},
      {"queued receipts and one begun", "a" + kCut + "b" + kCut + "\x10\x04\x01c" + kCut + "d", 1,
       "limit; 3 receipts not drawn by then dropped"},
      {"only a receipt begun", "nunca", 0, "limit; 1 receipt not drawn by then dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrintJob job(*renderer_, *folder_, PaperWidth::Mm58, ready_);
    const JobEvents fed = job.feed(as_bytes(c.stream));
    EXPECT_EQ(fed.saved.size(), c.drawn);
    const JobEvents ended = job.cut_short("limit");
    EXPECT_EQ(ended.errors, std::vector<std::string>{});
    EXPECT_TRUE(ended.replies.empty());
    EXPECT_FALSE(job.has_queued());
    // The note goes with the last receipt drawn, or is an entry of its own.
    const std::filesystem::path listed =
        c.drawn > 0 ? fed.saved.back() : (ended.saved.empty() ? "" : ended.saved.front());
    EXPECT_EQ(ended.saved.size(), c.drawn > 0 ? 0u : 1u);
    ASSERT_FALSE(listed.empty());
    const std::string notes = read_file(std::filesystem::path(listed).replace_extension(".txt"));
    EXPECT_EQ(notes, std::string(c.note) + "\n");
  }
}

// The state is read as each command is taken: a receipt begun before the paper ends keeps what
// was drawn of it, what comes while it is out is dropped and said once per receipt, and status
// requests are answered throughout from the state of the moment.
TEST_F(PrintJobTest, DropsWhatComesWhileThePrinterIsOffline) {
  PrinterStatus status;
  PrintJob job(*renderer_, *folder_, PaperWidth::Mm58, status);
  // Fed, and gone on with until nothing is queued.
  const auto feed = [&job](const std::string& bytes) {
    JobEvents events = job.feed(as_bytes(bytes));
    while (job.has_queued()) {
      JobEvents more = job.go_on();
      events.replies.insert(events.replies.end(), more.replies.begin(), more.replies.end());
      events.saved.insert(events.saved.end(), more.saved.begin(), more.saved.end());
      events.dropped.insert(events.dropped.end(), more.dropped.begin(), more.dropped.end());
    }
    return events;
  };
  JobEvents events = feed("drawn\n");
  EXPECT_TRUE(events.saved.empty());
  status.paper = PaperSupply::End;
  events = feed("lost\n\x10\x04\x04" + kCut + "lost too" + kCut);
  ASSERT_EQ(events.saved.size(), 1u);
  expect_same_image(events.saved[0], drawn_alone("drawn\n"));
  EXPECT_EQ(events.replies, std::vector<Reply>{Reply{{0x7E}}});
  EXPECT_EQ(events.dropped,
            (std::vector<std::string>{"not printed (paper end): 3 commands of a receipt dropped",
                                      "not printed (paper end): 2 commands of a receipt dropped"}));
  status.paper = PaperSupply::Ok;
  events = feed("\x10\x04\x04"s + "back\n" + kCut);
  ASSERT_EQ(events.saved.size(), 1u);
  expect_same_image(events.saved[0], drawn_alone("back\n"));
  EXPECT_EQ(events.replies, std::vector<Reply>{Reply{{0x12}}});
  EXPECT_TRUE(events.dropped.empty());
  // A job that ends while offline says what it dropped after its last cut.
  status.held_offline = true;
  feed("never");
  events = job.finish();
  EXPECT_TRUE(events.saved.empty());
  EXPECT_EQ(events.dropped,
            (std::vector<std::string>{"not printed (offline): 1 command of a receipt dropped"}));
}

TEST_F(PrintJobTest, ListsAJobThatOnlySkippedCommands) {
  // A drawer kick alone.
  const std::vector<std::filesystem::path> saved = print(kEsc + "p\x00\x19\xfa"s);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), ".txt");
  const std::string index = read_file(folder_path_ / "index.html");
  EXPECT_NE(index.find(saved[0].stem().string() + ": nothing printed"), std::string::npos) << index;
  EXPECT_NE(index.find("offset 0, 5 bytes: 1B 70 00 19 FA: command not drawn here"),
            std::string::npos)
      << index;
  // A job of settings alone leaves nothing.
  EXPECT_TRUE(print(kEsc + "@" + kEsc + "!\x08").empty());
}

TEST_F(PrintJobTest, EscapesWhatTheJobSentInTheIndex) {
  // The text of a barcode too wide for the paper appears in its note.
  const std::string text = "<img src=x onerror=\"a&b\">";
  const std::string job =
      "x\n" + kGs + "w\x06" + kGs + "kI" + static_cast<char>(text.size() + 2) + "{B" + text;
  ASSERT_EQ(print(job).size(), 1u);
  const std::string index = read_file(folder_path_ / "index.html");
  EXPECT_NE(index.find("barcode &lt;img src=x onerror=&quot;a&amp;b&quot;&gt; is"),
            std::string::npos)
      << index;
  EXPECT_EQ(index.find("<img src=x"), std::string::npos) << index;
}

}  // namespace
}  // namespace quelm::virtual_printer
