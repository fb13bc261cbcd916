// The HTTP client where it is not built (the Windows build of the portable part): it is
// libcurl's, which there would need Schannel. Every request fails with this text, which
// an update check or download records as its error.
#include <cctype>

#include "shell/http.hpp"

namespace shell::http {

namespace {
constexpr const char* kNotBuilt = "the HTTP client is not built for this platform";
std::optional<std::string> g_extra_ca;
TimeLimits g_limits;
}  // namespace

const std::string* ResponseHead::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  for (const auto& [n, v] : headers)
    if (same(n, name)) return &v;
  return nullptr;
}

struct Stream::State {};

Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;

Task<Result<ResponseHead>> Stream::head() { co_return fail(kNotBuilt); }
Task<Result<std::optional<std::string>>> Stream::next_chunk() { co_return fail(kNotBuilt); }

Result<std::shared_ptr<Stream>> get(Request) { return fail(kNotBuilt); }

Task<Result<std::pair<ResponseHead, std::string>>> fetch(Request) { co_return fail(kNotBuilt); }

void reuse_chunk(std::string&&) {}
void set_default_extra_ca(std::optional<std::string> ca_file) { g_extra_ca = std::move(ca_file); }
void set_default_time_limits(TimeLimits limits) { g_limits = limits; }
TimeLimits default_time_limits() { return g_limits; }
void set_proxy_lookup(ProxyLookup) {}

}  // namespace shell::http
