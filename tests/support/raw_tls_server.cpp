/*
 * Serves TLS on a loopback port the kernel picks, with one listening thread that hands each
 * accepted connection to a worker thread. The handshake, the read of the request head and the
 * test's script all run on that worker. A shared stopping flag, set by the destructor, ends the
 * accept loop and cuts every pause short. serve joins its workers before it returns.
 */
#include "support/raw_tls_server.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "support/https_server.hpp"
#include "support/port_holder.hpp"

namespace lumoria::test {

namespace {

int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test server: " + test_support::bind_failure(0, errno));
  *port = ntohs(addr.sin_port);
  return fd;
}

class TlsConnection final : public RawTlsServer::Connection {
 public:
  TlsConnection(SSL* ssl, const std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}
  // Reads until the blank line that ends the head, and head_ may also hold bytes read past it;
  // false on close or a TLS error before that point.
  bool read_head() {
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // An empty send succeeds without writing; otherwise a single SSL_write must take every byte.
  bool send(const std::string& bytes) override {
    return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Sleeps in 5 ms steps so a stopping server is noticed quickly and the destructor's joins do not
  // wait out the whole pause.
  bool pause(std::chrono::milliseconds d) override {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
  }
  const std::string& request_head() const override { return head_; }

 private:
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::string head_;
};

}  // namespace

RawTlsServer::RawTlsServer(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

// shutdown wakes the accept loop's poll; serve also checks stopping_ at least every 50 ms.
RawTlsServer::~RawTlsServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void RawTlsServer::serve() {
  const auto& certs = TestCertificates::get();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  // Without the certificate and key the accept loop never runs: connections stay in the listen
  // backlog and no handshake takes place.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certs.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), certs.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts accepted TCP connections, whether or not their handshake succeeds.
    ++connections_;
    // Each connection on a thread of its own, so that one held open delays no other.
    workers_.emplace_back([this, fd, ssl = SSL_new(ctx.get())] {
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        TlsConnection conn(ssl, stopping_);
        if (conn.read_head()) script_(conn);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  // Workers are joined before ctx is freed at the end of this function.
  for (auto& w : workers_) w.join();
}

// Listens but never accepts, so the kernel completes TCP handshakes into the backlog.
SilentPort::SilentPort() { fd_ = listen_loopback(&port_); }
SilentPort::~SilentPort() { ::close(fd_); }

}  // namespace lumoria::test
