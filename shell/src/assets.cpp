/*
 * Serves embedded, Brotli-compressed assets. A hashed map finds a key's stored bytes, get_asset
 * decompresses them, and csp_hashes joins global and per-page CSP hashes. The three are bundled as
 * one AssetOps table with a setup step that does nothing. asset_mime_type maps a file extension to
 * a content type.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace shell {

std::uint64_t phf_hash(std::uint64_t key, std::string_view text) {
  // FNV-1a over the bytes, seeded by the map's key, then a splitmix64 finish so that
  // the three derived hashes are independent enough for the displacement scheme.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h += 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

namespace {

void setup_noop(AssetTable&) {}

std::optional<std::vector<unsigned char>> get_asset(const AssetTable& table, std::string_view key) {
  const auto* entry = table.assets.find(key);
  if (!entry) return std::nullopt;
  std::span<const unsigned char> stored = entry->second;
  std::vector<unsigned char> out;
  out.reserve(stored.size());
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  // A decoder that cannot be created is reported like a missing asset.
  if (!st) return std::nullopt;
  size_t avail_in = stored.size();
  const uint8_t* next_in = stored.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  unsigned char buf[4096];
  // Decompression runs in 4096-byte steps. Each pass appends what was written (4096 minus the room
  // left), and the loop stops once the decoder needs no more output.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, buf + (sizeof buf - avail_out));
  }
  BrotliDecoderDestroyInstance(st);
  // Truncated or corrupt data ends with a result other than success, and the partial output is
  // discarded.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

void iterate_assets(const AssetTable& table,
                    const std::function<void(std::string_view, std::span<const unsigned char>)>& f) {
  for (const auto& [key, bytes] : table.assets.entries) f(key, bytes);
}

std::vector<CspHash> csp_hashes(const AssetTable& table, std::string_view key) {
  // Global hashes come first, then the page's own. A key without an entry gets only the globals.
  std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
  if (const auto* e = table.page_hashes.find(key)) out.insert(out.end(), e->second.begin(), e->second.end());
  return out;
}

const AssetOps kBrotliOps{setup_noop, get_asset, iterate_assets, csp_hashes};

}  // namespace

const AssetOps& brotli_asset_ops() { return kBrotliOps; }

std::string_view asset_mime_type(std::string_view key) {
  auto dot = key.rfind('.');
  // The extension follows the last dot. Example: "app/main.min.js" gives "js". A name without a
  // dot, or with an unlisted or uppercase extension, gets application/octet-stream.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace shell
