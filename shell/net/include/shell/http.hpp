#pragma once
// HTTP(S) GET over libcurl. All transfers run on one network thread; a task waiting
// for the server is suspended and holds no worker thread, and it is resumed on the
// executor it awaited from when the head, a body chunk, or the end arrives.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.hpp"
#include "shell/runtime.hpp"

namespace shell::http {

// How long a request may wait. A slow transfer that keeps moving is cut only by a total
// bound the request sets.
struct TimeLimits {
  // Name resolution, TCP and TLS set-up (and a proxy's tunnel) together.
  std::chrono::milliseconds connect{30000};
  // Once connected: no byte of the head or the body for this long fails the request.
  // Time a transfer spends paused for a slow reader does not count.
  std::chrono::milliseconds stall{30000};
  // The whole request, from its start to the body's last byte, however it moves: for an
  // answer that has no business being slow. None by default.
  std::optional<std::chrono::milliseconds> total;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  // A CA file trusted in addition to the system store; when unset, the default set
  // with set_default_extra_ca applies.
  std::optional<std::string> extra_ca_file;
  // When unset, the limits set with set_default_time_limits apply.
  std::optional<TimeLimits> limits;
};

struct ResponseHead {
  long status = 0;
  // In order, names as sent; values without their leading white space and line end, but
  // otherwise as sent (a length of "2048 " stays that text).
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, compared without regard to case; nullptr when none.
  const std::string* header(std::string_view name) const;
};

// One GET in flight. The transfer stops when the last reference goes away.
// head() and next_chunk() are called by one task at a time.
class Stream {
 public:
  struct State;
  explicit Stream(std::shared_ptr<State> state);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits for the status line and headers of the final response. libcurl frames every
  // answer; one whose head it refuses (a length that is not a number) is handed over as
  // its status and the headers before the refused one, and its body then fails.
  Task<Result<ResponseHead>> head();
  // The next body chunk in arrival order; nullopt once the body has ended.
  Task<Result<std::optional<std::string>>> next_chunk();

 private:
  std::shared_ptr<State> state_;
};

// Hands a body chunk's buffer back once its bytes are read, for the next chunk of any
// transfer to reuse: a download's thousands of chunks would each cost an allocation on
// the network thread, and the heap's growing and shrinking page faults. At most 64
// buffers of up to 16 KiB are kept.
void reuse_chunk(std::string&& chunk);

// Starts the request; fails with "builder error" when it cannot be built.
Result<std::shared_ptr<Stream>> get(Request request);

// The head and the whole body.
Task<Result<std::pair<ResponseHead, std::string>>> fetch(Request request);

// A CA file trusted in addition to the system store by every later request that names
// none itself. Only tests set one.
void set_default_extra_ca(std::optional<std::string> ca_file);

// The limits of every later request that sets none itself; tests shorten them.
void set_default_time_limits(TimeLimits limits);
TimeLimits default_time_limits();

// The proxy for a URL, as the desktop's settings give it: a proxy URL such as
// "http://proxy:3128" or "socks5://host:1080", or nullopt for a direct connection.
using ProxyLookup = std::function<std::optional<std::string>(const std::string& url)>;
// Set by the desktop backend; without one, libcurl's own rules (the proxy environment
// variables) apply. Called on the thread that starts the request.
void set_proxy_lookup(ProxyLookup lookup);

}  // namespace shell::http
