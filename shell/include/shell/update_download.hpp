#pragma once
// The self-update component's package download.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/update_install.hpp"
#include "shell/updater.hpp"

namespace shell {

// The announced length: one or more ASCII digits that fit 64 bits, and nothing else (no
// sign, no white space).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "`Download request failed with status: 404 Not Found`".
std::string download_status_error(long status);

// Per received chunk, before it is appended: its length and the announced length.
using DownloadChunkFn = std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> announced)>;

// GETs the package of `update`, reports each chunk, and checks the whole buffer against
// the update's signature and `pubkey` (the configured key text) before answering it.
// The package is held in memory only.
Task<Result<std::vector<std::uint8_t>>> download_update(const PendingUpdate& update, std::string pubkey,
                                                        DownloadChunkFn on_chunk);

}  // namespace shell
