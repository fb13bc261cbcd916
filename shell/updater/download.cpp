// The package download: one GET, a report per body chunk, the whole package in memory,
// and the signature check over it before it is handed out.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/http.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"
#include "shell/update_download.hpp"
#include "shell/url.hpp"

// GCC 12 pairs asio's inlined frame allocation (aligned_alloc) with its operator delete
// and warns wrongly; the pair is asio's own and matched.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace shell {

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) { return parse_length_value(value); }

BackgroundDigest::BackgroundDigest(const asio::any_io_executor& ex, std::size_t backlog)
    : strand_(asio::make_strand(ex)), backlog_(backlog), state_(std::make_shared<State>()) {}

Task<void> BackgroundDigest::add(std::string chunk) {
  // A queued job costs more than its bytes: counted with it, a stream of tiny chunks
  // stays within the bound too.
  constexpr std::size_t kJobCost = 256;
  std::size_t n = chunk.size() + kJobCost;
  std::size_t waiting = state_->queued.fetch_add(n) + n;
  asio::post(strand_, [state = state_, chunk = std::move(chunk), n]() mutable {
    state->digest.update({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    state->queued.fetch_sub(n);
    http::reuse_chunk(std::move(chunk));
  });
  if (waiting > backlog_) {
    auto waited = drained();
    co_await std::move(waited);
  }
}

Task<std::array<std::uint8_t, 64>> BackgroundDigest::finish() {
  auto waited = drained();
  co_await std::move(waited);
  co_return state_->digest.finish();
}

Task<void> BackgroundDigest::drained() {
  // The strand runs its work in order, so this runs after every chunk handed over.
  auto done = asio::post(strand_, asio::use_awaitable);
  co_await std::move(done);
  // The task is resumed inside the strand's turn: it would hold the strand, and no chunk
  // it hands over from here could be hashed until it next waits. Out of the strand first.
  auto ex = co_await asio::this_coro::executor;
  auto back = asio::post(ex, asio::use_awaitable);
  co_await std::move(back);
}

std::string download_status_error(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + reason_phrase(status) + "`";
}

std::string package_scheme_error(std::string_view url) {
  return "The update package URL must use a secure protocol like `https`: " + std::string(url);
}

Task<Result<PackageBytes>> download_update(const PendingUpdate& update, std::string pubkey, DownloadChunkFn on_chunk) {
  // The release check asks https endpoints only; a package in the clear would let anyone
  // on the way see what is installed and hold it back.
  if (auto url = Url::parse(update.download_url); url && url->scheme() != "https")
    co_return fail(package_scheme_error(update.download_url));
  http::Request request;
  request.url = update.download_url;
  request.headers = update.headers;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) has_accept |= ascii_iequals(name, "Accept");
  if (!has_accept) request.headers.emplace_back("Accept", "application/octet-stream");
  request.user_agent = updater_user_agent(update.current_version);

  auto stream = http::get(std::move(request));
  if (!stream) co_return fail(stream.error());
  auto head = co_await (*stream)->head();
  if (!head) co_return fail(head.error());
  if (head->status < 200 || head->status > 299) co_return fail(download_status_error(head->status));

  std::optional<std::uint64_t> announced;
  if (const std::string* length = head->header("Content-Length")) announced = parse_content_length(*length);

  // The whole package is held in memory: past the bound it is refused, on its
  // announced length before any byte is read, or once that many bytes have come.
  const std::uint64_t bound = update_limits().package_bytes;
  const std::string limit_text = "the limit of " + std::to_string(bound) + " bytes";
  if (announced && *announced > bound)
    co_return fail("the update package from " + update.download_url + " announces " + std::to_string(*announced) +
                   " bytes, more than " + limit_text);

  // A hashed signature covers the package's digest: it is taken chunk by chunk while the
  // transfer goes on. The check itself still comes after the last byte, as before.
  std::optional<BackgroundDigest> digest;
  if (is_prehashed_signature(update.signature)) digest.emplace(co_await asio::this_coro::executor);

  // An honest length saves the copies of a growing buffer, where one is used.
  auto buffer = PackageBytes::for_writing(announced ? static_cast<std::size_t>(*announced) : 0);
  for (;;) {
    auto chunk = co_await (*stream)->next_chunk();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) break;
    std::string& bytes = **chunk;
    if (bytes.empty()) continue;
    if (bytes.size() > bound - buffer.size())
      co_return fail("the update package from " + update.download_url + " is larger than " + limit_text);
    if (on_chunk) on_chunk(bytes.size(), announced);
    const std::span<const std::uint8_t> view{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    auto held = buffer.append(view);
    if (!held) co_return fail(held.error());
    if (digest) {
      auto hashing = digest->add(std::move(bytes));
      co_await std::move(hashing);
    } else {
      http::reuse_chunk(std::move(bytes));
    }
  }
  stream->reset();
  auto complete = buffer.finish();
  if (!complete) co_return fail(complete.error());

  std::optional<std::array<std::uint8_t, 64>> hashed;
  if (digest) {
    auto finishing = digest->finish();
    hashed = co_await std::move(finishing);
  }
  auto verified = verify_update_signature(buffer.bytes(), update.signature, pubkey, hashed);
  if (!verified) co_return fail(verified.error());
  co_return std::move(buffer);
}

}  // namespace shell
