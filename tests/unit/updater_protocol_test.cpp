/*
 * Drives the updater's check against local HTTPS test servers to pin down how it picks among
 * endpoints, reads a release manifest and fills a pending update. It then tests the manifest
 * reader, the endpoint placeholders and the updater set-up directly. The UpdateProtocol fixture
 * trusts the test server's CA for each test. It serves one canned answer per endpoint under its
 * own prefix /e1, /e2 and so on, or points an endpoint at a closed port. Each check is reduced to
 * a string: "none", "update:<version>" or "error:<text>". The requests the server saw go to `seen`
 * and the last found update to `last`, so tests read those members only after calling check or
 * check_at.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/https_server.hpp"
#include "support/raw_tls_server.hpp"
#include "lumoria/version.hpp"
#include "shell/http.hpp"
#include "shell/text.hpp"
#include "updater_test_app.hpp"

namespace {

using lumoria::test::HttpsServer;
using shell::Json;

// The key the check looks up in a manifest's `platforms` object for this build, e.g.
// "linux-x86_64" when update_arch gives "x86_64"; the fallback error texts below list it.
std::string platform_key() { return "linux-" + std::string(shell::update_arch()); }

// Notes and pub_date are fixed so pending-update fields can be compared; a null `platforms` leaves
// the member out, which the top-level url/signature cases need.
Json manifest(const std::string& version, Json platforms) {
  Json m = {{"version", version}, {"notes", "release notes"}, {"pub_date", "2024-05-06T07:08:09Z"}};
  if (!platforms.is_null()) m["platforms"] = std::move(platforms);
  return m;
}
// One platform entry under `key` carrying both fields a platform entry requires, url and
// signature.
Json platforms_for(const std::string& key) {
  return Json{{key, {{"url", "https://downloads.example/pkg.tar.gz"}, {"signature", "c2ln"}}}};
}
// A manifest the check accepts for this build: the entry sits under this build's own platform key.
Json valid(const std::string& version) { return manifest(version, platforms_for(platform_key())); }

// What one endpoint replies with; a default Answer is a 200 with an empty body.
struct Answer {
  int status = 200;
  std::string body;
};
// Wraps a manifest as a 200 answer whose body is its serialized text.
Answer json(const Json& j) { return {200, j.dump()}; }

// One endpoint: an answer from the test server, or a closed port.
struct Endpoint {
  std::optional<Answer> answer;  // none: nothing listens
};

// One row of EndpointAnswers: endpoints in the order the updater is configured with them, plus the
// expected outcome string.
struct Case {
  const char* name;
  std::vector<Endpoint> endpoints;
  std::string expected;                 // "none", "update:<version>" or "error:<text>"
  std::vector<std::size_t> asked;       // requests each endpoint saw
};

class UpdateProtocol : public ::testing::Test {
 protected:
  // The test server's certificate must be trusted for the check to fetch over HTTPS; TearDown
  // clears the extra CA so it does not carry into later tests.
  void SetUp() override { shell::http::set_default_extra_ca(HttpsServer::ca_file()); }
  void TearDown() override { shell::http::set_default_extra_ca(std::nullopt); }

  // Runs check_update over the given endpoints; fills `urls` with the endpoint URLs.
  std::string check(const std::vector<Endpoint>& endpoints, std::vector<std::string>& urls,
                    std::map<std::string, std::size_t>& asked, std::optional<shell::InstallerType> installer = {}) {
    // A fresh server per call, so request counts and `seen` reflect only this check.
    HttpsServer server;
    std::vector<std::string> templates;
    // One closed port serves every endpoint without an answer; connecting there fails, which the
    // connect-failure rows rely on.
    int closed = lumoria::test::closed_port();
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      // Prefixes are 1-based: endpoints[0] is served under /e1, so its requests are counted under
      // the key "/e1".
      std::string prefix = "/e" + std::to_string(i + 1);
      if (endpoints[i].answer) {
        Answer a = *endpoints[i].answer;
        // The handler captures the answer by value, so it stays valid for as long as the server
        // holds the handler.
        server.get(prefix + "/.*", [a](const httplib::Request&, httplib::Response& res) {
          HttpsServer::reply(res, a.status, a.body);
        });
        // Placeholders are left for the updater to fill, so the server sees paths like
        // /e1/<target>/<arch>/<version>.
        templates.push_back(server.origin() + prefix + "/{{target}}/{{arch}}/{{current_version}}");
      } else {
        // The same path shape, but on the closed port, where no server listens.
        templates.push_back("https://127.0.0.1:" + std::to_string(closed) + prefix + "/{{target}}/{{arch}}/{{current_version}}");
      }
    }
    std::string outcome = check_at(templates, urls, installer);
    // The first three characters of a path name its endpoint, e.g. "/e2/linux/..." counts under
    // "/e2"; this keeps endpoints apart only while there are fewer than ten.
    for (const auto& r : server.requests()) asked[r.path.substr(0, 3)]++;
    seen = server.requests();
    return outcome;
  }

  // Runs check_update over endpoints of the given templates.
  std::string check_at(const std::vector<std::string>& templates, std::vector<std::string>& urls,
                       std::optional<shell::InstallerType> installer = {}) {
    // App and updater build failures get their own prefixes rather than "error:", so they never
    // match an expected check outcome.
    auto t = lumoria::test::make_app(lumoria::test::context_with_updater(lumoria::test::enabled_settings(templates)));
    if (!t) return "app: " + t.error();
    auto updater = lumoria::app_updater::build_updater((*t)->app, installer);
    if (!updater) return "updater: " + updater.error();
    // URLs are recorded with placeholders filled before the check runs, so callers can build
    // connect-error texts from urls[0].
    for (const auto& e : updater->config.endpoints) urls.push_back(shell::build_endpoint_url(e, *updater)->href());
    // The result is an error, an empty optional when there is no newer release, or the pending
    // update.
    auto result = lumoria::test::run_task((*t)->app, shell::check_update(*updater));
    if (!result) return "error:" + result.error();
    if (!*result) return "none";
    // Set only when an update is found; otherwise `last` keeps what an earlier check in the same
    // test left.
    last = **result;
    return "update:" + (*result)->version;
  }

  // Requests the server saw during the latest check call; check_at alone leaves it untouched.
  std::vector<lumoria::test::SeenRequest> seen;
  // The pending update from the latest check that found one.
  shell::PendingUpdate last;
};

// A valid manifest whose extra member nests arrays to a total depth of `depth` levels.
std::string nested_manifest(std::size_t depth) {
  // Removes the closing brace of the serialized manifest so one more member can be appended.
  std::string text = valid("0.2.0").dump();
  text.pop_back();
  // Appends depth-1 nested arrays inside the top-level object; depth 3 gives "extra":[[]], the
  // object plus two arrays. depth must be at least 1.
  return text + ",\"extra\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Rows show that endpoints are asked in order and that a 204 ends the check with no update. A 200
// body that cannot be decoded ends it at once. A failed connection or a manifest that fails to
// read moves on to the next endpoint, but if none succeeds the earliest such error is reported.
// When every endpoint only gave an error status, the generic fetch error is reported.
TEST_F(UpdateProtocol, EndpointAnswers) {
  // Lacks `version`, so reading it fails and the check moves to the next endpoint.
  Json no_version = valid("0.2.0");
  no_version.erase("version");
  // Without `platforms`, the url and signature at the top level apply to this build.
  Json top_level = manifest("0.2.0", nullptr);
  top_level["url"] = "https://downloads.example/all.tar.gz";
  top_level["signature"] = "c2ln";
  // With no installer type passed, only the plain platform key is listed as tried.
  const std::string fallback = "error:None of the fallback platforms `[\"" + platform_key() +
                               "\"]` were found in the response `platforms` object";
  const std::string running(lumoria::kVersion);
  // A 0 request count means the check stopped before that endpoint. Version rows compare against
  // the running version: a pre-release of it counts as older, a +build suffix as newer, and
  // leading v's are dropped from the reported version.
  const std::vector<Case> cases = {
      {"204 first ends the check", {{Answer{204, ""}}, {json(valid("0.2.0"))}}, "none", {1, 0}},
      {"connect failure is kept over a later 404", {{std::nullopt}, {Answer{404, "no"}}}, "error:<connect>", {0, 1}},
      {"all 500", {{Answer{500, ""}}, {Answer{500, ""}}}, "error:Could not fetch a valid release JSON from the remote", {1, 1}},
      {"manifest without version, then a valid one", {{json(no_version)}, {json(valid("0.2.0"))}}, "update:0.2.0", {1, 1}},
      {"a manifest error is kept over a later 500", {{json(no_version)}, {Answer{500, ""}}}, "error:missing field `version`", {1, 1}},
      {"200 not JSON fails at once", {{Answer{200, "<html>"}}, {json(valid("0.2.0"))}}, "error:error decoding response body", {1, 0}},
      {"nested deeper than the bound: not JSON, at once", {{Answer{200, nested_manifest(shell::kMaxJsonDepth + 1)}}, {json(valid("0.2.0"))}},
       "error:error decoding response body", {1, 0}},
      {"nested as deep as the bound", {{Answer{200, nested_manifest(shell::kMaxJsonDepth)}}}, "update:0.2.0", {1}},
      {"version with name", {{Answer{200, R"({"version":"0.2.0","name":"0.3.0","url":"https://x.example/p","signature":"s"})"}}},
       "error:duplicate field `version`", {1}},
      {"leading v's", {{json(valid("vv0.2.0"))}}, "update:0.2.0", {1}},
      {"only this platform's key", {{json(valid("0.2.0"))}}, "update:0.2.0", {1}},
      {"keys are case-sensitive", {{json(manifest("0.2.0", platforms_for("Linux-" + std::string(shell::update_arch()))))}},
       fallback, {1}},
      {"missing platform fails even at an equal version", {{json(manifest(running, platforms_for("windows-x86_64")))}}, fallback, {1}},
      {"top-level url and signature serve every platform", {{json(top_level)}}, "update:0.2.0", {1}},
      {"no platforms, no url, no signature", {{json(manifest("0.2.0", nullptr))}},
       "error:the `url` field was not set on the updater response", {1}},
      {"pre-release of the running version", {{json(valid(running + "-beta.2"))}}, "none", {1}},
      {"build metadata is newer", {{json(valid(running + "+1"))}}, "update:" + running + "+1", {1}},
      {"same version", {{json(valid(running))}}, "none", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    std::map<std::string, std::size_t> asked;
    std::string got = check(c.endpoints, urls, asked);
    // The connect error embeds the endpoint URL, which is known only after the check fills urls,
    // so the placeholder "error:<connect>" is expanded here.
    std::string expected = c.expected == "error:<connect>" ? "error:error sending request for url (" + urls[0] + ")" : c.expected;
    EXPECT_EQ(got, expected);
    // Counts are checked only for endpoints the server answers; a closed-port endpoint never
    // reaches it, so its entry in the row is ignored.
    for (std::size_t i = 0; i < c.asked.size(); ++i)
      if (c.endpoints[i].answer) {
        EXPECT_EQ(asked["/e" + std::to_string(i + 1)], c.asked[i]) << "endpoint " << i + 1;
      }
  }
}

// One GET to the filled template, asking for JSON, with a User-Agent naming the updater and the
// running version.
TEST_F(UpdateProtocol, RequestAndPendingUpdate) {
  std::vector<std::string> urls;
  std::map<std::string, std::size_t> asked;
  ASSERT_EQ(check({{json(valid("v0.2.0"))}}, urls, asked), "update:0.2.0");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Placeholders filled with target "linux", this build's arch and the running version.
  EXPECT_EQ(seen[0].path, "/e1/linux/" + std::string(shell::update_arch()) + "/" + std::string(lumoria::kVersion));
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), shell::updater_user_agent(lumoria::kVersion));
  // The helper's text and the literal layout must agree.
  EXPECT_EQ(seen[0].header("User-Agent"), "lumoria-updater/" + std::string(lumoria::kVersion));

  // The reported version has its leading v stripped, while raw_json below keeps the manifest
  // exactly as served, "v0.2.0" included.
  EXPECT_EQ(last.version, "0.2.0");
  EXPECT_EQ(last.body, "release notes");
  EXPECT_EQ(last.date, "2024-05-06T07:08:09Z");
  EXPECT_EQ(last.download_url, "https://downloads.example/pkg.tar.gz");
  EXPECT_EQ(last.signature, "c2ln");
  EXPECT_EQ(last.current_version, lumoria::kVersion);
  EXPECT_EQ(last.target, "linux");
  EXPECT_TRUE(last.headers.empty());
  EXPECT_EQ(last.raw_json, valid("v0.2.0"));
}

// With an installer type, the suffixed key (here "-deb") is looked up before the plain key, and
// the error lists both in that order.
TEST_F(UpdateProtocol, InstallerTypeKeyIsTriedFirst) {
  const std::string key = platform_key();
  Json both = manifest("0.2.0", Json{{key, {{"url", "https://x.example/plain"}, {"signature", "a"}}},
                                     {key + "-deb", {{"url", "https://x.example/deb"}, {"signature", "b"}}}});
  std::vector<std::string> urls;
  std::map<std::string, std::size_t> asked;
  ASSERT_EQ(check({{json(both)}}, urls, asked, shell::InstallerType::Deb), "update:0.2.0");
  EXPECT_EQ(last.download_url, "https://x.example/deb");
  // urls keeps growing across the two calls; only the outcome is checked here.
  EXPECT_EQ(check({{json(manifest("0.2.0", platforms_for("other")))}}, urls, asked, shell::InstallerType::Deb),
            "error:None of the fallback platforms `[\"" + key + "-deb\", \"" + key +
                "\"]` were found in the response `platforms` object");
}

// A manifest near its size bound with tens of thousands of platforms, some named twice:
// the found release takes this platform's last entry, and the whole answer is carried
// along as the server sent it.
TEST_F(UpdateProtocol, ManyPlatformsNamedTwiceKeepTheirLastEntry) {
  const std::string key = platform_key();
  std::string platforms = "{\"" + key + "\":{\"url\":\"https://x.example/first\",\"signature\":\"a\"}";
  std::size_t count = 0;
  // Adds filler platforms of roughly 50 bytes each until the text is within 4096 bytes of 4 MiB,
  // which yields over 80000 entries.
  while (platforms.size() < (std::size_t{4} << 20) - 4096) {
    platforms += ",\"p" + std::to_string(count++) + "\":{\"url\":\"https://x.e/\",\"signature\":\"s\"}";
  }
  // The same key again at the end with a different URL and signature; this is the entry that must
  // win.
  platforms += ",\"" + key + "\":{\"url\":\"https://x.example/last\",\"signature\":\"b\"}}";
  const std::string body = R"({"version":"0.2.0","platforms":)" + platforms + "}";
  // The body must fit under the default manifest byte limit; otherwise the test would not exercise
  // the duplicate-key handling.
  ASSERT_LE(body.size(), shell::UpdateLimits{}.manifest_bytes);
  ASSERT_GT(count, 80000u);

  std::vector<std::string> urls;
  std::map<std::string, std::size_t> asked;
  ASSERT_EQ(check({{Answer{200, body}}}, urls, asked), "update:0.2.0");
  EXPECT_EQ(last.download_url, "https://x.example/last");
  EXPECT_EQ(last.signature, "b");
  // raw_json equals the body as Json parses it.
  EXPECT_EQ(last.raw_json, Json::parse(body));
}

// Notes past kReleaseNotesMaxBytes are cut at a character boundary before they reach the
// store (they ride on every status event); the answer carried along keeps them whole.
TEST_F(UpdateProtocol, LongNotesAreCutAtACharacterBoundary) {
  // The byte limit for notes kept in the store.
  const std::size_t bound = shell::kReleaseNotesMaxBytes;
  // Two-byte characters after one ASCII byte: the bound falls inside a character.
  const std::string notes = "x" + [] {
    // 3 MiB of two-byte é, far over the bound.
    std::string s;
    while (s.size() < (std::size_t{3} << 20)) s += "\u00e9";  // é
    return s;
  }();
  Json m = valid("0.2.0");
  m["notes"] = notes;
  std::vector<std::string> urls;
  std::map<std::string, std::size_t> asked;
  ASSERT_EQ(check({{json(m)}}, urls, asked), "update:0.2.0");
  ASSERT_TRUE(last.body);
  // After the leading "x", characters start at odd byte offsets, so a cut ends on a boundary only
  // at an odd length. An even bound of 1000 keeps 999 bytes, "x" plus 499 é, while an odd bound is
  // kept as is.
  EXPECT_EQ(*last.body, notes.substr(0, bound % 2 ? bound : bound - 1));
  EXPECT_TRUE(shell::is_valid_utf8(*last.body));
  // raw_json keeps the notes whole, as sent.
  EXPECT_EQ(last.raw_json["notes"], notes);

  // A second check in the same test: notes under the bound pass through unchanged.
  m["notes"] = "short notes";
  ASSERT_EQ(check({{json(m)}}, urls, asked), "update:0.2.0");
  EXPECT_EQ(last.body, "short notes");
}

// Servers that keep their connections open, as most do: the check follows a redirect with an
// empty body or with one, to the same host or another, and reads the manifest by its framing.
// An answer with a length that is not a number cannot be read: the check ends on it at
// once, as on any body it cannot read, and asks no further endpoint.
TEST_F(UpdateProtocol, RedirectsOnKeptOpenConnectionsAndUnreadableAnswers) {
  using Connections = HttpsServer::Connections;
  // `here` carries the redirecting routes, while `there` is a second origin that serves only
  // redirect targets.
  HttpsServer here(Connections::KeepOpen), there(Connections::KeepOpen);
  const std::string body = valid("0.2.0").dump();
  // Both servers answer any /manifest/ path with the same valid manifest.
  for (HttpsServer* s : {&here, &there})
    s->get("/manifest/.*", [&](const httplib::Request&, httplib::Response& res) { HttpsServer::reply(res, 200, body); });
  // Makes a handler that redirects with `status` to `to`, sending `with` as the body.
  auto redirect = [](int status, std::string to, std::string with) {
    return [=](const httplib::Request&, httplib::Response& res) { HttpsServer::redirect(res, status, to, with); };
  };
  here.get("/302-empty/.*", redirect(302, "/manifest/a", ""));
  here.get("/307-body/.*", redirect(307, "/manifest/b", "moved"));
  // there.url gives an absolute URL on the other server, so these two redirects change host.
  here.get("/302-empty-there/.*", redirect(302, there.url("/manifest/c"), ""));
  here.get("/307-body-there/.*", redirect(307, there.url("/manifest/d"), "moved"));
  // Writes the response bytes directly, so the Content-Length header can hold a non-number.
  lumoria::test::RawTlsServer unreadable([](lumoria::test::RawTlsServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: x\r\nConnection: close\r\n\r\n{}");
  });
  // The placeholders follow each route prefix, so e.g. "/302-empty/linux/..." matches the
  // "/302-empty/.*" route.
  const std::string path = "/{{target}}/{{arch}}/{{current_version}}";
  for (std::string from : {"/302-empty", "/307-body", "/302-empty-there", "/307-body-there"}) {
    std::vector<std::string> urls;
    EXPECT_EQ(check_at({here.origin() + from + path}, urls), "update:0.2.0") << from;
  }
  // Only the two cross-host redirects reach `there`.
  EXPECT_EQ(there.request_count(), 2u);

  std::vector<std::string> urls;
  // The count on `here` before the unreadable case; if it is unchanged afterwards, the second
  // endpoint was never asked.
  auto asked = here.request_count();
  std::string got = check_at({unreadable.url("/e1" + path), here.origin() + "/manifest" + path}, urls);
  // Only the prefix is fixed; the parser's own detail follows in parentheses.
  EXPECT_TRUE(got.starts_with("error:request or response body error for url (" + urls[0] + "): the response cannot be read ("))
      << got;
  EXPECT_EQ(here.request_count(), asked);
}

// ---------------------------------------------------------------- manifest reading

TEST(ReleaseManifest, CutUtf8KeepsWholeCharacters) {
  const std::string two = "\u00e9", three = "\u20ac", four = "\U0001F600";  // é € 😀
  // Each row holds an input, a byte limit and the longest prefix within that limit which ends on a
  // character boundary.
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a" + two, 3, "a" + two},
      {"a" + two, 2, "a"},
      {three + three, 5, three},
      {three + three, 4, three},
      {three + three, 3, three},
      {three, 2, ""},
      {"ab" + four + "c", 5, "ab"},
      {"ab" + four + "c", 6, "ab" + four},
      {four, 3, ""},
  };
  // E.g. two € are 6 bytes, so limits 3 to 5 keep one €. After "ab", the 4-byte 😀 fits only at a
  // limit of 6.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::cut_utf8(c.text, c.max), c.expected) << c.text.size() << " bytes to " << c.max;
  }
}

// Duplicate keys keep the first occurrence's position but the last occurrence's value: "a" appears
// three times, stays first in iteration order and holds a3.
TEST(ReleaseManifest, PlatformsNamedTwiceTakeTheLastEntryInTheFirstPlace) {
  auto m = shell::read_release_manifest(
      R"({"version":"1.0.0","platforms":{"a":{"url":"https://x.example/a1","signature":"1"},)"
      R"("b":{"url":"https://x.example/b","signature":"2"},"a":{"url":"https://x.example/a2","signature":"3"},)"
      R"("c":{"url":"https://x.example/c","signature":"4"},"a":{"url":"https://x.example/a3","signature":"5"}}})");
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->platforms);
  std::vector<std::string> seen;
  for (const auto& [name, entry] : *m->platforms) seen.push_back(name + "=" + entry.url + "," + entry.signature);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=https://x.example/a3,5", "b=https://x.example/b,2",
                                            "c=https://x.example/c,4"}));
  // An entry that is not valid fails the manifest, even when a later one would replace it.
  EXPECT_FALSE(shell::read_release_manifest(R"({"version":"1.0.0","platforms":{"a":{"url":"https://x.example/a"},)"
                                            R"("a":{"url":"https://x.example/a","signature":"s"}}})"));
}

// Other rules shown: `name` stands in for `version`, so repeating either is a duplicate of
// `version`. Unknown members may repeat. Null notes, pub_date and platforms are taken as absent.
// Errors follow document order. Only lowercase v prefixes are dropped. pub_date needs a full
// date-time with an offset.
TEST(ReleaseManifest, ReadingRules) {
  const std::string entry = R"({"url":"https://x.example/p","signature":"s"})";
  const std::pair<std::string, std::string> cases[] = {
      // accepted: "ok:<version>"
      {R"({"version":"1.2.3","url":"https://x.example/p","signature":"s"})", "ok:1.2.3"},
      {R"({"name":"v1.2.3","platforms":{"a":)" + entry + "}}", "ok:1.2.3"},
      {R"({"version":"vvv1.0.0-rc.1+b.2","notes":null,"pub_date":null,"platforms":{"a":)" + entry + R"(},"extra":[1,{"x":1}],"extra":2})",
       "ok:1.0.0-rc.1+b.2"},
      {R"({"version":"1.0.0","platforms":null,"url":"https://x.example/p","signature":"s"})", "ok:1.0.0"},
      {R"({"version":"1.0.0","pub_date":"2020-02-29T23:59:60.5+00:00","platforms":{"a":)" + entry + "}}", "ok:1.0.0"},
      // refused
      {R"([1])", "invalid type: sequence, expected a release manifest"},
      {R"({"url":"https://x.example/p","signature":"s"})", "missing field `version`"},
      {R"({"version":5})", "invalid type: integer `5`, expected a string"},
      {R"({"notes":7,"version":5})", "invalid type: integer `7`, expected a string"},  // document order
      {R"({"version":"1.0.0","version":"1.0.0"})", "duplicate field `version`"},
      {R"({"name":"1.0.0","name":"1.0.0"})", "duplicate field `version`"},
      {R"({"version":"1.0.0","notes":"a","notes":"b"})", "duplicate field `notes`"},
      {R"({"version":"V1.0.0","url":"https://x.example/p","signature":"s"})", "<semver>"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map of platforms"},
      {R"({"version":"1.0.0","platforms":{"other":{"url":"https://x.example/p"}}})", "missing field `signature`"},
      {R"({"version":"1.0.0","platforms":{"other":{"signature":"s"}}})", "missing field `url`"},
      {R"({"version":"1.0.0","platforms":{"a":{"url":"https://x.example/p","url":"https://x.example/q","signature":"s"}}})",
       "duplicate field `url`"},
      {R"({"version":"1.0.0","platforms":{"a":{"url":"not a url","signature":"s"}}})", "<url>"},
      {R"({"version":"1.0.0","url":"relative/path","signature":"s"})", "<url>"},
      {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://x.example/p"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","pub_date":"2024-13-01T00:00:00Z","url":"https://x.example/p","signature":"s"})",
       "invalid value for `pub_date`: the 'month' component is out of range"},
      {R"({"version":"1.0.0","pub_date":"2023-02-29T00:00:00Z","url":"https://x.example/p","signature":"s"})",
       "invalid value for `pub_date`: the 'day' component is out of range"},
      {R"({"version":"1.0.0","pub_date":"2024-01-01","url":"https://x.example/p","signature":"s"})",
       "invalid value for `pub_date`: premature end of input"},
      {R"({"version":"1.0.0","pub_date":"2024-01-01T00:00:00","url":"https://x.example/p","signature":"s"})",
       "invalid value for `pub_date`: premature end of input"},
      {R"({"version":"1.0.0","pub_date":"2024-01-01T12:00:60Z","url":"https://x.example/p","signature":"s"})",
       "invalid value for `pub_date`: the 'second' component is out of range"},
  };
  // Rows starting with "ok:" must read; "<semver>" and "<url>" rows are only required to fail,
  // since their texts come from those parsers and are checked in the next test.
  for (const auto& [text, expected] : cases) {
    auto m = shell::read_release_manifest(text);
    // rfind with position 0 is a prefix test.
    if (expected.rfind("ok:", 0) == 0) {
      ASSERT_TRUE(m) << text << " -> " << m.error();
      EXPECT_EQ("ok:" + m->version.to_string(), expected);
    } else if (expected == "<semver>" || expected == "<url>") {
      EXPECT_FALSE(m) << text;
    } else {
      ASSERT_FALSE(m) << text;
      EXPECT_EQ(m.error(), expected) << text;
    }
  }
}

// The reader passes the version parser's error through unchanged, but wraps the URL parser's error
// in its own message.
TEST(ReleaseManifest, VersionAndUrlTextsComeFromTheirParsers) {
  auto bad_version = shell::read_release_manifest(R"({"version":"1.0","url":"https://x.example/p","signature":"s"})");
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error(), shell::SemVer::parse("1.0").error());
  auto bad_url = shell::read_release_manifest(R"({"version":"1.0.0","url":"relative","signature":"s"})");
  ASSERT_FALSE(bad_url);
  EXPECT_NE(bad_url.error().find(shell::Url::parse("relative").error()), std::string::npos) << bad_url.error();
}

// Every occurrence is filled, in path and query alike. The version's '+' is percent-encoded, and a
// missing installer type fills {{bundle_type}} with "unknown".
TEST(ReleaseManifest, EndpointPlaceholders) {
  shell::Updater u;
  u.current_version = *shell::SemVer::parse("1.2.3-rc.1+b.5");
  u.target = "linux";
  u.arch = "x86_64";
  u.installer_type = shell::InstallerType::AppImage;
  auto endpoint = shell::Url::parse("https://u.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}?v={{current_version}}&t={{target}}");
  ASSERT_TRUE(endpoint);
  auto url = shell::build_endpoint_url(*endpoint, u);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://u.example/linux/x86_64/1.2.3-rc.1%2Bb.5/appimage?v=1.2.3-rc.1%2Bb.5&t=linux");
  u.installer_type.reset();
  EXPECT_EQ(shell::build_endpoint_url(*shell::Url::parse("https://u.example/{{bundle_type}}"), u)->href(),
            "https://u.example/unknown");
  // Eight bytes including control bytes and a two-byte é: '+' and bytes outside printable ASCII
  // are percent-encoded, while space and '~' are kept.
  EXPECT_EQ(shell::encode_version(std::string("a+\x01\x7f\xc3\xa9 ~", 8)), "a%2B%01%7F%C3%A9 ~");
}

// ---------------------------------------------------------------- set-up and building the updater

TEST(UpdaterSetup, ConfigurationFaultsStopTheStart) {
  // Three bad settings, a plain-http endpoint, a missing pubkey and a relative endpoint, each of
  // which must stop app creation.
  Json http = lumoria::test::enabled_settings({"http://updates.example/x"});
  Json no_key = lumoria::test::enabled_settings({"https://updates.example/x"});
  no_key.erase("pubkey");
  Json relative = lumoria::test::enabled_settings({"updates/x"});
  const std::pair<Json, std::string> cases[] = {
      {http, "The configured updater endpoint must use a secure protocol like `https`."},
      {no_key, "missing field `pubkey`"},
      {relative, shell::Url::parse("updates/x").error()},
  };
  // Only the ends of the message are fixed: the plugin prefix at the start, the settings path
  // somewhere inside, and the specific cause at the end.
  for (const auto& [settings, tail] : cases) {
    auto t = lumoria::test::make_app(lumoria::test::context_with_updater(settings));
    ASSERT_FALSE(t) << settings.dump();
    const std::string& e = t.error();
    EXPECT_EQ(e.rfind("failed to initialize plugin `updater`: ", 0), 0u) << e;
    EXPECT_NE(e.find("plugins.updater"), std::string::npos) << e;
    ASSERT_GE(e.size(), tail.size());
    EXPECT_EQ(e.substr(e.size() - tail.size()), tail) << e;
  }
  // The built-in settings (empty key, https endpoint) start fine.
  EXPECT_TRUE(lumoria::test::make_app(lumoria::test::built_in_context()));
}

TEST(UpdaterSetup, UpdaterNeedsEndpointsAndItsSettings) {
  // An empty endpoint list still lets the app start; only build_updater refuses it.
  auto t = lumoria::test::make_app(lumoria::test::context_with_updater(lumoria::test::enabled_settings({})));
  ASSERT_TRUE(t) << t.error();
  auto u = lumoria::app_updater::build_updater((*t)->app);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "Updater does not have any endpoints set.");

  // Without the plugin and its settings, building an updater fails too.
  auto without = lumoria::test::make_app(lumoria::test::context_with_updater(std::nullopt), /*with_plugin=*/false);
  ASSERT_TRUE(without);
  EXPECT_FALSE(lumoria::app_updater::build_updater((*without)->app));

  auto ok = lumoria::test::make_app(lumoria::test::context_with_updater(lumoria::test::enabled_settings({"https://u.example/"})));
  ASSERT_TRUE(ok);
  auto built = lumoria::app_updater::build_updater((*ok)->app);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->current_version.to_string(), lumoria::kVersion);
  EXPECT_EQ(built->target, "linux");
  // build_updater takes the running version and the target from the app and sets an extract path.
  EXPECT_FALSE(built->extract_path.empty());
}

}  // namespace
