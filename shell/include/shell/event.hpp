#pragma once
// Events: a name and a JSON text, to native listeners and to pages that listened.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

struct Event {
  std::string name;
  std::string payload;  // JSON text
};
using EventHandler = std::function<void(const Event&)>;
using EventId = std::uint64_t;

// Letters, digits, '-', '/', ':' and '_' only, and not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace shell
