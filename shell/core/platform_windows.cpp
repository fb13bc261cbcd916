// The platform functions on Windows (see platform.hpp). Error numbers are system error
// codes (GetLastError), their texts the system's messages.
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <malloc.h>
#include <utility>

#include "shell/platform.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Converts UTF-16 to UTF-8 in two passes: the first call, with no output buffer, returns the byte
// count needed, and the second fills a string of that size. A zero length returns early because
// the conversion call treats zero as failure; if measuring fails the result is an empty string,
// not an error.
std::string utf8_of(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

// A system error code's message, as os_error_text gives an errno's.
std::string system_error_text(int error) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the message and stores its pointer
  // through the buffer argument, which is why the address of text is passed cast to the buffer
  // type; that allocation is released with LocalFree below.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  // System messages end in a line break, so trailing CR, LF and spaces are cut; for error 5 the
  // result is the message text followed by " (os error 5)".
  if (n > 0 && text) {
    message = utf8_of(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
  } else {
    message = "Unknown error";
  }
  if (text) ::LocalFree(text);
  return message + " (os error " + std::to_string(error) + ")";
}

// Reads GetLastError at the moment of the call, so it must run before any other system call that
// may change the thread's last error.
std::string last_error_text() { return system_error_text(static_cast<int>(::GetLastError())); }

// InputFile and OutputFile keep their handle as an integer; these two convert between that integer
// and HANDLE without changing its bits.
HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t to_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
// Marks an object that holds no handle, after a move or a close; destructors and close then
// release nothing.
constexpr std::intptr_t kNone = -1;  // INVALID_HANDLE_VALUE

}  // namespace

// Fills the buffer from the system-preferred generator in pieces of at most 1 MiB (2^20 bytes), as
// the call takes a 32-bit count; 3 MiB takes three calls. A call that reports failure adds nothing
// and the same piece is requested again, so the function returns only once every byte is filled.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - got, 1u << 20));
    if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + got, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) got += n;
  }
}

// The buffer starts at 260 wide characters and doubles (520, 1040, ...) while the call fills it
// completely, because a truncated path comes back with a length equal to the buffer size; only a
// shorter length proves the whole path fit. Zero means the call failed.
Result<fs::path> program_path() {
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(last_error_text());
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<fs::path> local_data_home() {
  // 32768 wide characters is the largest value an environment variable can hold. The variable is
  // used only when it is set, fits the buffer (a larger need makes the call return that need,
  // which is not below the size) and is an absolute path; anything else falls through to the
  // known-folder lookup.
  wchar_t env[32768];
  DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", env, static_cast<DWORD>(std::size(env)));
  if (n > 0 && n < std::size(env) && fs::path(env).is_absolute()) return fs::path(env);
  wchar_t* known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)) && known) {
    fs::path dir(known);
    ::CoTaskMemFree(known);
    return dir;
  }
  // The folder string is freed on the failure path too, since the lookup may set it even when it
  // reports an error.
  if (known) ::CoTaskMemFree(known);
  return fail("could not resolve the local data folder");
}

Result<fs::path> cache_home() {
  // The same folder as local_data_home; only the error text differs.
  auto dir = local_data_home();
  if (!dir) return fail("could not resolve the cache folder");
  return dir;
}

Status restart_program(const fs::path& program, const std::vector<std::string>&) {
  // Every C stream is flushed first because std::_Exit below ends the process without flushing
  // buffers or running exit handlers.
  std::fflush(nullptr);
  // The command line as this process got it: Windows programs read their own.
  std::wstring command_line = ::GetCommandLineW();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The child runs program with this process's own command line, environment and current
  // directory; inheritable handles are not passed on.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail(program.string() + ": " + last_error_text());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // The child is not waited for, so its handles are closed above and this process ends here with
  // status 0; the function returns only when the child could not be started.
  std::_Exit(0);
}

Status open_with_shell(const fs::path& program, const std::string& parameters) {
  // The UTF-8 parameters are widened with the same measure-then-fill pattern as utf8_of; empty
  // parameters hand the shell a null pointer instead of an empty string.
  std::wstring wide;
  if (!parameters.empty()) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, parameters.data(), static_cast<int>(parameters.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, parameters.data(), static_cast<int>(parameters.size()), wide.data(), n);
  }
  auto result = reinterpret_cast<std::intptr_t>(
      ::ShellExecuteW(nullptr, L"open", program.c_str(), wide.empty() ? nullptr : wide.c_str(), nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors, most of them system error codes.
  if (result <= 32) return fail(program.string() + ": " + system_error_text(static_cast<int>(result)));
  return ok();
}

std::optional<std::size_t> current_thread_stack_size() {
  // The limits bound the whole reserved stack of the calling thread, not just the part in use; an
  // empty or inverted range yields no value.
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  if (high <= low) return std::nullopt;
  return static_cast<std::size_t>(high - low);
}

void prefer_huge_pages(void*, std::size_t) {}  // large pages need a privilege users lack

// Memory from here must be released through free_aligned, not free, and the alignment must be a
// power of two, as _aligned_malloc requires.
void* allocate_aligned(std::size_t size, std::size_t align) { return ::_aligned_malloc(size, align); }
void free_aligned(void* p) { ::_aligned_free(p); }

void write_to_stderr(std::string_view text) {
  // One write of the raw bytes to the standard error handle; the count written and any failure are
  // ignored, and the length is cast to 32 bits.
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// ---------------------------------------------------------------- files

namespace {

// Lets other openers read, write, delete or rename the file while this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes in pieces of at most 1 GiB (2^30 bytes) to fit the 32-bit count and loops on short
// writes, advancing by what was written. A call that succeeds yet writes nothing is reported as a
// write fault, since looping on it would never end.
Status write_all(HANDLE h, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr)) return fail(last_error_text());
    if (written == 0) return fail(system_error_text(ERROR_WRITE_FAULT));
    data += written;
    size -= written;
  }
  return ok();
}

// One read of at most 1 GiB; zero bytes means end of input. A broken pipe, which a read reports
// once a pipe's writer has closed, is returned as that same zero instead of an error.
Result<std::size_t> read_some(HANDLE h, std::uint8_t* out, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(h, out, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(last_error_text());
  }
  return static_cast<std::size_t>(got);
}

}  // namespace

// The user's own folders give a new file the user's access alone.
Status write_private_file(const fs::path& path, std::string_view bytes) {
  // Writes to a sibling with ".tmp" appended (settings.json becomes settings.json.tmp) and renames
  // it over the target, so readers see either the old file or the whole new one. Sharing mode 0
  // keeps others from opening the temporary file while it is written.
  fs::path tmp = path;
  tmp += ".tmp";
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text() + " at path " + tmp.string());
  auto st = write_all(h, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!st) st = fail(st.error() + " at path " + tmp.string());
  // A close error is recorded only if nothing failed before, so the first error is the one
  // returned.
  if (!::CloseHandle(h) && st) st = fail(last_error_text() + " at path " + tmp.string());
  // Write-through makes the rename return only after it has been flushed to disk.
  if (st && !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    st = fail(last_error_text() + " at path " + path.string());
  // Any failure removes the temporary file; the target changes only through a successful rename.
  if (!st) ::DeleteFileW(tmp.c_str());
  return st;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  // CREATE_ALWAYS creates the file or truncates an existing one; others may read it during the
  // write but may not write or delete it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  auto st = write_all(h, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!::CloseHandle(h) && st) st = fail(last_error_text());
  return st;
}

Status overwrite_existing_file(const fs::path& path, std::string_view bytes) {
  // TRUNCATE_EXISTING fails when the file does not exist, and opening the reparse point itself
  // means a link is opened as the link rather than followed to its target.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  // Anything that is not a disk file, such as a pipe or a device, is refused with
  // ERROR_INVALID_FUNCTION before any byte is written.
  auto st = ::GetFileType(h) == FILE_TYPE_DISK ? ok() : fail(system_error_text(ERROR_INVALID_FUNCTION));
  if (st) st = write_all(h, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!::CloseHandle(h) && st) st = fail(last_error_text());
  return st;
}

Result<InputFile> InputFile::open_regular(const fs::path& path) {
  // Backup semantics open a folder too, so that it is told apart from a missing file.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
  // The handle is wrapped at once, so every early return below closes it through the destructor.
  InputFile file(to_int(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_error_text());
  // A folder opens successfully with backup semantics, so the attribute check turns it into
  // ERROR_DIRECTORY.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(system_error_text(ERROR_DIRECTORY));
  if (::GetFileType(h) != FILE_TYPE_DISK) return fail(system_error_text(ERROR_INVALID_FUNCTION));
  return file;
}

// The source is left holding kNone so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    // The handle already held is closed before taking over the other one; self-assignment changes
    // nothing.
    if (handle_ != kNone) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}
InputFile::~InputFile() {
  if (handle_ != kNone) ::CloseHandle(handle_of(handle_));
}

// Reports the file's current size, independent of the read position.
Result<std::uint64_t> InputFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) return fail(last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> out) { return read_some(handle_of(handle_), out.data(), out.size()); }

// Puts the read position back at the first byte so the file can be read again from the start.
Status InputFile::rewind() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(handle_of(handle_), zero, nullptr, FILE_BEGIN)) return fail(last_error_text());
  return ok();
}

Result<OutputFile> OutputFile::create_new(const fs::path& path) {
  // CREATE_NEW fails on anything already there, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error_text() + " at path " + path.string());
  // No other opener may share the file while this object holds the handle.
  return OutputFile(to_int(h));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}
// Errors from closing here are lost; calling close first is the way to see them.
OutputFile::~OutputFile() { (void)close(); }

Status OutputFile::write(std::span<const std::uint8_t> bytes) { return write_all(handle_of(handle_), bytes.data(), bytes.size()); }

Status OutputFile::close() {
  if (handle_ == kNone) return ok();
  // The stored handle is replaced by kNone before CloseHandle runs, so even a failed close is not
  // repeated by a later close or by the destructor.
  if (!::CloseHandle(handle_of(std::exchange(handle_, kNone)))) return fail(last_error_text());
  return ok();
}

Result<fs::path> make_private_dir(const fs::path& root, std::string_view prefix) {
  // Each random byte picks one of these 62 characters by remainder: byte 200 gives 200 % 62 = 14,
  // the letter O.
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The name is the prefix plus six such characters. Only a name clash tries again, with fresh
  // bytes, for at most 101 attempts in all; any other error fails at once.
  for (int attempt = 0;; ++attempt) {
    std::uint8_t random[6];
    random_bytes(random);
    std::string name(prefix);
    for (auto b : random) name += kLetters[b % (sizeof kLetters - 1)];
    fs::path dir = root / name;
    // Created with default security, so the new folder takes its access from its parent.
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS || attempt >= 100) return fail(system_error_text(static_cast<int>(e)) + " at path " + dir.string());
  }
}

Status make_directory(const fs::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return ok();
  DWORD e = ::GetLastError();
  // The error code is saved first because reading the attributes changes the thread's last error.
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  // An existing path is accepted only as a real folder: a file, a junction or a symbolic link to a
  // folder all fail with the original error.
  bool real_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (e != ERROR_ALREADY_EXISTS || !real_dir) return fail(system_error_text(static_cast<int>(e)) + " at path " + path.string());
  return ok();
}

// ---------------------------------------------------------------- in-memory files

// None here: the package stays on the heap.
std::optional<MemoryFile> MemoryFile::create(const char*) { return std::nullopt; }

// Moves only transfer the three fields; on this system no object ever holds a file or a mapping,
// so there is nothing to release.
MemoryFile::MemoryFile(MemoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}
MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}
MemoryFile::~MemoryFile() = default;
void MemoryFile::release() {}
// Every operation on an in-memory file fails with the same text, and bytes is always empty.
Status MemoryFile::append(std::span<const std::uint8_t>) { return fail("no in-memory files on this system"); }
Status MemoryFile::seal() { return fail("no in-memory files on this system"); }
Status MemoryFile::map() { return fail("no in-memory files on this system"); }
std::span<const std::uint8_t> MemoryFile::bytes() const { return {}; }
Result<std::uint64_t> MemoryFile::append_rest_of(InputFile&, std::uint64_t) {
  return fail("no in-memory files on this system");
}
Status MemoryFile::read_at(std::uint64_t, std::span<std::uint8_t>) const { return fail("no in-memory files on this system"); }

}  // namespace shell
