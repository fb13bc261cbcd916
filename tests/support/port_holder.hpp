#pragma once
// What the test servers share where the tests share the machine's loopback ports (no
// private network namespace): the options of a listening socket, and the words of a bind
// that failed, naming the port and what holds it (from /proc/net/tcp and the processes'
// open sockets).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// SO_REUSEADDR only: a port whose last connections wait out TIME_WAIT binds again, while a
// port another socket listens on fails to bind. (SO_REUSEPORT, cpp-httplib's default,
// would let two servers of the same user listen on one port and share its connections.)
// Close-on-exec: a program the test starts must not keep the port listening after it.
inline void listening_socket_options(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

namespace port_holder_detail {

inline const char* tcp_state(unsigned state) {
  static const char* const names[] = {"?",         "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                      "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",  "CLOSING"};
  return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

inline std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

inline std::string command_line(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > 160) text = text.substr(0, 157) + "...";
  return text.empty() ? first_line("/proc/" + pid + "/comm") : text;
}

// socket inode -> "pid N (command)" of every process that has it open and that we may see.
inline std::map<std::string, std::vector<std::string>> socket_owners(const std::map<std::string, int>& wanted) {
  std::map<std::string, std::vector<std::string>> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (dirent* p = ::readdir(proc)) {
    std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string t = target;
      if (t.rfind("socket:[", 0) != 0) continue;
      std::string inode = t.substr(8, t.size() - 9);
      if (!wanted.count(inode)) continue;
      auto& list = owners[inode];
      std::string who = "pid " + pid + " (" + command_line(pid) + ")";
      if (list.empty() || list.back() != who) list.push_back(who);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace port_holder_detail

// Every TCP socket of this network on local port `port`, with its state and the processes
// that hold it: "127.0.0.1:3000 LISTEN, held by pid 12 (prog args); ..." (at most a few).
inline std::string who_holds_port(int port) {
  using namespace port_holder_detail;
  struct Socket {
    std::string address, state, inode;
  };
  std::vector<Socket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      std::string address = local.substr(0, colon);
      if (address.size() == 8) {  // IPv4, in the host's byte order
        unsigned a = static_cast<unsigned>(std::stoul(address, nullptr, 16));
        address = std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." +
                  std::to_string((a >> 16) & 0xff) + "." + std::to_string(a >> 24);
      } else {
        address = "[IPv6 " + address + "]";
      }
      sockets.push_back({address + ":" + std::to_string(port), tcp_state(std::stoul(state, nullptr, 16)), inode});
    }
  }
  if (sockets.empty()) return "no socket of this network is on port " + std::to_string(port);
  // LISTEN first: the one that stops a bind.
  std::stable_partition(sockets.begin(), sockets.end(), [](const Socket& s) { return s.state == "LISTEN"; });
  std::map<std::string, int> wanted;
  for (const auto& s : sockets)
    if (s.inode != "0") wanted[s.inode] = 1;
  auto owners = socket_owners(wanted);
  std::string text;
  const std::size_t shown = std::min<std::size_t>(sockets.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& s = sockets[i];
    if (!text.empty()) text += "; ";
    text += s.address + " " + s.state;
    auto it = owners.find(s.inode);
    if (s.inode == "0")
      text += " (no process: the kernel keeps it)";
    else if (it == owners.end())
      text += " (held by a process this user cannot see)";
    else
      for (std::size_t k = 0; k < it->second.size(); ++k) text += (k ? ", " : ", held by ") + it->second[k];
  }
  if (sockets.size() > shown) text += "; and " + std::to_string(sockets.size() - shown) + " more";
  return text;
}

// A loopback port the system gives, kept bound and not listening while this lives:
// connections to it are refused and no other program is given it, while a server of the
// test that sets SO_REUSEADDR (listening_socket_options) may still listen on it. port() is
// 0 when no port could be had.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// "cannot listen on 127.0.0.1:3000 (Address already in use): <who_holds_port>"; `error`
// 0 when the caller does not know it.
inline std::string bind_failure(int port, int error = 0) {
  std::string text = "cannot listen on 127.0.0.1:" + std::to_string(port);
  if (error) text += std::string(" (") + std::strerror(error) + ")";
  return text + ": " + who_holds_port(port);
}

}  // namespace test_support
