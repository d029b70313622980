// The output folder on a real temporary folder.
#include "receipt_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quelm::virtual_printer {
namespace {

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(ReceiptFolder, KeepsTheNewestReceiptsAndNumbersOnAcrossRuns) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quelm-receipt-folder-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  // A file of the user's own, and one named as an earlier version named receipts: left alone.
  std::ofstream(path / "notes.txt") << "mine\n";
  std::ofstream(path / "receipt-20260101-120000-0001.png") << "old";

  const GrayImage image{2, 1, {0, 255}};
  std::vector<SavedReceipt> saved;
  {
    auto folder = ReceiptFolder::open(path, 3);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    for (int i = 1; i <= 5; ++i) {
      Notes notes;
      if (i % 2 == 0) notes.add("note of receipt " + std::to_string(i));
      auto receipt = folder->save(image, notes);
      ASSERT_TRUE(receipt.has_value()) << receipt.error();
      saved.push_back(*receipt);
    }
  }
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[4].number, 5u);
  // Twelve digits of number first, so that the names sort as the receipts came.
  EXPECT_TRUE(saved[4].path.filename().string().starts_with("receipt-000000000005-"))
      << saved[4].path;
  const std::vector<std::string> kept = {
      "index.html",
      "notes.txt",
      saved[2].path.filename().string(),
      saved[3].path.filename().string(),
      saved[3].path.stem().string() + ".txt",
      saved[4].path.filename().string(),
      "receipt-20260101-120000-0001.png",
  };
  EXPECT_EQ(file_names(path), kept);
  std::string index = read_file(path / "index.html");
  const auto at = [&](const SavedReceipt& receipt) {
    return index.find(receipt.path.filename().string());
  };
  EXPECT_EQ(at(saved[1]), std::string::npos);
  EXPECT_LT(at(saved[4]), at(saved[3]));
  EXPECT_LT(at(saved[3]), at(saved[2]));
  EXPECT_NE(index.find("note of receipt 4"), std::string::npos);

  // A new run takes in what is there, keeps the newest of it and numbers on.
  auto folder = ReceiptFolder::open(path, 2);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_FALSE(std::filesystem::exists(saved[2].path));
  index = read_file(path / "index.html");
  EXPECT_LT(at(saved[4]), at(saved[3]));
  EXPECT_NE(index.find("note of receipt 4"), std::string::npos);
  Notes notes;
  notes.add("skipped later");
  auto next = folder->save_notes(notes);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->number, 6u);
  EXPECT_EQ(next->path.extension(), ".txt");
  EXPECT_FALSE(std::filesystem::exists(saved[3].path));
  ASSERT_TRUE(folder->add_notes(6, notes).has_value());
  EXPECT_EQ(read_file(next->path), "skipped later (2 times)\n");
  std::filesystem::remove_all(path);
}

// Files that look like the printer's but are not: start-up must neither take them in, remove them,
// read through them nor hang on them.
TEST(ReceiptFolder, LeavesLookAlikesAndAForeignIndexAlone) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quelm-receipt-look-alikes-" + std::to_string(getpid()));
  const std::filesystem::path secret = path.string() + "-secret.txt";
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path / "receipt-000000000007-20260101-120000.png");
  std::ofstream(secret) << "private\n";
  std::filesystem::create_symlink(secret, path / "receipt-000000000008-20260101-120000.txt");
  ASSERT_EQ(mkfifo((path / "receipt-000000000009-20260101-120000.txt").c_str(), 0600), 0);
  std::ofstream(path / "receipt-000000000001-my-notes.txt") << "mine\n";
  std::ofstream(path / "receipt-000000000002-20260101-120000.png.bak") << "mine\n";
  std::ofstream(path / "receipt-000000000003-20260101-120000.png.partial") << "half";
  std::ofstream(path / "index.html") << "<h1>my page</h1>\n";

  auto refused = ReceiptFolder::open(path, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("index.html was not written by the virtual printer"),
            std::string::npos)
      << refused.error();
  EXPECT_EQ(read_file(path / "index.html"), "<h1>my page</h1>\n");

  std::filesystem::remove(path / "index.html");
  auto folder = ReceiptFolder::open(path, 1);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // The half-written file of a run that stopped is gone; everything else stays.
  const std::vector<std::string> left = {
      "index.html",
      "receipt-000000000001-my-notes.txt",
      "receipt-000000000002-20260101-120000.png.bak",
      "receipt-000000000007-20260101-120000.png",
      "receipt-000000000008-20260101-120000.txt",
      "receipt-000000000009-20260101-120000.txt",
  };
  EXPECT_EQ(file_names(path), left);
  const std::string index = read_file(path / "index.html");
  EXPECT_EQ(index.find("receipt-0"), std::string::npos) << index;
  EXPECT_EQ(index.find("private"), std::string::npos) << index;
  // Numbering starts afresh, since none of them is a receipt; and the printer's own index is
  // taken at the next start.
  auto receipt = folder->save(GrayImage{1, 1, {0}}, {});
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->number, 1u);
  EXPECT_TRUE(ReceiptFolder::open(path, 1).has_value());
  // So is the index of earlier versions, which had no mark of its own.
  std::ofstream(path / "index.html")
      << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>Receipts</title>\n<style>\n"
         "body { font-family: sans-serif; background: #d8d8d8; margin: 2em; }\n</style>\n";
  EXPECT_TRUE(ReceiptFolder::open(path, 1).has_value());
  EXPECT_EQ(read_file(secret), "private\n");
  std::filesystem::remove_all(path);
  std::filesystem::remove(secret);
}

}  // namespace
}  // namespace quelm::virtual_printer
