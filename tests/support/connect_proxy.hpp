#pragma once
// An HTTP proxy on 127.0.0.1 that knows only CONNECT: it opens the tunnel to the
// target it is asked for and relays the bytes both ways. It records every target.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumoria::test {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "host:port" of each CONNECT, in arrival order.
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
