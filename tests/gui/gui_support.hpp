#pragma once
// What the GUI tests share: a loopback web server that records requests and page
// reports, a child program, and looks at the X display.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace gui {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The client variant's service origin and a second, foreign origin.
inline constexpr int kServicePort = 3000;
inline constexpr int kOtherPort = 3001;
inline constexpr const char* kClientUserAgent = "LumoriaDesktop/2.0 (Windows; WebView2)";

struct Request {
  int port;
  std::string method, path, user_agent, cookie, referer, body;
};

// Serves tests/gui/pages on 127.0.0.1:3000 and :3001, plus pages a test adds; records
// every request. POST /report takes a page's JSON report.
class TestServer {
 public:
  TestServer();
  ~TestServer();
  // A page answered on both ports (overrides a file of the same path); requests held on
  // the path get it too, as does add_response's answer.
  void add_page(const std::string& path, std::string html, std::vector<std::pair<std::string, std::string>> headers = {});
  // An answer of another status (a 204, a redirect with its Location header).
  void add_response(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers = {});
  // A path whose requests get no answer until the server ends or the path is given an
  // answer: a navigation to it stays pending. GET /__requested?path=P on either port
  // answers "yes" once P was requested.
  void hold(const std::string& path);

  std::optional<Request> wait_request(const std::function<bool(const Request&)>& pred, std::chrono::milliseconds timeout);
  std::optional<Request> wait_get(const std::string& path, int port = kServicePort,
                                  std::chrono::milliseconds timeout = 30s);
  // The first report whose "page" member is `page`.
  std::optional<Json> wait_report(const std::string& page, std::chrono::milliseconds timeout = 30s);
  std::vector<Request> requests() const;

 private:
  void record(Request r);
  struct Page {
    std::string html;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    bool held = false;
  };
  bool ending_ = false;  // under mutex_: held requests are let go
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<Json> reports_;
  std::map<std::string, Page> pages_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
};

// A program started by the test, its output kept in the artifact folder.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const std::string& log_name,
        const std::vector<std::pair<std::string, std::string>>& env = {});
  ~Child();
  pid_t pid() const { return pid_; }
  // The exit code, or -signal; none when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
};

struct WindowInfo {
  unsigned long id = 0;
  std::string title;
  int x = 0, y = 0, width = 0, height = 0;
  std::optional<std::pair<int, int>> min_size;
};

// Whether the X display accepts a connection within `timeout`.
bool wait_display(std::chrono::milliseconds timeout = 20s);
// Polls `done` until it holds or `timeout` passes; answers whether it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The mapped top-level windows of the display, optionally only those titled `title`.
std::vector<WindowInfo> top_windows(const std::optional<std::string>& title = std::nullopt);
std::optional<WindowInfo> wait_window(const std::string& title, std::chrono::milliseconds timeout = 30s);
bool wait_window_count(const std::string& title, size_t count, std::chrono::milliseconds timeout = 30s);
// The pictures a window offers the window manager (_NET_WM_ICON), in its order: width,
// height and the pixels as 0xAARRGGBB.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
};
std::vector<WindowIcon> window_icons(unsigned long window);
// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool request_close(unsigned long window);
// A left click at a point of the window.
bool click(const WindowInfo& window, int x, int y);
bool press_keys(const WindowInfo& window, const std::string& keys);
// The whole screen as <artifacts>/<name>.png.
std::string screenshot(const std::string& name);

std::string artifact_dir();
std::string pages_dir();
std::string test_name();

}  // namespace gui
