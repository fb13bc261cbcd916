// The install step. The Windows part (package kinds, archive, installer command lines)
// is portable code; on Windows the installer is then started and the program ends, on
// Linux a program package takes the place of the running program's file.
#ifndef _WIN32
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

#include "shell/platform.hpp"
#include "shell/text.hpp"
#include "shell/update_install.hpp"

namespace fs = std::filesystem;

namespace shell {

namespace {

bool starts_with_bytes(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> magic) {
  if (b.size() < magic.size()) return false;
  std::size_t i = 0;
  for (auto m : magic) {
    if (b[i++] != m) return false;
  }
  return true;
}

// A new directory of its own under `root`, that nobody else can own.
Result<fs::path> new_update_dir(const fs::path& root) { return make_private_dir(root, "lumoria-update-"); }

// ------------------------------------------------------------- zip archives

std::string zip_error_text(zip_error_t* err) {
  int code = zip_error_code_zip(err);
  std::string reason = zip_error_strerror(err);
  switch (code) {
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      return "i/o error";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + reason;
    default:
      return "invalid Zip archive: " + reason;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct EntryPlan {
  zip_uint64_t index;
  std::vector<std::string> parts;  // relative path, no "", "." or ".."
  bool directory;
};

// Splits an entry name into the parts of a path that stays inside the extraction
// directory; refuses absolute names and "..". Both slashes count as separators, as
// they do where the installer runs.
Result<std::vector<std::string>> entry_parts(const std::string& name) {
  auto refuse = [&](const char* why) {
    return fail("invalid Zip archive: entry \"" + name + "\" " + why);
  };
  if (name.empty()) return refuse("has an empty name");
  if (name[0] == '/' || name[0] == '\\') return refuse("has an absolute path");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return refuse("has an absolute path");
  }
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur == "..") return false;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      if (!flush()) return refuse("would be extracted outside its directory");
    } else {
      cur += c;
    }
  }
  if (!flush()) return refuse("would be extracted outside its directory");
  return parts;
}

// The file type bits of a Unix mode, as a zip entry made on Unix records them.
constexpr zip_uint32_t kUnixTypeMask = 0170000, kUnixLink = 0120000, kUnixFile = 0100000, kUnixDir = 0040000;

Result<std::vector<EntryPlan>> plan_extraction(zip_t* za) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<EntryPlan> plan;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return fail(zip_error_text(zip_get_error(za)));
    std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) {
      return fail(zip_error_text(zip_get_error(za)));
    }
    if (name.empty()) return fail("invalid Zip archive: an entry has an empty name");
    bool directory = name.back() == '/' || name.back() == '\\';
    if (opsys == ZIP_OPSYS_UNIX) {
      auto type = (attributes >> 16) & kUnixTypeMask;
      if (type == kUnixLink) return fail("invalid Zip archive: entry \"" + name + "\" is a symbolic link");
      if (type != 0 && type != kUnixFile && type != kUnixDir) {
        return fail("invalid Zip archive: entry \"" + name + "\" is not a file or directory");
      }
      if (type == kUnixDir) directory = true;
    }
    auto parts = entry_parts(name);
    if (!parts) return fail(parts.error());
    if (parts->empty() && !directory) return fail("invalid Zip archive: entry \"" + name + "\" has no file name");
    plan.push_back({index, std::move(*parts), directory});
  }
  return plan;
}

// Creates the directories of `parts` below `root`; each must be a directory we made or
// one that is already a real directory (links were refused before anything was written).
Result<fs::path> make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path p = root;
  for (std::size_t i = 0; i < count; ++i) {
    p /= parts[i];
    if (auto made = make_directory(p); !made) return fail(made.error());
  }
  return p;
}

Status extract_entry(zip_t* za, const EntryPlan& entry, const fs::path& root) {
  if (entry.directory) {
    auto dir = make_dirs(root, entry.parts, entry.parts.size());
    return dir ? ok() : fail(dir.error());
  }
  auto dir = make_dirs(root, entry.parts, entry.parts.size() - 1);
  if (!dir) return fail(dir.error());
  fs::path path = *dir / entry.parts.back();

  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, entry.index, 0));
  if (!file) return fail(zip_error_text(zip_get_error(za)));
  auto out = OutputFile::create_new(path);
  if (!out) return fail(out.error());
  Status st = ok();
  std::vector<std::uint8_t> buf(64 * 1024);
  while (st) {
    zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0) {
      st = fail(zip_error_text(zip_file_get_error(file.get())));
      break;
    }
    if (n == 0) break;
    st = out->write({buf.data(), static_cast<std::size_t>(n)});
  }
  auto closed = out->close();
  return st ? closed : st;
}

}  // namespace

// ------------------------------------------------------------- package kinds

Result<PackageKind> package_kind(std::span<const std::uint8_t> b) {
  if (b.size() >= 4 && b[0] == 0x50 && b[1] == 0x4B &&
      ((b[2] == 0x03 && b[3] == 0x04) || (b[2] == 0x05 && b[3] == 0x06) || (b[2] == 0x07 && b[3] == 0x08))) {
    return PackageKind::ZipArchive;
  }
  if (starts_with_bytes(b, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) return PackageKind::ZipArchive;
  if (starts_with_bytes(b, {0x4D, 0x5A})) return PackageKind::InstallerExe;
  if (starts_with_bytes(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::WindowsInstaller;
  if (starts_with_bytes(b, {0x7F, 0x45, 0x4C, 0x46})) return PackageKind::Program;
  return fail("invalid updater binary format");
}

Result<fs::path> extract_zip_archive(std::span<const std::uint8_t> bytes, const fs::path& temp_root) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return fail(text);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    std::string text = zip_error_text(&err);
    zip_source_free(src);
    zip_error_fini(&err);
    return fail(text);
  }
  zip_error_fini(&err);

  // Every entry is checked before anything is written, so a refused archive leaves nothing.
  auto plan = plan_extraction(za.get());
  if (!plan) return fail(plan.error());

  auto dir = new_update_dir(temp_root);
  if (!dir) return fail(dir.error());
  for (const auto& entry : *plan) {
    auto st = extract_entry(za.get(), entry, *dir);
    if (!st) {
      std::error_code ec;
      fs::remove_all(*dir, ec);
      return fail(st.error());
    }
  }
  return *dir;
}

Result<InstallerFile> find_installer_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec.value()));
    if (it->symlink_status().type() != fs::file_type::regular) continue;
    auto ext = it->path().extension();
    if (ext == ".exe") return InstallerFile{PackageKind::InstallerExe, it->path()};
    if (ext == ".msi") return InstallerFile{PackageKind::WindowsInstaller, it->path()};
  }
  if (ec) return fail(os_error_text(ec.value()));
  return fail("binary for the current target not found in the archive");
}

Result<InstallerFile> prepare_windows_installer(std::span<const std::uint8_t> bytes, const fs::path& temp_root) {
  auto kind = package_kind(bytes);
  if (!kind) return fail(kind.error());
  switch (*kind) {
    case PackageKind::ZipArchive: {
      auto dir = extract_zip_archive(bytes, temp_root);
      if (!dir) return fail(dir.error());
      return find_installer_in(*dir);
    }
    case PackageKind::InstallerExe:
    case PackageKind::WindowsInstaller: {
      auto dir = new_update_dir(temp_root);
      if (!dir) return fail(dir.error());
      fs::path path = *dir / (*kind == PackageKind::InstallerExe ? "installer.exe" : "installer.msi");
      auto st = write_new_file(path, bytes);
      if (!st) return fail(st.error());
      return InstallerFile{*kind, path};
    }
    case PackageKind::Program:
      break;
  }
  return fail("the update package is a program file, not a Windows installer");
}

// ------------------------------------------------------------- installer command lines

WindowsInstallSettings windows_install_settings(const Json& updater_settings) {
  WindowsInstallSettings s;
  if (const Json* mode = json_pointer(updater_settings, "/windows/installMode"); mode && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "basicUi") s.mode = InstallMode::BasicUi;
    else if (m == "quiet") s.mode = InstallMode::Quiet;
  }
  if (const Json* args = json_pointer(updater_settings, "/windows/installerArgs"); args && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) s.installer_args.push_back(a.get<std::string>());
    }
  }
  return s;
}

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

namespace {

// A value in the Windows Installer's property syntax: in quotes, inner quotes doubled.
std::string msi_property_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

InstallerCommand installer_command(const InstallerFile& installer, const WindowsInstallSettings& settings,
                                   const std::vector<std::string>& program_args) {
  InstallerCommand cmd;
  if (installer.kind == PackageKind::WindowsInstaller) {
    cmd.program = "msiexec.exe";
    cmd.args = {"/i", installer.path.string()};
    switch (settings.mode) {
      case InstallMode::Passive: cmd.args.emplace_back("/passive"); break;
      case InstallMode::Quiet: cmd.args.emplace_back("/quiet"); break;
      case InstallMode::BasicUi: cmd.args.emplace_back("/qb"); break;
    }
    cmd.args.emplace_back("/promptrestart");
    cmd.args.emplace_back("AUTOLAUNCHAPP=True");
    std::string joined;
    for (const auto& a : program_args) {
      if (!joined.empty()) joined += ' ';
      joined += quote_windows_arg(a);
    }
    cmd.args.push_back("LAUNCHAPPARGS=" + msi_property_value(joined));
    for (const auto& a : settings.installer_args) cmd.args.push_back(a);
    // msiexec reads its own command line: the path is quoted, switches and properties
    // (already in property syntax) go as they are.
    for (std::size_t i = 0; i < cmd.args.size(); ++i) {
      if (!cmd.parameters.empty()) cmd.parameters += ' ';
      cmd.parameters += i == 1 ? quote_windows_arg(cmd.args[i]) : cmd.args[i];
    }
  } else {
    cmd.program = installer.path.string();
    switch (settings.mode) {
      case InstallMode::Passive: cmd.args.emplace_back("/P"); break;
      case InstallMode::Quiet: cmd.args.emplace_back("/S"); break;
      case InstallMode::BasicUi: break;
    }
    cmd.args.emplace_back("/UPDATE");
    // The configured extra arguments go before the program's, since everything after
    // "/ARGS" belongs to the program.
    for (const auto& a : settings.installer_args) cmd.args.push_back(a);
    cmd.args.emplace_back("/ARGS");
    for (const auto& a : program_args) cmd.args.push_back(a);
    for (const auto& a : cmd.args) {
      if (!cmd.parameters.empty()) cmd.parameters += ' ';
      cmd.parameters += quote_windows_arg(a);
    }
  }
  return cmd;
}

// ------------------------------------------------------------- the program kept beside

fs::path previous_program_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".previous");
}

Status restore_previous_program(const fs::path& target) {
  fs::path previous = previous_program_path(target);
  std::error_code ec;
  fs::rename(previous, target, ec);
  if (ec) return fail("cannot put back the previous program " + previous.string() + ": " + os_error_text(ec.value()));
  return ok();
}

#ifndef _WIN32
// ------------------------------------------------------------- the Linux install step

namespace {

#if defined(__x86_64__)
constexpr unsigned kHostMachine = EM_X86_64;
constexpr const char* kHostName = "x86-64";
#elif defined(__aarch64__)
constexpr unsigned kHostMachine = EM_AARCH64;
constexpr const char* kHostName = "AArch64";
#elif defined(__i386__)
constexpr unsigned kHostMachine = EM_386;
constexpr const char* kHostName = "x86";
#elif defined(__arm__)
constexpr unsigned kHostMachine = EM_ARM;
constexpr const char* kHostName = "ARM";
#elif defined(__riscv)
constexpr unsigned kHostMachine = EM_RISCV;
constexpr const char* kHostName = "RISC-V";
#else
#error "the machine type of this architecture is not known to the install step"
#endif
constexpr unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kHostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

template <class Ehdr, class Phdr>
Status check_elf_header(std::span<const std::uint8_t> b) {
  auto refuse = [](const std::string& why) {
    return fail(std::string("the update package is not a program for this machine (") + kHostName + ", " +
                (kHostClass == ELFCLASS64 ? "64" : "32") + "-bit): " + why);
  };
  if (b.size() < sizeof(Ehdr)) return refuse("its ELF header is cut short");
  Ehdr h;
  std::memcpy(&h, b.data(), sizeof h);  // same class and byte order as this machine, tested before
  if (h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT || h.e_ehsize != sizeof(Ehdr))
    return refuse("its ELF header is malformed");
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return refuse("it is not an executable (ELF type " + std::to_string(h.e_type) + ")");
  if (h.e_machine != kHostMachine)
    return refuse("it is built for another architecture (ELF machine " + std::to_string(h.e_machine) + ")");
  if (h.e_entry == 0) return refuse("it has no entry point");
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(Phdr) || h.e_phoff > b.size() ||
      (b.size() - h.e_phoff) / sizeof(Phdr) < h.e_phnum)
    return refuse("its program headers are missing or cut short");
  return ok();
}

}  // namespace

Status check_program_for_this_machine(std::span<const std::uint8_t> b) {
  if (b.size() < EI_NIDENT || !starts_with_bytes(b, {0x7F, 0x45, 0x4C, 0x46}))
    return fail("the update package is not a program for this machine: it is not an ELF file");
  if (b[EI_CLASS] != kHostClass) {
    return fail(std::string("the update package is not a program for this machine (") + kHostName + ", " +
                (kHostClass == ELFCLASS64 ? "64" : "32") + "-bit): it is a " +
                (b[EI_CLASS] == ELFCLASS64 ? "64-bit" : b[EI_CLASS] == ELFCLASS32 ? "32-bit" : "malformed") +
                " ELF file");
  }
  if (b[EI_DATA] != kHostData) {
    return fail(std::string("the update package is not a program for this machine (") + kHostName +
                "): its byte order is not this machine's");
  }
  if constexpr (kHostClass == ELFCLASS64) return check_elf_header<Elf64_Ehdr, Elf64_Phdr>(b);
  else return check_elf_header<Elf32_Ehdr, Elf32_Phdr>(b);
}

namespace {

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

tl::unexpected<InstallFailure> refuse_package(std::string text) { return tl::unexpected(InstallFailure{std::move(text), false}); }
tl::unexpected<InstallFailure> refused_by_machine(std::string text) { return tl::unexpected(InstallFailure{std::move(text), true}); }

// The loader a program asks for (its PT_INTERP), when its headers name one within the file.
std::optional<std::string> program_loader(std::span<const std::uint8_t> b) {
  using Ehdr = std::conditional_t<kHostClass == ELFCLASS64, Elf64_Ehdr, Elf32_Ehdr>;
  using Phdr = std::conditional_t<kHostClass == ELFCLASS64, Elf64_Phdr, Elf32_Phdr>;
  if (!check_program_for_this_machine(b)) return std::nullopt;
  Ehdr h;
  std::memcpy(&h, b.data(), sizeof h);
  for (std::size_t i = 0; i < h.e_phnum; ++i) {
    Phdr ph;
    std::memcpy(&ph, b.data() + h.e_phoff + i * sizeof(Phdr), sizeof ph);
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_offset > b.size() || ph.p_filesz > b.size() - ph.p_offset) return std::nullopt;
    std::string path(reinterpret_cast<const char*>(b.data() + ph.p_offset), ph.p_filesz);
    if (auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
    return path;
  }
  return std::nullopt;
}

// The last non-empty line of what a program wrote to its errors, without the program's
// own path in front (the loader names the file it could not start), control characters
// made blanks. Only a whole line of a few hundred bytes is quoted: `whole` is false when
// the output was cut, and its last piece of a line is left out.
std::string last_error_line(std::string text, bool whole, const std::string& program) {
  if (!whole) {
    auto nl = text.rfind('\n');
    text.resize(nl == std::string::npos ? 0 : nl);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  if (text.rfind(program + ": ", 0) == 0) text.erase(0, program.size() + 2);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text.size() <= 300 ? text : std::string();
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

InstallStatus check_program_starts(const fs::path& program, std::span<const std::uint8_t> bytes,
                                   std::chrono::milliseconds limit) {
  const std::string prefix = "the new program does not start: ";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return refused_by_machine(prefix + "no pipe for its output (" + os_error_text(errno) + ")");
  Fd errors{pipe_fds[0]}, errors_w{pipe_fds[1]};

  // No input, no output but its errors, nothing else of this process's files, default
  // signal handling, and a process group of its own so that a stop reaches all of it.
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, errors_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string path = program.string();
  std::string flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t pid = -1;
  int spawned = 0;
  for (;;) {
    spawned = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv, environ);
    // A file just written is busy while a process forked elsewhere in this program still
    // holds its descriptor; that passes once that process has started its own program.
    if (spawned != ETXTBSY || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(errors_w.fd);
  errors_w.fd = -1;
  if (spawned != 0) {
    if (spawned == ENOENT) {
      auto loader = program_loader(bytes);
      return refuse_package(prefix + "its program loader " + (loader ? *loader + " " : std::string()) + "is missing (" +
                            os_error_text(spawned) + ")");
    }
    std::string text = prefix + "it cannot be run (" + os_error_text(spawned) + ")";
    // The file's own format is at fault; anything else is this machine's limits or its
    // mount options.
    if (spawned == ENOEXEC || spawned == ELIBBAD || spawned == EINVAL || spawned == EISDIR) return refuse_package(text);
    return refused_by_machine(text);
  }

  // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
  Fd exited{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  std::string output;
  bool output_cut = false;
  constexpr std::size_t kKeptOutput = 4096;
  auto read_output = [&] {
    char buf[4096];
    ssize_t got = ::read(errors.fd, buf, sizeof buf);
    if (got > 0) {
      auto n = static_cast<std::size_t>(got);
      output_cut |= n > kKeptOutput - output.size();
      output.append(buf, std::min(n, kKeptOutput - output.size()));
    }
    return got;
  };
  bool output_open = true;
  int status = 0;
  std::optional<InstallFailure> stopped;  // why the wait ended before the program did
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      stopped = InstallFailure{prefix + "waiting for it failed (" + os_error_text(errno) + ")", true};
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", static_cast<double>(limit.count()) / 1000.0);
      stopped = InstallFailure{prefix + "it did not answer --version within " + secs + " s and was stopped", false};
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (output_open) fds[n++] = {errors.fd, POLLIN, 0};
    if (exited.fd >= 0) fds[n++] = {exited.fd, POLLIN, 0};
    // Without a process descriptor (an old kernel) the end is looked for now and then.
    int wait_ms = static_cast<int>(exited.fd >= 0 ? left.count() : std::min<long long>(left.count(), 20));
    if (::poll(fds, n, wait_ms) <= 0) continue;
    if (output_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && read_output() <= 0) output_open = false;
  }
  if (stopped) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(std::move(*stopped));
  }
  // What it wrote just before it ended may still wait in the pipe.
  if (output_open && ::fcntl(errors.fd, F_SETFL, O_NONBLOCK) == 0) {
    while (read_output() > 0) {
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = WIFEXITED(status) ? "--version ended with exit status " + std::to_string(WEXITSTATUS(status))
                                      : "--version was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                            ::strsignal(WTERMSIG(status)) + ")";
  std::string line = last_error_line(std::move(output), !output_cut, path);
  return refuse_package(prefix + why + (line.empty() ? std::string() : ": " + line));
}

InstallStatus replace_program_file(std::span<const std::uint8_t> bytes, const fs::path& target,
                                   std::chrono::milliseconds start_limit) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // A program this user cannot replace (a system package's, a read-only folder) is left
  // alone before anything is written; its own package manager updates it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return refused_by_machine("cannot replace the program file " + target.string() + ": its folder is not writable (" +
                              os_error_text(errno) +
                              "); a program installed for the whole system is updated by its package manager");
  }
  std::string tmp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return refused_by_machine("cannot replace the program file " + target.string() + ": " + os_error_text(errno) +
                              " at path " + tmp);
  }
  // The new program is written beside the old one, synced and started once; only then
  // does one rename put it in place, so on any failure the old file is there as it was.
  auto discard = [&](const std::string& text) {
    ::unlink(tmp.c_str());
    return "cannot replace the program file " + target.string() + ": " + text + "; the program file is unchanged";
  };
  auto st = write_all(fd, bytes.data(), bytes.size());
  if (st && ::fsync(fd) != 0) st = fail(os_error_text(errno));
  if (st && ::fchmod(fd, 0755) != 0) st = fail(os_error_text(errno));
  if (::close(fd) != 0 && st) st = fail(os_error_text(errno));
  if (!st) return refused_by_machine(discard(st.error()));
  // A program that cannot start (a library or its loader missing here) would leave the
  // user with no client at all once it is in place.
  if (auto starts = check_program_starts(tmp, bytes, start_limit); !starts) {
    ::unlink(tmp.c_str());
    starts.error().text += "; the program file is unchanged";
    return starts;
  }
  // The old program stays reachable under a second name, so that a new version that
  // fails to start can be undone.
  std::string previous = previous_program_path(target).string();
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return refused_by_machine(discard(os_error_text(errno) + " at path " + previous));
  if (::link(target.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
    return refused_by_machine(discard(os_error_text(errno) + " at path " + previous));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return refused_by_machine(discard(os_error_text(errno)));
  // The rename is only durable once the directory is on disk too; it has taken place
  // either way, so a failure here does not undo the install.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

InstallStatus install_update(std::span<const std::uint8_t> bytes, const InstallOptions& options) {
  auto kind = package_kind(bytes);
  if (!kind) return refuse_package(kind.error());
  if (*kind != PackageKind::Program) {
    return refuse_package("the update package is a Windows installer package; this platform installs only a program "
                          "file (ELF executable or AppImage)");
  }
  if (auto fits = check_program_for_this_machine(bytes); !fits) return refuse_package(fits.error());
  fs::path target;
  if (options.target) {
    target = *options.target;
  } else {
    auto self = program_path();
    if (!self) return refused_by_machine(self.error());
    target = *self;
  }
  return replace_program_file(bytes, target, options.start_limit);
}

#else
// ------------------------------------------------------------- the Windows install step

// No check of the executable beyond its kind: what an installer is, is the installer's
// own business, and Windows tells when it cannot start it.
InstallStatus install_update(std::span<const std::uint8_t> bytes, const InstallOptions& options) {
  auto refuse = [](std::string text) { return tl::unexpected(InstallFailure{std::move(text), false}); };
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return refuse(os_error_text(ec.value()));
  auto installer = prepare_windows_installer(bytes, temp);
  if (!installer) return refuse(installer.error());
  auto command = installer_command(*installer, options.windows, options.program_args);
  if (options.before_exit) options.before_exit();
  // Whether it started or not, the installer's work begins and this program's ends.
  (void)open_with_shell(command.program, command.parameters);
  std::fflush(nullptr);
  std::_Exit(0);
}
#endif

}  // namespace shell
