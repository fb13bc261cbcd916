// The real client as a person meets it in a browser-like window: a service that does not
// answer, a proxy that is down, a proxy that will not carry the connection and a web
// process that was killed each give the client's own error page naming what failed, whose
// Retry (or F5) loads the page once the way is open; the error page in history as a
// browser keeps it; the reload, back, forward and print keys and the mouse's side buttons;
// the names the desktop knows the window by; and a default size that fits a small screen.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../support/connect_proxy.hpp"
#include "../support/loopback.hpp"
#include "../support/port_holder.hpp"
#include "gui_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";

// Every showing of a page reports it, a page restored from the back-forward cache too,
// with the length of the window's history.
std::string reporting_page(const std::string& name, const std::string& body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name +
         "</title><script src=\"/report.js\"></script><script>"
         "addEventListener('pageshow', function () { report({page: '" +
         name + "', url: location.href, length: history.length}); });</script></head><body>" + body +
         "</body></html>";
}

using gui::wait_for;

// The reports of a page's showings, in order.
std::vector<Json> showings_of(const gui::TestServer& server, const std::string& page) {
  std::vector<Json> out;
  for (const auto& r : server.requests()) {
    if (r.method != "POST" || r.path != "/report") continue;
    Json v = Json::parse(r.body, nullptr, false);
    if (v.is_object() && v.value("page", "") == page) out.push_back(std::move(v));
  }
  return out;
}

size_t reports_of(const gui::TestServer& server, const std::string& page) { return showings_of(server, page).size(); }

// The processes below `root` whose name starts with `name` (the kernel keeps 15 bytes).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::map<pid_t, std::pair<pid_t, std::string>> parent_and_name;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
      const pid_t ppid = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));  // after ") S "
      parent_and_name[pid] = {ppid, line.substr(open + 1, close - open - 1)};
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, entry] : parent_and_name) {
    if (entry.second.rfind(name.substr(0, 15), 0) != 0) continue;
    for (pid_t up = entry.first; up > 1;) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
      auto it = parent_and_name.find(up);
      up = it == parent_and_name.end() ? 0 : it->second.first;
    }
  }
  return out;
}

// What the clipboard holds, as another program pastes it; nothing when no owner answers
// within `timeout`.
std::optional<std::string> clipboard_text(std::chrono::milliseconds timeout) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False), into = XInternAtom(d, "LUMORIA_PASTE", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), utf8, into, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  auto until = std::chrono::steady_clock::now() + timeout;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionNotify) continue;
    answered = true;
    if (e.xselection.property == 0) break;  // the owner has no text
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &left, &data) ==
            Success &&
        data) {
      text = std::string(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}

// The text of the window's page as a person gets it: select all, copy, paste elsewhere.
std::string page_text(const gui::WindowInfo& w) {
  if (!gui::press_keys(w, "ctrl+a") || !gui::press_keys(w, "ctrl+c")) return "";
  return clipboard_text(5s).value_or("");
}

bool wait_page_text(const gui::WindowInfo& w, const std::string& text, std::chrono::milliseconds timeout,
                    std::string* seen) {
  return wait_for([&] { return (*seen = page_text(w)).find(text) != std::string::npos; }, timeout);
}

// A side button of the mouse (8 back, 9 forward) pressed over the page.
bool side_button(const gui::WindowInfo& w, int button) {
  std::string command = "xdotool mousemove " + std::to_string(w.x + w.width / 2) + " " +
                        std::to_string(w.y + w.height / 2) + " click " + std::to_string(button);
  return std::system(command.c_str()) == 0;
}

// One X property of a window as xprop prints it ("WM_CLASS(STRING) = ...").
std::string x_property(unsigned long window, const std::string& name) {
  std::string command = "xprop -id " + std::to_string(window) + " " + name + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  return out;
}

// A proxy named the way a desktop without its own proxy settings names one: in the
// environment, which GIO's resolver (and so the web view) reads.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(int port) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("XDG_CURRENT_DESKTOP");  // no desktop whose own settings would override it
  }
  ~ProxyEnvironment() {
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
  }
};

// The first line written to `fd` within `timeout`, without its newline ("" when none).
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<size_t>(std::count(items.begin(), items.end(), item));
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
  std::string text;
  ASSERT_TRUE(wait_page_text(*w, "localhost refused the connection.", 30s, &text))
      << "the page names what failed; it reads:\n" << text << "\n" << client->log();
  EXPECT_NE(text.find("This page could not be loaded"), std::string::npos) << text;
  EXPECT_NE(text.find("http://localhost:3000/fr/rooms"), std::string::npos) << "and the address\n" << text;
  gui::screenshot(artifact_name() + "-error");

  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms", "<p>The rooms</p>"));
  // Return follows the focused Retry link; F5 retries the failed address, not the error page.
  ASSERT_TRUE(gui::press_keys(*w, GetParam()));
  auto rooms = server.wait_report("rooms", 20s);
  ASSERT_TRUE(rooms) << client->log();
  EXPECT_EQ((*rooms)["url"], "http://localhost:3000/fr/rooms");
  // The page took the error page's entry, which had taken the start page's: nothing is
  // behind it, and Back leaves it on the screen.
  EXPECT_EQ((*rooms)["length"], 1) << "history holds more than the page";
  ASSERT_TRUE(gui::press_keys(*w, "alt+Left"));
  EXPECT_TRUE(wait_page_text(*w, "The rooms", 10s, &text)) << "after Back the window shows:\n" << text;
  close_main();
}

INSTANTIATE_TEST_SUITE_P(RetryBy, ErrorPage, ::testing::Values("Return", "F5"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(ErrorPage, AProxyThatIsDownIsNamedAndRetryLoadsThePageThroughItOnceItIsUp) {
  // Nothing listens on it until the proxy does, and nothing else is given it meanwhile.
  test_support::ensure_loopback_up();
  const test_support::ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_NE(port, 0);
  ProxyEnvironment environment(port);
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  std::string text;
  ASSERT_TRUE(wait_page_text(*w, "The proxy server is not reachable.", 30s, &text))
      << "it reads:\n" << text << "\n" << client->log();
  EXPECT_EQ(text.find("refused the connection"), std::string::npos) << "the service was never asked\n" << text;
  gui::screenshot(artifact_name() + "-error");

  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms"));
  lumoria::test::ConnectProxy proxy(port);
  ASSERT_TRUE(gui::press_keys(*w, GetParam()));
  auto rooms = server.wait_report("rooms", 20s);
  ASSERT_TRUE(rooms) << client->log();
  EXPECT_EQ((*rooms)["url"], "http://localhost:3000/fr/rooms");
  EXPECT_GE(count_of(proxy.targets(), "localhost:3000"), 1u) << "the page came through the proxy";
  close_main();
}

TEST_P(ErrorPage, AProxyThatRefusesTheTunnelIsNamedAndRetryAsksItAgain) {
  lumoria::test::ConnectProxy proxy;  // carries loopback requests, refuses a tunnel to anywhere else
  ProxyEnvironment environment(proxy.port());
  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms", "<script>addEventListener('load', function () {"
                                                       " location.href = 'https://lumoria.app/fr/rooms';"
                                                       " });</script>"));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  ASSERT_TRUE(server.wait_report("rooms", 30s)) << client->log();
  std::string text;
  ASSERT_TRUE(wait_page_text(*w, "The proxy refused to connect to lumoria.app.", 30s, &text))
      << "not a blank page: it reads:\n" << text << "\n" << client->log();
  EXPECT_NE(text.find("https://lumoria.app/fr/rooms"), std::string::npos) << text;
  gui::screenshot(artifact_name() + "-error");
  const size_t asked = count_of(proxy.targets(), "lumoria.app:443");
  EXPECT_GE(asked, 1u);

  // Retry asks for the failed address again, not for the error page; the refusal stands.
  ASSERT_TRUE(gui::press_keys(*w, GetParam()));
  EXPECT_TRUE(wait_for([&] { return count_of(proxy.targets(), "lumoria.app:443") > asked; }, 20s))
      << "no new tunnel asked for\n" << client->log();
  EXPECT_TRUE(wait_page_text(*w, "The proxy refused to connect to lumoria.app.", 30s, &text)) << text;
  close_main();
}

TEST_P(ErrorPage, AKilledWebProcessShowsTheErrorPageAndRetryLoadsThePageInItsEntry) {
  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms"));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  auto first = server.wait_report("rooms", 30s);
  ASSERT_TRUE(first) << client->log();

  // Ended as the kernel's out-of-memory killer ends a process: the engine calls it a crash.
  auto web = descendants_named(client->pid(), "WebKitWebProcess");
  ASSERT_FALSE(web.empty()) << "no web process below the client";
  for (pid_t pid : web) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::string text;
  ASSERT_TRUE(wait_page_text(*w, "The process that showed this page ended unexpectedly.", 30s, &text))
      << "the window shows:\n" << text << "\n" << client->log();
  EXPECT_NE(text.find("This page stopped working"), std::string::npos) << text;
  EXPECT_NE(text.find("http://localhost:3000/fr/rooms"), std::string::npos) << text;
  gui::screenshot(artifact_name() + "-error");

  ASSERT_TRUE(gui::press_keys(*w, GetParam()));
  ASSERT_TRUE(wait_for([&] { return reports_of(server, "rooms") == 2; }, 30s)) << client->log();
  const Json again = showings_of(server, "rooms").back();
  EXPECT_EQ(again["url"], "http://localhost:3000/fr/rooms");
  EXPECT_EQ(again["length"], (*first)["length"]) << "the error page and Retry added history entries";
  close_main();
}

// The error page stands in the failed load's entry: Back is the page before it, Forward
// the failed address again, asked anew.
TEST_F(Browsing, TheErrorPageTakesTheFailedLoadsPlaceInHistory) {
  // Bound and never listening: it refuses connections, and nothing else is given it.
  test_support::ensure_loopback_up();
  const test_support::ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_NE(port, 0);
  const std::string refused = "http://localhost:" + std::to_string(port) + "/gone";
  // Each page moves on once, the first time it is shown: rooms to second, second to the
  // address that refuses.
  auto moving_on = [](const std::string& name, const std::string& to) {
    return reporting_page(name, "<p>Page " + name + "</p><script>addEventListener('load', function () {"
                                " if (!sessionStorage." + name + ") { sessionStorage." + name + " = 1;"
                                " setTimeout(function () { location.href = '" + to + "'; }, 300); }"
                                "});</script>");
  };
  gui::TestServer server;
  server.add_page("/fr/rooms", moving_on("rooms", "/second"));
  server.add_page("/second", moving_on("second", refused));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  std::string text;
  ASSERT_TRUE(wait_page_text(*w, "localhost refused the connection.", 30s, &text))
      << "the window shows:\n" << text << "\n" << client->log();
  EXPECT_NE(text.find(refused), std::string::npos) << text;
  ASSERT_EQ(reports_of(server, "second"), 1u);

  struct Step {
    const char* keys;
    const char* page;  // a page of the service shown again, or the error page
    size_t showings;
  };
  for (const Step& s : {Step{"alt+Left", "second", 2}, Step{"alt+Right", nullptr, 0}, Step{"alt+Left", "second", 3},
                        Step{"alt+Left", "rooms", 2}}) {
    ASSERT_TRUE(gui::press_keys(*w, s.keys)) << s.keys;
    if (!s.page) {
      EXPECT_TRUE(wait_page_text(*w, "localhost refused the connection.", 20s, &text))
          << s.keys << ": the window shows:\n" << text << "\n" << client->log();
      continue;
    }
    ASSERT_TRUE(wait_for([&] { return reports_of(server, s.page) == s.showings; }, 20s))
        << s.keys << ": " << reports_of(server, s.page) << " showings of " << s.page << "\n" << client->log();
    EXPECT_EQ(showings_of(server, s.page).back()["length"], 3) << s.keys << ": rooms, second and the error page";
  }
  close_main();
}

TEST_F(Browsing, ReloadBackForwardAndPrintKeysAndTheMouseSideButtons) {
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
    const char* keys;  // or, when empty, the mouse button
    int button;
    const char* page;
    size_t count;
  };
  for (const Step& s : {Step{"alt+Left", 0, "rooms", 2}, Step{"alt+Right", 0, "second", 2}, Step{"F5", 0, "second", 3},
                        Step{"ctrl+r", 0, "second", 4}, Step{"", 8, "rooms", 3}, Step{"", 9, "second", 5}}) {
    const std::string what = *s.keys ? s.keys : "mouse button " + std::to_string(s.button);
    ASSERT_TRUE(*s.keys ? gui::press_keys(*w, s.keys) : side_button(*w, s.button)) << what;
    EXPECT_TRUE(wait_for([&] { return reports_of(server, s.page) == s.count; }, 15s))
        << what << ": " << reports_of(server, s.page) << " showings of " << s.page << "\n"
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

TEST_F(Browsing, TheWindowKeepsItsClassForLaunchersAndItsTitle) {
  gui::TestServer server;
  server.add_page("/fr/rooms", reporting_page("rooms"));
  start();
  auto w = gui::wait_window(kTitle);
  ASSERT_TRUE(w) << client->log();
  // Launchers match the window with the desktop entry by its class; people see the title.
  EXPECT_EQ(x_property(w->id, "WM_CLASS"), "WM_CLASS(STRING) = \"com.lumoria.desktop\", \"com.lumoria.desktop\"\n");
  EXPECT_EQ(x_property(w->id, "_NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"Lumoria\"\n");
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
  test_support::listening_socket_options(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gui::kServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << test_support::bind_failure(gui::kServicePort, errno);
  ASSERT_EQ(::listen(listener, 16), 0) << test_support::bind_failure(gui::kServicePort, errno);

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
  // The server takes the first free display number and writes it back (-displayfd): where
  // the tests share the machine's displays, a number chosen here could be taken already.
  // -noreset: the server would reset, and refuse connections a moment, as the test's
  // probe of it leaves.
  int number[2];
  ASSERT_EQ(::pipe2(number, O_CLOEXEC), 0);
  ::fcntl(number[1], F_SETFD, 0);  // the server's end, left open across its exec
  gui::Child xvfb(XVFB_EXE,
                  {"-displayfd", std::to_string(number[1]), "-screen", "0", "1024x600x24", "-nolisten", "tcp",
                   "-noreset"},
                  artifact_name() + "-xvfb");
  ::close(number[1]);
  const std::string display = ":" + read_line(number[0], 20s);
  ::close(number[0]);
  ASSERT_NE(display, ":") << "the X server named no display\n" << xvfb.log();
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
