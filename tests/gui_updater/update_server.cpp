/*
 * Test HTTPS server on a fixed loopback port. The constructor loads the certificate, binds, and
 * only then starts a thread that serves; any failure leaves listening_ false with the reason in
 * failure_. Handlers added through get() log each request under mutex_ before answering.
 * requests() and wait_get() read copies of that log from the test thread. The destructor stops the
 * server and joins the thread.
 */
#include "update_server.hpp"

#include <algorithm>

#include "support/port_holder.hpp"

namespace gui_updater {

using namespace std::chrono_literals;

UpdateServer::UpdateServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())) {
  // On failure no thread starts, so the destructor's join is skipped.
  if (!server_->is_valid()) {
    failure_ = "the server cannot load " + cert_file + " and " + key_file;
    return;
  }
  // One request per connection: an idle pooled connection would hold stop() up.
  server_->set_keep_alive_max_count(1);
  server_->set_socket_options(test_support::listening_socket_options);
  if (!server_->bind_to_port("127.0.0.1", UPDATE_PORT)) {
    failure_ = test_support::bind_failure(UPDATE_PORT);
    return;
  }
  listening_ = true;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

UpdateServer::~UpdateServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url(const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(UPDATE_PORT) + path;
}

void UpdateServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // The raw target keeps any query string, so wait_get matches only the exact target.
    Seen seen{{req.method, req.target.empty() ? req.path : req.target, {}}, std::chrono::steady_clock::now()};
    for (const auto& [n, v] : req.headers) seen.request.headers.emplace_back(n, v);
    {
      // Logged before the handler runs, so a handler that blocks still shows its request.
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    handler(req, res);
  });
}

std::vector<Seen> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy under the lock, so callers never race the serving thread.
  return seen_;
}

std::optional<Seen> UpdateServer::wait_get(const std::string& path, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& s : requests())
      if (s.request.method == "GET" && s.request.path == path) return s;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void UpdateServer::reply_in_pieces(httplib::Response& res, std::string body, std::size_t piece) {
  res.status = 200;
  auto data = std::make_shared<std::string>(std::move(body));
  std::size_t size = data->size();
  res.set_content_provider(size, "application/octet-stream",
                           [data, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset > 0) std::this_thread::sleep_for(30ms);
                             // A 10000-byte body with piece 4096 goes out as 4096, 4096, then 1808
                             // bytes.
                             std::size_t n = std::min({length, piece, data->size() - offset});
                             return sink.write(data->data() + offset, n);
                           });
}

}  // namespace gui_updater
