#pragma once
// HTTP(S) GET over libcurl. All transfers run on one network thread; a task waiting
// for the server is suspended and holds no worker thread, and it is resumed on the
// executor it awaited from when the head, a body chunk, or the end arrives.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.hpp"
#include "shell/runtime.hpp"

namespace shell::http {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  // A CA file trusted in addition to the system store; when unset, the default set
  // with set_default_extra_ca applies.
  std::optional<std::string> extra_ca_file;
};

struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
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

  // Waits for the status line and headers of the final response.
  Task<Result<ResponseHead>> head();
  // The next body chunk in arrival order; nullopt once the body has ended.
  Task<Result<std::optional<std::string>>> next_chunk();

 private:
  std::shared_ptr<State> state_;
};

// Starts the request; fails with "builder error" when it cannot be built.
Result<std::shared_ptr<Stream>> get(Request request);

// The head and the whole body.
Task<Result<std::pair<ResponseHead, std::string>>> fetch(Request request);

// A CA file trusted in addition to the system store by every later request that names
// none itself. Only tests set one.
void set_default_extra_ca(std::optional<std::string> ca_file);

}  // namespace shell::http
