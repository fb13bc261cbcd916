#pragma once
// The embedded asset table: a static perfect-hash map from asset key to stored
// (Brotli-compressed) bytes, plus content-security hashes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct CspHash {
  enum class Kind { Script, Style } kind;
  std::string_view value;
};

std::uint64_t phf_hash(std::uint64_t key, std::string_view text);

template <class V>
struct PhfMap {
  std::uint64_t key = 0;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> disps;
  std::span<const std::pair<std::string_view, V>> entries;

  const std::pair<std::string_view, V>* find(std::string_view k) const {
    if (entries.empty() || disps.empty()) return nullptr;
    std::uint64_t h = phf_hash(key, k);
    auto g = static_cast<std::uint32_t>(h >> 32);
    auto f1 = static_cast<std::uint32_t>(h);
    auto f2 = static_cast<std::uint32_t>(h >> 16) ^ g;
    const auto& d = disps[g % disps.size()];
    std::uint64_t idx =
        (static_cast<std::uint64_t>(d.second) + static_cast<std::uint64_t>(f1) * d.first + f2) % entries.size();
    const auto& e = entries[idx];
    return e.first == k ? &e : nullptr;
  }
};

struct AssetTable {
  PhfMap<std::span<const unsigned char>> assets;
  std::span<const CspHash> global_hashes;
  PhfMap<std::span<const CspHash>> page_hashes;
};

// The four operations through which the shell reaches an asset table.
struct AssetOps {
  void (*setup)(AssetTable&);
  std::optional<std::vector<unsigned char>> (*get)(const AssetTable&, std::string_view key);
  void (*iterate)(const AssetTable&, const std::function<void(std::string_view, std::span<const unsigned char>)>&);
  std::vector<CspHash> (*csp_hashes)(const AssetTable&, std::string_view key);
};

// Operations over Brotli-compressed entries.
const AssetOps& brotli_asset_ops();

// Content type of an asset key by its extension.
std::string_view asset_mime_type(std::string_view key);

}  // namespace shell
