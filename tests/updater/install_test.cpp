/*
 * Checks the way from downloaded bytes to the program that is started. `package_type` reads the
 * kind of package from its first bytes, the encoders and `installer_arguments` build the command
 * line, and `prepare_installation` writes or unpacks the package into a new directory and returns
 * the `Launch`. `install` adds the clean-up, the launch and the exit, which are recorded here
 * instead of carried out. ZIP packages are built in memory, and temporary folders show what was
 * written or left behind.
 */
#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "cli_peers.hpp"
#include "platform/files.hpp"

namespace quelm::updater {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

using testing::TemporaryFolder;

// The entries below `folder`, as paths relative to it, sorted.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    found.push_back(platform::path_to_utf8(fs::relative(entry.path(), folder)));
  }
  // The order in which a directory is listed is unspecified, so the names are sorted to make
  // comparisons stable.
  std::ranges::sort(found);
  return found;
}

// One entry of a test archive. A link carries its target in `symlink`; a regular file leaves that
// empty.
struct ZipEntry {
  std::string name;
  std::string content;
  std::string symlink;  // makes the entry a link when not empty
};

// A ZIP archive made in memory by the archive library's writer, which takes any name as given.
Bytes make_zip(const std::vector<ZipEntry>& entries) {
  // The writer works in this fixed block of 1 MiB and does not enlarge it, so a test archive has
  // to fit into it.
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const ZipEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, item.name.c_str());
    if (item.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size belongs to the header, so it is set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    } else {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, item.symlink.c_str());
    }
    // The header opens the entry and the data goes into it, so this order is required. Links have
    // empty content and therefore write no data.
    archive_write_header(writer, entry);
    archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the archive's directory at its end and brings `used` up to date, so it must
  // come before the bytes are copied out.
  archive_write_close(writer);
  archive_write_free(writer);
  // Copies only the part that was written; the rest of the 1 MiB block is still zero.
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

TEST(PackageType, IsReadFromTheFirstBytes) {
  struct Case {
    Bytes package;
    std::optional<PackageType> type;
  };
  const Bytes msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00};
  // The rows that stop one byte early, such as `PK` with only a 3 after it or the first seven
  // bytes of `msi`, show that a partial match is refused and that short input is not read past its
  // end. `PK00` alone is not enough either: a complete entry mark has to follow it.
  const Case cases[] = {
      {{'P', 'K', 3, 4}, PackageType::Zip},
      {{'P', 'K', 5, 6, 0}, PackageType::Zip},
      {{'P', 'K', 7, 8}, PackageType::Zip},
      {{'P', 'K', '0', '0', 'P', 'K', 3, 4}, PackageType::Zip},
      {{'M', 'Z'}, PackageType::Nsis},
      {{'M', 'Z', 0x90, 0}, PackageType::Nsis},
      {msi, PackageType::Msi},
      {Bytes(msi.begin(), msi.begin() + 7), std::nullopt},
      {{'P', 'K', 3}, std::nullopt},
      {{'P', 'K', '0', '0', 'P', 'K', 3}, std::nullopt},
      {{'M'}, std::nullopt},
      {{}, std::nullopt},
      {bytes("#!/bin/sh"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.package.begin(), c.package.end()));
    auto type = package_type(c.package);
    if (c.type) {
      ASSERT_TRUE(type.has_value());
      EXPECT_EQ(*type, *c.type);
    } else {
      ASSERT_FALSE(type.has_value());
      EXPECT_EQ(type.error(), "invalid updater binary format");
    }
  }
}

TEST(InstallerArgumentEncoding, FollowsEachInstallersConvention) {
  struct Case {
    std::string argument;
    std::string nsis;
    std::string launch_app;
  };
  // For NSIS an argument is quoted when it is empty, contains a space or tab, or starts with `/`,
  // which keeps it from being taken for an installer switch. Backslashes are doubled only before a
  // quote: `a\"b` becomes `a\\\"b`, and the last one in `C:\my dir\` is doubled because the
  // closing quote follows it, while `a\\b` stays. A quote alone is escaped without wrapping the
  // argument.
  const Case cases[] = {
      {"", R"("")", R"("""")"},
      {"plain", "plain", "plain"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")", R"(""C:\Program Files\x"")"},
      {R"(a"b)", R"(a\"b)", R"(""a""""b"")"},
      {R"(a\"b)", R"(a\\\"b)", R"(""a\""""b"")"},
      {R"(C:\my dir\)", R"("C:\my dir\\")", R"(""C:\my dir\"")"},
      {R"(a\\b)", R"(a\\b)", R"(a\\b)"},
      {"/flag", R"("/flag")", "/flag"},
      {"tab\there", "\"tab\there\"", "tab\there"},
      {"--name=a b", R"("--name=a b")", R"(--name=""a b"")"},
      {"-x=\"q\"", R"(-x=\"q\")", R"(-x=""""""q"""""")"},
      {"a b", R"("a b")", R"(""a b"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(encode_nsis_argument(c.argument), c.nsis);
    EXPECT_EQ(encode_launch_app_argument(c.argument), c.launch_app);
  }
}

TEST(InstallerArguments, ComeInTheirOrderForEachMode) {
  const std::span<const std::string> none;
  // These are the arguments after the program name; `installer_arguments` passes on what it is
  // given, from the first element.
  const std::string current[] = {"--minimized", "C:\\a b"};
  const std::string extra[] = {"/D=C:\\Apps", "EXTRA=1"};
  const fs::path msi = "C:\\Temp\\QUELM Voraridaru-1.0.3-installer.msi";
  const auto joined = [](const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
    return text;
  };
  struct Case {
    PackageType type;
    InstallMode mode;
    std::span<const std::string> current;
    std::span<const std::string> extra;
    std::string expected;
  };
  // The order matters. For NSIS the program's own arguments follow `/ARGS` directly and the extra
  // installer arguments come last. For MSI the extra ones come before the launch properties, and
  // the program's arguments are gathered in `LAUNCHAPPARGS`, which is present even when empty.
  const Case cases[] = {
      {PackageType::Nsis, InstallMode::Passive, none, none, "/P /R /UPDATE /ARGS"},
      {PackageType::Nsis, InstallMode::Quiet, none, none, "/S /R /UPDATE /ARGS"},
      {PackageType::Nsis, InstallMode::BasicUi, none, none, "/UPDATE /ARGS"},
      {PackageType::Nsis, InstallMode::Passive, current, extra,
       R"(/P /R /UPDATE /ARGS --minimized "C:\a b" /D=C:\Apps EXTRA=1)"},
      {PackageType::Msi, InstallMode::Passive, none, none,
       R"(/i "C:\Temp\QUELM Voraridaru-1.0.3-installer.msi" /passive /promptrestart )"
       R"(AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {PackageType::Msi, InstallMode::Quiet, current, extra,
       R"(/i "C:\Temp\QUELM Voraridaru-1.0.3-installer.msi" /quiet /promptrestart /D=C:\Apps )"
       R"(EXTRA=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS="--minimized ""C:\a b""")"},
      {PackageType::Msi, InstallMode::BasicUi, none, none,
       R"(/i "C:\Temp\QUELM Voraridaru-1.0.3-installer.msi" /qb+ /promptrestart )"
       R"(AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(joined(installer_arguments(c.type, c.mode, msi, c.current, c.extra)), c.expected);
  }
}

// The input refers to the arguments through a span and does not copy them, so the caller's array
// has to outlive the returned value.
InstallInput input(std::span<const std::string> current_arguments = {}) {
  return InstallInput{.app_name = "QUELM Voraridaru",
                      .version = "1.0.3",
                      .mode = InstallMode::Passive,
                      .installer_args = {},
                      .current_arguments = current_arguments};
}

TEST(PrepareInstallation, WritesAnInstallerIntoANewPrivateDirectory) {
  TemporaryFolder temporary;
  const Bytes package = bytes("MZ this is an installer");
  // The first element is the program's own path. It must not reach the installer, which is why the
  // expected parameters below end in `--flag` alone.
  const std::string arguments[] = {"/opt/quelm/quelm-voraridaru", "--flag"};
  auto launch = prepare_installation(input(arguments), package, temporary.path(), std::nullopt);
  ASSERT_TRUE(launch.has_value()) << launch.error();

  const fs::path directory = launch->program.parent_path();
  EXPECT_EQ(directory.parent_path(), temporary.path());
  const std::string name = directory.filename().string();
  // The name ends in six generated characters after the fixed part. The length is asserted first,
  // because the `substr` below counts back from the end.
  ASSERT_EQ(name.size(), std::string("QUELM Voraridaru-1.0.3-updater-").size() + 6);
  EXPECT_TRUE(name.starts_with("QUELM Voraridaru-1.0.3-updater-"));
  EXPECT_TRUE(std::ranges::all_of(name.substr(name.size() - 6), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  }));
  EXPECT_EQ(launch->program.filename(), "QUELM Voraridaru-1.0.3-installer.exe");
  EXPECT_EQ(launch->parameters, "/P /R /UPDATE /ARGS --flag");
  std::ifstream in(launch->program, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ this is an installer");
}

// install() starts only the Windows installers; with any other packaging (the Linux program's has
// no installer kind yet) it touches nothing and ends nothing.
TEST(Install, StartsOnlyTheWindowsInstallers) {
  struct Case {
    PackageKind kind;
    bool launches;
  };
  // The packaging of the running program decides whether anything is started, while the installer
  // type comes from the bytes. That is why the `Msi` row launches too, although its package begins
  // with `MZ`.
  const Case cases[] = {
      {PackageKind::Nsis, true}, {PackageKind::Msi, true},  {PackageKind::Unknown, false},
      {PackageKind::Deb, false}, {PackageKind::Rpm, false}, {PackageKind::AppImage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(package_kind_name(c.kind));
    TemporaryFolder temporary;
    UpdateOffer offer;
    offer.version = "1.0.3";
    offer.settings.app_name = "QUELM Voraridaru";
    offer.settings.package_kind = c.kind;
    int clean_ups = 0;
    std::vector<int> exits;
    std::vector<Launch> launches;
    const InstallEnvironment environment{
        .temporary_folder = temporary.path(),
        .system_root = std::nullopt,
        .clean_up = [&] { ++clean_ups; },
        .launch = [&](const Launch& launch) { launches.push_back(launch); },
        .exit = [&](int status) { exits.push_back(status); },
    };
    const auto installed = install(offer, bytes("MZ installer"), environment);
    EXPECT_EQ(launches.size(), c.launches ? 1u : 0u);
    // A launch is followed by one exit with status 0, which lets the installer replace the running
    // program's files. Without a launch the program has to go on running, so there is no exit.
    EXPECT_EQ(exits, c.launches ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(clean_ups, c.launches ? 1 : 0);
    if (!c.launches) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), "no installer for this platform");
      EXPECT_EQ(fs::directory_iterator(temporary.path()), fs::directory_iterator());
    }
  }
}

TEST(PrepareInstallation, StartsWindowsInstallerPackagesThroughMsiexec) {
  TemporaryFolder temporary;
  const Bytes package = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 'x'};
  auto plain = prepare_installation(input(), package, temporary.path(), std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // Without a known system root the bare name is used and left for the system to find; with one,
  // the full path below `System32` is given.
  EXPECT_EQ(plain->program, "msiexec.exe");
  auto rooted = prepare_installation(input(), package, temporary.path(), "C:\\Windows");
  ASSERT_TRUE(rooted.has_value()) << rooted.error();
  EXPECT_EQ(rooted->program, "C:\\Windows\\System32\\msiexec.exe");
  // The package path stands quoted after /i.
  ASSERT_TRUE(plain->parameters.starts_with("/i \"")) << plain->parameters;
  // `/i "` is four characters long, so the path starts at index 4 and ends before the quote that
  // precedes ` /passive`.
  const fs::path written = plain->parameters.substr(4, plain->parameters.find("\" /passive") - 4);
  EXPECT_EQ(written.filename(), "QUELM Voraridaru-1.0.3-installer.msi");
  EXPECT_EQ(written.parent_path().parent_path(), temporary.path());
  EXPECT_TRUE(fs::exists(written));
}

TEST(PrepareInstallation, RefusesAPackageOfUnknownTypeBeforeWritingAnything) {
  TemporaryFolder temporary;
  auto launch = prepare_installation(input(), bytes("M"), temporary.path(), std::nullopt);
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error(), "invalid updater binary format");
  EXPECT_EQ(names(temporary.path()), std::vector<std::string>{});
}

TEST(PrepareInstallation, GivesTheSystemsTextWhenTheTemporaryFolderCannotHoldADirectory) {
  TemporaryFolder temporary;
  // A file where the temporary folder should be: no directory can be made inside it.
  const fs::path not_a_folder = temporary.path() / "file";
  testing::write_file(not_a_folder, "x");
  // Two routes need the directory: an installer written as it is, and a ZIP that is unpacked. Both
  // have to report the system's error.
  for (const Bytes& package : {bytes("MZ installer"), make_zip({{"setup.exe", "MZ", ""}})}) {
    auto launch = prepare_installation(input(), package, not_a_folder, std::nullopt);
    ASSERT_FALSE(launch.has_value());
    // The system's wording differs between platforms, so only the form is fixed: some text
    // followed by ` (os error N)`.
    EXPECT_TRUE(std::regex_match(launch.error(), std::regex(".+ \\(os error [0-9]+\\)")))
        << launch.error();
  }
}

TEST(PrepareInstallation, TakesTheInstallerOutOfAZip) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string installer;  // empty when the installation fails
    std::string error;
  };
  // The file is chosen by its extension and not by its content, so an `.msi` holding just `x` will
  // do. Names decide the order, not positions in the archive: `a.exe` wins although `b.msi` was
  // stored first. Only the top level is searched, and a link does not count as an installer even
  // when it has the right name and its target stays inside.
  const Case cases[] = {
      {"nsis inside", {{"readme.txt", "hi", ""}, {"setup.exe", "MZ", ""}}, "setup.exe", ""},
      {"first by name", {{"b.msi", "x", ""}, {"a.exe", "MZ", ""}}, "a.exe", ""},
      {"msi inside", {{"QUELM.msi", "x", ""}}, "QUELM.msi", ""},
      {"name outside ASCII",
       {{"instalaci\u00f3n-\u00f1.exe", "MZ", ""}},
       "instalaci\u00f3n-\u00f1.exe",
       ""},
      {"extension is case-sensitive",
       {{"readme.txt", "hi", ""}, {"setup.EXE", "MZ", ""}},
       "",
       "binary for the current target not found in the archive"},
      {"only in a sub-folder",
       {{"bin/setup.exe", "MZ", ""}},
       "",
       "binary for the current target not found in the archive"},
      {"climbs out", {{"../evil.exe", "MZ", ""}}, "", "Path contains '..'"},
      {"climbs out later",
       {{"ok.txt", "", ""}, {"a/../../evil.exe", "MZ", ""}},
       "",
       "Path contains '..'"},
      {"absolute", {{"/tmp/quelm-absolute.exe", "MZ", ""}}, "", "Path is absolute"},
      {"link out",
       {{"link", "", "../../etc"}},
       "",
       "Link target leads outside the extraction directory"},
      {"absolute link",
       {{"link", "", "/etc"}},
       "",
       "Link target leads outside the extraction directory"},
      {"link named like an installer",
       {{"setup.exe", "", "readme.txt"}, {"readme.txt", "x", ""}},
       "",
       "binary for the current target not found in the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder temporary;
    auto launch =
        prepare_installation(input(), make_zip(c.entries), temporary.path(), std::nullopt);
    if (c.installer.empty()) {
      ASSERT_FALSE(launch.has_value());
      EXPECT_EQ(launch.error(), c.error);
    } else {
      ASSERT_TRUE(launch.has_value()) << launch.error();
      const bool msi = c.installer.ends_with(".msi");
      // An MSI is started through `msiexec`, so `program` is not the package. Its path is cut from
      // the parameters, between `/i "` and the next quote followed by a space.
      const fs::path installer = msi ? platform::path_from_utf8(launch->parameters.substr(
                                           4, launch->parameters.find("\" ") - 4))
                                     : launch->program;
      EXPECT_EQ(platform::path_to_utf8(installer.filename()), c.installer);
      EXPECT_TRUE(fs::is_regular_file(installer));
    }
    // Whatever happened, nothing was written beside the update directory, and a failure leaves
    // no directory at all.
    for (const std::string& name : names(temporary.path())) {
      // The listing is recursive and its paths are relative, so files inside the update directory
      // carry the directory's name as their prefix. A file placed beside it would not.
      EXPECT_TRUE(name.starts_with("QUELM Voraridaru-1.0.3-updater-")) << name;
    }
    if (c.installer.empty()) {
      EXPECT_EQ(names(temporary.path()), std::vector<std::string>{});
    }
    // The absolute entry would land outside the temporary folder, where the listing above cannot
    // see it, so it is looked for by its full path.
    EXPECT_FALSE(fs::exists("/tmp/quelm-absolute.exe"));
  }
}

TEST(PrepareInstallation, ReportsTheArchiveReadersErrorForABrokenZip) {
  TemporaryFolder temporary;
  Bytes broken = make_zip({{"setup.exe", std::string(4096, 'M'), ""}});
  // Half of the archive keeps the beginning, so it is still recognised as a ZIP, but loses the
  // directory at its end. The failure therefore comes from reading the archive and not from the
  // type check.
  broken.resize(broken.size() / 2);
  auto launch = prepare_installation(input(), broken, temporary.path(), std::nullopt);
  ASSERT_FALSE(launch.has_value());
  EXPECT_FALSE(launch.error().empty());
  // A damaged archive must not be reported as a readable one that merely holds no installer.
  EXPECT_NE(launch.error(), "binary for the current target not found in the archive");
  EXPECT_EQ(names(temporary.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelm::updater
