/*
 * The constructor binds a loopback listener and starts a server thread that polls it and gives
 * each accepted socket to a worker thread running tunnel. tunnel reads the request head, picks the
 * target, records it under the mutex, connects upstream only for a loopback host, then relays
 * bytes both ways. The destructor sets stopping_ and joins the server thread, which joins its
 * workers, before closing the listener; only the server thread touches workers_.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/port_holder.hpp"

namespace lumoria::test {

namespace {

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. Any error or zero-byte send gives false.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

ConnectProxy::ConnectProxy(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  int one = 1;
  // SO_REUSEADDR lets a fixed port be bound again while its old connections linger; with port 0
  // the kernel picks one, which getsockname reads back below.
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test proxy: " + test_support::bind_failure(port, errno));
  port_ = ntohs(addr.sin_port);
  // Started last, so that listen_fd_ and port_ are set before serve runs.
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  // serve and every tunnel loop look at this at least every 50 ms, so the join returns soon.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Timeouts and errors just loop, so that stopping_ is checked again.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) workers_.emplace_back([this, fd] { tunnel(fd); });
  }
  for (auto& w : workers_) w.join();
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buf[16384];
  // Stops at the blank line or at 8192 bytes; bytes read past the head stay in head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "CONNECT 127.0.0.1:PORT HTTP/1.1", or "GET http://localhost:PORT/path HTTP/1.1".
  const bool connect = head.rfind("CONNECT ", 0) == 0;
  const auto method_end = head.find(' ');
  const auto target_start = method_end == std::string::npos ? std::string::npos : method_end + 1;
  std::string target, path = "/";
  if (connect) {
    target = head.substr(8, head.find(' ', 8) - 8);
  } else if (target_start != std::string::npos && head.compare(target_start, 7, "http://") == 0) {
    auto uri_end = head.find(' ', target_start);
    std::string uri = head.substr(target_start + 7, uri_end - target_start - 7);
    auto slash = uri.find('/');
    target = uri.substr(0, slash);
    if (slash != std::string::npos) path = uri.substr(slash);
    if (target.find(':') == std::string::npos) target += ":80";
  }
  int upstream = -1;
  if (!target.empty()) {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    // A refused target is still recorded; an unparsed head leaves target empty, and either way
    // upstream stays -1 and the client gets 502.
    if (host == "127.0.0.1" || (!connect && host == "localhost"))
      upstream = connect_loopback(std::stoi(target.substr(colon + 1)));
  }
  if (upstream < 0) {
    const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    send_all(client, refused.data(), refused.size());
    ::close(client);
    return;
  }
  if (connect) {
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send_all(client, ok.data(), ok.size());
  } else {
    // The request goes on in origin form; the server closes the connection after its
    // answer, so that the next request, perhaps for another host, comes on a new one.
    auto version = head.find(' ', target_start);
    auto line_end = head.find("\r\n");
    head = head.substr(0, target_start) + path + head.substr(version, line_end - version) + "\r\nConnection: close" +
           head.substr(line_end);
  }
  // Anything the client sent behind its request head goes on first (a plain request's
  // head too).
  auto body = connect ? head.find("\r\n\r\n") + 4 : 0;
  // For a CONNECT the head itself is the proxy's and is not sent on.
  if (body < head.size()) send_all(upstream, head.data() + body, head.size() - body);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, 50) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Either side closing, an error, or a failed send ends the relay in both directions.
      done = n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace lumoria::test
