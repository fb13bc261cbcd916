#pragma once
// The self-update component's package download.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "shell/package_bytes.hpp"
#include "shell/result.hpp"
#include "shell/runtime.hpp"
#include "shell/update_signature.hpp"
#include "shell/updater.hpp"

namespace shell {

// The announced length: one or more ASCII digits that fit 64 bits, after at most one '+',
// and nothing else (no minus, no white space).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "`Download request failed with status: 404 Not Found`".
std::string download_status_error(long status);

// The refusal of a package URL that is not https, which is never requested.
std::string package_scheme_error(std::string_view url);

// Per received chunk, before it is appended: its length and the announced length.
using DownloadChunkFn = std::function<void(std::size_t chunk_len, std::optional<std::uint64_t> announced)>;

// A package's digest taken on a strand of `ex` beside the transfer: hashing is the
// costliest step per chunk, and this way the download is on to the next chunk while the
// last one is hashed. The strand keeps the chunks in order.
class BackgroundDigest {
 public:
  explicit BackgroundDigest(const asio::any_io_executor& ex, std::size_t backlog = 8u << 20);

  // Takes the chunk over. When more than `backlog` bytes wait to be hashed the caller
  // waits for them, so a network faster than the hash cannot pile chunks up in memory.
  Task<void> add(std::string chunk);
  // The digest of every chunk added, once all are hashed.
  Task<std::array<std::uint8_t, 64>> finish();

 private:
  struct State {
    PackageDigest digest;
    std::atomic<std::size_t> queued{0};
  };
  Task<void> drained();

  asio::strand<asio::any_io_executor> strand_;
  std::size_t backlog_;
  std::shared_ptr<State> state_;
};

// GETs the package of `update` (an https URL only), reports each chunk, and checks the whole buffer against
// the update's signature and `pubkey` (the configured key text) before answering it.
// The package is held in memory only.
Task<Result<PackageBytes>> download_update(const PendingUpdate& update, std::string pubkey, DownloadChunkFn on_chunk);

}  // namespace shell
