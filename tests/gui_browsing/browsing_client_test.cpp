// The real client as a person meets it in a browser-like window: a service that does not
// answer gives the client's own error page, whose Retry (or F5) loads the page once the
// service is back; the reload, back, forward and print keys; and a default size that
// fits a small screen.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "../support/loopback.hpp"
#include "gui_support.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";

// Every showing of a page reports it, a page restored from the back-forward cache too.
std::string reporting_page(const std::string& name, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name +
         "</title><script src=\"/report.js\"></script><script>"
         "addEventListener('pageshow', function () { report({page: '" +
         name + "', url: location.href}); });</script></head><body>" + body + "</body></html>";
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

size_t reports_of(const gui::TestServer& server, const std::string& page) {
  size_t n = 0;
  for (const auto& r : server.requests()) {
    if (r.method != "POST" || r.path != "/report") continue;
    Json v = Json::parse(r.body, nullptr, false);
    if (v.is_object() && v.value("page", "") == page) ++n;
  }
  return n;
}

// Parameterized test names hold '/', which artifact file names cannot.
std::string artifact_name() {
  std::string name = gui::test_name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

class Browsing : public ::testing::Test {
 protected:
  void TearDown() override { gui::screenshot(artifact_name()); }
  void start() {
    ASSERT_TRUE(gui::wait_display());
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, artifact_name());
  }
  void close_main() {
    auto w = gui::wait_window(kTitle, 5s);
    ASSERT_TRUE(w) << client->log();
    ASSERT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }
  std::unique_ptr<gui::Child> client;
};

class ErrorPage : public Browsing, public ::testing::WithParamInterface<const char*> {};

TEST_P(ErrorPage, AServiceThatIsDownShowsTheErrorPageAndRetryLoadsItOnceItIsUp) {
  start();  // nothing listens on the service's port yet
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  const std::string failed = "http://localhost:3000/fr/rooms could not be loaded";
  ASSERT_TRUE(wait_for([&] { return client->log().find(failed) != std::string::npos; }, 30s)) << client->log();
  EXPECT_NE(client->log().find("): localhost refused the connection.\n"), std::string::npos)
      << "the page names what failed\n" << client->log();
  std::this_thread::sleep_for(1s);  // let the error page paint for the picture
  gui::screenshot(artifact_name() + "-error");

  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms"));
  // Return follows the focused Retry link; F5 retries the failed address, not the error page.
  ASSERT_TRUE(gui::press_keys(*w, GetParam()));
  auto rooms = server.wait_report("rooms", 20s);
  ASSERT_TRUE(rooms) << client->log();
  EXPECT_EQ((*rooms)["url"], "http://localhost:3000/fr/rooms");
  close_main();
}

INSTANTIATE_TEST_SUITE_P(RetryBy, ErrorPage, ::testing::Values("Return", "F5"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Browsing, ReloadBackForwardAndPrintKeys) {
  gui::TestServer server;
  // The first showing of rooms moves on to a second page, which makes a history entry.
  server.add_page("/fr/rooms", reporting_page("rooms", "<script>addEventListener('load', function () {"
                                                       " if (!sessionStorage.moved) { sessionStorage.moved = 1;"
                                                       " setTimeout(function () { location.href = '/second'; }, 300); }"
                                                       "});</script>"));
  server.add_page("/second", reporting_page("second"));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  ASSERT_TRUE(wait_for([&] { return reports_of(server, "second") == 1; }, 30s)) << client->log();
  ASSERT_EQ(reports_of(server, "rooms"), 1u);

  struct Step {
    const char* keys;
    const char* page;
    size_t count;
  };
  for (const Step& s : {Step{"alt+Left", "rooms", 2}, Step{"alt+Right", "second", 2}, Step{"F5", "second", 3},
                        Step{"ctrl+r", "second", 4}}) {
    ASSERT_TRUE(gui::press_keys(*w, s.keys));
    EXPECT_TRUE(wait_for([&] { return reports_of(server, s.page) == s.count; }, 15s))
        << s.keys << ": " << reports_of(server, s.page) << " showings of " << s.page << "\n"
        << client->log();
  }

  ASSERT_TRUE(gui::press_keys(*w, "ctrl+p"));
  auto dialog = gui::wait_window("Print", 15s);
  EXPECT_TRUE(dialog) << "Ctrl+P opens the print dialog\n" << client->log();
  gui::screenshot(gui::test_name() + "-print");
  if (dialog) {
    ASSERT_TRUE(gui::request_close(dialog->id));
    EXPECT_TRUE(gui::wait_window_count("Print", 0, 10s));
  }
  close_main();
}

// The colours of a strip of the screen, as ImageMagick lists them.
std::set<std::string> colours(int x, int y, int width, int height) {
  std::string command = "import -window root -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                        std::to_string(x) + "+" + std::to_string(y) + " txt:- 2>/dev/null";
  std::set<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (auto hash = l.find('#'); hash != std::string::npos && l[0] != '#') out.insert(l.substr(hash, 7));
  }
  ::pclose(p);
  return out;
}

TEST_F(Browsing, ALoadThatHangsShowsABarAcrossTheTopOfThePage) {
  // The service accepts connections and never answers.
  test_support::ensure_loopback_up();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gui::kServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  // Well past the bar's delay; the page below has one colour, the bar others.
  bool bar = wait_for(
      [&] {
        auto strip = colours(w->x, w->y, w->width, 6);
        auto below = colours(w->x + w->width / 2, w->y + 200, 1, 1);
        if (below.size() != 1) return false;
        strip.erase(*below.begin());
        return !strip.empty();
      },
      20s);
  gui::screenshot(artifact_name() + "-loading");
  EXPECT_TRUE(bar) << "no loading bar at the top of the window\n" << client->log();
  ::close(listener);
  close_main();
}

TEST_F(Browsing, TheDefaultSizeFitsASmallScreenAndKeepsTheMinimum) {
  // A screen of its own, smaller than the configured 1320x860 and lower than the
  // 640-pixel minimum height.
  const std::string display = ":" + std::to_string(200 + ::getpid() % 500);
  // -noreset: the server would reset, and refuse connections a moment, as the test's
  // probe of it leaves.
  gui::Child xvfb(XVFB_EXE, {display, "-screen", "0", "1024x600x24", "-nolisten", "tcp", "-noreset"},
                  artifact_name() + "-xvfb");
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(gui::wait_display()) << xvfb.log();
  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms"));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  EXPECT_EQ(w->width, 1024) << "as wide as the screen";
  EXPECT_EQ(w->height, 640) << "never lower than the minimum";
  ASSERT_TRUE(w->min_size);
  EXPECT_EQ(*w->min_size, std::make_pair(960, 640));
  close_main();
}

}  // namespace
