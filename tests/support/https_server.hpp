#pragma once
// An HTTPS server on 127.0.0.1 for tests, with a CA and a server certificate made at
// run time. Clients trust it through ca_file() (shell::http::set_default_extra_ca). It
// closes each connection after one answer, or keeps them open as most servers do.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace lumoria::test {

// The CA and the server key pair, made once per process in a temporary folder.
struct TestCertificates {
  std::string dir;
  std::string ca_file;      // PEM of the CA that signed the server certificate
  std::string cert_file;    // server certificate for 127.0.0.1 and localhost
  std::string key_file;
  static const TestCertificates& get();
};

// A request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;  // as sent, query included
  int client_port = 0;  // the client's end of the connection: one port, one connection
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // first, case-insensitive; "" when none
};

class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  enum class Connections {
    CloseAfterEachAnswer,
    // HTTP/1.1 persistent connections, open until the client closes them or the server
    // stops: an answer is ended by its framing alone, never by the connection's end.
    KeepOpen,
  };

  explicit HttpsServer(Connections connections = Connections::CloseAfterEachAnswer);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:PORT"
  std::string url(const std::string& path) const { return origin() + path; }
  static const std::string& ca_file() { return TestCertificates::get().ca_file; }

  // GET handler for a path pattern (a regular expression, as cpp-httplib takes it).
  void get(const std::string& pattern, Handler handler);
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;

  // Answer shapes.
  static void reply(httplib::Response& res, int status, std::string body = {},
                    const std::string& content_type = "application/json");
  // Chunked transfer coding, one chunk per element.
  static void reply_chunked(httplib::Response& res, std::vector<std::string> chunks,
                            const std::string& content_type = "application/octet-stream");
  // A redirect to `location`; with an empty `body`, under "Content-Length: 0".
  static void redirect(httplib::Response& res, int status, const std::string& location, std::string body = {});
  // Declares `content_length` and sends `body` (which may be shorter, or longer).
  static void reply_with_length(httplib::Response& res, std::size_t content_length, std::string body,
                                const std::string& content_type = "application/octet-stream");
  // Declares `content_length`, sends the first `sent` bytes of `body`, then drops the connection.
  static void reply_cut(httplib::Response& res, std::string body, std::size_t sent,
                        const std::string& content_type = "application/octet-stream");

  httplib::SSLServer& raw() { return *server_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A loopback port with nothing listening on it (connections are refused), kept for the
// rest of the process.
int closed_port();

}  // namespace lumoria::test
