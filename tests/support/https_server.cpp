#include "support/https_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/port_holder.hpp"

namespace lumoria::test {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test certificate command failed: " + command);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

struct CertDir {
  TestCertificates certs;
  CertDir() {
    char tmpl[] = "/tmp/lumoria-test-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    auto& c = certs;
    c.dir = tmpl;
    c.ca_file = c.dir + "/ca.pem";
    c.cert_file = c.dir + "/server.pem";
    c.key_file = c.dir + "/server.key";
    std::string d = c.dir;
    {
      std::ofstream ext(d + "/ext.cnf");
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    }
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + c.ca_file +
        " -days 2 -subj '/CN=Lumoria Test CA'");
    run("openssl req " + ec + " -keyout " + c.key_file + " -out " + d + "/server.csr -subj '/CN=127.0.0.1'");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + c.ca_file + " -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + c.cert_file);
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(certs.dir, ec);
  }
};

// Shuts the server's end of every connection to `port` that is still open in this process:
// the server library waits out its keep-alive or read time on an idle connection before
// it stops.
void shut_connections_to(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A duplicate, so that the number cannot meanwhile name another file.
    int fd = ::fcntl(std::atoi(entry.path().filename().c_str()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace

const TestCertificates& TestCertificates::get() {
  static CertDir dir;
  return dir.certs;
}

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

HttpsServer::HttpsServer(Connections connections) {
  const auto& c = TestCertificates::get();
  server_ = std::make_unique<httplib::SSLServer>(c.cert_file.c_str(), c.key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
  // The library's 5 s for a handshake, a request or a write would end connections of a
  // client slowed down by a sanitizer on a busy machine.
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  if (connections == Connections::KeepOpen) {
    // Longer than any test: a connection ends with the client, or when the server stops.
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(300);
  } else {
    server_->set_keep_alive_max_count(1);
  }
  server_->set_socket_options(test_support::listening_socket_options);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: " + test_support::bind_failure(0));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpsServer::~HttpsServer() {
  server_->stop();
  // A connection still open (kept for reuse, or opened and left idle by a client) would
  // hold the stop up for its keep-alive or read time.
  shut_connections_to(port_);
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    seen.path = req.target.empty() ? req.path : req.target;
    seen.client_port = req.remote_port;
    for (const auto& [n, v] : req.headers) seen.headers.emplace_back(n, v);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    handler(req, res);
  });
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

void HttpsServer::reply(httplib::Response& res, int status, std::string body, const std::string& content_type) {
  res.status = status;
  if (!body.empty()) res.set_content(std::move(body), content_type.c_str());
}

void HttpsServer::redirect(httplib::Response& res, int status, const std::string& location, std::string body) {
  res.status = status;
  res.set_header("Location", location);
  if (body.empty()) {
    res.set_header("Content-Length", "0");
  } else {
    res.set_content(std::move(body), "text/plain");
  }
}

void HttpsServer::reply_chunked(httplib::Response& res, std::vector<std::string> chunks, const std::string& content_type) {
  res.status = 200;
  auto parts = std::make_shared<std::vector<std::string>>(std::move(chunks));
  res.set_chunked_content_provider(content_type, [parts](std::size_t, httplib::DataSink& sink) {
    for (const auto& p : *parts)
      if (!p.empty() && !sink.write(p.data(), p.size())) return false;
    sink.done();
    return true;
  });
}

void HttpsServer::reply_with_length(httplib::Response& res, std::size_t content_length, std::string body,
                                    const std::string& content_type) {
  res.status = 200;
  auto data = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(content_length, content_type,
                           [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset >= data->size()) return false;  // nothing more: drop the connection
                             std::size_t n = std::min(length, data->size() - offset);
                             return sink.write(data->data() + offset, n);
                           });
}

void HttpsServer::reply_cut(httplib::Response& res, std::string body, std::size_t sent, const std::string& content_type) {
  std::size_t declared = body.size();
  body.resize(std::min(sent, body.size()));
  reply_with_length(res, declared, std::move(body), content_type);
}

int closed_port() {
  // Bound and not listening, so connections are refused; kept so for the rest of the
  // process, so that no other program on the machine is given the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace lumoria::test
