/*
 * Supplies the helpers the GUI tests use: two loopback HTTP servers that serve registered pages or
 * files and record every request and JSON report, a spawned client process whose output is
 * captured to a log, and X11 window queries and input. TestServer's handler threads and the test
 * thread share requests_, reports_ and pages_ under one mutex, and every change notifies cv_ so
 * that waiting calls recheck their predicate. Child sends stdout and stderr to an artifact log,
 * and the process is reaped by wait_exit or killed on destruction. The window helpers open a fresh
 * display connection for each call and poll every 50 ms, while pointer, keys and screenshots go
 * through xdotool and import run as child commands.
 */
#include "gui_support.hpp"

#include "../support/loopback.hpp"
#include "../support/port_holder.hpp"

// gtest and httplib before Xlib, whose macros (Status, None, Bool) would break them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace gui {

namespace {

// Returns an empty string for a missing or unreadable file. The server treats an empty file the
// same way, as not found.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses the text after the last dot: "/report.js" gives "js". A path with no dot or an unknown
// extension is served as HTML.
std::string mime_for(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  return "text/html; charset=utf-8";
}

template <class Pred>
bool poll_until(std::chrono::milliseconds timeout, Pred pred) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// posix_spawnp searches PATH. The result is -1 when the spawn fails or the child ends by a signal,
// and otherwise the exit code, which callers compare with 0.
int run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string artifact_dir() { return GUI_ARTIFACT_DIR; }
std::string pages_dir() { return GUI_PAGES_DIR; }

// Outside a running test this gives "gui"; inside one it gives "Suite.Name", which names the logs
// and screenshots.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "gui";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// ---------------------------------------------------------------- server

TestServer::TestServer() {
  test_support::ensure_loopback_up();
  // Each port gets its own server with identical handlers and shared state. Request.port tells
  // them apart.
  for (int port : {kServicePort, kOtherPort}) {
    auto server = std::make_unique<httplib::Server>();
    // Held requests and the engine's kept-alive connections each take a worker.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Every POST to /report is recorded as a request with its body, but only bodies that parse as
    // JSON join reports_. The CORS header lets pages on any origin read the reply.
    server->Post("/report", [this, port](const httplib::Request& req, httplib::Response& res) {
      record(Request{port, req.method, req.path, req.get_header_value("User-Agent"), req.get_header_value("Cookie"),
                     req.get_header_value("Referer"), req.body});
      Json v = Json::parse(req.body, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        if (!v.is_discarded()) reports_.push_back(v);
      }
      cv_.notify_all();
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("ok", "text/plain");
    });
    // This path is not recorded itself. It answers "yes" if a request for the query's path has
    // reached either port.
    server->Get("/__requested", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.get_param_value("path");
      bool seen = false;
      {
        std::lock_guard lock(mutex_);
        for (auto& r : requests_) seen = seen || r.path == path;
      }
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Cache-Control", "no-store");
      res.set_content(seen ? "yes" : "no", "text/plain");
    });
    // The request is recorded before any hold, so wait_get sees a held request while it is still
    // blocked.
    server->Get(".*", [this, port](const httplib::Request& req, httplib::Response& res) {
      record(Request{port, req.method, req.path, req.get_header_value("User-Agent"), req.get_header_value("Cookie"),
                     req.get_header_value("Referer"), ""});
      std::optional<Page> page;
      {
        std::unique_lock lock(mutex_);
        auto held = [&] {
          auto it = pages_.find(req.path);
          return it != pages_.end() && it->second.held;
        };
        // The handler blocks until add_page or add_response replaces the held entry, or the
        // destructor sets ending_. If the server ends first, the held entry itself is served as an
        // empty body. The page is copied so the response is built outside the lock.
        if (held()) cv_.wait(lock, [&] { return ending_ || !held(); });
        if (auto it = pages_.find(req.path); it != pages_.end()) page = it->second;
      }
      // A page with another status sends only its headers and status, for example a redirect made
      // with add_response and a Location header.
      if (page && page->status != 200) {
        for (auto& [k, v] : page->headers) res.set_header(k, v);
        res.status = page->status;
        return;
      }
      // Unregistered paths fall back to files under the pages directory, and any path containing
      // ".." is refused.
      if (!page && req.path.find("..") == std::string::npos) {
        std::string file = pages_dir() + req.path;
        std::string body = read_file(file);
        if (!body.empty()) page = Page{body, {}};
      }
      if (!page) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      for (auto& [k, v] : page->headers) res.set_header(k, v);
      // no-store makes the engine fetch again on a reload or a later run instead of reusing a
      // cached copy.
      res.set_header("Cache-Control", "no-store");
      res.set_content(page->html, mime_for(req.path));
    });
    server->set_socket_options(test_support::listening_socket_options);
    // A port that fails to bind records a test failure and is skipped, while the other port still
    // starts.
    if (!server->bind_to_port("127.0.0.1", port)) {
      ADD_FAILURE() << test_support::bind_failure(port)
                    << "\n(tests/support/gui-run.sh gives each GUI test its own network where the machine can;"
                       " where it cannot, every test on these ports must hold the lock lumoria_gui_session)";
      continue;
    }
    httplib::Server* s = server.get();
    threads_.emplace_back([s] { s->listen_after_bind(); });
    servers_.push_back(std::move(server));
  }
  // Bound already: connections wait in the backlog until the threads accept them.
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  cv_.notify_all();
  for (auto& s : servers_) s->stop();
  for (auto& t : threads_) t.join();
}

void TestServer::add_page(const std::string& path, std::string html,
                          std::vector<std::pair<std::string, std::string>> headers) {
  {
    std::lock_guard lock(mutex_);
    // This replaces any earlier entry at the path, including a held one, which releases the
    // requests waiting on it.
    pages_[path] = Page{std::move(html), std::move(headers)};
  }
  cv_.notify_all();  // requests held on the path get it
}

void TestServer::add_response(const std::string& path, int status,
                              std::vector<std::pair<std::string, std::string>> headers) {
  {
    std::lock_guard lock(mutex_);
    pages_[path] = Page{"", std::move(headers), status};
  }
  cv_.notify_all();
}

void TestServer::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  // There is no notify, because making a path held cannot satisfy any waiter.
  pages_[path] = Page{"", {}, 200, true};
}

void TestServer::record(Request r) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

// The requests already recorded are checked first, so a request that arrived before the call is
// found. The first match in arrival order is returned, and nullopt on timeout.
std::optional<Request> TestServer::wait_request(const std::function<bool(const Request&)>& pred,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Request> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto& r : requests_)
      if (pred(r)) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<Request> TestServer::wait_get(const std::string& path, int port, std::chrono::milliseconds timeout) {
  return wait_request([&](const Request& r) { return r.method == "GET" && r.path == path && r.port == port; },
                      timeout);
}

// Only object reports whose "page" matches are considered, and the first one in arrival order
// wins, so tests that run twice use a different page name each run.
std::optional<Json> TestServer::wait_report(const std::string& page, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto& r : reports_)
      if (r.is_object() && r.value("page", "") == page) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// ---------------------------------------------------------------- child

Child::Child(const std::string& exe, const std::vector<std::string>& args, const std::string& log_name,
             const std::vector<std::pair<std::string, std::string>>& env) {
  // The log file is truncated on each spawn, so a log name that is reused loses the earlier run's
  // output.
  log_path_ = artifact_dir() + "/" + log_name + ".log";
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  // The child gets the parent's whole environment, followed by the extra pairs.
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: fd 1 is opened on the log first, then duplicated onto fd 2, so both streams
  // go to one file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // On a spawn failure pid_ becomes -1, and wait_exit then reports -1000.
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // Only a child that has not yet been reaped is killed and waited for.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// The status is the exit code, or the negated signal number (SIGKILL gives -9). It is nullopt if
// the child is still running when the timeout ends.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1000;
  poll_until(timeout, [&] {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_.has_value();
  });
  return status_;
}

// A zero timeout polls once and reaps the child if it has already exited.
bool Child::running() { return !wait_exit(0ms).has_value(); }

std::string Child::log() const { return read_file(log_path_); }

// ---------------------------------------------------------------- X display

namespace {

// A window may go between listing it and asking about it (a popup closing, a window
// the toolkit makes for a moment): Xlib's default handler would end the test process
// on that BadWindow. The failed request answers nothing instead, and the window is skipped.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

struct DisplayRef {
  // The static local installs the error handler once per process. Each instance holds its own
  // connection and closes it when destroyed.
  DisplayRef() {
    static const bool handler_set = (XSetErrorHandler(ignore_x_error), true);
    (void)handler_set;
    d = XOpenDisplay(nullptr);
  }
  Display* d = nullptr;
  ~DisplayRef() {
    if (d) XCloseDisplay(d);
  }
};

// Prefers the UTF-8 _NET_WM_NAME (up to 1024 32-bit units) and falls back to WM_NAME. It is empty
// if a window has neither.
std::string title_of(Display* d, ::Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Opens and closes a connection on each try. The message is printed only when the display did not
// answer at once.
bool wait_display(std::chrono::milliseconds timeout) {
  int tries = 0;
  bool ok = poll_until(timeout, [&] {
    ++tries;
    DisplayRef dr;
    return dr.d != nullptr;
  });
  if (tries > 1) std::fprintf(stderr, "gui: the display answered after %d tries (%s)\n", tries, ok ? "ok" : "never");
  return ok;
}

// Only the direct children of the root are listed. Unmapped windows and override-redirect windows
// are skipped, and min_size is set only when the size hints carry a minimum size.
std::vector<WindowInfo> top_windows(const std::optional<std::string>& title) {
  std::vector<WindowInfo> out;
  DisplayRef dr;
  if (!dr.d) return out;
  ::Window root = DefaultRootWindow(dr.d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dr.d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dr.d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (attrs.override_redirect) continue;
    WindowInfo info;
    info.id = children[i];
    info.title = title_of(dr.d, children[i]);
    if (title && info.title != *title) continue;
    info.x = attrs.x;
    info.y = attrs.y;
    info.width = attrs.width;
    info.height = attrs.height;
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(dr.d, children[i], &hints, &supplied) && (hints.flags & PMinSize))
      info.min_size = std::make_pair(hints.min_width, hints.min_height);
    out.push_back(info);
  }
  if (children) XFree(children);
  return out;
}

// Returns the first match in XQueryTree's order, which is bottom-most first in stacking order.
std::optional<WindowInfo> wait_window(const std::string& title, std::chrono::milliseconds timeout) {
  std::optional<WindowInfo> found;
  poll_until(timeout, [&] {
    auto w = top_windows(title);
    if (!w.empty()) found = w.front();
    return found.has_value();
  });
  return found;
}

bool wait_window_count(const std::string& title, size_t count, std::chrono::milliseconds timeout) {
  return poll_until(timeout, [&] { return top_windows(title).size() == count; });
}

// The property repeats width, height, then width*height ARGB values: a 16x16 icon takes 2 + 256
// items. Parsing stops when a declared size runs past the items that are left.
std::vector<WindowIcon> window_icons(unsigned long window) {
  std::vector<WindowIcon> out;
  DisplayRef dr;
  if (!dr.d) return out;
  Atom type;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Xlib hands 32-bit items as longs.
  if (XGetWindowProperty(dr.d, window, XInternAtom(dr.d, "_NET_WM_ICON", False), 0, 16 << 20, False, XA_CARDINAL,
                         &type, &format, &n, &after, &data) != Success || !data)
    return out;
  const auto* v = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; format == 32 && i + 2 <= n;) {
    WindowIcon icon{static_cast<int>(v[i]), static_cast<int>(v[i + 1]), {}};
    const unsigned long count = v[i] * v[i + 1];
    i += 2;
    if (count > n - i) break;
    for (unsigned long k = 0; k < count; ++k) icon.argb.push_back(static_cast<std::uint32_t>(v[i + k]));
    i += count;
    out.push_back(std::move(icon));
  }
  XFree(data);
  return out;
}

// Sends the same WM_DELETE_WINDOW message a window manager sends for a close. The result only says
// whether the event was sent, not whether the window closed.
bool request_close(unsigned long window) {
  DisplayRef dr;
  if (!dr.d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dr.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dr.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status ok = XSendEvent(dr.d, window, False, NoEventMask, &ev);
  XFlush(dr.d);
  return ok != 0;
}

// The coordinates are relative to the window. For a window at (140, 70) and a click at (660, 430),
// the pointer moves to (471, 286), then to (800, 500), and clicks there.
bool click(const WindowInfo& window, int x, int y) {
  // Move in two steps so that the window sees the pointer arrive (a move to where the
  // pointer already is sends nothing), then press through XTEST like a real mouse.
  std::string tx = std::to_string(window.x + x), ty = std::to_string(window.y + y);
  if (run_command({"xdotool", "mousemove", std::to_string(window.x + x / 2 + 1), std::to_string(window.y + y / 2 + 1)}) != 0)
    return false;
  std::this_thread::sleep_for(100ms);
  if (run_command({"xdotool", "mousemove", tx, ty}) != 0) return false;
  std::this_thread::sleep_for(200ms);
  return run_command({"xdotool", "click", "1"}) == 0;
}

// keys uses xdotool's key syntax, for example "alt+a".
bool press_keys(const WindowInfo& window, const std::string& keys) {
  // Focus, then real key events through XTEST (GTK does not act on sent events).
  if (run_command({"xdotool", "windowfocus", std::to_string(window.id)}) != 0) return false;
  std::this_thread::sleep_for(200ms);
  return run_command({"xdotool", "key", keys}) == 0;
}

// Captures the whole root window. The path is returned even if import failed.
std::string screenshot(const std::string& name) {
  std::string path = artifact_dir() + "/" + name + ".png";
  run_command({"import", "-window", "root", path});
  return path;
}

}  // namespace gui
