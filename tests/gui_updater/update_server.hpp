#pragma once
// The update server of the updater GUI tests: HTTPS on the fixed loopback port the client
// variant was built with, by default under the certificate made when the build was
// configured (the variant trusts its CA). Requests are recorded with the time they arrived.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.hpp"

namespace gui_updater {

struct Seen {
  lumoria::test::SeenRequest request;
  std::chrono::steady_clock::time_point at;
};

class UpdateServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  UpdateServer(const std::string& cert_file = UPDATE_CERT, const std::string& key_file = UPDATE_CERT_KEY);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool listening() const { return listening_; }
  // Why it is not listening: the port and what holds it.
  const std::string& failure() const { return failure_; }
  static std::string url(const std::string& path);

  // GET handler for a path pattern (a regular expression, as cpp-httplib takes it).
  void get(const std::string& pattern, Handler handler);
  std::vector<Seen> requests() const;
  std::optional<Seen> wait_get(const std::string& path, std::chrono::milliseconds timeout);

  // Sends `body` with its length announced, in pieces of `piece` bytes a little apart,
  // so that the client sees it arrive in several chunks.
  static void reply_in_pieces(httplib::Response& res, std::string body, std::size_t piece);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  bool listening_ = false;
  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace gui_updater
