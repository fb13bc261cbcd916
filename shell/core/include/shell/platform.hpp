#pragma once
// What the portable code asks of the operating system, in one place: the program's own
// file, the user's folders, files, memory, threads and processes. One implementation
// file per platform (shell/src/platform_posix.cpp, shell/src/platform_windows.cpp);
// nothing else calls the system for these. Errors are the system's own text followed by
// " (os error N)" (os_error_text, shell/text.hpp, for an errno; on Windows the text of a
// system error code).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// Fills `out` from the system's secure random source (getrandom; BCryptGenRandom).
void random_bytes(std::span<std::uint8_t> out);

// The running program's own file, links resolved (POSIX: /proc/self/exe; Windows: the
// module's file name).
Result<std::filesystem::path> program_path();

// The user's folder for applications' local data: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share; on Windows %LOCALAPPDATA% when absolute, else the known
// folder LocalAppData. Fails "could not resolve the local data folder".
Result<std::filesystem::path> local_data_home();
// The user's folder for applications' caches: $XDG_CACHE_HOME when it is an absolute
// path, else ~/.cache; on Windows the local data folder too. Fails "could not resolve the
// cache folder".
Result<std::filesystem::path> cache_home();

// Starts `program` again in place of this process: on POSIX the process image is
// replaced (execv, `args` its whole argv); on Windows a new process gets this process's
// own command line and this one exits with 0. Returns only when that failed.
Status restart_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` through the Windows shell (ShellExecuteW, verb "open", its window
// shown) with `parameters`, one command-line string; an installer asks the user for
// elevation this way. Not on POSIX, where it fails.
Status open_with_shell(const std::filesystem::path& program, const std::string& parameters);

// The stack size of the calling thread, as the system reports it.
std::optional<std::size_t> current_thread_stack_size();

// Asks for huge pages on a large buffer not yet written (reserved, not resized): tens of
// MiB are then faulted in a few dozen times instead of thousands. Only a hint: nothing
// changes where the system declines (or has no such hint), and a buffer under a few huge
// pages is left alone.
void prefer_huge_pages(void* p, std::size_t n);

// Memory for an allocator that must not allocate: aligned blocks (freed with
// free_aligned) and a message to standard error.
void* allocate_aligned(std::size_t size, std::size_t align);
void free_aligned(void* p);
void write_to_stderr(std::string_view text);

// ---------------------------------------------------------------- files

// The whole of a regular file, refused past `max_bytes` (the size is checked on what is
// read, not on what the file announced). Anything but a regular file (a folder, a pipe,
// a device) is refused without being read, so a read never waits on a writer. Errors end
// with " at path " and the path.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `path` with `bytes` in one rename, the new file readable by the user alone
// from its first byte; a failure leaves the old file as it was and nothing beside it.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` into it, in place.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` over an existing regular file in place, where its folder can no longer
// be written to replace it; never creates a file and never follows a link.
Status overwrite_existing_file(const std::filesystem::path& path, std::string_view bytes);

// A file opened for reading that is known to be a regular file.
class InputFile {
 public:
  // Opens without waiting (a FIFO's open would wait for a writer; a terminal never
  // becomes ours), then refuses anything but a regular file: a folder with the text of
  // EISDIR, anything else (a pipe, a socket, a device) with that of EINVAL.
  static Result<InputFile> open_regular(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The size the system reports now (the file may still change).
  Result<std::uint64_t> size() const;
  // Up to `out.size()` bytes; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  Status rewind();

 private:
  friend class MemoryFile;
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// A new file for writing that did not exist before; a link in its place is not followed.
class OutputFile {
 public:
  // Fails with the system's text followed by " at path " and the path.
  static Result<OutputFile> create_new(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Status write(std::span<const std::uint8_t> bytes);
  // Closes the file; a failure to close is a failure to write.
  Status close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// create_new, write and close in one.
Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A new directory of its own under `root` named `prefix` and six random characters,
// that nobody else can own (mkdtemp; a new name on Windows).
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& root, std::string_view prefix);

// Creates the directory `path`, or accepts a real directory (not a link) already there.
// Fails with the system's text followed by " at path " and the path.
Status make_directory(const std::filesystem::path& path);

// An anonymous in-memory file, written like a file and then sealed and mapped read-only:
// bytes written land in memory the kernel hands out without a fault per page.
class MemoryFile {
 public:
  // None where the system has no such file, or where writing one could end the process
  // (a file size limit): the caller keeps its bytes on the heap.
  static std::optional<MemoryFile> create(const char* name);
  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&& other) noexcept;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  // Each fails with the system's text alone (strerror).
  Status append(std::span<const std::uint8_t> bytes);
  // Moves the rest of `file` to the end, by the kernel where it can (the bytes never pass
  // through this process's memory), but never more than `max_bytes` + 1 bytes: a count
  // past `max_bytes` tells the caller the file is larger than that. Answers the count;
  // errors are a read's (os_error_text).
  Result<std::uint64_t> append_rest_of(InputFile& file, std::uint64_t max_bytes);
  // No byte can change once sealed.
  Status seal();
  // Maps the bytes read-only, for bytes(); the mapping keeps the file.
  Status map();
  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return size_; }
  // Unmapped: `out.size()` bytes from `offset`, which must lie within size().
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The file itself, to hand to another process once sealed: its descriptor, which stays
  // this object's; -1 once mapped, and where the system has no such file.
  int descriptor() const { return fd_; }

 private:
  MemoryFile() = default;
  void release();
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace shell
