// Start-up of the client against the floor program: time from process start to the
// service's first request for HOME_URL, and resident size once the page has loaded.
// Run it in a session of its own: tests/support/gui-run.sh <this> [--runs N]
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../tests/support/loopback.hpp"
#include "../../tests/support/port_holder.hpp"
#include "../support/fresh_child.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kPort = 3000;
constexpr const char* kHome = "http://localhost:3000/fr/rooms";

struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Clock::time_point> home, loaded;
  void reset() {
    std::lock_guard lock(mutex);
    home.reset();
    loaded.reset();
  }
};

// Resident kilobytes of a process and of its descendants (the engine's web and network
// processes).
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

long tree_rss_kb(pid_t pid) {
  long total = rss_kb(pid);
  for (pid_t c : children_of(pid)) total += tree_rss_kb(c);
  return total;
}

struct Run {
  double ms = 0;
  long ui_kb = 0, tree_kb = 0;
  bool ok = false;
};

Run run_once(Events& ev, const std::string& exe, const std::vector<std::string>& args, const fs::path& scratch) {
  ev.reset();
  Run r;
  auto start = Clock::now();
  auto child = bench_support::spawn_with_fresh_profile(exe, args, scratch);  // a cold profile every run
  if (!child) return r;
  pid_t pid = *child;
  {
    std::unique_lock lock(ev.mutex);
    bool loaded = ev.cv.wait_for(lock, std::chrono::seconds(30), [&] { return ev.home && ev.loaded; });
    if (loaded) {
      r.ok = true;
      r.ms = std::chrono::duration<double, std::milli>(*ev.home - start).count();
    }
  }
  if (r.ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle after the load
    r.ui_kb = rss_kb(pid);
    r.tree_kb = tree_rss_kb(pid);
  }
  bench_support::end_group(pid);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

  test_support::ensure_loopback_up();
  Events ev;
  httplib::Server server;
  server.Get("/fr/rooms", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(ev.mutex);
      if (!ev.home) ev.home = Clock::now();
    }
    res.set_content("<!doctype html><html><head><title>Rooms</title></head><body><h1>Rooms</h1>"
                    "<script>addEventListener('load', function () { fetch('/loaded'); });</script></body></html>",
                    "text/html");
  });
  server.Get("/loaded", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(ev.mutex);
      ev.loaded = Clock::now();
    }
    ev.cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  server.set_socket_options(test_support::listening_socket_options);
  if (!server.bind_to_port("127.0.0.1", kPort)) {
    std::fprintf(stderr, "%s (run through tests/support/gui-run.sh)\n", test_support::bind_failure(kPort).c_str());
    return 1;
  }
  std::thread t([&] { server.listen_after_bind(); });

  fs::path scratch = fs::temp_directory_path() / ("lumoria-startup-" + std::to_string(::getpid()));
  struct Program {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::vector<double> ms;
    std::vector<double> ui_mb, tree_mb;
  };
  std::vector<Program> programs{{"client", BENCH_CLIENT_EXE, {}, {}, {}, {}},
                                {"floor", BENCH_FLOOR_EXE, {kHome}, {}, {}, {}}};
  int failures = 0;
  std::vector<double> ratios;  // client/floor per round
  std::printf("%5s %7s %12s %12s %8s\n", "round", "first", "client ms", "floor ms", "ratio");
  for (int i = 0; i < runs; ++i) {
    // Which program goes first rotates, so that drift and any warm-up after the other
    // program's run hit both alike.
    std::vector<std::size_t> order = i % 2 ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0, 1};
    std::optional<double> ms[2];
    for (std::size_t k : order) {
      auto& p = programs[k];
      Run r = run_once(ev, p.exe, p.args, scratch);
      if (!r.ok) {
        std::fprintf(stderr, "%s: run %d did not load %s\n", p.name, i + 1, kHome);
        ++failures;
        continue;
      }
      ms[k] = r.ms;
      p.ms.push_back(r.ms);
      p.ui_mb.push_back(r.ui_kb / 1024.0);
      p.tree_mb.push_back(r.tree_kb / 1024.0);
    }
    if (ms[0] && ms[1]) {
      ratios.push_back(*ms[0] / *ms[1]);
      std::printf("%5d %7s %12.1f %12.1f %7.3fx\n", i + 1, programs[order[0]].name, *ms[0], *ms[1], ratios.back());
    }
    std::fflush(stdout);
  }
  server.stop();
  t.join();
  fs::remove_all(scratch);

  std::printf("start-up to the first request for %s, %d runs each (cold profile)\n", kHome, runs);
  std::printf("%-8s %12s %12s %12s %16s %18s\n", "program", "median ms", "min ms", "max ms", "UI RSS MiB",
              "with engine MiB");
  for (auto& p : programs) {
    if (p.ms.empty()) continue;
    std::printf("%-8s %12.1f %12.1f %12.1f %16.1f %18.1f\n", p.name, median(p.ms),
                *std::min_element(p.ms.begin(), p.ms.end()), *std::max_element(p.ms.begin(), p.ms.end()),
                median(p.ui_mb), median(p.tree_mb));
  }
  if (!ratios.empty()) {
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)]; };
    std::printf("start-up client/floor, paired per round: median %.3f (IQR %.3f-%.3f, min %.3f, max %.3f)\n",
                median(ratios), at(0.25), at(0.75), sorted.front(), sorted.back());
    std::printf("resident size client/floor (medians): UI %.2f, with engine %.2f\n",
                median(programs[0].ui_mb) / median(programs[1].ui_mb),
                median(programs[0].tree_mb) / median(programs[1].tree_mb));
  }
  return failures ? 1 : 0;
}
