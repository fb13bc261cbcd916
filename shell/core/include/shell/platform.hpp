#pragma once
// What the portable core asks of the operating system: the program's own file, the
// user's folders, whole small files. One implementation file per platform
// (shell/src/platform_posix.cpp here); nothing else in the core touches these.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

// The running program's own file, links resolved (POSIX: /proc/self/exe).
Result<std::filesystem::path> program_path();

// The user's folder for applications' local data: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share. Fails when neither can be found.
Result<std::filesystem::path> local_data_home();
// The user's folder for applications' caches: $XDG_CACHE_HOME when it is an absolute
// path, else ~/.cache. Fails when neither can be found.
Result<std::filesystem::path> cache_home();

// The whole of a regular file, refused past `max_bytes` (the size is checked on what is
// read, not on what the file announced). Anything but a regular file (a folder, a pipe,
// a device) is refused without being read, so a read never waits on a writer.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces `path` with `bytes` in one rename, the new file readable by the user alone
// from its first byte; a failure leaves the old file as it was and nothing beside it.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace shell
