#pragma once
// Names of downloaded files: what a server suggests, made a plain file name of the
// download folder, and the first free one of "name.ext", "name (1).ext", ... there.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell {

// Bytes of a sanitised name; a number added for a free name stays under the file
// systems' 255.
inline constexpr std::size_t kDownloadNameMax = 200;
inline constexpr std::string_view kDownloadFallbackName = "download";
// Numbered names tried before a download gives up on finding one.
inline constexpr unsigned kDownloadNameTries = 10000;

// `suggested` (a server's file name, or the last segment of a URL, already decoded) as
// a plain file name: only what follows its last '/' or '\', no control or direction
// characters (broken UTF-8 becomes '_'), no white space at the ends and no leading dot
// (never hidden, never "." or ".."), at most kDownloadNameMax bytes cut on a character
// boundary with the extension kept, and "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// `name` with the number `n` before its extension: "report (2).csv", "logs (2).tar.gz";
// `n` 0 is `name` itself.
std::string numbered_file_name(std::string_view name, unsigned n);

// Offers `name`, then "name (1)", "name (2)", ..., to `claim` until it takes one, and
// answers the name taken. `claim` answers true when it took the name, false when the
// name is in use, or an error, which ends the search with it.
Result<std::string> claim_free_name(std::string_view name,
                                    const std::function<Result<bool>(const std::string&)>& claim);

}  // namespace shell
