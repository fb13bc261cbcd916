// Round trip of "updater_get_status" from a page of the client, against the floor's
// script-message echo: the page times N sequential calls with performance.now() and
// reports them to this loopback server. Run it in a session of its own:
//   tests/support/gui-run.sh <this> [--calls 2000] [--runs 3]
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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kPort = 3000;
// Handed to the floor as its only argument; the client is started with no arguments.
constexpr const char* kHome = "http://localhost:3000/fr/rooms";

// One page for both programs: the client's page object when there is one, else the
// floor's echo handler. A warm-up first, so the figures leave out the first calls' set-up.
std::string bench_page(int calls) {
  // The page posts one JSON report to /report: kind, times in milliseconds, total, the first
  // warm-up answer, isolation and reload flags, or an error. The reload flag lives in
  // sessionStorage, so a page still lacking both objects after one reload runs anyway and reports
  // the failure instead of reloading forever.
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Rooms</title><script>
var CALLS = )" + std::to_string(calls) + R"(, WARMUP = 100;
var d = window.__LUMORIA_DESKTOP__;
var echo = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.echo;
var call = d ? function () { return d.updaterGetStatus(); }
             : function () { return echo.postMessage('updater_get_status'); };
// Should a program's first document after the switch of process that the isolation
// headers cause lack its page object or handler, one reload is tried, and the run says so.
var reloaded = sessionStorage.getItem('reloaded') === '1';
var reloading = !d && !echo && !reloaded;
if (reloading) {
  sessionStorage.setItem('reloaded', '1');
  location.reload();
}
async function run() {
  var first;
  try {
    for (var i = 0; i < WARMUP; ++i) first = await call();
    var times = new Array(CALLS), t0 = performance.now();
    for (var k = 0; k < CALLS; ++k) {
      var s = performance.now();
      await call();
      times[k] = performance.now() - s;
    }
    var total = performance.now() - t0;
    return {kind: d ? 'client' : 'floor', times: times, total: total, sample: first,
            isolated: self.crossOriginIsolated === true, reloaded: reloaded};
  } catch (e) {
    return {error: String(e), reloaded: reloaded};
  }
}
if (!reloading) addEventListener('load', function () {
  run().then(function (r) { fetch('/report', {method: 'POST', body: JSON.stringify(r)}); });
});
</script></head><body>bench</body></html>)";
}

// The server thread writes last under the mutex and notifies. run_once clears it and waits for it.
// A second POST in the same run overwrites the first.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Json> last;
};

// ok is false whenever error is set; the times are the page's own milliseconds.
struct Figures {
  bool ok = false;
  std::string error;
  double p50 = 0, p99 = 0, max = 0, per_second = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Figures run_once(Reports& reports, const std::string& exe, const std::vector<std::string>& args,
                 const fs::path& scratch) {
  {
    // Cleared before the start, so a report left by the previous program is not taken as this
    // one's.
    std::lock_guard lock(reports.mutex);
    reports.last.reset();
  }
  Figures f;
  // A fresh profile every run: no single-instance lock or store left by the last one.
  auto child = bench_support::spawn_with_fresh_profile(exe, args, scratch);
  if (!child) {
    f.error = "cannot start " + exe;
    return f;
  }
  pid_t pid = *child;
  std::optional<Json> report;
  {
    // The predicate guards against spurious wake-ups, and the copy is taken while the lock is
    // held. After 180 s without a report, report stays empty.
    std::unique_lock lock(reports.mutex);
    if (reports.cv.wait_for(lock, std::chrono::seconds(180), [&] { return reports.last.has_value(); }))
      report = reports.last;
  }
  // Runs whether or not a report came, so no program outlives its run.
  bench_support::end_group(pid);  // the group: the engine's web and network processes too

  if (!report) {
    f.error = "no report from the page";
    return f;
  }
  if (report->contains("error")) {
    f.error = (*report)["error"].dump();
    return f;
  }
  std::vector<double> times = (*report)["times"].get<std::vector<double>>();
  double total = (*report)["total"].get<double>();
  if (times.empty() || total <= 0) {
    f.error = "empty report";
    return f;
  }
  f.ok = true;
  f.p50 = percentile(times, 0.50);
  f.p99 = percentile(times, 0.99);
  f.max = percentile(times, 1.0);
  // Calls per second from the page's total. For example, 2000 calls over 500 ms of total give
  // 4000. The total also counts the loop's own time between calls.
  f.per_second = static_cast<double>(times.size()) * 1000.0 / total;
  // BENCH_CLIENT_EXE comes from the build; only the client's sample answer is printed.
  if (exe == BENCH_CLIENT_EXE) std::printf("  the client answered: %s\n", (*report)["sample"].dump().c_str());
  if (report->value("reloaded", false)) std::printf("  (the page object came only after a reload)\n");
  if (!report->value("isolated", false)) std::printf("  (not cross-origin isolated: times in whole milliseconds)\n");
  return f;
}

// Not an average at even sizes: with two runs, round(0.5·1) = 1 picks the larger value.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000, runs = 3;
  // i + 1 < argc means a flag in last place, with no value after it, is ignored. A non-number
  // reads as 0 and is raised to the minimum of 10 calls or 1 run.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--calls") calls = std::max(10, std::atoi(argv[i + 1]));
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }

  test_support::ensure_loopback_up();
  Reports reports;
  httplib::Server server;
  std::string page = bench_page(calls);
  server.Get("/fr/rooms", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Cross-origin isolated: performance.now() at its fine resolution, not whole milliseconds.
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
    res.set_header("Cross-Origin-Embedder-Policy", "require-corp");
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    Json v = Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(reports.mutex);
      // An unreadable body still sets last, so the waiting run ends at once with an error instead
      // of waiting out its 180 s.
      reports.last = v.is_discarded() ? Json{{"error", "unreadable report"}} : v;
    }
    reports.cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  // Binding happens here on the main thread so a busy port fails before any program starts;
  // listen_after_bind then blocks on its own thread.
  server.set_socket_options(test_support::listening_socket_options);
  if (!server.bind_to_port("127.0.0.1", kPort)) {
    std::fprintf(stderr, "%s (run through tests/support/gui-run.sh)\n", test_support::bind_failure(kPort).c_str());
    return 1;
  }
  std::thread t([&] { server.listen_after_bind(); });

  // The process id keeps concurrent benches from sharing scratch profiles.
  fs::path scratch = fs::temp_directory_path() / ("lumoria-invoke-" + std::to_string(::getpid()));
  struct Program {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::vector<double> p50, p99, per_second;
  };
  std::vector<Program> programs{{"floor (script-message echo)", BENCH_FLOOR_EXE, {kHome}, {}, {}, {}},
                                {"client (updater_get_status)", BENCH_CLIENT_EXE, {}, {}, {}, {}}};
  std::printf("%d sequential calls after a warm-up, %d runs each\n", calls, runs);
  int failures = 0;
  std::vector<double> ratio_p50, ratio_p99;
  for (int r = 0; r < runs; ++r) {
    // Interleaved, so that a slow spell of the machine hits both; the first place rotates,
    // so that neither always meets the caches the other left.
    std::vector<std::size_t> order{0, 1};
    // Odd-numbered passes reverse the order: run 1 starts with the floor, run 2 with the client.
    if (r % 2) std::reverse(order.begin(), order.end());
    // Indexed by program, not by position in order, so got[1] is always the client.
    std::optional<Figures> got[2];
    for (std::size_t i : order) {
      Program& p = programs[i];
      Figures f = run_once(reports, p.exe, p.args, scratch);
      if (!f.ok) {
        std::printf("%-30s run %d: failed: %s\n", p.name, r + 1, f.error.c_str());
        ++failures;
        continue;
      }
      std::printf("%-30s run %d: p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  %9.0f calls/s\n", p.name, r + 1, f.p50,
                  f.p99, f.max, f.per_second);
      p.p50.push_back(f.p50);
      p.p99.push_back(f.p99);
      p.per_second.push_back(f.per_second);
      got[i] = f;
    }
    if (got[0] && got[1]) {
      // A ratio is taken only when both programs succeeded in the same run; a failed run adds no
      // pair.
      ratio_p50.push_back(got[1]->p50 / got[0]->p50);
      ratio_p99.push_back(got[1]->p99 / got[0]->p99);
      std::printf("  run %d (%s first): client / floor p50 x%.2f  p99 x%.2f\n", r + 1, programs[order[0]].name,
                  ratio_p50.back(), ratio_p99.back());
    }
  }
  std::printf("\nmedian of the runs:\n");
  for (auto& p : programs)
    std::printf("%-30s p50 %8.3f ms  p99 %8.3f ms  %9.0f calls/s\n", p.name, median(p.p50), median(p.p99),
                median(p.per_second));
  // With every pair failed there is no spread to print, and minmax_element on an empty vector
  // would give end iterators.
  if (!ratio_p50.empty()) {
    auto spread = [](const std::vector<double>& v) {
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      char buf[64];
      std::snprintf(buf, sizeof buf, "(%.2f-%.2f over %zu paired runs)", *lo, *hi, v.size());
      return std::string(buf);
    };
    std::printf("client / floor, median of the paired runs: p50 x%.2f %s  p99 x%.2f %s\n", median(ratio_p50),
                spread(ratio_p50).c_str(), median(ratio_p99), spread(ratio_p99).c_str());
  }
  // stop makes listen_after_bind return, so the join below can finish.
  server.stop();
  t.join();
  fs::remove_all(scratch);
  // Any failed run, of either program, makes the exit status 1.
  return failures ? 1 : 0;
}
