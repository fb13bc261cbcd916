// The package download: the announced-length and progress rules, the download task
// against a real local HTTPS server, and the "updater_download" command.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_updater/check.hpp"
#include "app_updater/download.hpp"
#include "shell/runtime.hpp"
#include "app_updater/updater.hpp"
#include "shell/http.hpp"
#include "shell/update_download.hpp"
#include "support/https_server.hpp"
#include "support/raw_tls_server.hpp"
#include "unit/update_signing.hpp"
#include "unit/updater_test_app.hpp"
#include "lumoria/version.hpp"

namespace {

using lumoria::app_updater::UpdaterPhase;
using lumoria::test::HttpsServer;
using update_test::bytes_of;

// Each case pairs a header value with the length it must yield, or nullopt where it announces
// nothing. Leading zeros and a single leading plus are accepted, and UINT64_MAX is the largest
// value that fits, so one more overflows to nullopt. Any blank, tab, sign other than one plus, or
// exponent rejects the whole text.
TEST(UpdateDownloadRules, AnnouncedLengthIsAPlainRunOfDigitsThatFits) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2048", 2048},
      {"0", 0},
      {"000123", 123},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"+2048", 2048},
      {"+5", 5},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {"2048 ", std::nullopt},
      {" 2048", std::nullopt},
      {"-1", std::nullopt},
      {"x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"20\t48", std::nullopt},
  };
  // The text is printed in quotes on failure so that the blank, empty and tab cases can be told
  // apart in the output.
  for (const auto& [text, expected] : cases) EXPECT_EQ(shell::parse_content_length(text), expected) << '"' << text << '"';
}

// The failure text wraps the status and its reason phrase in backticks.
TEST(UpdateDownloadRules, StatusFailureTextHasBackticksAndTheReasonPhrase) {
  EXPECT_EQ(shell::download_status_error(404), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(shell::download_status_error(300), "`Download request failed with status: 300 Multiple Choices`");
  EXPECT_EQ(shell::download_status_error(503), "`Download request failed with status: 503 Service Unavailable`");
  // 599 has no reason phrase, so the placeholder text stands in its place.
  EXPECT_EQ(shell::download_status_error(599), "`Download request failed with status: 599 <unknown status code>`");
}

// download_progress(received, total) computes received / total * 100. For 1 of 3 that gives
// 0.3333333333333333 * 100 = 33.33333333333333, while 100 / 3 would end in ...336, so the last
// digit shows the order of the steps.
TEST(UpdateDownloadRules, ProgressDividesBeforeItMultiplies) {
  using lumoria::app_updater::download_progress;
  using lumoria::app_updater::format_progress_percent;
  EXPECT_EQ(format_progress_percent(*download_progress(1, 3)), "33.33333333333333");
  EXPECT_EQ(*download_progress(400, 1000), 40.0);
  EXPECT_EQ(*download_progress(1000, 1000), 100.0);
  EXPECT_EQ(*download_progress(2000, 1000), 200.0);  // not clamped
  // A total of zero yields 0.0 for any amount received, rather than dividing by zero.
  EXPECT_EQ(*download_progress(5, 0), 0.0);
  // An unknown total yields no value at all, which the events below carry as a JSON null.
  EXPECT_FALSE(download_progress(5, std::nullopt));
}

// ---------------------------------------------------------------- against the server

// Sends `chunks` with a pause after each, so that each arrives as a chunk of its own;
// with `length`, under that Content-Length, else in chunked transfer coding.
void paced(httplib::Response& res, std::vector<std::string> chunks, std::optional<std::string> length) {
  // The parts go into a shared_ptr so that the copy of write_all held by either provider reads the
  // same chunks after this function returns.
  res.status = 200;
  auto parts = std::make_shared<std::vector<std::string>>(std::move(chunks));
  auto write_all = [parts](httplib::DataSink& sink) {
    for (const auto& p : *parts) {
      // A failed write means the client has gone, so the provider stops and reports the failure.
      if (!sink.write(p.data(), p.size())) return false;
      // The pause keeps the client from reading two parts in one go, so each part becomes its own
      // progress event.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    return true;
  };
  if (length) {
    std::size_t total = 0;
    for (const auto& p : *parts) total += p.size();
    // The whole body is written in the first call at offset 0. A call at any later offset returns
    // false, which ends the response instead of sending the body a second time.
    res.set_content_provider(total, "application/octet-stream", [write_all](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      return offset == 0 ? write_all(sink) : false;
    });
  } else {
    res.set_chunked_content_provider("application/octet-stream", [write_all](std::size_t, httplib::DataSink& sink) {
      if (!write_all(sink)) return false;
      // done() sends the final empty chunk, which ends the chunked body.
      sink.done();
      return true;
    });
  }
}

// The client keeps connections for reuse; a closed one lets the server stop at once.
HttpsServer::Handler closing(HttpsServer::Handler h) {
  // The header is set after the wrapped handler has run, so it is added to whatever that handler
  // replied.
  return [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    h(req, res);
    res.set_header("Connection", "close");
  };
}

std::string field(const std::string& payload, const std::string& key) {
  // dump() returns the field as JSON text, so strings come back quoted, such as "\"ready\"", and a
  // missing value comes back as "null". at() throws if the key is absent.
  auto j = shell::Json::parse(payload);
  return j.at(key).dump();
}

// Fixture for the download tests. Each test gets a fresh app with the updater enabled and trusting
// this suite's key, plus its own local HTTPS server.
class DownloadRoad : public ::testing::Test {
 protected:
  // One signing key serves the whole suite. It is created once and deleted in TearDownTestSuite.
  static void SetUpTestSuite() { key_ = new update_test::SigningKey("download"); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    // Without the external signing command no signature can be made, so every test stops here with
    // that reason.
    ASSERT_TRUE(key_->ok()) << "the minisign command is needed";
    // The test server's CA is made trusted by default, so the client accepts the local HTTPS
    // certificate.
    shell::http::set_default_extra_ca(HttpsServer::ca_file());
    auto made = lumoria::test::make_app(
        lumoria::test::context_with_updater(lumoria::test::enabled_settings({"https://127.0.0.1/u"}, key_->pubkey())));
    ASSERT_TRUE(made) << made.error();
    t_ = std::move(*made);
  }
  void TearDown() override {
    // The app is dropped before the limits go back to their defaults, so a bound lowered by one
    // test never reaches the next.
    t_.reset();
    shell::set_update_limits({});
  }

  // Phase available with a release whose package is at `path` and signed over `signed_bytes`.
  void make_pending(const std::string& path, const std::vector<std::uint8_t>& signed_bytes,
                    UpdaterPhase phase = UpdaterPhase::Available) {
    make_pending_at(server_.url(path), signed_bytes, phase);
  }
  void make_pending_at(const std::string& url, const std::vector<std::uint8_t>& signed_bytes,
                       UpdaterPhase phase = UpdaterPhase::Available) {
    // The pending update is signed over signed_bytes, not over what the server will send. A test
    // can therefore make the two differ and so make verification fail.
    shell::PendingUpdate u;
    u.version = "0.2.0";
    u.current_version = lumoria::kVersion;  // as the check found it
    u.download_url = url;
    u.signature = key_->sign(signed_bytes);
    // Phase and pending update are written under one lock, so the command sees them together.
    auto g = t_->store->lock();
    g->phase = phase;
    g->new_version = "0.2.0";
    g->pending_update = std::move(u);
  }

  shell::Result<std::string> download() {
    // Runs the updater_download command to its answer. That answer is "null" when a download is
    // started, else the text of its error.
    return lumoria::test::run_task(t_->app, lumoria::app_updater::updater_download(t_->app));
  }

  // Starts a download and waits for its final event (phase ready or error after the
  // command's own event); answers every event payload.
  std::vector<std::string> download_to_end() {
    auto answer = download();
    // An admitted command answers "null". The download itself goes on as a task after the answer.
    EXPECT_TRUE(answer && *answer == "null") << (answer ? *answer : answer.error());
    auto done = [&] {
      auto ev = t_->event_payloads();
      // Fewer than two events means the task has not yet reported its end.
      if (ev.size() < 2) return false;
      auto phase = field(ev.back(), "phase");
      return phase == "\"ready\"" || phase == "\"error\"";
    };
    // Polls up to 400 × 25 ms, about ten seconds, before the test gives up.
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(done());
    // Payloads build up over the app's life. Tests that download more than once cut the earlier
    // ones off using a count taken before.
    return t_->event_payloads();
  }

  std::vector<std::string> progress_of(const std::vector<std::string>& events) {
    // Each entry is the raw JSON text of progressPercent, such as "40.0" or "null", one per event
    // and in event order.
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(field(e, "progressPercent"));
    return out;
  }

  static update_test::SigningKey* key_;
  HttpsServer server_;
  std::unique_ptr<lumoria::test::TestApp> t_;
};
// Set in SetUpTestSuite before any test of the suite runs.
update_test::SigningKey* DownloadRoad::key_ = nullptr;

// Chunks as a download hands them over, and the bytes they make together.
struct Chunked {
  std::vector<std::string> chunks;
  std::vector<std::uint8_t> whole;
};

Chunked random_chunks(std::size_t total, std::size_t largest) {
  // The fixed seed makes the chunk sizes and bytes the same on every run.
  std::mt19937 rng(7);
  Chunked c;
  // The last chunk is not trimmed, so whole can pass total by up to one chunk less a byte. For
  // total 0 the loop never runs and there are no chunks at all.
  while (c.whole.size() < total) {
    std::string chunk(std::uniform_int_distribution<std::size_t>(1, largest)(rng), '\0');
    // Each byte takes the low bits of one draw, so any byte value, zero included, can appear.
    for (auto& ch : chunk) ch = static_cast<char>(rng());
    c.whole.insert(c.whole.end(), chunk.begin(), chunk.end());
    c.chunks.push_back(std::move(chunk));
  }
  return c;
}

bool written_back(const Chunked& c, std::size_t announced) {
  // An announced length of 0 stands for a package whose length was not announced.
  auto p = shell::PackageBytes::for_writing(announced);
  for (const auto& chunk : c.chunks)
    if (!p.append({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()})) return false;
  // The package must finish and then equal the chunks both in size and in bytes.
  return p.finish() && p.size() == c.whole.size() && p == c.whole;
}

TEST(PackageBytes, GivesBackWhatWasWrittenAndNothingMoreOnceComplete) {
  // Because random_chunks overshoots, the announced length here is usually below the bytes
  // actually written, and the package must still give them all back.
  for (std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{3u << 20}}) {
    auto c = random_chunks(total, 70000);
    EXPECT_TRUE(written_back(c, total)) << total;
    EXPECT_TRUE(written_back(c, 0)) << total << " without an announced length";
  }
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  auto none = shell::PackageBytes::for_writing(0);
  ASSERT_TRUE(none.finish());
  // finish() closes the package, so no append is accepted after it, even on an empty one.
  EXPECT_FALSE(none.append(abc)) << "a complete empty package takes no bytes";
  auto p = shell::PackageBytes::for_writing(3);
  ASSERT_TRUE(p.append(abc) && p.finish());
  EXPECT_FALSE(p.append(abc)) << "a complete package takes no more bytes";
  shell::PackageBytes moved = std::move(p);
  EXPECT_EQ(moved, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // After the move the source holds no bytes at all.
  EXPECT_TRUE(p.empty() && p.bytes().empty());  // NOLINT(bugprone-use-after-move)
}

// Where no in-memory file can be made (no descriptor to spare), or writing one could pass
// the file size limit (which kills the process), the heap holds the package.
TEST(PackageBytesDeathTest, WithoutAnInMemoryFileTheHeapHoldsThePackage) {
  // The threadsafe style runs the child as a fresh process of the test binary rather than as a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto c = random_chunks(2u << 20, 70000);
  for (int resource : {RLIMIT_NOFILE, RLIMIT_FSIZE}) {
    auto limited = [&c, resource] {
      // With a descriptor limit of 0 the child can open no new file.
      rlimit low{0, 0};
      // The file size limit of 1 MiB is half of the 2 MiB package, so an in-memory file written in
      // full would pass it.
      if (resource == RLIMIT_FSIZE) low = {1u << 20, 1u << 20};
      // Exit code 2 marks a limit that could not be set, apart from a wrong result, which exits
      // with 1.
      if (::setrlimit(resource, &low) != 0) std::_Exit(2);
      // Exit code 3 marks a descriptor limit that did not stop an in-memory file, so the case
      // would not test what it means to.
      if (resource == RLIMIT_NOFILE && ::memfd_create("probe", 0) >= 0) std::_Exit(3);
      // _Exit ends the child without running destructors or exit handlers, so only the code chosen
      // here reaches the parent.
      std::_Exit(written_back(c, c.whole.size()) && written_back(c, 0) ? 0 : 1);
    };
    // The empty pattern accepts any output; only the exit code is checked.
    EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "") << (resource == RLIMIT_FSIZE ? "file size" : "files");
  }
}

TEST(BackgroundDigest, HashesTheChunksInOrderWhateverTheBacklog) {
  struct Case {
    Chunked chunks;
    std::size_t backlog;
  };
  // A backlog of one byte makes every chunk wait for the hash; the default lets them run
  // ahead; a stream of one-byte chunks reaches a small backlog by their count.
  std::vector<Case> cases;
  // 6 MiB of chunks up to 70000 bytes long, with a one-byte backlog.
  cases.push_back({random_chunks(6u << 20, 70000), 1});
  // A backlog of 8 MiB is larger than the 6 MiB package.
  cases.push_back({random_chunks(6u << 20, 70000), 8u << 20});
  // 200000 one-byte chunks against a 64 KiB backlog.
  cases.push_back({random_chunks(200000, 1), 64u << 10});
  // Four threads let the hashing run beside the coroutine that adds chunks.
  asio::thread_pool pool(4);
  for (const auto& [c, backlog] : cases) {
    shell::PackageDigest direct;
    // The expected digest comes from one synchronous pass over all the bytes.
    direct.update(c.whole);
    const auto expected = direct.finish();
    auto run = [&]() -> shell::Task<std::array<std::uint8_t, 64>> {
      // The digest runs on the coroutine's own executor, which is the pool.
      shell::BackgroundDigest digest(co_await asio::this_coro::executor, backlog);
      for (const auto& chunk : c.chunks) {
        auto adding = digest.add(chunk);
        // Each add is awaited before the next chunk is given. Per the comment above, that await is
        // where a chunk waits for the hash once the backlog is full.
        co_await std::move(adding);
      }
      auto finishing = digest.finish();
      // finish yields the 64-byte digest once every added chunk has been hashed.
      co_return co_await std::move(finishing);
    };
    // The coroutine runs on the pool while the test thread blocks on its future.
    auto got = asio::co_spawn(pool, run(), asio::use_future).get();
    EXPECT_EQ(got, expected) << "backlog " << backlog;
  }
}

TEST_F(DownloadRoad, AnnouncedLengthGivesProgressPerChunkThenReady) {
  std::string a(400, 'a'), b(400, 'b'), c(200, 'c');
  auto package = bytes_of(a + b + c);
  // 400 + 400 + 200 bytes arrive as three paced chunks under Content-Length 1000.
  server_.get("/pkg", closing([&](const httplib::Request&, httplib::Response& res) { paced(res, {a, b, c}, "1000"); }));
  make_pending("/pkg", package);

  auto events = download_to_end();
  // The command's event gives 0.0. The chunks give 400/1000 = 40.0, 800/1000 = 80.0 and 1000/1000
  // = 100.0. The final ready event repeats 100.0.
  EXPECT_EQ(progress_of(events), (std::vector<std::string>{"0.0", "40.0", "80.0", "100.0", "100.0"}));
  EXPECT_EQ(field(events.front(), "phase"), "\"downloading\"");
  EXPECT_EQ(field(events.back(), "phase"), "\"ready\"");
  EXPECT_EQ(field(events.back(), "error"), "null");
  {
    auto g = t_->store->lock();
    ASSERT_TRUE(g->downloaded_bytes);
    EXPECT_EQ(*g->downloaded_bytes, package);
    ASSERT_TRUE(g->pending_update);
    EXPECT_EQ(g->pending_update->version, "0.2.0");
  }
  auto seen = server_.requests();
  // A single request shows that the package was fetched once, with no retry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The client asks for raw bytes and names itself with the updater's user agent for the running
  // version.
  EXPECT_EQ(seen[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("User-Agent"), shell::updater_user_agent(lumoria::kVersion));
}

TEST_F(DownloadRoad, NoAnnouncedLengthGivesNullThenHundred) {
  std::string a(300, 'x'), b(300, 'y');
  // Without a length the body goes in chunked coding, so no total is known.
  server_.get("/pkg", closing([&](const httplib::Request&, httplib::Response& res) { paced(res, {a, b}, std::nullopt); }));
  make_pending("/pkg", bytes_of(a + b));
  auto events = download_to_end();
  // Each chunk reports null for want of a total, and only the final ready event says 100.0.
  EXPECT_EQ(progress_of(events), (std::vector<std::string>{"0.0", "null", "null", "100.0"}));
  EXPECT_EQ(field(events.back(), "phase"), "\"ready\"");
}

TEST_F(DownloadRoad, AnnouncedLengthOfZeroGivesZeroPerChunk) {
  std::string a(100, 'x');
  server_.get("/pkg", closing([&](const httplib::Request&, httplib::Response& res) {
    paced(res, {a}, std::nullopt);
    // The header is set after paced, beside its chunked provider, so the client is told a length
    // of 0.
    res.set_header("Content-Length", "0");
  }));
  make_pending("/pkg", bytes_of(a));
  auto events = download_to_end();
  // The body travels in chunked coding beside the header, so chunks do arrive.
  EXPECT_EQ(progress_of(events), (std::vector<std::string>{"0.0", "0.0", "100.0"}));
  EXPECT_EQ(field(events.back(), "phase"), "\"ready\"");
}

TEST_F(DownloadRoad, StatusOutsideTwoHundredsFailsAndARetryIsAdmitted) {
  server_.get("/pkg", closing([](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 404, "gone"); }));
  make_pending("/pkg", bytes_of("x"));
  auto events = download_to_end();
  // A refused status ends the download before any chunk event.
  ASSERT_EQ(events.size(), 2u);  // the command's and the final one: no chunk event
  EXPECT_EQ(field(events.back(), "phase"), "\"error\"");
  EXPECT_EQ(field(events.back(), "error"), "\"`Download request failed with status: 404 Not Found`\"");
  // No chunk arrived, so the final event keeps the 0.0 set by the command.
  EXPECT_EQ(field(events.back(), "progressPercent"), "0.0");
  {
    auto g = t_->store->lock();
    // The update stays pending and no bytes are kept, so the download can be tried again.
    EXPECT_TRUE(g->pending_update);
    EXPECT_FALSE(g->downloaded_bytes);
  }
  // Admitted again from phase error with the update put back; a new request is made.
  auto again = download_to_end();
  // Payloads build up, so the retry adds its two events after the first two.
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(field(again[2], "phase"), "\"downloading\"");
  // The retry's own first event clears the earlier error.
  EXPECT_EQ(field(again[2], "error"), "null");
  // The second request reaching the server shows the retry was not answered from the first
  // attempt.
  EXPECT_EQ(server_.request_count(), 2u);
}

// A release found over https whose package is named at another scheme: the download is
// refused before any request, with the update kept, and the package server never hears
// of it.
TEST_F(DownloadRoad, APackageThatIsNotHttpsIsRefusedWithoutARequest) {
  httplib::Server plain;
  // Counts any request that reaches the plain HTTP server.
  std::atomic<int> asked{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    HttpsServer::reply(res, 200, "package");
  });
  // Port 0 style binding: the server picks a free port and returns it, or a value not above 0 on
  // failure.
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The listening thread is stopped and joined at the end of the test.
  std::thread serving([&] { plain.listen_after_bind(); });
  const std::string at = "127.0.0.1:" + std::to_string(port) + "/pkg";
  // The manifest's platform key is "linux-" followed by the architecture the updater reports.
  const std::string key = "linux-" + std::string(shell::update_arch());
  struct Case {
    std::string manifest_url, refused_url;
  } cases[] = {
      {"http://" + at, "http://" + at},
      {"HTTP://" + at, "http://" + at},  // as the manifest reader writes it
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own path prefix, so the route of one manifest does not answer for the
    // other.
    const std::string path = "/u" + std::to_string(++n);
    shell::Json manifest = {{"version", "0.2.0"},
                            {"platforms", {{key, {{"url", c.manifest_url}, {"signature", key_->sign(bytes_of("package"))}}}}}};
    // The route takes any suffix, since the endpoint template fills in target, arch and current
    // version.
    server_.get(path + "/.*", [body = manifest.dump()](const httplib::Request&, httplib::Response& res) {
      HttpsServer::reply(res, 200, body);
    });
    auto made = lumoria::test::make_app(lumoria::test::context_with_updater(lumoria::test::enabled_settings(
        {server_.origin() + path + "/{{target}}/{{arch}}/{{current_version}}"}, key_->pubkey())));
    ASSERT_TRUE(made) << made.error();
    t_ = std::move(*made);
    auto checked = lumoria::test::run_task(t_->app, lumoria::app_updater::updater_check(t_->app));
    // The check must admit the non-HTTPS package URL as an available update; only the download
    // refuses it.
    ASSERT_TRUE(checked && checked->phase == UpdaterPhase::Available) << c.manifest_url;

    auto before = t_->event_payloads().size();
    auto events = download_to_end();
    // The events of the check are cut off, leaving those of the download.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(events.size(), 2u) << c.manifest_url;  // the command's and the final one
    EXPECT_EQ(field(events.back(), "phase"), "\"error\"");
    EXPECT_EQ(field(events.back(), "error"), shell::Json(shell::package_scheme_error(c.refused_url)).dump());
    auto g = t_->store->lock();
    ASSERT_TRUE(g->pending_update);
    EXPECT_EQ(g->pending_update->download_url, c.refused_url);
    EXPECT_FALSE(g->downloaded_bytes);
  }
  EXPECT_EQ(asked.load(), 0);
  // Only the two manifest checks reached the HTTPS server, so the refused download made no request
  // to either server.
  EXPECT_EQ(server_.request_count(), 2u);  // the two checks, over https
  plain.stop();
  serving.join();
}

TEST_F(DownloadRoad, StatusRangeEndsAt299) {
  struct Case {
    int status;
    const char* phase;
  };
  // 200 through 299 succeed and 300 fails, with 204 checking a success status that carries no
  // body.
  for (const Case& c : {Case{299, "\"ready\""}, Case{300, "\"error\""}, Case{204, "\"ready\""}, Case{200, "\"ready\""}}) {
    // A server of its own per case, so the status of one case never answers another.
    HttpsServer server;
    server.get("/pkg", closing([&](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, c.status, ""); }));
    {
      auto g = t_->store->lock();
      // The phase goes back to Available each round, since a download that ended ready or in error
      // would otherwise change how the next command is answered.
      g->phase = UpdaterPhase::Available;
      g->pending_update = shell::PendingUpdate{};
      g->pending_update->download_url = server.url("/pkg");
      g->pending_update->signature = key_->sign({});  // an empty body verifies as zero bytes
    }
    auto before = t_->event_payloads().size();
    auto events = download_to_end();
    // Exactly two new events per case: the command's and the final one. The empty body brings no
    // chunk event.
    EXPECT_EQ(events.size() - before, 2u) << c.status;
    EXPECT_EQ(field(events.back(), "phase"), c.phase) << c.status;
    if (c.status == 300) {
      EXPECT_EQ(field(events.back(), "error"), "\"`Download request failed with status: 300 Multiple Choices`\"");
    } else {
      auto g = t_->store->lock();
      ASSERT_TRUE(g->downloaded_bytes) << c.status;
      // A successful empty body is stored as an empty package, not as none.
      EXPECT_TRUE(g->downloaded_bytes->empty());
    }
  }
}

TEST_F(DownloadRoad, ConnectionCutKeepsTheLastProgressAndPutsTheUpdateBack) {
  std::string body(4000, 'z');
  // The handler sends 1000 of the 4000 body bytes before the connection is cut.
  server_.get("/pkg", closing([&](const httplib::Request&, httplib::Response& res) { HttpsServer::reply_cut(res, body, 1000); }));
  make_pending("/pkg", bytes_of(body));
  auto events = download_to_end();
  ASSERT_GE(events.size(), 3u);  // at least one chunk arrived before the cut
  EXPECT_EQ(field(events.back(), "phase"), "\"error\"");
  EXPECT_NE(field(events.back(), "error").find("request or response body error"), std::string::npos)
      << events.back();
  // The final error event repeats the last chunk's progress rather than resetting it.
  EXPECT_EQ(field(events.back(), "progressPercent"), field(events[events.size() - 2], "progressPercent"));
  // 25.0 is 1000 of the 4000 bytes.
  EXPECT_EQ(field(events.back(), "progressPercent"), "25.0");
  auto g = t_->store->lock();
  EXPECT_TRUE(g->pending_update);
  EXPECT_FALSE(g->downloaded_bytes);
}

// A length that is not a plain run of digits announces nothing. Where libcurl still frames
// the body by it (a blank after the digits) or reads the body to the connection's end (a
// number too large for it), the download goes on with progress null and ends ready; any
// other length makes the answer unreadable, and the download fails on it without a chunk,
// or on its status first.
TEST_F(DownloadRoad, LengthThatIsNotPlainDigitsAnnouncesNothingOrMakesTheAnswerUnreadable) {
  const std::string body = "package-body";
  // A raw TLS server lets each answer carry a Content-Length that a normal HTTP server would not
  // write.
  lumoria::test::RawTlsServer raw([&](lumoria::test::RawTlsServer::Connection& c) {
    const std::string& head = c.request_head();
    // The request head starts with "GET ", so the path runs from index 4 to the next blank.
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::string value = path == "/minus" || path == "/missing-minus" ? "-1"
                        : path == "/x"                               ? "x"
                        : path == "/blank"                           ? ""
                        : path == "/overflow"                        ? "123456789012345678901"
                                                                     : "12 ";
    std::string status = path.starts_with("/missing") ? "404 Not Found" : "200 OK";
    // Connection: close lets the body end at the connection's end where no length frames it.
    c.send("HTTP/1.1 " + status + "\r\nContent-Length: " + value + "\r\nConnection: close\r\n\r\n" + body);
  });
  // These two values announce nothing, yet the body is still read to the end.
  for (std::string path : {"/trailing-space", "/overflow"}) {
    make_pending_at(raw.url(path), bytes_of(body));
    auto before = t_->event_payloads().size();
    auto events = download_to_end();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    // With nothing announced the one chunk reports null, then the ready event reports 100.0.
    EXPECT_EQ(progress_of(events), (std::vector<std::string>{"0.0", "null", "100.0"})) << path;
    EXPECT_EQ(field(events.back(), "phase"), "\"ready\"") << path << ": " << events.back();
    auto g = t_->store->lock();
    ASSERT_TRUE(g->downloaded_bytes) << path;
    EXPECT_EQ(*g->downloaded_bytes, bytes_of(body)) << path;
  }
  // These values make the answer unreadable, so it fails with no chunk event.
  for (std::string path : {"/minus", "/x", "/blank", "/missing-minus"}) {
    make_pending_at(raw.url(path), bytes_of(body));
    auto before = t_->event_payloads().size();
    auto events = download_to_end();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(events.size(), 2u) << path << ": the command's event and the final one, no chunk";
    EXPECT_EQ(field(events.back(), "phase"), "\"error\"") << path;
    EXPECT_EQ(field(events.back(), "progressPercent"), "0.0") << path;
    auto error = shell::Json::parse(events.back()).at("error").get<std::string>();
    // The 404 is reported before the bad length, as the status is checked first.
    if (path == "/missing-minus") {
      EXPECT_EQ(error, "`Download request failed with status: 404 Not Found`");
    } else {
      // The error names the URL and says the response cannot be read; the rest of the text is left
      // open.
      EXPECT_TRUE(error.starts_with("request or response body error for url (" + raw.url(path) +
                                    "): the response cannot be read ("))
          << path << ": " << error;
    }
    auto g = t_->store->lock();
    EXPECT_TRUE(g->pending_update) << path;
    EXPECT_FALSE(g->downloaded_bytes) << path;
  }
}

// A server that keeps its connections open, as most do: a redirect with an empty body or
// with one, to the same host or another, is followed at once, and the package ends by its
// framing.
TEST_F(DownloadRoad, RedirectsOnKeptOpenConnectionsAreFollowed) {
  using Connections = HttpsServer::Connections;
  // Both servers keep their connections open, so nothing but the framing ends a response.
  HttpsServer here(Connections::KeepOpen), there(Connections::KeepOpen);
  std::string package(3000, 'p');
  for (HttpsServer* s : {&here, &there})
    s->get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
      HttpsServer::reply(res, 200, package, "application/octet-stream");
    });
  auto redirect = [](int status, std::string to, std::string body) {
    // The returned handler copies status, target and body, so it outlives this lambda's arguments.
    return [=](const httplib::Request&, httplib::Response& res) { HttpsServer::redirect(res, status, to, body); };
  };
  here.get("/302-empty", redirect(302, "/pkg", ""));
  here.get("/307-body", redirect(307, "/pkg", "moved"));
  // The redirect target is the other server's full URL, so the follow-up goes to a second host.
  here.get("/302-empty-there", redirect(302, there.url("/pkg"), ""));
  here.get("/307-body-there", redirect(307, there.url("/pkg"), "moved"));
  for (std::string path : {"/302-empty", "/307-body", "/302-empty-there", "/307-body-there"}) {
    // Every case serves the same package, signed once over its bytes.
    make_pending_at(here.url(path), bytes_of(package));
    auto before = t_->event_payloads().size();
    auto events = download_to_end();
    ASSERT_GT(events.size(), before) << path;
    EXPECT_EQ(field(events.back(), "phase"), "\"ready\"") << path << ": " << events.back();
    auto g = t_->store->lock();
    ASSERT_TRUE(g->downloaded_bytes) << path;
    EXPECT_EQ(*g->downloaded_bytes, bytes_of(package)) << path;
  }
  // Only the two "-there" redirects reach the second server, one request each.
  EXPECT_EQ(there.request_count(), 2u);
}

// A length written with a plus sign counts: the client frames the body by it, and the page
// hears the download's progress.
TEST_F(DownloadRoad, ALengthWithAPlusSignCountsForProgress) {
  const std::string body = "package-body";
  lumoria::test::RawTlsServer raw([&](lumoria::test::RawTlsServer::Connection& c) {
    // No Connection: close here, so the body can end only by the +12 length.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: +12\r\n\r\n" + body);
  });
  make_pending_at(raw.url("/plus"), bytes_of(body));
  auto before = t_->event_payloads().size();
  auto events = download_to_end();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  auto progress = progress_of(events);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "100.0");
  // A null anywhere would mean the length had been taken as not announced.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "null"), 0) << "the length was announced";
  EXPECT_EQ(field(events.back(), "phase"), "\"ready\"") << events.back();
}

// The package is held in memory, so its size is bounded: an announced length past the
// bound is refused before any byte is read, a body without one once the bound is passed.
// Either way the update stays for a retry.
TEST_F(DownloadRoad, PackageOverTheBoundFailsWithItsTextAndKeepsTheUpdate) {
  // Only the package bound is lowered, to 1000 bytes; the manifest bound keeps its default.
  shell::set_update_limits({.manifest_bytes = shell::UpdateLimits{}.manifest_bytes, .package_bytes = 1000});
  std::string a(600, 'a'), b(600, 'b');
  server_.get("/announced", closing([&](const httplib::Request&, httplib::Response& res) { paced(res, {a, b}, "1200"); }));
  server_.get("/unannounced", closing([&](const httplib::Request&, httplib::Response& res) { paced(res, {a, b}, std::nullopt); }));
  server_.get("/fits", closing([&](const httplib::Request&, httplib::Response& res) { paced(res, {a}, "600"); }));
  struct Case {
    std::string path;
    std::vector<std::string> progress;
    std::string error;
  } cases[] = {
      {"/announced", {"0.0", "0.0"},
       "the update package from " + server_.url("/announced") + " announces 1200 bytes, more than the limit of 1000 bytes"},
      {"/unannounced", {"0.0", "null", "null"},
       "the update package from " + server_.url("/unannounced") + " is larger than the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    // The signature covers a + b, but no case gets as far as checking it.
    make_pending(c.path, bytes_of(a + b));
    auto before = t_->event_payloads().size();
    auto events = download_to_end();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(progress_of(events), c.progress) << c.path;
    EXPECT_EQ(field(events.back(), "phase"), "\"error\"") << c.path;
    EXPECT_EQ(field(events.back(), "error"), shell::Json(c.error).dump()) << c.path;
    auto g = t_->store->lock();
    ASSERT_TRUE(g->pending_update) << c.path;
    EXPECT_EQ(g->pending_update->download_url, server_.url(c.path));
    EXPECT_FALSE(g->downloaded_bytes);
  }
  // The update kept from the last failure is downloaded again once the package fits.
  {
    auto g = t_->store->lock();
    // The pending update from the last failure is kept, and is given a package that fits along
    // with a signature over it.
    g->pending_update->download_url = server_.url("/fits");
    g->pending_update->signature = key_->sign(bytes_of(a));
  }
  // The phase is error after the last failure, and the retry is admitted from there.
  auto events = download_to_end();
  EXPECT_EQ(field(events.back(), "phase"), "\"ready\"") << events.back();
}

TEST_F(DownloadRoad, ChangedPackageFailsTheSignatureAndKeepsNoBytes) {
  // The served body differs from the signed "original", so verification must fail.
  server_.get("/pkg", closing([](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, "tampered"); }));
  make_pending("/pkg", bytes_of("original"));
  auto events = download_to_end();
  EXPECT_EQ(field(events.back(), "phase"), "\"error\"");
  EXPECT_EQ(field(events.back(), "error"), "\"The signature verification failed\"");
  auto g = t_->store->lock();
  // Bytes that fail the signature are not kept, while the update stays for another try.
  EXPECT_FALSE(g->downloaded_bytes);
  EXPECT_TRUE(g->pending_update);
}

TEST_F(DownloadRoad, TaskWithNothingPendingRecordsTheErrorWithoutARequest) {
  { t_->store->lock()->phase = UpdaterPhase::Downloading; }
  // The task is run directly, without the command, so no command event comes first.
  lumoria::test::run_task(t_->app, lumoria::app_updater::download_update_task(t_->app));
  auto events = t_->event_payloads();
  // The single event is the task's own error.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "phase"), "\"error\"");
  EXPECT_EQ(field(events[0], "error"), "\"no_pending_update\"");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DownloadRoad, PerChunkWriteSkipsItselfAtAPoisonedLock) {
  // The reporter turns each chunk into a progress write and an event.
  lumoria::app_updater::DownloadProgressReporter report(t_->app);
  // 1 of 3 is reported as 33.33333333333333, per the division-first rule above.
  report(1, 3);
  ASSERT_EQ(t_->event_payloads().size(), 1u);
  EXPECT_EQ(field(t_->event_payloads()[0], "progressPercent"), "33.33333333333333");
  try {
    // The guard is live while the exception passes through, which leaves the store's lock
    // poisoned.
    auto g = t_->store->lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // The write is skipped; the event's snapshot then insists on the lock and stops.
  EXPECT_THROW(report(1, 3), lumoria::app_updater::UpdaterLockPoisoned);
  // The value is still the first report's, computed the same way as 1.0 / 3.0 * 100.0.
  EXPECT_EQ(*t_->store->lock()->progress_percent, 1.0 / 3.0 * 100.0);
  // Both reports are counted, including the one that threw.
  EXPECT_EQ(report.received(), 2u);
}

// ---------------------------------------------------------------- the command

TEST_F(DownloadRoad, CommandOutcomeByPhase) {
  // The package server answers 404, so every admitted download ends quickly in error.
  server_.get("/pkg", closing([](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 404); }));
  struct Case {
    UpdaterPhase phase;
    bool pending;
    std::string answer;
  };
  // Only Available and Error admit a download. In those phases a pending update gives "null" and
  // none gives no_pending_update; every other phase answers no_update_available.
  const std::vector<Case> cases = {
      {UpdaterPhase::Idle, true, "no_update_available"},       {UpdaterPhase::Idle, false, "no_update_available"},
      {UpdaterPhase::Checking, true, "no_update_available"},   {UpdaterPhase::Checking, false, "no_update_available"},
      {UpdaterPhase::Available, true, "null"},                 {UpdaterPhase::Available, false, "no_pending_update"},
      {UpdaterPhase::Downloading, true, "no_update_available"}, {UpdaterPhase::Downloading, false, "no_update_available"},
      {UpdaterPhase::Ready, true, "no_update_available"},      {UpdaterPhase::Ready, false, "no_update_available"},
      {UpdaterPhase::Error, true, "null"},                     {UpdaterPhase::Error, false, "no_pending_update"},
  };
  for (const auto& c : cases) {
    // A fresh app per case, so each case's events start from none.
    auto made = lumoria::test::make_app(
        lumoria::test::context_with_updater(lumoria::test::enabled_settings({"https://127.0.0.1/u"}, key_->pubkey())));
    ASSERT_TRUE(made);
    t_ = std::move(*made);
    {
      auto g = t_->store->lock();
      g->phase = c.phase;
      // Stale progress, error and bytes are seeded so the test can show that a refused command
      // leaves them unchanged.
      g->progress_percent = 55.0;
      g->error = "earlier";
      g->downloaded_bytes = std::vector<std::uint8_t>{1, 2};
      if (c.pending) {
        g->pending_update = shell::PendingUpdate{};
        g->pending_update->download_url = server_.url("/pkg");
      }
    }
    auto answer = download();
    std::string got = answer ? *answer : answer.error();
    EXPECT_EQ(got, c.answer) << static_cast<int>(c.phase) << " pending " << c.pending;
    if (c.answer == "null") {
      ASSERT_TRUE(t_->wait_events(2));  // the command's event, then the task's final one
      auto first = t_->event_payloads()[0];
      // The admitted command's event resets progress to 0.0, the error and newVersion to null.
      EXPECT_EQ(first, R"({"enabled":true,"phase":"downloading","currentVersion":")" + std::string(lumoria::kVersion) +
                           R"(","newVersion":null,"notes":null,"progressPercent":0.0,"error":null})");
    } else {
      // A short wait gives any stray event time to show before the check that none came.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(t_->event_payloads().empty());
      auto g = t_->store->lock();
      EXPECT_EQ(g->phase, c.phase);
      EXPECT_EQ(g->progress_percent, 55.0);
      EXPECT_EQ(g->error, "earlier");
      EXPECT_TRUE(g->downloaded_bytes);
      EXPECT_EQ(g->pending_update.has_value(), c.pending);
    }
  }
}

TEST_F(DownloadRoad, CommandIsRefusedWhileTheUpdaterIsDisabled) {
  for (auto phase : {UpdaterPhase::Idle, UpdaterPhase::Available, UpdaterPhase::Error}) {
    auto made = lumoria::test::make_app(
        lumoria::test::context_with_updater(lumoria::test::enabled_settings({"https://127.0.0.1/u"}, " ")));
    ASSERT_TRUE(made);
    t_ = std::move(*made);
    {
      auto g = t_->store->lock();
      g->phase = phase;
      g->pending_update = shell::PendingUpdate{};
    }
    auto answer = download();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "updater_disabled");
    EXPECT_TRUE(t_->event_payloads().empty());
    // The refusal leaves the phase as it was and emits no event.
    EXPECT_EQ(t_->store->lock()->phase, phase);
  }
}

TEST_F(DownloadRoad, TwoCallsAtTheSameMomentStartOneTask) {
  std::string body(1000, 'q');
  server_.get("/pkg", closing([&](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, body); }));
  make_pending("/pkg", bytes_of(body));
  auto& exec = t_->app;
  for (int round = 0; round < 5; ++round) {
    // Both commands are spawned at once on the runtime's executor, so they race for the same
    // phase.
    auto f1 = asio::co_spawn(exec.runtime().executor(), lumoria::app_updater::updater_download(exec), asio::use_future);
    auto f2 = asio::co_spawn(exec.runtime().executor(), lumoria::app_updater::updater_download(exec), asio::use_future);
    auto a = f1.get(), b = f2.get();
    std::vector<std::string> answers = {a ? *a : a.error(), b ? *b : b.error()};
    std::sort(answers.begin(), answers.end());
    // Exactly one is admitted. The other finds the download already under way and answers
    // no_update_available.
    EXPECT_EQ(answers, (std::vector<std::string>{"no_update_available", "null"}));
    // Waits up to 400 × 10 ms for the single task to reach ready.
    for (int i = 0; i < 400 && t_->store->lock()->phase != UpdaterPhase::Ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(t_->store->lock()->phase, UpdaterPhase::Ready);
    // One request per round shows that only one task fetched the package.
    EXPECT_EQ(server_.request_count(), static_cast<std::size_t>(round + 1));
    // The pending update stays after ready, so setting the phase back to Available readies the
    // next round.
    t_->store->lock()->phase = UpdaterPhase::Available;
  }
}

}  // namespace
