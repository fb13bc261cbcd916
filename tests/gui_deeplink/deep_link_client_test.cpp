// The real client started with deep links: the service's loopback server sees which
// pages the main window opened, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

const std::string kOrigin = "http://localhost:" + std::to_string(gui::kServicePort);
const std::string kHome = kOrigin + "/fr/rooms";

// Every service page reports where it is.
constexpr const char* kReportingPage = R"(<!doctype html><title>Rooms</title>
<script src="/report.js"></script>
<script>report({page: "rooms", href: location.href});</script>)";

// Parameterized test names hold '/', which artifact file names cannot.
std::string artifact_name() {
  std::string name = gui::test_name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

class DeepLinkClient : public ::testing::Test {
 protected:
  // Every visit, to the start page or to a link's target, lands on /fr/rooms, so this one
  // reporting page records them all.
  void SetUp() override { server.add_page("/fr/rooms", kReportingPage); }
  // A screenshot is taken after every test, passed or failed, under the '/'-free name.
  void TearDown() override { gui::screenshot(artifact_name()); }

  void start(const std::vector<std::string>& args) {
    // The arguments go to the client exactly as given; the Child is held so its log can be printed
    // on failure.
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, args, artifact_name());
  }

  // The addresses the service's pages reported, in arrival order.
  std::vector<std::string> visited() const {
    std::vector<std::string> hrefs;
    for (const auto& r : server.requests()) {
      if (r.method != "POST" || r.path != "/report") continue;
      // Parsing without exceptions turns a malformed body into a discarded value, which is_object
      // rejects, so a bad report is skipped instead of throwing.
      Json v = Json::parse(r.body, nullptr, false);
      // A report without an href adds an empty string.
      if (v.is_object() && v.value("page", "") == "rooms") hrefs.push_back(v.value("href", ""));
    }
    return hrefs;
  }

  // Polls every 50 ms over all requests so far, so a visit reported before this call also counts.
  bool wait_visit(const std::string& href, std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& h : visited())
        if (h == href) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

TEST_F(DeepLinkClient, AStartUpLinkOpensItsPageOnceAfterTheStartPage) {
  start({"lumoria://localhost/fr/rooms?tab=2#top"});
  // The expected href has no "#top" fragment, so the page must be opened at the link's path and
  // query without it.
  const std::string target = kOrigin + "/fr/rooms?tab=2";
  ASSERT_TRUE(wait_visit(target)) << ::testing::PrintToString(visited()) << "\n" << client->log();
  // Give a second opening, or a late start page, time to show up.
  std::this_thread::sleep_for(3s);
  auto hrefs = visited();
  // The target must appear exactly once and last, and the only other page allowed is the start
  // page.
  EXPECT_EQ(std::count(hrefs.begin(), hrefs.end(), target), 1) << ::testing::PrintToString(hrefs);
  EXPECT_EQ(hrefs.back(), target) << ::testing::PrintToString(hrefs);
  for (const auto& h : hrefs) EXPECT_TRUE(h == target || h == kHome) << h;
  EXPECT_TRUE(client->running()) << client->log();
}

// Each parameter is a whole argument list for the client; none of them may move it off the start
// page.
class NoDeepLink : public DeepLinkClient, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(NoDeepLink, TheClientStartsOnItsStartPageOnly) {
  start(GetParam());
  ASSERT_TRUE(wait_visit(kHome)) << ::testing::PrintToString(visited()) << "\n" << client->log();
  std::this_thread::sleep_for(3s);
  auto hrefs = visited();
  for (const auto& h : hrefs) EXPECT_EQ(h, kHome);
  EXPECT_TRUE(client->running()) << client->log();
}

std::string case_name(const ::testing::TestParamInfo<std::vector<std::string>>& info) {
  // Indexed by the parameter's position, so this must list one name per value below, in the same
  // order.
  static const char* const names[] = {"None", "TwoLinks", "Https", "OtherScheme"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Arguments, NoDeepLink,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"lumoria://localhost/fr/rooms?tab=2",
                                                                    "lumoria://localhost/fr/rooms?tab=3"},
                                           std::vector<std::string>{"https://localhost/fr/rooms?tab=2"},
                                           std::vector<std::string>{"other://localhost/fr/rooms?tab=2"}),
                         case_name);

}  // namespace
