// The install step: package kinds, the archive step with its refusals, the installer
// command lines, and the Linux program replacement (not in the Windows build).
#include <gtest/gtest.h>
#include <zip.h>

#ifndef _WIN32
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app_updater/download.hpp"
#include "shell/runtime.hpp"
#include "shell/platform.hpp"
#include "shell/update_install.hpp"
#include "unit/update_signing.hpp"
#include "unit/updater_test_app.hpp"

namespace fs = std::filesystem;

namespace {

using update_test::bytes_of;
using update_test::make_temp_dir;
using update_test::read_file;

// One entry of a test archive. A name ending in '/' becomes a directory entry and its content is
// ignored. With symlink set, the entry gets Unix link mode bits, so content is the link's target
// text.
struct ZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// An archive made by libzip with the names exactly as given.
std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries) {
  // zip_open works on a path, so the archive goes through a scratch file; the directory is removed
  // after reading back, and only the bytes leave this function.
  fs::path dir = make_temp_dir("lumoria-zip");
  fs::path file = dir / "a.zip";
  int err = 0;
  // ZIP_CREATE with ZIP_TRUNCATE always starts an empty archive; err receives libzip's code on
  // failure. EXPECT rather than ASSERT because a value-returning helper cannot use ASSERT.
  zip_t* za = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& e : entries) {
    // A trailing slash makes a directory entry, as "bin/" does in the sub-directory case, so its
    // file can sit below it.
    if (!e.name.empty() && e.name.back() == '/') {
      zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // With freep 0, libzip does not own e.content's buffer and reads it only at zip_close. The
    // entries vector outlives that call, so the buffer stays valid.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    // Names go in verbatim, including "../", backslash, drive and absolute forms, so the refusal
    // tests meet exactly the names they list.
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << e.name;
    // The upper 16 bits of the external attributes carry the Unix mode when the opsys is Unix;
    // that is how a reader tells this entry is a link.
    if (e.symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(0120777) << 16);  // a Unix link
    }
  }
  // Nothing is on disk before zip_close; a failure here means the read below gets no archive.
  EXPECT_EQ(zip_close(za), 0);
  auto text = read_file(file);
  fs::remove_all(dir);
  return bytes_of(text);
}

// Gives each test a fresh scratch directory, removed in TearDown. tree() lets tests prove that
// nothing stray was written or left behind.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("lumoria-install"); }
  void TearDown() override { fs::remove_all(root_); }
  // Everything under the root, as relative paths.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // Lists directories as well as files, so an empty extraction directory still shows up by name.
    for (auto& e : fs::recursive_directory_iterator(root_))
      out.push_back(fs::relative(e.path(), root_).generic_string());
    // Sorting makes the comparison with literal vectors independent of directory order; a leading
    // dot sorts before letters, so the ".previous" file comes first.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
};

// Each signature needs all of its bytes: one byte short gives no kind. The archive signature is
// also found a few bytes in, after other data, but a truncated one there is still refused.
TEST(UpdatePackageKind, TellsTheKindByLeadingBytesInOrder) {
  using K = shell::PackageKind;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<K> kind;
  };
  // Each row holds leading bytes and the expected kind; nullopt means refused with the one shared
  // error text. A shell script header is refused too, so only the listed signatures are package
  // kinds.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{'M'}, std::nullopt},
      {{'M', 'Z'}, K::InstallerExe},
      {{'M', 'Z', 0x90, 0x00}, K::InstallerExe},
      {{0x50, 0x4B, 0x03, 0x04}, K::ZipArchive},
      {{0x50, 0x4B, 0x05, 0x06}, K::ZipArchive},
      {{0x50, 0x4B, 0x07, 0x08}, K::ZipArchive},
      {{0x50, 0x4B, 0x03, 0x05}, std::nullopt},
      {{0x50, 0x4B, 0x03}, std::nullopt},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, K::ZipArchive},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03}, std::nullopt},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, K::WindowsInstaller},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, std::nullopt},
      {{0x7F, 'E', 'L', 'F', 2, 1, 1}, K::Program},
      {{0x7F, 'E', 'L'}, std::nullopt},
      {bytes_of("#!/bin/sh\n"), std::nullopt},
  };
  // Cases have no labels, so the index names the failing row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = shell::package_kind(cases[i].bytes);
    if (cases[i].kind) {
      ASSERT_TRUE(got) << "case " << i;
      EXPECT_EQ(*got, *cases[i].kind) << "case " << i;
    } else {
      ASSERT_FALSE(got) << "case " << i;
      // Every unknown input, empty included, gets the same text, which the install command later
      // passes to its caller.
      EXPECT_EQ(got.error(), "invalid updater binary format") << "case " << i;
    }
  }
}

// Kind follows the file name's extension, not its bytes: the first case's ".msi" entry holds plain
// text yet is a Windows installer. Matching is case-sensitive, only top-level entries count, and a
// name that is only ".exe" or has no extension is not taken. A found installer is extracted into a
// new directory one level below root_.
TEST_F(TempRoot, ArchiveGivesTheFirstTopLevelInstaller) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::optional<std::string> installer;  // file name, or none for "not found"
    std::optional<shell::PackageKind> kind;
  };
  const std::vector<Case> cases = {
      {"text file and one msi", {{"readme.txt", "hi"}, {"Lumoria.msi", "msi"}}, "Lumoria.msi",
       shell::PackageKind::WindowsInstaller},
      {"one exe", {{"setup.exe", "MZ"}}, "setup.exe", shell::PackageKind::InstallerExe},
      {"upper-case EXE only", {{"SETUP.EXE", "MZ"}}, std::nullopt, std::nullopt},
      {"installer in a sub-directory", {{"bin/", ""}, {"bin/setup.exe", "MZ"}}, std::nullopt, std::nullopt},
      {"no extension, dot file", {{".exe", "x"}, {"setup", "x"}}, std::nullopt, std::nullopt},
      {"empty archive", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // libzip writes no file for an archive without entries: an end record alone is one.
    std::vector<std::uint8_t> bytes = c.entries.empty() ? std::vector<std::uint8_t>{0x50, 0x4B, 0x05, 0x06}
                                                        : make_zip(c.entries);
    // libzip writes nothing for an empty archive, so an end record is made by hand; resize pads it
    // with zeros to its full size, so every count and offset in it reads as zero.
    if (c.entries.empty()) bytes.resize(22, 0);
    auto got = shell::prepare_windows_installer(bytes, root_);
    if (c.installer) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->path.filename(), *c.installer) << c.what;
      EXPECT_EQ(got->kind, *c.kind) << c.what;
      // Two levels up is root_: each installer gets a directory of its own inside root_, never
      // root_ itself.
      EXPECT_EQ(got->path.parent_path().parent_path(), root_) << c.what;  // a directory of its own
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), "binary for the current target not found in the archive") << c.what;
    }
  }
}

// In the first case a valid setup.exe comes before the bad entry, yet nothing is written. So every
// entry is checked before any extraction starts.
TEST_F(TempRoot, ArchiveEntriesOutsideTheirDirectoryAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent path", {{"setup.exe", "MZ"}, {"../evil.exe", "MZ"}},
       "invalid Zip archive: entry \"../evil.exe\" would be extracted outside its directory"},
      {"parent inside a path", {{"a/../../evil", "x"}},
       "invalid Zip archive: entry \"a/../../evil\" would be extracted outside its directory"},
      {"backslash parent", {{"..\\evil.exe", "MZ"}},
       "invalid Zip archive: entry \"..\\evil.exe\" would be extracted outside its directory"},
      {"absolute path", {{"/tmp/evil.exe", "MZ"}}, "invalid Zip archive: entry \"/tmp/evil.exe\" has an absolute path"},
      {"drive path", {{"C:/evil.exe", "MZ"}}, "invalid Zip archive: entry \"C:/evil.exe\" has an absolute path"},
      {"symbolic link", {{"link.exe", "/etc/passwd", true}},
       "invalid Zip archive: entry \"link.exe\" is a symbolic link"},
  };
  for (const auto& c : cases) {
    // create_directories does nothing when "inner" already exists, so each case starts from the
    // same tree.
    fs::create_directories(root_ / "inner");
    // Extracting into root_/inner means an entry that escaped one level up would land in root_ and
    // show in tree().
    auto got = shell::prepare_windows_installer(make_zip(c.entries), root_ / "inner");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    // Only "inner", and it is empty: no refused case leaves a partial extraction. Backslash counts
    // as a separator, and a drive prefix counts as absolute even on Linux.
    EXPECT_EQ(tree(), std::vector<std::string>{"inner"}) << c.what;
  }
}

TEST_F(TempRoot, BrokenArchivesAndWindowsFilesGiveTheirTexts) {
  // Starts like the archive row of the kind table but has no valid structure, so the kind test
  // passes and libzip refuses it. Only the prefix is pinned, because libzip's detail text follows
  // it.
  auto junk = bytes_of("PK\x03\x04 this is not really an archive");
  auto got = shell::prepare_windows_installer(junk, root_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("invalid Zip archive: ", 0), 0u) << got.error();

  // A bare installer is written into a new directory of its own.
  auto exe = shell::prepare_windows_installer(bytes_of("MZ\x90"), root_);
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->kind, shell::PackageKind::InstallerExe);
  EXPECT_EQ(exe->path.extension(), ".exe");
  EXPECT_EQ(read_file(exe->path), "MZ\x90");
  std::vector<std::uint8_t> ole = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0};
  auto msi = shell::prepare_windows_installer(ole, root_);
  ASSERT_TRUE(msi) << msi.error();
  EXPECT_EQ(msi->path.extension(), ".msi");
  // Two calls with the same root_ get distinct directories, so a second package never overwrites
  // the first.
  EXPECT_NE(msi->path.parent_path(), exe->path.parent_path());

  // A missing root is not created. The error carries the OS code in the form "(os error N) at
  // path", and the codes differ between platforms.
  auto missing = shell::prepare_windows_installer(bytes_of("MZ"), root_ / "missing");
  ASSERT_FALSE(missing);
#ifdef _WIN32
  const char* no_folder = " (os error 3) at path ";  // ERROR_PATH_NOT_FOUND
#else
  const char* no_folder = " (os error 2) at path ";  // ENOENT
#endif
  EXPECT_NE(missing.error().find(no_folder), std::string::npos) << missing.error();
}

// For an exe, the mode switch comes first (/P passive, /S quiet, none for basic UI), then /UPDATE,
// then the configured installer args, then /ARGS and the app args. For an msi, msiexec.exe gets /i
// and the path, a mode switch, /promptrestart, AUTOLAUNCHAPP=True, LAUNCHAPPARGS, and finally the
// installer args.
TEST(UpdateInstallerCommand, BuildsTheCommandLineByRole) {
  shell::InstallerFile exe{shell::PackageKind::InstallerExe, "C:\\Temp\\u\\setup.exe"};
  shell::InstallerFile msi{shell::PackageKind::WindowsInstaller, "C:\\Temp\\u 1\\app.msi"};
  // Each argument hits one quoting rule: a plain word, a space, an embedded quote, and a trailing
  // backslash.
  const std::vector<std::string> args = {"--flag", "two words", "say \"hi\"", "end\\"};

  shell::WindowsInstallSettings passive;
  auto c = shell::installer_command(exe, passive, args);
  EXPECT_EQ(c.program, "C:\\Temp\\u\\setup.exe");
  EXPECT_EQ(c.args, (std::vector<std::string>{"/P", "/UPDATE", "/ARGS", "--flag", "two words", "say \"hi\"", "end\\"}));
  // parameters is args joined by spaces, each passed through quote_windows_arg; "end\\" has no
  // space or quote, so it stays bare with its backslash.
  EXPECT_EQ(c.parameters, "/P /UPDATE /ARGS --flag \"two words\" \"say \\\"hi\\\"\" end\\");

  shell::WindowsInstallSettings quiet{shell::InstallMode::Quiet, {"/D=C:\\Apps"}};
  EXPECT_EQ(shell::installer_command(exe, quiet, {}).args,
            (std::vector<std::string>{"/S", "/UPDATE", "/D=C:\\Apps", "/ARGS"}));
  shell::WindowsInstallSettings basic{shell::InstallMode::BasicUi, {}};
  EXPECT_EQ(shell::installer_command(exe, basic, {}).args, (std::vector<std::string>{"/UPDATE", "/ARGS"}));

  auto m = shell::installer_command(msi, passive, args);
  EXPECT_EQ(m.program, "msiexec.exe");
  // The app args are first joined as one command line, then every double quote is doubled inside
  // the quoted property value. So "two words" becomes ""two words"", and say "hi" becomes ""say
  // \""hi\"""".
  const std::string launch = R"(LAUNCHAPPARGS="--flag ""two words"" ""say \""hi\"""" end\")";
  EXPECT_EQ(m.args, (std::vector<std::string>{"/i", "C:\\Temp\\u 1\\app.msi", "/passive", "/promptrestart",
                                              "AUTOLAUNCHAPP=True", launch}));
  // The msi path holds a space, so it is quoted in parameters but stays raw in args.
  EXPECT_EQ(m.parameters, "/i \"C:\\Temp\\u 1\\app.msi\" /passive /promptrestart AUTOLAUNCHAPP=True " + launch);
  auto mq = shell::installer_command(msi, {shell::InstallMode::Quiet, {"TARGETDIR=X"}}, {});
  EXPECT_EQ(mq.args, (std::vector<std::string>{"/i", "C:\\Temp\\u 1\\app.msi", "/quiet", "/promptrestart",
                                               "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\"", "TARGETDIR=X"}));
  // Index 2 is the mode switch's place after "/i" and the path; basic UI maps to /qb.
  EXPECT_EQ(shell::installer_command(msi, basic, {}).args[2], "/qb");
}

TEST(UpdateInstallerCommand, QuotesArgumentsForTheWindowsCommandLine) {
  EXPECT_EQ(shell::quote_windows_arg("plain"), "plain");
  EXPECT_EQ(shell::quote_windows_arg(""), "\"\"");
  EXPECT_EQ(shell::quote_windows_arg("a b"), "\"a b\"");
  EXPECT_EQ(shell::quote_windows_arg("a\\b"), "a\\b");
  EXPECT_EQ(shell::quote_windows_arg("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(shell::quote_windows_arg("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(shell::quote_windows_arg("dir\\ x\\"), "\"dir\\ x\\\\\"");
}

// The settings come from "windows.installMode" ("quiet", "basicUi") and "windows.installerArgs"; a
// document without a "windows" object gives Passive.
TEST(UpdateInstallerCommand, ReadsTheModeFromTheSettings) {
  auto s = shell::windows_install_settings(shell::Json::parse(R"({"windows":{"installMode":"quiet","installerArgs":["/a","/b"]}})"));
  EXPECT_EQ(s.mode, shell::InstallMode::Quiet);
  EXPECT_EQ(s.installer_args, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(shell::windows_install_settings(shell::Json::parse(R"({"windows":{"installMode":"basicUi"}})")).mode,
            shell::InstallMode::BasicUi);
  EXPECT_EQ(shell::windows_install_settings(shell::Json::parse(R"({"pubkey":""})")).mode, shell::InstallMode::Passive);
}

}  // namespace

// The Linux program replacement and the install command, which installs one.
#ifndef _WIN32
namespace {

// The smallest program header set the install step accepts for this machine, then `tag`.
std::vector<std::uint8_t> elf_program(const std::string& tag) {
  // A bare 64-bit little-endian x86-64 header with one zeroed PT_LOAD header right after it and
  // the tag behind. It passes the header checks but holds no code, so starting it fails.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = EM_X86_64;
  h.e_version = EV_CURRENT;
  // Any nonzero entry works here; the "no entry point" case zeroes it to be refused.
  h.e_entry = 0x1040;
  // The program header table starts right after the ELF header, so the single entry lies inside
  // the bytes.
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = 1;
  Elf64_Phdr ph{};
  ph.p_type = PT_LOAD;
  // The tag's bytes make programs built by this function differ, so tests can tell old from new by
  // content.
  std::vector<std::uint8_t> out(sizeof h + sizeof ph + tag.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, &ph, sizeof ph);
  std::memcpy(out.data() + sizeof h + sizeof ph, tag.data(), tag.size());
  return out;
}

// A real program of the test build that answers --version, then `tag` (a program file
// may carry bytes past what it loads).
std::vector<std::uint8_t> runnable_program(const std::string& tag) {
  // UPDATE_TEST_NEW_VERSION is a built test program that answers --version. Bytes appended past
  // what it loads leave it runnable, so the tag still marks which copy is in place.
  auto b = bytes_of(read_file(UPDATE_TEST_NEW_VERSION));
  EXPECT_FALSE(b.empty()) << UPDATE_TEST_NEW_VERSION;
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

// Gives an empty string on success, so the result can be streamed into a failure message either
// way.
std::string failure_text(const shell::InstallStatus& st) { return st ? std::string() : st.error().text; }

TEST(UpdateInstall, OnlyAnExecutableOfThisMachineIsTakenAsTheProgram) {
  const std::string prefix = "the update package is not a program for this machine (x86-64, 64-bit): ";
  // Starts from the accepted header and edits it in place through a cast over the vector's bytes;
  // the edit also receives the vector itself.
  auto with = [](auto edit) {
    auto b = elf_program("p");
    auto* h = reinterpret_cast<Elf64_Ehdr*>(b.data());
    edit(*h, b);
    return b;
  };
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: accepted
    // Only /bin/true is both accepted and able to start here; the header-only programs pass the
    // check but fail at the start step.
    bool starts = false;  // accepted and answers --version, so the install goes through
  };
  const std::vector<Case> cases = {
      {"this machine's executable", elf_program("p"), ""},
      {"non-PIE executable", with([](Elf64_Ehdr& h, auto&) { h.e_type = ET_EXEC; }), ""},
      {"the real /bin/true", bytes_of(read_file("/bin/true")), "", true},
      {"32-bit", with([](Elf64_Ehdr& h, auto&) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
       prefix + "it is a 32-bit ELF file"},
      {"big-endian", with([](Elf64_Ehdr& h, auto&) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
       "the update package is not a program for this machine (x86-64): its byte order is not this machine's"},
      {"another architecture", with([](Elf64_Ehdr& h, auto&) { h.e_machine = EM_AARCH64; }),
       prefix + "it is built for another architecture (ELF machine 183)"},
      {"object file", with([](Elf64_Ehdr& h, auto&) { h.e_type = ET_REL; }), prefix + "it is not an executable (ELF type 1)"},
      {"core dump", with([](Elf64_Ehdr& h, auto&) { h.e_type = ET_CORE; }), prefix + "it is not an executable (ELF type 4)"},
      {"no entry point", with([](Elf64_Ehdr& h, auto&) { h.e_entry = 0; }), prefix + "it has no entry point"},
      {"bad version", with([](Elf64_Ehdr& h, auto&) { h.e_version = 7; }), prefix + "its ELF header is malformed"},
      {"no program headers", with([](Elf64_Ehdr& h, auto&) { h.e_phnum = 0; }),
       prefix + "its program headers are missing or cut short"},
      {"program headers past the end", with([](Elf64_Ehdr& h, auto&) { h.e_phnum = 40; }),
       prefix + "its program headers are missing or cut short"},
      {"header offset past the end", with([](Elf64_Ehdr& h, auto&) { h.e_phoff = ~std::uint64_t{0} - 8; }),
       prefix + "its program headers are missing or cut short"},
      {"magic only", bytes_of("\x7F" "ELF\x02\x01\x01"), "the update package is not a program for this machine: it is not an ELF file"},
      {"header cut short", bytes_of(std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(20, '\0')),
       prefix + "its ELF header is cut short"},
  };
  // check_program_for_this_machine returns a plain Status, whose error is a string, unlike
  // InstallStatus with its text and retry flag.
  auto text = [](const shell::Status& st) { return st ? std::string() : st.error(); };
  fs::path dir = make_temp_dir("lumoria-elf");
  fs::path prog = dir / "prog";
  for (const auto& c : cases) {
    EXPECT_EQ(text(shell::check_program_for_this_machine(c.bytes)), c.error) << c.label;
    // A refused package never reaches the program file, nor does one that cannot start
    // (the headers alone are no program).
    update_test::write_file(prog, bytes_of("old"));
    auto installed = shell::install_update(c.bytes, {prog});
    if (c.starts) {
      EXPECT_TRUE(installed) << c.label << ": " << failure_text(installed);
      continue;
    }
    ASSERT_FALSE(installed) << c.label;
    // retry false means the package itself is at fault, so the install command drops it rather
    // than keeping it.
    EXPECT_FALSE(installed.error().retry) << c.label << ": the package itself is unusable";
    if (c.error.empty()) {
      // Accepted header-only programs fail at the start step, whose text begins with this phrase.
      EXPECT_EQ(installed.error().text.rfind("the new program does not start: ", 0), 0u) << c.label << ": " << installed.error().text;
    } else {
      EXPECT_EQ(installed.error().text, c.error) << c.label;
    }
    EXPECT_EQ(read_file(prog), "old") << c.label;
  }
  fs::remove_all(dir);
}

// The new file replaces the old one by name while the old inode lives on. A handle opened before
// the install still reads the old bytes, the mode becomes 0755 whatever it was, and the old file
// is kept as a dotted ".previous" file beside the new one.
TEST_F(TempRoot, LinuxInstallReplacesTheProgramFileAtomically) {
  fs::path prog = root_ / "lumoria-desktop";
  update_test::write_file(prog, elf_program("old"));
  ::chmod(prog.c_str(), 0700);
  // This handle stands in for the running program's own open file.
  int old_fd = ::open(prog.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  auto st = shell::install_update(runnable_program("new"), {prog});
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(bytes_of(read_file(prog)), runnable_program("new"));
  struct stat info;
  ASSERT_EQ(::stat(prog.c_str(), &info), 0);
  // Masking with 07777 also checks that no setuid, setgid or sticky bit is set.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // No temporary file left; the old program is kept beside the new one, and put back
  // when the new one does not start.
  EXPECT_EQ(tree(), (std::vector<std::string>{".lumoria-desktop.previous", "lumoria-desktop"}));
  EXPECT_EQ(bytes_of(read_file(shell::previous_program_path(prog))), elf_program("old"));

  // Whoever had the old file open (the running program) still reads the old one.
  char buf[512] = {};
  // elf_program("old") is 64 + 56 + 3 = 123 bytes, so one read of 512 gets all of it.
  auto n = ::read(old_fd, buf, sizeof buf);
  ::close(old_fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(bytes_of(std::string(buf, static_cast<std::size_t>(n))), elf_program("old"));

  // restore_previous_program moves the kept file back over the program; afterwards only the
  // program name is left, so nothing stays under the ".previous" name.
  ASSERT_TRUE(shell::restore_previous_program(prog));
  EXPECT_EQ(bytes_of(read_file(prog)), elf_program("old"));
  EXPECT_EQ(tree(), std::vector<std::string>{"lumoria-desktop"});
  // With nothing kept, the second restore fails, and its text gives the OS error as "(os error
  // 2)".
  auto again = shell::restore_previous_program(prog);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "cannot put back the previous program " + shell::previous_program_path(prog).string() +
                               ": No such file or directory (os error 2)");
}

// Bytes of no known kind get the kind test's text, while recognised Windows kinds get a text
// naming what this platform installs. Every such refusal has retry false.
TEST_F(TempRoot, LinuxInstallRefusesOtherKindsAfterTheKindTest) {
  fs::path prog = root_ / "prog";
  update_test::write_file(prog, elf_program("old"));
  const std::string other = "the update package is a Windows installer package; this platform installs only a "
                            "program file (ELF executable or AppImage)";
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bytes_of("M"), "invalid updater binary format"},
      {{0x50, 0x4B, 0x03, 0x05}, "invalid updater binary format"},
      {bytes_of("MZ"), other},
      {make_zip({{"setup.exe", "MZ"}}), other},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, other},
  };
  for (const auto& c : cases) {
    auto st = shell::install_update(c.bytes, {prog});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_FALSE(st.error().retry) << c.error;
  }
  EXPECT_EQ(bytes_of(read_file(prog)), elf_program("old"));

  // A good package aimed at a folder that does not exist fails with retry true, because the
  // machine refused it. The text names the file and points to the package manager.
  auto missing = shell::install_update(runnable_program("new"), {root_ / "no-such-dir" / "prog"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().retry) << "the package is good; the machine refused it";
  EXPECT_EQ(missing.error().text, "cannot replace the program file " + (root_ / "no-such-dir" / "prog").string() +
                                 ": its folder is not writable (No such file or directory (os error 2)); a program "
                                 "installed for the whole system is updated by its package manager");
  // The missing folder is not created, and the old program is untouched.
  EXPECT_EQ(tree(), std::vector<std::string>{"prog"});
}

// A program of this machine that cannot start is never put in place: it is started once
// beside the program file with --version, and its failure is the install's, naming why.
TEST_F(TempRoot, ANewProgramThatCannotStartReplacesNothing) {
  // The suffix every start failure ends with.
  const std::string tail = "; the program file is unchanged";
  struct Case {
    const char* label;
    std::string program;  // file whose bytes are the package
    std::string error;    // the whole text, or its start when it ends in "..."
    // The timeout for the --version start; the hang case lowers it to 300 ms, which the text shows
    // as "0.3 s".
    std::chrono::milliseconds limit = shell::kProgramStartLimit;
  };
  const std::vector<Case> cases = {
      {"a shared library it needs is missing", UPDATE_TEST_NO_LIBRARY,
       "the new program does not start: --version ended with exit status 127: error while loading shared libraries: "
       "liblumoria-update-test-absent.so.1: cannot open shared object file: No such file or directory" + tail},
      {"its loader is missing", UPDATE_TEST_NO_LOADER,
       "the new program does not start: its program loader /nonexistent/lumoria-test/ld.so.1 is missing "
       "(No such file or directory (os error 2))" + tail},
      {"it fails", "/bin/false", "the new program does not start: --version ended with exit status 1" + tail},
      {"it never answers", UPDATE_TEST_HANGS,
       "the new program does not start: it did not answer --version within 0.3 s and was stopped" + tail,
       std::chrono::milliseconds(300)},
  };
  fs::path prog = root_ / "lumoria-desktop";
  for (const auto& c : cases) {
    update_test::write_file(prog, elf_program("old"));
    auto package = bytes_of(read_file(c.program));
    ASSERT_FALSE(package.empty()) << c.program;
    // Designated initializers set both target and start_limit; other calls pass {prog}, which sets
    // only target.
    auto st = shell::install_update(package, {.target = prog, .start_limit = c.limit});
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().text, c.error) << c.label;
    EXPECT_FALSE(st.error().retry) << c.label << ": the package is of no use here";
    EXPECT_EQ(bytes_of(read_file(prog)), elf_program("old")) << c.label;
    // The copy started for the --version check is removed again, and the program is not replaced.
    EXPECT_EQ(tree(), std::vector<std::string>{"lumoria-desktop"}) << c.label << ": no temporary file, nothing replaced";
  }

  // The same program whose --version works goes in; its start was only that question.
  auto st = shell::install_update(runnable_program(""), {prog});
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(read_file(prog), read_file(UPDATE_TEST_NEW_VERSION));
  EXPECT_EQ(tree(), (std::vector<std::string>{".lumoria-desktop.previous", "lumoria-desktop"}));
}

// Where the program file cannot be replaced, the install fails before anything changes
// and names the file. Each case runs in a child of its own: a private mount namespace
// holds a small tmpfs (read-only, or too small for the package), or the child drops
// to an unprivileged user in front of a root-owned folder.
TEST(UpdateInstall, UnwritableFolderOrFullDiskLeavesTheOldProgramWhole) {
  // Mounting a tmpfs and changing user need root; the work runs in a forked child so the namespace
  // and uid change never reach the test process.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  enum class Where { ReadOnly, Full, OtherUsersFolder };
  struct Case {
    const char* label;
    Where where;
    std::string expect;  // a piece of the error text
  };
  const std::vector<Case> cases = {
      {"read-only folder", Where::ReadOnly, ": its folder is not writable (Read-only file system (os error 30))"},
      {"full disk", Where::Full, ": No space left on device (os error 28); the program file is unchanged"},
      {"a system folder", Where::OtherUsersFolder, ": its folder is not writable (Permission denied (os error 13))"},
  };
  const auto old_program = elf_program("old");
  // A 256 KiB tag makes the new program larger than the 64k tmpfs, so the Full case runs out of
  // space while the small old program still fits.
  const auto new_program = elf_program(std::string(256 * 1024, 'n'));
  for (const auto& c : cases) {
    fs::path dir = make_temp_dir("lumoria-unwritable");
    ::chmod(dir.c_str(), 0755);
    fs::path prog = dir / "lumoria-desktop";
    int out[2];
    // The child reports one text over this pipe: the error line (with " [retry]" if set), the
    // names left in the folder, then the program's bytes.
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit in report ends the child without running gtest or atexit teardown in the forked copy;
    // a failed setup step reports "skip: ..." instead.
    if (child == 0) {
      ::close(out[0]);
      auto report = [&](const std::string& text) {
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
      };
      if (c.where != Where::OtherUsersFolder) {
        // The new mount namespace plus a recursive private remount of "/" keep the tmpfs out of
        // the parent's view; the tmpfs then covers dir.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
          report("skip: no private mount namespace");
      }
      // The old program is written before the read-only remount or the user change, since neither
      // would allow writing afterwards.
      update_test::write_file(prog, old_program);
      if (c.where == Where::ReadOnly && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        report("skip: no read-only remount");
      // Setting real, effective and saved ids together means the child cannot regain root for the
      // install.
      if (c.where == Where::OtherUsersFolder && ::setresuid(65534, 65534, 65534) != 0) report("skip: no setresuid");
      auto st = shell::install_update(new_program, {prog});
      std::string left;
      // Lists what is left beside the program, to show no temporary file was left behind.
      for (auto& e : fs::directory_iterator(dir)) left += e.path().filename().string() + " ";
      report((st ? std::string("installed") : st.error().text + (st.error().retry ? " [retry]" : "")) + "\n" + left + "\n" +
             read_file(prog));
    }
    ::close(out[1]);
    std::string got;
    char buf[4096];
    // Reads until end of file. The parent closed its own write end first, so the read ends once
    // the child exits.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    // The tmpfs lived only in the child's namespace, so the parent removes the plain directory
    // beneath it.
    fs::remove_all(dir);
    if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
    // Splits the report at its first two newlines: error, names left, then program bytes.
    auto first = got.find('\n'), second = got.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << c.label << ": " << got;
    std::string error = got.substr(0, first), left = got.substr(first + 1, second - first - 1);
    EXPECT_EQ(error.rfind("cannot replace the program file " + prog.string() + ": ", 0), 0u) << c.label << ": " << error;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.label << ": " << error;
    // A package the machine refused keeps retry set, so the install command keeps it for another
    // try.
    EXPECT_TRUE(error.ends_with(" [retry]")) << c.label << ": a good package refused by the machine is kept";
    EXPECT_EQ(left, "lumoria-desktop ") << c.label << ": nothing beside the program is left";
    EXPECT_EQ(bytes_of(got.substr(second + 1)), old_program) << c.label;
  }
}

TEST(UpdateInstall, DefaultTargetIsTheRunningProgram) {
  // The default install target is the running program, here the test binary itself.
  auto self = shell::program_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->filename(), "unit_tests");
}

}  // namespace

// ---------------------------------------------------------------- the install command

namespace {

using lumoria::app_updater::UpdaterPhase;

// Shared by the fake install and restart steps; the mutex guards it because the concurrent test
// runs two calls on the runtime's executor. answer is left as constructed, which the success rows
// rely on.
struct InstallRecorder {
  std::mutex mutex;
  int installs = 0;
  int restarts = 0;
  std::vector<std::uint8_t> bytes;
  shell::InstallStatus answer;
};

// Runs the install command with both steps replaced: the fake install records its bytes and
// returns rec.answer, and the fake restart only counts.
shell::Task<shell::Result<void>> install_call(const shell::AppHandle& app, InstallRecorder& rec) {
  return lumoria::app_updater::install_relaunch_with(
      app, app.state<lumoria::app_updater::UpdaterStore>(),
      [&rec](const shell::PendingUpdate&, std::span<const std::uint8_t> b) {
        std::lock_guard lock(rec.mutex);
        ++rec.installs;
        rec.bytes.assign(b.begin(), b.end());
        return rec.answer;
      },
      [&rec](const shell::AppHandle&) {
        std::lock_guard lock(rec.mutex);
        ++rec.restarts;
      });
}

// An app whose updater settings are enabled with a loopback endpoint; returns null on failure so
// each caller can ASSERT on it.
std::unique_ptr<lumoria::test::TestApp> install_app() {
  auto made = lumoria::test::make_app(lumoria::test::context_with_updater(
      lumoria::test::enabled_settings({"https://127.0.0.1/u"})));
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

// Any phase but Ready is refused "update_not_ready" with the store untouched. When Ready, a
// missing pending update gives "no_pending_update", and missing bytes give "no_downloaded_bytes".
// The call takes the pending update and its bytes out of the store, never writes phase, error or
// progress, and emits no event.
TEST(UpdateInstallCommand, OutcomeByPhasePendingUpdateAndBytes) {
  struct Case {
    UpdaterPhase phase;
    bool pending, bytes;
    std::string answer;  // "" for the install step's success
  };
  std::vector<Case> cases;
  for (auto p : {UpdaterPhase::Idle, UpdaterPhase::Checking, UpdaterPhase::Available, UpdaterPhase::Downloading,
                 UpdaterPhase::Error}) {
    cases.push_back({p, true, true, "update_not_ready"});
    cases.push_back({p, false, false, "update_not_ready"});
  }
  cases.push_back({UpdaterPhase::Ready, false, true, "no_pending_update"});
  cases.push_back({UpdaterPhase::Ready, false, false, "no_pending_update"});
  cases.push_back({UpdaterPhase::Ready, true, false, "no_downloaded_bytes"});
  cases.push_back({UpdaterPhase::Ready, true, true, ""});

  for (const auto& c : cases) {
    auto t = install_app();
    ASSERT_TRUE(t);
    {
      auto g = t->store->lock();
      g->phase = c.phase;
      g->error = "kept";
      g->progress_percent = 100.0;
      if (c.pending) g->pending_update = shell::PendingUpdate{};
      // Only the bytes' identity matters; the fake step never inspects them.
      if (c.bytes) g->downloaded_bytes = std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F'};
    }
    InstallRecorder rec;
    auto got = lumoria::test::run_task(t->app, install_call(t->app, rec));
    // The label is the phase as a number followed by the two flags, for example "0 11".
    std::string label = std::to_string(static_cast<int>(c.phase)) + " " + std::to_string(c.pending) + std::to_string(c.bytes);
    if (c.answer.empty()) {
      EXPECT_TRUE(got) << label;
      EXPECT_EQ(rec.installs, 1) << label;
      EXPECT_EQ(rec.restarts, 1) << label;
      EXPECT_EQ(rec.bytes, (std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F'}));
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), c.answer) << label;
      EXPECT_EQ(rec.installs, 0) << label;
    }
    auto g = t->store->lock();
    EXPECT_EQ(g->phase, c.phase) << label;  // never written
    EXPECT_EQ(g->error, "kept") << label;
    EXPECT_EQ(g->progress_percent, 100.0) << label;
    if (c.answer == "update_not_ready") {
      EXPECT_EQ(g->pending_update.has_value(), c.pending) << label;
      EXPECT_EQ(g->downloaded_bytes.has_value(), c.bytes) << label;
    } else {
      EXPECT_FALSE(g->pending_update) << label;
      // Bytes survive only when there was no pending update to take; in the success and
      // "no_downloaded_bytes" cases they are gone.
      EXPECT_EQ(g->downloaded_bytes.has_value(), c.answer == "no_pending_update" && c.bytes) << label;
    }
    EXPECT_TRUE(t->event_payloads().empty()) << label;
  }
}

// A package that cannot be used here is let go with the rejection, so the next call is
// refused "no_pending_update" (a check must find the update again); a good package that
// the machine refused goes back for another try.
TEST(UpdateInstallCommand, AnUnusablePackageIsLetGoAndOneTheMachineRefusedIsKept) {
  // Each case runs the real Linux install step against a package from the table; the restart step
  // fails the test if it is ever reached.
  fs::path dir = make_temp_dir("lumoria-install-command");
  fs::path prog = dir / "lumoria-desktop";
  // The tag only marks these bytes as the old program, so the file can be compared afterwards.
  const auto old_program = elf_program("0.1.0");
  struct Case {
    const char* label;
    std::vector<std::uint8_t> package;
    std::string error;  // its start
    bool kept;
  };
  const std::vector<Case> cases = {
      {"not a package of a known kind", {0x50, 0x4B, 0x03, 0x05}, "invalid updater binary format", false},
      {"a program that cannot start", bytes_of(read_file(UPDATE_TEST_NO_LIBRARY)),
       "the new program does not start: --version ended with exit status 127: ", false},
      {"a good program whose folder cannot be written", runnable_program(""), "cannot replace the program file ", true},
  };
  for (const auto& c : cases) {
    auto t = install_app();
    ASSERT_TRUE(t);
    update_test::write_file(prog, old_program);
    // A folder that is not there is one this user cannot write, also as root.
    const fs::path target = c.kept ? dir / "gone" / "lumoria-desktop" : prog;
    {
      auto g = t->store->lock();
      g->phase = UpdaterPhase::Ready;
      g->pending_update = shell::PendingUpdate{};
      g->pending_update->version = "2.0.0";
      g->downloaded_bytes = c.package;
    }
    auto call = [&] {
      // The same command is called twice per case, so the second call shows what the first one
      // left in the store.
      return lumoria::test::run_task(
          t->app, lumoria::app_updater::install_relaunch_with(
                      t->app, t->store,
                      [&](const shell::PendingUpdate&, std::span<const std::uint8_t> b) {
                        return shell::install_update(b, {target});
                      },
                      [](const shell::AppHandle&) { ADD_FAILURE() << "restarted"; }));
    };
    auto st = call();
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << c.label << ": " << st.error();
    EXPECT_EQ(bytes_of(read_file(prog)), old_program) << c.label;
    {
      auto g = t->store->lock();
      EXPECT_EQ(g->phase, UpdaterPhase::Ready) << c.label;
      // The pending update and its bytes go back only for a retryable failure; error stays empty,
      // so the failure reaches only the caller.
      EXPECT_EQ(g->pending_update.has_value(), c.kept) << c.label;
      EXPECT_EQ(g->downloaded_bytes.has_value(), c.kept) << c.label;
      if (c.kept) {
        EXPECT_EQ(g->pending_update->version, "2.0.0");
        EXPECT_EQ(*g->downloaded_bytes, c.package);
      }
      EXPECT_FALSE(g->error) << c.label;
    }
    // The next call tries the kept package again, or finds nothing to install.
    auto again = call();
    ASSERT_FALSE(again) << c.label;
    if (c.kept) {
      // A kept package is tried again and fails the same way, since the missing folder is still
      // missing.
      EXPECT_EQ(again.error(), st.error()) << c.label;
    } else {
      EXPECT_EQ(again.error(), "no_pending_update") << c.label;
    }
    EXPECT_TRUE(t->event_payloads().empty()) << c.label;
  }
  fs::remove_all(dir);

  // The real install step of this platform, on the running program: a package of no
  // known kind is refused before anything is touched, and let go.
  auto t = install_app();
  ASSERT_TRUE(t);
  {
    auto g = t->store->lock();
    g->phase = UpdaterPhase::Ready;
    g->pending_update = shell::PendingUpdate{};
    g->downloaded_bytes = std::vector<std::uint8_t>{'M'};
  }
  // updater_install_relaunch uses the real install step with the running program as target; a
  // single 'M' is refused by the kind test before any file is touched.
  auto st = lumoria::test::run_task(t->app, lumoria::app_updater::updater_install_relaunch(t->app, t->store));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "invalid updater binary format");
  auto second = lumoria::test::run_task(t->app, lumoria::app_updater::updater_install_relaunch(t->app, t->store));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "no_pending_update");
}

// A good package the machine refused goes back only while the store still shows the
// state the call left: a check that moved it on meanwhile keeps what it stored.
TEST(UpdateInstallCommand, AKeptPackageDoesNotOverwriteWhatACheckStoredMeanwhile) {
  auto t = install_app();
  ASSERT_TRUE(t);
  {
    auto g = t->store->lock();
    g->phase = UpdaterPhase::Ready;
    g->pending_update = shell::PendingUpdate{};
    g->pending_update->version = "2.0.0";
    g->downloaded_bytes = std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F'};
  }
  auto moved_on = lumoria::app_updater::install_relaunch_with(
      t->app, t->store,
      [&](const shell::PendingUpdate&, std::span<const std::uint8_t>) -> shell::InstallStatus {
        auto g = t->store->lock();
        g->phase = UpdaterPhase::Available;
        g->pending_update = shell::PendingUpdate{};
        g->pending_update->version = "3.0.0";
        // The second field is retry; true would normally put the package back, which the changed
        // state prevents here.
        return tl::unexpected(shell::InstallFailure{"disk gone", true});
      },
      [](const shell::AppHandle&) { FAIL() << "restarted"; });
  auto st = lumoria::test::run_task(t->app, std::move(moved_on));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "disk gone");
  {
    auto g = t->store->lock();
    EXPECT_EQ(g->phase, UpdaterPhase::Available);
    ASSERT_TRUE(g->pending_update);
    EXPECT_EQ(g->pending_update->version, "3.0.0");
    // The old bytes are not put back over the state the check stored, and no bytes are set.
    EXPECT_FALSE(g->downloaded_bytes);
  }
  EXPECT_TRUE(t->event_payloads().empty());
}

TEST(UpdateInstallCommand, TwoCallsAtTheSameMomentInstallOnce) {
  // Twenty rounds give the two calls more chances to overlap.
  for (int round = 0; round < 20; ++round) {
    auto t = install_app();
    ASSERT_TRUE(t);
    {
      auto g = t->store->lock();
      g->phase = UpdaterPhase::Ready;
      g->pending_update = shell::PendingUpdate{};
      g->downloaded_bytes = std::vector<std::uint8_t>{1};
    }
    InstallRecorder rec;
    // Both calls are started on the runtime's executor and waited on through futures, so they can
    // run at once.
    auto f1 = asio::co_spawn(t->app.runtime().executor(), install_call(t->app, rec), asio::use_future);
    auto f2 = asio::co_spawn(t->app.runtime().executor(), install_call(t->app, rec), asio::use_future);
    auto a = f1.get(), b = f2.get();
    // Exactly one succeeds; the other finds the pending update already taken. (a ? b : a) picks
    // the failed result.
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ((a ? b : a).error(), "no_pending_update");
    EXPECT_EQ(rec.installs, 1);
  }
}

// The real install step replaces prog before the restart step runs, and the old program is kept
// beside it.
TEST(UpdateInstallCommand, InstallsTheDownloadedProgramInPlaceThenRestarts) {
  auto t = install_app();
  ASSERT_TRUE(t);
  fs::path dir = make_temp_dir("lumoria-relaunch");
  fs::path prog = dir / "lumoria-desktop";
  update_test::write_file(prog, elf_program("0.1.0"));
  {
    auto g = t->store->lock();
    g->phase = UpdaterPhase::Ready;
    g->pending_update = shell::PendingUpdate{};
    g->downloaded_bytes = runnable_program("0.2.0");
  }
  int restarts = 0;
  auto st = lumoria::test::run_task(
      t->app, lumoria::app_updater::install_relaunch_with(
                  t->app, t->store,
                  [&](const shell::PendingUpdate&, std::span<const std::uint8_t> b) {
                    // The target is the temporary program file, not the running test binary.
                    return shell::install_update(b, {prog});
                  },
                  [&](const shell::AppHandle&) {
                    // What the restart will execute is by now the new version.
                    EXPECT_EQ(bytes_of(read_file(prog)), runnable_program("0.2.0"));
                    ++restarts;
                  }));
  EXPECT_TRUE(st) << st.error();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(bytes_of(read_file(shell::previous_program_path(prog))), elf_program("0.1.0"));
  fs::remove_all(dir);
}

}  // namespace
#endif
