#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "shell/http.hpp"
#include "shell/runtime.hpp"
#include "support/https_server.hpp"
#include "support/raw_tls_server.hpp"

namespace {

using lumoria::test::HttpsServer;
using lumoria::test::RawTlsServer;
using shell::http::Request;
using shell::http::ResponseHead;

template <class T>
T run(shell::Runtime& rt, shell::Task<T> task) {
  auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { shell::http::set_default_extra_ca(HttpsServer::ca_file()); }
  void TearDown() override { shell::http::set_default_extra_ca(std::nullopt); }
  shell::Runtime rt{2, 1};
  HttpsServer server;
};

TEST_F(HttpClient, SendsTheRequestAndReadsTheHeadInOrder) {
  server.get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-First", "1");
    res.set_header("x-second", "two words");
    HttpsServer::reply(res, 201, "hello", "text/plain");
  });
  Request req{server.url("/a?q={x}"), {{"Accept", "application/json"}, {"X-Extra", "v"}}, "tester/1.0", std::nullopt};
  auto got = run(rt, shell::http::fetch(req));
  ASSERT_TRUE(got) << got.error();
  auto& [head, body] = *got;
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(body, "hello");
  ASSERT_NE(head.header("x-first"), nullptr);
  EXPECT_EQ(*head.header("X-FIRST"), "1");
  EXPECT_EQ(*head.header("X-Second"), "two words");
  EXPECT_EQ(head.header("missing"), nullptr);
  auto first = std::find_if(head.headers.begin(), head.headers.end(), [](auto& h) { return h.first == "X-First"; });
  auto second = std::find_if(head.headers.begin(), head.headers.end(), [](auto& h) { return h.first == "x-second"; });
  EXPECT_LT(first, second);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/a?q={x}");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "tester/1.0");
  EXPECT_EQ(seen[0].header("X-Extra"), "v");
}

TEST_F(HttpClient, ChunkedBodyArrivesInOrderAndRedirectsAreFollowed) {
  server.get("/r", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/chunked"); });
  server.get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    HttpsServer::reply_chunked(res, {"one,", "two,", std::string(100000, 'x'), "three"});
  });
  auto got = run(rt, shell::http::fetch(Request{server.url("/r"), {}, "t", std::nullopt}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first.status, 200);
  EXPECT_EQ(got->second, "one,two," + std::string(100000, 'x') + "three");
}

TEST_F(HttpClient, FailureTexts) {
  server.get("/cut", [](const httplib::Request&, httplib::Response& res) {
    HttpsServer::reply_cut(res, std::string(200000, 'b'), 50000);
  });
  const int closed = lumoria::test::closed_port();
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed) + "/x";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {server.url("/cut"), "request or response body error for url (" + server.url("/cut") + ")"},
      {refused, "error sending request for url (" + refused + ")"},
      {"not a url", "builder error"},
      {"ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)"},
  };
  for (const auto& c : cases) {
    auto got = run(rt, shell::http::fetch(Request{c.url, {}, "t", std::nullopt}));
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error);
  }
  auto bad_header = shell::http::get(Request{server.url("/x"), {{"X", "a\r\nInjected: 1"}}, "t", std::nullopt});
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error(), "builder error for url (" + server.url("/x") + ")");
}

TEST_F(HttpClient, BodyErrorComesAfterTheChunksThatArrived) {
  server.get("/cut", [](const httplib::Request&, httplib::Response& res) {
    HttpsServer::reply_cut(res, std::string(200000, 'b'), 50000);
  });
  auto stream = shell::http::get(Request{server.url("/cut"), {}, "t", std::nullopt});
  ASSERT_TRUE(stream) << stream.error();
  auto outcome = run(rt, [](std::shared_ptr<shell::http::Stream> s) -> shell::Task<std::pair<std::size_t, std::string>> {
    auto head = co_await s->head();
    if (!head) co_return std::make_pair(std::size_t{0}, "head: " + head.error());
    std::size_t n = 0;
    for (;;) {
      auto c = co_await s->next_chunk();
      if (!c) co_return std::make_pair(n, c.error());
      if (!*c) co_return std::make_pair(n, std::string("end"));
      n += (*c)->size();
    }
  }(*stream));
  EXPECT_EQ(outcome.first, 50000u);
  EXPECT_EQ(outcome.second, "request or response body error for url (" + server.url("/cut") + ")");
}

TEST_F(HttpClient, CertificatesAreVerified) {
  server.get("/a", [](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "x"); });
  shell::http::set_default_extra_ca(std::nullopt);
  auto untrusted = run(rt, shell::http::fetch(Request{server.url("/a"), {}, "t", std::nullopt}));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "error sending request for url (" + server.url("/a") + ")");
  // The right CA, but a name the certificate does not carry.
  auto wrong_name = run(rt, shell::http::fetch(Request{"https://127.0.0.2:" + std::to_string(server.port()) + "/a", {},
                                                       "t", HttpsServer::ca_file()}));
  EXPECT_FALSE(wrong_name);
  auto trusted = run(rt, shell::http::fetch(Request{server.url("/a"), {}, "t", HttpsServer::ca_file()}));
  EXPECT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(server.request_count(), 1u);
}

// The trust store is shared between requests: a CA file changed on disk counts from the
// next connection on, and a connection made with an extra CA is not reused by a request
// that does not trust it.
TEST_F(HttpClient, EachConnectionIsVerifiedWithItsRequestsCaFilesAsTheyStandNow) {
  server.get("/a", [](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "x"); });
  shell::http::set_default_extra_ca(std::nullopt);
  auto fetch = [&](const std::string& url, std::optional<std::string> ca) {
    return run(rt, shell::http::fetch(Request{url, {}, "t", std::move(ca)}));
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Another CA than the server's: the first one of the system bundle.
  std::string system = read("/etc/ssl/certs/ca-certificates.crt");
  auto end = system.find("-----END CERTIFICATE-----");
  ASSERT_NE(end, std::string::npos);
  const std::string other = system.substr(0, end + 25) + "\n", right = read(HttpsServer::ca_file());
  auto file = std::filesystem::temp_directory_path() / ("lumoria-ca-" + std::to_string(::getpid()) + ".pem");
  for (const std::string* ca : {&right, &other, &right}) {
    std::ofstream(file, std::ios::binary) << *ca;
    auto got = fetch(server.url("/a"), file.string());
    EXPECT_EQ(got.has_value(), ca == &right) << (got ? "trusted a CA no longer in the file" : got.error());
  }

  // A server that keeps its connections open for the next request.
  HttpsServer keeping(HttpsServer::Connections::KeepOpen);
  keeping.get("/a", [](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "x"); });
  const std::string url = keeping.url("/a");
  std::ofstream(file, std::ios::binary) << right;
  auto trusted = fetch(url, file.string());
  EXPECT_TRUE(trusted) << trusted.error();
  std::ofstream(file, std::ios::binary) << other;
  EXPECT_FALSE(fetch(url, file.string())) << "a connection verified with a CA no longer in the file was reused";
  EXPECT_FALSE(fetch(url, std::nullopt)) << "a connection verified with another CA was reused";
  for (int i = 0; i < 2; ++i) {
    auto again = fetch(url, HttpsServer::ca_file());
    EXPECT_TRUE(again) << again.error();
  }
  std::filesystem::remove(file);
  // Under the same trust the connection is reused: the refusals above were of a kept one.
  auto seen = keeping.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].client_port, seen[2].client_port);
}

// A task waiting for the server must not hold the only worker thread.
TEST_F(HttpClient, WaitingHoldsNoWorker) {
  shell::Runtime one(1, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  server.get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(std::chrono::seconds(20));
    HttpsServer::reply(res, 200, "late");
  });
  auto slow = asio::co_spawn(one.executor(), shell::http::fetch(Request{server.url("/slow"), {}, "t", std::nullopt}),
                             asio::use_future);
  for (int i = 0; i < 1000 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto other = asio::co_spawn(one.executor(), []() -> shell::Task<int> { co_return 7; }(), asio::use_future);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  release.set_value();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = slow.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->second, "late");
}

// A run time that ends while a task waits for the server takes the task with it: its frame
// is unwound at the pool's end, and the answer that comes after is posted nowhere.
TEST_F(HttpClient, ARunTimeEndingUnderAWaitingTaskUnwindsIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server.get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    released.wait_for(std::chrono::seconds(20));
    HttpsServer::reply(res, 200, "late");
  });
  std::weak_ptr<int> frame;
  {
    shell::Runtime pool(1, 1);
    auto token = std::make_shared<int>(0);
    frame = token;
    auto waiting = [](std::shared_ptr<int>, Request req) -> shell::Task<void> {
      auto got = co_await shell::http::fetch(std::move(req));
      ADD_FAILURE() << "resumed after its run time ended: " << (got ? got->second : got.error());
    };
    asio::co_spawn(pool.executor(), waiting(std::move(token), Request{server.url("/slow"), {}, "t", std::nullopt}),
                   asio::detached);
    for (int i = 0; i < 2000 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.request_count(), 1u);
  }
  EXPECT_TRUE(frame.expired()) << "the waiting task's frame outlived its run time";
  release.set_value();
}

// A consumer that lags makes the transfer pause; resuming loses and reorders nothing.
TEST_F(HttpClient, SlowConsumerGetsEveryByteInOrder) {
  static constexpr std::size_t kTotal = 24u << 20, kBlock = 64 * 1024, kPeriod = 251;
  // Byte i of the body is i % 251: a block of the body at any offset is a piece of this.
  static const std::string pattern = [] {
    std::string p(kBlock + kPeriod, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % kPeriod);
    return p;
  }();
  server.get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(kTotal, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(pattern.data() + offset % kPeriod, std::min(length, kBlock));
                             });
  });
  auto stream = shell::http::get(Request{server.url("/big"), {}, "t", std::nullopt});
  ASSERT_TRUE(stream) << stream.error();
  auto result = run(rt, [](std::shared_ptr<shell::http::Stream> s) -> shell::Task<std::string> {
    auto head = co_await s->head();
    if (!head) co_return head.error();
    co_await shell::sleep_for(std::chrono::milliseconds(500));  // let the buffer fill up
    std::size_t at = 0;
    for (;;) {
      auto c = co_await s->next_chunk();
      if (!c) co_return c.error();
      if (!*c) break;
      const std::string& chunk = **c;
      if (chunk.size() > kBlock || chunk.compare(0, chunk.size(), pattern, at % kPeriod, chunk.size()) != 0)
        co_return "wrong bytes in the chunk at " + std::to_string(at);
      at += chunk.size();
    }
    co_return at == kTotal ? std::string("ok") : "short: " + std::to_string(at);
  }(*stream));
  EXPECT_EQ(result, "ok");
}

TEST_F(HttpClient, DroppingTheStreamStopsTheTransfer) {
  server.get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      std::string block(64 * 1024, 'z');
      return sink.write(block.data(), block.size());  // endless until the client leaves
    });
  });
  {
    auto stream = shell::http::get(Request{server.url("/big"), {}, "t", std::nullopt});
    ASSERT_TRUE(stream);
    auto first = run(rt, [](std::shared_ptr<shell::http::Stream> s) -> shell::Task<std::size_t> {
      auto c = co_await s->next_chunk();
      co_return c && *c ? (*c)->size() : 0;
    }(*stream));
    EXPECT_GT(first, 0u);
  }
  // The server's endless provider ends once the connection is gone; stop() then returns.
}

// Reads the whole answer or stops at the first failure, saying where it stopped.
shell::Task<std::string> read_all(Request req) {
  auto stream = shell::http::get(std::move(req));
  if (!stream) co_return "start: " + stream.error();
  auto head = co_await (*stream)->head();
  if (!head) co_return "head: " + head.error();
  std::string body;
  for (;;) {
    auto c = co_await (*stream)->next_chunk();
    if (!c) co_return "body after " + std::to_string(body.size()) + ": " + c.error();
    if (!*c) co_return "ok: " + body;
    body += **c;
  }
}

// Servers that never answer, stop after the head, or trickle: the first two fail at their
// limit, the trickle (each byte well inside the stall limit, the whole far beyond it) is
// read whole.
TEST_F(HttpClient, ConnectAndStallLimitsEndSilenceButNotASlowTransfer) {
  // A connect limit generous enough for a TLS handshake on a loaded machine, except where
  // the connect limit is what is tested.
  const shell::http::TimeLimits limits{std::chrono::seconds(10), std::chrono::seconds(1)};
  const shell::http::TimeLimits short_connect{std::chrono::milliseconds(400), std::chrono::seconds(1)};
  lumoria::test::SilentPort silent;
  RawTlsServer raw([](RawTlsServer::Connection& c) {
    const std::string& head = c.request_head();
    if (head.find("GET /nothing ") == 0) {
      c.pause(std::chrono::seconds(30));
    } else if (head.find("GET /head-only ") == 0) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
      c.pause(std::chrono::seconds(30));
    } else if (head.find("GET /trickle ") == 0) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
      for (char ch : std::string("slow-but-ok!")) {
        if (!c.pause(std::chrono::milliseconds(200)) || !c.send(std::string(1, ch))) return;
      }
    }
  });
  struct Case {
    std::string url;
    shell::http::TimeLimits limits;
    std::string outcome;
  } cases[] = {
      {silent.url("/x"), short_connect,
       "head: error sending request for url (" + silent.url("/x") + "): no connection within 400 ms"},
      {raw.url("/nothing"), limits,
       "head: error sending request for url (" + raw.url("/nothing") + "): the server sent nothing for 1 s"},
      {raw.url("/head-only"), limits, "body after 4: request or response body error for url (" + raw.url("/head-only") +
                                          "): the server sent nothing for 1 s"},
      // Twelve bytes over 2.4 s: far past the stall limit as a whole, well inside it per byte.
      {raw.url("/trickle"), limits, "ok: slow-but-ok!"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(rt, read_all(Request{c.url, {}, "t", std::nullopt, c.limits})), c.outcome);
    // Ended by the limit, not by the server's own thirty seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.url;
  }
}

TEST_F(HttpClient, RedirectFromHttpsToAnotherSchemeIsRefused) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg";
  server.get("/to-http", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain); });
  server.get("/to-HTTP", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/pkg");
  });
  server.get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/pkg"); });
  server.get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/pkg")); });
  server.get("/pkg", [](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "package"); });
  struct Case {
    std::string path, outcome;
  } cases[] = {
      {"/to-http", "head: error following redirect for url (" + server.url("/to-http") +
                       "): a redirect from https to http is refused (" + plain + ")"},
      {"/to-HTTP", "head: error following redirect for url (" + server.url("/to-HTTP") +
                       "): a redirect from https to http is refused (HTTP://127.0.0.1:" + std::to_string(server.port()) +
                       "/pkg)"},
      {"/to-ftp", "head: error following redirect for url (" + server.url("/to-ftp") +
                      "): a redirect from https to ftp is refused (ftp://127.0.0.1/pkg)"},
      {"/to-https", "ok: package"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(rt, read_all(Request{server.url(c.path), {}, "t", std::nullopt})), c.outcome);
  EXPECT_EQ(server.request_count(), 5u);  // each redirect, and the one package over https
}

// libcurl frames the body: a length it reads as a number ends the body there (a connection
// kept open after it does not hold the answer up), one too large for it leaves the body to
// end with the connection, and any other length makes the answer unreadable: its status
// and the headers before the length are handed over, then its body fails.
TEST_F(HttpClient, LibcurlFramesTheBodyAndRefusesALengthThatIsNotANumber) {
  // A body framed by its length ends there: long before the stall limit would end it.
  const shell::http::TimeLimits limits{std::chrono::seconds(10), std::chrono::seconds(25)};
  // Answers on a connection kept open, each server answering one request on it: the next
  // request would find the connection open and ask on it.
  for (auto [answer, outcome] : {std::pair{"Content-Length: 5\r\n\r\nhello and more", "ok: hello"},
                                 std::pair{"Content-Length: 0\r\n\r\n", "ok: "}}) {
    RawTlsServer kept([answer = std::string(answer)](RawTlsServer::Connection& c) {
      c.send("HTTP/1.1 200 OK\r\n" + answer);
      c.pause(std::chrono::seconds(30));
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(rt, read_all(Request{kept.url("/kept-open"), {}, "t", std::nullopt, limits})), outcome) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << answer;
  }
  RawTlsServer raw([](RawTlsServer::Connection& c) {
    const std::string& head = c.request_head();
    auto line_end = head.find(' ', 4);
    std::string path = head.substr(4, line_end - 4);
    std::string value = path == "/minus"      ? "-1"
                        : path == "/plus"     ? "+5"
                        : path == "/x"        ? "x"
                        : path == "/blank"    ? ""
                        : path == "/overflow" ? "123456789012345678901"
                                              : "5 ";
    c.send("HTTP/1.1 200 OK\r\nX-Before: 1\r\nContent-Length: " + value + "\r\nConnection: close\r\n\r\nhello");
  });
  const std::string unreadable = ": request or response body error for url (";
  struct Case {
    std::string path, outcome;
  } cases[] = {
      {"/plus", "ok: hello"},
      {"/trailing-space", "ok: hello"},
      {"/overflow", "ok: hello"},
      {"/minus", "body after 0" + unreadable + raw.url("/minus") + "): the response cannot be read ("},
      {"/x", "body after 0" + unreadable + raw.url("/x") + "): the response cannot be read ("},
      {"/blank", "body after 0" + unreadable + raw.url("/blank") + "): the response cannot be read ("},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    std::string got = run(rt, read_all(Request{raw.url(c.path), {}, "t", std::nullopt, limits}));
    if (c.outcome.starts_with("ok: ")) {
      EXPECT_EQ(got, c.outcome) << c.path;
    } else {
      EXPECT_TRUE(got.starts_with(c.outcome) && got.ends_with(")")) << c.path << ": " << got;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.path;
  }
  // The header's value reaches the reader as sent.
  auto got = run(rt, shell::http::fetch(Request{raw.url("/trailing-space"), {}, "t", std::nullopt}));
  ASSERT_TRUE(got) << got.error();
  ASSERT_NE(got->first.header("content-length"), nullptr);
  EXPECT_EQ(*got->first.header("content-length"), "5 ");
  // An unreadable answer's head: its status and what came before the length.
  auto stream = shell::http::get(Request{raw.url("/x"), {}, "t", std::nullopt});
  ASSERT_TRUE(stream) << stream.error();
  auto head = run(rt, [](std::shared_ptr<shell::http::Stream> s) -> shell::Task<shell::Result<ResponseHead>> {
    co_return co_await s->head();
  }(*stream));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->header("x-before"), nullptr);
  EXPECT_EQ(head->header("content-length"), nullptr);
}

// Servers that keep their connections open, as most do: every answer ends by its own
// framing, a redirect's too (with a body or without, to the same host or another), never by
// the connection's end, which comes here only once the test is over.
TEST_F(HttpClient, AnswersOnKeptOpenConnectionsEndByTheirFraming) {
  using Connections = HttpsServer::Connections;
  HttpsServer here(Connections::KeepOpen), there(Connections::KeepOpen);
  for (HttpsServer* s : {&here, &there}) {
    s->get("/pkg", [](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "package"); });
    s->get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      HttpsServer::reply_chunked(res, {"pack", "age"});
    });
  }
  auto redirect = [](int status, std::string to, std::string body) {
    return [=](const httplib::Request&, httplib::Response& res) { HttpsServer::redirect(res, status, to, body); };
  };
  here.get("/302-empty", redirect(302, "/pkg", ""));
  here.get("/307-body", redirect(307, "/chunked", "moved"));
  here.get("/302-empty-there", redirect(302, there.url("/pkg"), ""));
  here.get("/307-body-there", redirect(307, there.url("/chunked"), "moved"));
  here.get("/301-empty-there-and-back", redirect(301, there.url("/302-back"), ""));
  there.get("/302-back", redirect(302, here.url("/pkg"), ""));
  struct Case {
    std::string path;
    std::size_t here, there;  // requests each server saw
  } cases[] = {
      {"/pkg", 1, 0},          {"/chunked", 1, 0},       {"/302-empty", 2, 0},
      {"/307-body", 2, 0},     {"/302-empty-there", 1, 1}, {"/307-body-there", 1, 1},
      {"/301-empty-there-and-back", 2, 1},
  };
  // Far below the server's keep-alive time: an answer waiting for the connection's end
  // fails at this limit.
  const shell::http::TimeLimits limits{std::chrono::seconds(10), std::chrono::seconds(10)};
  for (const auto& c : cases) {
    auto here_before = here.request_count(), there_before = there.request_count();
    EXPECT_EQ(run(rt, read_all(Request{here.url(c.path), {}, "t", std::nullopt, limits})), "ok: package") << c.path;
    EXPECT_EQ(here.request_count() - here_before, c.here) << c.path;
    EXPECT_EQ(there.request_count() - there_before, c.there) << c.path;
  }
  // The connections stayed open: a redirect within one host was followed on its connection.
  auto seen = here.requests();
  for (std::string from : {"/302-empty", "/307-body"}) {
    auto at = std::find_if(seen.begin(), seen.end(), [&](const auto& r) { return r.path == from; });
    ASSERT_TRUE(at != seen.end() && at + 1 != seen.end()) << from;
    EXPECT_EQ(at[1].client_port, at->client_port) << from;
  }
}

}  // namespace
