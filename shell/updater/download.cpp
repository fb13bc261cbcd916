// The package download: one GET, a report per body chunk, the whole package in memory,
// and the signature check over it before it is handed out.
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/http.hpp"
#include "shell/text.hpp"
#include "shell/update_download.hpp"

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

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A package of many MiB is written once, front to back: in large pages the first touch
// of each costs one fault per 2 MiB instead of one per 4 KiB.
void advise_large_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) { return parse_ascii_digits(value); }

std::string download_status_error(long status) {
  return "`Download request failed with status: " + std::to_string(status) + " " + reason_phrase(status) + "`";
}

Task<Result<std::vector<std::uint8_t>>> download_update(const PendingUpdate& update, std::string pubkey,
                                                        DownloadChunkFn on_chunk) {
  http::Request request;
  request.url = update.download_url;
  request.headers = update.headers;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) has_accept |= equals_ignoring_case(name, "Accept");
  if (!has_accept) request.headers.emplace_back("Accept", "application/octet-stream");
  request.user_agent = std::string(kUpdaterUserAgent);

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
  std::optional<PackageDigest> digest;
  if (is_prehashed_signature(update.signature)) digest.emplace();

  std::vector<std::uint8_t> buffer;
  // An honest length saves the copies of a growing buffer.
  if (announced) {
    buffer.reserve(static_cast<std::size_t>(*announced));
    advise_large_pages(buffer.data(), buffer.capacity());
  }
  for (;;) {
    auto chunk = co_await (*stream)->next_chunk();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    if (bytes.empty()) continue;
    if (bytes.size() > bound - buffer.size())
      co_return fail("the update package from " + update.download_url + " is larger than " + limit_text);
    if (on_chunk) on_chunk(bytes.size(), announced);
    // As bytes of the buffer's own type, so that the append is one block copy.
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t capacity = buffer.capacity();
    buffer.insert(buffer.end(), first, first + bytes.size());
    if (buffer.capacity() != capacity) advise_large_pages(buffer.data(), buffer.capacity());
    if (digest) digest->update({first, bytes.size()});
  }
  stream->reset();

  std::optional<std::array<std::uint8_t, 64>> hashed;
  if (digest) hashed = digest->finish();
  auto verified = verify_update_signature(buffer, update.signature, pubkey, hashed);
  if (!verified) co_return fail(verified.error());
  co_return buffer;
}

}  // namespace shell
