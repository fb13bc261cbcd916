#pragma once
// An HTTP proxy on 127.0.0.1: it opens the tunnel a CONNECT asks for and relays the
// bytes both ways, and it passes a plain request in absolute form ("GET http://host/…")
// on, one request per connection. Only loopback targets are served; any other gets
// "502 Bad Gateway", as a proxy that may not reach the host answers. It records every
// target.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumoria::test {

class ConnectProxy {
 public:
  // On `port` when given (a proxy that comes up where one was expected), else a free one.
  explicit ConnectProxy(int port = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "host:port" of each CONNECT or plain request, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void serve();
  void tunnel(int client);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // the server thread's own
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace lumoria::test
