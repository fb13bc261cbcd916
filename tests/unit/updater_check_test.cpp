/*
 * Drives the updater's check through real HTTPS requests to a local test server whose CA the HTTP
 * client trusts for each test. Apps are built with updater settings whose endpoint templates point
 * at routes on that server; a check runs as a task on the app runtime. Each test compares the
 * returned status and the emitted event payloads, as whole JSON strings built by status_json, and
 * also inspects the shared store under its lock. The tests cover a disabled updater, found, none
 * and failed answers, manifest size, nesting and time limits, overlapping checks, the startup
 * delay and a poisoned store lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "shell/http.hpp"
#include "shell/runtime.hpp"
#include "support/https_server.hpp"
#include "support/raw_tls_server.hpp"
#include "updater_test_app.hpp"
#include "lumoria/version.hpp"

namespace {

using lumoria::app_updater::check_for_update;
using lumoria::app_updater::serialize_updater_status;
using lumoria::app_updater::UpdaterPhase;
using lumoria::test::HttpsServer;
using lumoria::test::TestApp;
using shell::Json;

// The server's answer: a version, optional notes, and one platform entry keyed "linux-" plus the
// running architecture. No test here downloads from its url.
std::string manifest(const std::string& version, bool with_notes = true) {
  Json m = {{"version", version},
            {"platforms", {{"linux-" + std::string(shell::update_arch()), {{"url", "https://d.example/p"}, {"signature", "s"}}}}}};
  if (with_notes) m["notes"] = "what's new";
  return m.dump();
}

// Builds the exact text serialize_updater_status must give, in its field order. Null pointers
// become JSON null, progress is inserted unquoted (e.g. "100.0"), and currentVersion is always the
// built version.
std::string status_json(bool enabled, const char* phase, const char* new_version, const char* notes, const char* progress,
                        const char* error) {
  auto q = [](const char* s) { return s ? "\"" + std::string(s) + "\"" : std::string("null"); };
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"phase\":\"" + phase +
         "\",\"currentVersion\":\"" + std::string(lumoria::kVersion) + "\",\"newVersion\":" + q(new_version) + ",\"notes\":" + q(notes) +
         ",\"progressPercent\":" + (progress ? progress : "null") + ",\"error\":" + q(error) + "}";
}

class UpdateCheck : public ::testing::Test {
 protected:
  // Trusting the test CA lets the client reach HttpsServer; TearDown resets it so later tests use
  // only the default roots.
  void SetUp() override { shell::http::set_default_extra_ca(HttpsServer::ca_file()); }
  void TearDown() override { shell::http::set_default_extra_ca(std::nullopt); }

  // The check fills in the template, so the request path is /u/<target>/<arch>/<version>, which
  // answer's "/u/.*" route matches. On failure nullptr is returned, and the caller's ASSERT_TRUE
  // stops the test.
  std::unique_ptr<TestApp> enabled_app(const std::string& path = "/u") {
    auto t = lumoria::test::make_app(lumoria::test::context_with_updater(
        lumoria::test::enabled_settings({server.origin() + path + "/{{target}}/{{arch}}/{{current_version}}"})));
    EXPECT_TRUE(t) << t.error();
    return t ? std::move(*t) : nullptr;
  }
  void answer(int status, std::string body) {
    server.get("/u/.*", [status, body](const httplib::Request&, httplib::Response& res) {
      HttpsServer::reply(res, status, body);
    });
  }
  // Sets the store to the state after a finished download of 0.1.5, with a stale error, so each
  // test can see which fields a check clears, replaces or keeps.
  static void preset_ready(TestApp& t) {
    auto g = t.store->lock_or_stop();
    g->phase = UpdaterPhase::Ready;
    g->new_version = "0.1.5";
    g->notes = "old notes";
    g->progress_percent = 100.0;
    g->error = "old error";
    g->pending_update = shell::PendingUpdate{};
    g->pending_update->version = "0.1.5";
    g->downloaded_bytes = std::vector<std::uint8_t>(10, 1);
  }

  HttpsServer server;
};

// With the updater disabled, both entry points just report the store as it is, even a preset ready
// state and its error. Nothing is emitted, requested or dropped.
TEST_F(UpdateCheck, DisabledAnswersTheStoreAndChangesNothing) {
  auto made = lumoria::test::make_app(lumoria::test::built_in_context());
  ASSERT_TRUE(made) << made.error();
  auto& t = **made;
  auto result = lumoria::test::run_task(t.app, check_for_update(t.app));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(serialize_updater_status(*result), status_json(false, "idle", nullptr, nullptr, nullptr, nullptr));
  preset_ready(t);
  result = lumoria::test::run_task(t.app, lumoria::app_updater::updater_check(t.app));
  ASSERT_TRUE(result);
  EXPECT_EQ(serialize_updater_status(*result), status_json(false, "ready", "0.1.5", "old notes", "100.0", "old error"));
  EXPECT_TRUE(t.event_payloads().empty());
  EXPECT_EQ(server.request_count(), 0u);
  auto g = t.store->lock_or_stop();
  EXPECT_TRUE(g->pending_update && g->downloaded_bytes);
}

// The checking event keeps the old version, notes and progress but already clears the error. The
// final state replaces the pending release, drops the downloaded bytes and clears progress.
TEST_F(UpdateCheck, FoundReplacesThePendingRelease) {
  answer(200, manifest("0.2.0"));
  auto t = enabled_app();
  ASSERT_TRUE(t);
  preset_ready(*t);
  auto result = lumoria::test::run_task(t->app, check_for_update(t->app));
  ASSERT_TRUE(result) << result.error();
  const std::string final_json = status_json(true, "available", "0.2.0", "what's new", nullptr, nullptr);
  EXPECT_EQ(serialize_updater_status(*result), final_json);
  ASSERT_TRUE(t->wait_events(2));
  auto events = t->event_payloads();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], status_json(true, "checking", "0.1.5", "old notes", "100.0", nullptr));
  EXPECT_EQ(events[1], final_json);
  auto g = t->store->lock_or_stop();
  ASSERT_TRUE(g->pending_update);
  EXPECT_EQ(g->pending_update->version, "0.2.0");
  EXPECT_FALSE(g->downloaded_bytes);
}

TEST_F(UpdateCheck, ReleaseWithoutNotes) {
  answer(200, manifest("0.3.0", /*with_notes=*/false));
  auto t = enabled_app();
  ASSERT_TRUE(t);
  auto result = lumoria::test::run_task(t->app, check_for_update(t->app));
  ASSERT_TRUE(result);
  EXPECT_EQ(serialize_updater_status(*result), status_json(true, "available", "0.3.0", nullptr, nullptr, nullptr));
}

// A 204 answer means no release: the pending release and downloaded bytes go, while progress stays
// at 100.0.
TEST_F(UpdateCheck, NoneAfterADownloadClearsTheReleaseButKeepsTheProgress) {
  answer(204, "");
  auto t = enabled_app();
  ASSERT_TRUE(t);
  preset_ready(*t);
  auto result = lumoria::test::run_task(t->app, check_for_update(t->app));
  ASSERT_TRUE(result);
  const std::string final_json = status_json(true, "idle", nullptr, nullptr, "100.0", nullptr);
  EXPECT_EQ(serialize_updater_status(*result), final_json);
  ASSERT_TRUE(t->wait_events(2));
  auto events = t->event_payloads();
  EXPECT_EQ(events[0], status_json(true, "checking", "0.1.5", "old notes", "100.0", nullptr));
  EXPECT_EQ(events[1], final_json);
  auto g = t->store->lock_or_stop();
  EXPECT_FALSE(g->pending_update);
  EXPECT_FALSE(g->downloaded_bytes);
}

// A 500 answer becomes a status in phase error, not a failed task. The old version and notes stay;
// downloaded bytes are dropped.
TEST_F(UpdateCheck, FailedRequestIsAStatusWithPhaseError) {
  answer(500, "");
  auto t = enabled_app();
  ASSERT_TRUE(t);
  preset_ready(*t);
  auto result = lumoria::test::run_task(t->app, lumoria::app_updater::updater_check(t->app));
  ASSERT_TRUE(result) << result.error();
  const std::string final_json =
      status_json(true, "error", "0.1.5", "old notes", "100.0", "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(serialize_updater_status(*result), final_json);
  ASSERT_TRUE(t->wait_events(2));
  EXPECT_EQ(t->event_payloads()[1], final_json);
  auto g = t->store->lock_or_stop();
  EXPECT_TRUE(g->pending_update);  // a download can start again from phase error
  EXPECT_FALSE(g->downloaded_bytes);
}

// What an update server sends is bounded: the manifest's size (refused on its announced
// length, or once the bound is passed without one; the rest is never read) and the
// nesting of its JSON. Each ends the check in phase error: a size past the bound with a
// text naming it, JSON nested too deep as any body that is not JSON.
TEST_F(UpdateCheck, OversizedOrDeepManifestEndsTheCheckWithItsText) {
  // The manifest bound is lowered to 4096 bytes while the package bound keeps its default; the
  // 5000 padding spaces alone pass it.
  shell::set_update_limits({.manifest_bytes = 4096, .package_bytes = shell::UpdateLimits{}.package_bytes});
  const std::string big = manifest("0.2.0") + std::string(5000, ' ');
  std::atomic<std::size_t> sent{0};
  server.get("/u/announced/.*", [&](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, big); });
  server.get("/u/chunked/.*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // Endless, unless the client leaves once the bound is passed.
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      std::string block(1024, ' ');
      sent += block.size();
      // Each call offers another 1024 bytes. Sending stops at 64 MiB or as soon as a write fails
      // because the client has gone; sent counts what was offered.
      return sent < (64u << 20) && sink.write(block.data(), block.size());
    });
  });
  // 129 nested arrays fail to decode while 128 decode, which puts the nesting bound between them.
  server.get("/u/deep/.*", [](const httplib::Request&, httplib::Response& res) {
    HttpsServer::reply(res, 200, std::string(129, '[') + std::string(129, ']'));
  });
  server.get("/u/deep-enough/.*", [](const httplib::Request&, httplib::Response& res) {
    HttpsServer::reply(res, 200, std::string(128, '[') + std::string(128, ']'));
  });
  auto too_large = [&](const std::string& path) {
    return "the release manifest from " + server.origin() + path + "/" + std::string(shell::update_target()) + "/" +
           std::string(shell::update_arch()) + "/" + std::string(lumoria::kVersion) +
           " is larger than the limit of 4096 bytes";
  };
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/u/announced", too_large("/u/announced")},
      {"/u/chunked", too_large("/u/chunked")},
      {"/u/deep", "error decoding response body"},
      // Deep enough to read, then not a manifest.
      {"/u/deep-enough", "invalid type: sequence, expected a release manifest"},
  };
  for (const auto& c : cases) {
    auto t2 = lumoria::test::make_app(lumoria::test::context_with_updater(lumoria::test::enabled_settings(
        {server.origin() + c.path + "/{{target}}/{{arch}}/{{current_version}}"})));
    ASSERT_TRUE(t2);
    auto result = lumoria::test::run_task((*t2)->app, lumoria::app_updater::updater_check((*t2)->app));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(serialize_updater_status(*result), status_json(true, "error", nullptr, nullptr, nullptr, c.error.c_str()))
        << c.path;
  }
  // 16 MiB is far below the 64 MiB the provider would send, so the client left soon after passing
  // its bound.
  EXPECT_LT(sent.load(), std::size_t{16} << 20);  // the endless body was left well before its end
  // Restores default limits so later tests are not affected by the 4096-byte bound.
  shell::set_update_limits({});
}

// A server that keeps a manifest request going without finishing it, in silence or a
// byte at a time (each well inside the stall limit), ends the check at the total time of
// the request, in phase error with the client's time-out text.
TEST_F(UpdateCheck, AManifestThatNeverCompletesEndsTheCheckAtItsTotalTime) {
  // Only the total time of a manifest request is cut to one second; both size bounds keep their
  // defaults.
  shell::set_update_limits({.manifest_bytes = shell::UpdateLimits{}.manifest_bytes,
                            .package_bytes = shell::UpdateLimits{}.package_bytes,
                            .manifest_time = std::chrono::seconds(1)});
  lumoria::test::RawTlsServer raw([](lumoria::test::RawTlsServer::Connection& c) {
    const std::string& head = c.request_head();
    // find at 0 tests the request line's prefix: a "/silent" request gets no answer for 60 s. Any
    // other request gets a head announcing 100000 bytes, then one space every 100 ms until the
    // client leaves.
    if (head.find("GET /silent/") == 0) {
      c.pause(std::chrono::seconds(60));
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
    while (c.pause(std::chrono::milliseconds(100)) && c.send(" ")) {
    }
  });
  auto endpoint = [&](const std::string& path) {
    return raw.url(path) + "/" + std::string(shell::update_target()) + "/" + std::string(shell::update_arch()) + "/" +
           std::string(lumoria::kVersion);
  };
  // The texts differ by stage: with no response head the time-out is reported while sending; with
  // a head it is reported as a body error.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/silent", "error sending request for url (" + endpoint("/silent") + "): no complete answer within 1 s"},
      {"/trickle",
       "request or response body error for url (" + endpoint("/trickle") + "): no complete answer within 1 s"},
  };
  for (const auto& c : cases) {
    auto t = lumoria::test::make_app(lumoria::test::context_with_updater(
        lumoria::test::enabled_settings({raw.url(c.path) + "/{{target}}/{{arch}}/{{current_version}}"})));
    ASSERT_TRUE(t) << t.error();
    auto result = lumoria::test::run_task((*t)->app, lumoria::app_updater::updater_check((*t)->app));
    ASSERT_TRUE(result) << result.error();
    const std::string final_json = status_json(true, "error", nullptr, nullptr, nullptr, c.error.c_str());
    EXPECT_EQ(serialize_updater_status(*result), final_json) << c.path;
    ASSERT_TRUE((*t)->wait_events(2));
    EXPECT_EQ((*t)->event_payloads()[1], final_json) << c.path;
  }
  shell::set_update_limits({});
}

// Without the plugin's set-up, the http endpoint reaches the check itself. The task then fails
// with the settings text, after the two events: checking, then error.
TEST_F(UpdateCheck, FailedUpdaterBuildIsAnErrorWithTwoEvents) {
  // Enabled by the rule, but the settings do not read: an http endpoint, which only the
  // self-update plugin's set-up (not registered here) would have refused at start.
  auto made = lumoria::test::make_app(
      lumoria::test::context_with_updater(lumoria::test::enabled_settings({"http://u.example/x"})), /*with_plugin=*/false);
  ASSERT_TRUE(made);
  auto& t = **made;
  const std::string refused = "error deserializing 'plugins.updater' within the configuration: The configured "
                              "updater endpoint must use a secure protocol like `https`.";
  auto result = lumoria::test::run_task(t.app, check_for_update(t.app));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused);
  ASSERT_TRUE(t.wait_events(2));
  auto events = t.event_payloads();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], status_json(true, "checking", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(events[1], status_json(true, "error", nullptr, nullptr, nullptr, refused.c_str()));
}

// The first request is held until release, so the second check gets its 204 and ends idle while
// the first is still waiting. The first then ends available, so the events run checking, checking,
// idle, available.
TEST_F(UpdateCheck, ACheckDuringAnotherCheck) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  server.get("/u/.*", [&calls, released](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      released.wait_for(std::chrono::seconds(20));  // the first check's answer comes last
      HttpsServer::reply(res, 200, manifest("0.2.0"));
    } else {
      HttpsServer::reply(res, 204);
    }
  });
  auto t = enabled_app();
  ASSERT_TRUE(t);
  auto first = asio::co_spawn(t->app.runtime().executor(), check_for_update(t->app), asio::use_future);
  // Waits up to 10 s for the first request to reach the server, so the second check really starts
  // during the first.
  for (int i = 0; i < 2000 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = lumoria::test::run_task(t->app, check_for_update(t->app));
  ASSERT_TRUE(second);
  EXPECT_EQ(serialize_updater_status(*second), status_json(true, "idle", nullptr, nullptr, nullptr, nullptr));
  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto first_result = first.get();
  ASSERT_TRUE(first_result);
  EXPECT_EQ(serialize_updater_status(*first_result), status_json(true, "available", "0.2.0", "what's new", nullptr, nullptr));
  ASSERT_TRUE(t->wait_events(4));
  auto events = t->event_payloads();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[0].find("\"phase\":\"checking\""), std::string::npos);
  EXPECT_NE(events[1].find("\"phase\":\"checking\""), std::string::npos);
  EXPECT_NE(events[2].find("\"phase\":\"idle\""), std::string::npos);
  EXPECT_NE(events[3].find("\"phase\":\"available\""), std::string::npos);
  auto g = t->store->lock_or_stop();
  EXPECT_EQ(g->phase, UpdaterPhase::Available);  // the outcome stored last stays
}

// The enabled app waits about three seconds, with 100 ms of slack for timers, before its one
// request. The disabled app emits nothing and sends nothing, so the server sees exactly one
// request.
TEST_F(UpdateCheck, StartupCheckWaitsThreeSecondsAndCheckOnlyWhenEnabled) {
  answer(204, "");
  auto on = enabled_app();
  auto off = lumoria::test::make_app(lumoria::test::built_in_context());
  ASSERT_TRUE(on && off);
  auto start = std::chrono::steady_clock::now();
  auto a = asio::co_spawn(on->app.runtime().executor(), lumoria::app_updater::startup_update_check(on->app), asio::use_future);
  auto b = asio::co_spawn((*off)->app.runtime().executor(), lumoria::app_updater::startup_update_check((*off)->app),
                          asio::use_future);
  ASSERT_TRUE(on->wait_events(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_NE(on->event_payloads()[0].find("\"phase\":\"checking\""), std::string::npos);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(on->event_payloads().size(), 2u);
  EXPECT_TRUE((*off)->event_payloads().empty());
  EXPECT_EQ(server.request_count(), 1u);
}

// The status query reads the store and takes the enabled flag from the configuration. It emits
// nothing, so a download's progress (12.5) is visible without any event.
TEST(UpdaterStatusQuery, AnswersTheStoreWithTheRuleAndSendsNothing) {
  auto made = lumoria::test::make_app(lumoria::test::built_in_context());
  ASSERT_TRUE(made);
  auto& t = **made;
  EXPECT_EQ(serialize_updater_status(lumoria::app_updater::updater_get_status(t.app, *t.store)),
            status_json(false, "idle", nullptr, nullptr, nullptr, nullptr));
  {
    auto g = t.store->lock_or_stop();
    g->phase = UpdaterPhase::Downloading;
    g->progress_percent = 12.5;
  }
  EXPECT_EQ(serialize_updater_status(lumoria::app_updater::updater_get_status(t.app, *t.store)),
            status_json(false, "downloading", nullptr, nullptr, "12.5", nullptr));
  EXPECT_TRUE(t.event_payloads().empty());
}

TEST(UpdaterStatusQueryDeathTest, PoisonedLockEndsTheProcess) {
  // The runtime has its own threads, so the death test re-runs itself in a fresh process instead
  // of forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto made = lumoria::test::make_app(lumoria::test::built_in_context());
        auto& t = **made;
        try {
          // The guard is destroyed while the throw unwinds, which poisons the lock. The status
          // query that follows must end the process with a message containing "updater lock".
          auto g = t.store->lock();
          throw 1;
        } catch (int) {
        }
        lumoria::app_updater::updater_get_status(t.app, *t.store);
      },
      "updater lock");
}

// A poisoned lock inside a task ends that task alone.
TEST(UpdaterLock, PoisonedLockEndsTheCheckTaskOnly) {
  // The endpoint is never contacted: the check task fails on the poisoned lock first, throwing
  // UpdaterLockPoisoned through its future before emitting any event. A task run afterwards shows
  // that the runtime still works.
  auto made = lumoria::test::make_app(
      lumoria::test::context_with_updater(lumoria::test::enabled_settings({"https://u.example/x"})));
  ASSERT_TRUE(made);
  auto& t = **made;
  try {
    auto g = t.store->lock();
    throw 1;
  } catch (int) {
  }
  auto fut = asio::co_spawn(t.app.runtime().executor(), check_for_update(t.app), asio::use_future);
  EXPECT_THROW(fut.get(), lumoria::app_updater::UpdaterLockPoisoned);
  EXPECT_TRUE(t.event_payloads().empty());
  // The run time goes on.
  EXPECT_EQ(lumoria::test::run_task(t.app, []() -> shell::Task<int> { co_return 3; }()), 3);
}

}  // namespace
