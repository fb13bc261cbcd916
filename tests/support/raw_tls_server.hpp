#pragma once
// A TLS server on 127.0.0.1 that answers with exactly the bytes a test writes, at the
// pace it chooses: for answers a well-behaved server library never gives (bad lengths,
// a head and then silence, a trickle). Trusted through HttpsServer::ca_file().
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lumoria::test {

class RawTlsServer {
 public:
  // One accepted connection after its request head has been read.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual bool send(const std::string& bytes) = 0;  // false once the client is gone
    // Waits, or returns early (false) once the server is stopping.
    virtual bool pause(std::chrono::milliseconds d) = 0;
    virtual const std::string& request_head() const = 0;
  };
  using Script = std::function<void(Connection&)>;

  // The script runs once per connection, on a thread of that connection; the connection
  // closes when it returns.
  explicit RawTlsServer(Script script);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }

 private:
  void serve();
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;  // the server thread's own
};

// A port that accepts TCP connections (the kernel completes them) but never reads or
// answers: TLS never starts.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lumoria::test
