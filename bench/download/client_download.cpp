// The updater's download in the real client, as a user waits for it: a service page that
// listens to every status event asks for the download of a signed 256 MiB package from a
// loopback HTTPS update server and times it until it hears "ready" (every event crossed
// the UI and the web process on the way). The curl command fetches the same URL with the
// same CA set, its bytes on tmpfs, in the same rounds; which goes first alternates.
// With --notes, the rounds compare the client with itself instead: the release's notes
// what a check keeps of a manifest at its size bound (4 MiB of notes), or one line; every
// event the page hears carries them. Prints the time ratio, long notes over short, with
// its spread, and the client's peak memory in each.
// Run it in a session of its own:
//   tests/support/gui-run.sh <build>/bench/download/client_download [--notes] [MiB [rounds]]
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "../../tests/support/loopback.hpp"
#include "../../tests/support/port_holder.hpp"
#include "../support/fresh_child.hpp"
#include "download_common.hpp"
#include "shell/base64.hpp"

extern char** environ;

namespace {

using bench_download::median;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kServicePort = 3000;
constexpr const char* kPackagePath = "/packages/lumoria-0.2.0";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(const std::string& in) {
  return shell::base64_encode({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
}

std::string update_url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(UPDATE_PORT) + path; }

// The update server, in a process of its own: the release manifest (the file, read at
// each check) at any check URL and the package at kPackagePath, sent in 1 MiB pieces as
// the in-process bench sends it.
[[noreturn]] void serve_updates(int ready_fd, std::size_t size, const fs::path& manifest) {
  auto body = std::make_shared<std::string>(bench_download::package_bytes(size));
  httplib::SSLServer server(UPDATE_CERT, UPDATE_CERT_KEY);
  server.Get("/desktop/.*", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(read_file(manifest), "application/json");
  });
  server.Get(kPackagePath, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  server.set_socket_options(test_support::listening_socket_options);
  bool bound = server.bind_to_port("127.0.0.1", UPDATE_PORT);
  char c = bound ? '1' : '0';
  if (::write(ready_fd, &c, 1) < 0 || !bound) std::_Exit(1);
  ::close(ready_fd);
  server.listen_after_bind();
  std::_Exit(0);
}

// The service page: every status event counted; once the start-up check has found the
// update, the download, timed until the page hears "ready".
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Rooms</title><script>
var B = window.__LUMORIA_BRIDGE__, D = window.__LUMORIA_DESKTOP__;
var events = 0, phase = null, waiting = null;
function heard(m) {
  events++;
  phase = m.payload && m.payload.phase;
  if (waiting && waiting()) waiting = null;
}
function until(p) {
  return new Promise(function (resolve) {
    if (phase === p) return resolve();
    waiting = function () { if (phase !== p) return false; resolve(); return true; };
  });
}
function report(r) { return fetch('/report', {method: 'POST', body: JSON.stringify(r)}); }
(async function () {
  try {
    await B.invoke("plugin:event|listen", {event: "lumoria-desktop-update", handler: B.transformCallback(heard)});
    // The start-up check may have come before the page listened.
    var s = await D.updaterGetStatus();
    if (s && s.phase === 'available') phase = 'available';
    await until('available');
    var before = events, t0 = performance.now();
    await D.updaterDownload();
    await until('ready');
    report({ms: performance.now() - t0, events: events - before});
  } catch (e) {
    report({error: String(e)});
  }
})();
</script></head><body>rooms</body></html>)";

struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Json> last;
};

// The sum of the high-water marks of resident memory of the processes of a group (the
// client's UI, web and network processes), in KiB.
long group_peak_kib(pid_t group) {
  long total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::ifstream st(entry.path() / "status");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("VmHWM:", 0) == 0) total += std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return total;
}

// One download in a fresh client: the page's time in seconds, the events it heard, and
// the peak memory of its processes in KiB.
struct ClientRun {
  double seconds;
  long events;
  long peak_kib;
};
std::optional<ClientRun> run_client(Reports& reports, const fs::path& scratch) {
  {
    std::lock_guard lock(reports.mutex);
    reports.last.reset();
  }
  auto child = bench_support::spawn_with_fresh_profile(BENCH_CLIENT_EXE, {}, scratch);
  if (!child) return std::nullopt;
  std::optional<Json> report;
  {
    std::unique_lock lock(reports.mutex);
    if (reports.cv.wait_for(lock, std::chrono::seconds(120), [&] { return reports.last.has_value(); }))
      report = reports.last;
  }
  long peak = group_peak_kib(*child);
  bench_support::end_group(*child);
  if (!report || report->contains("error") || !report->contains("ms")) {
    std::fprintf(stderr, "client: %s\n", report ? report->dump().c_str() : "no report from the page");
    return std::nullopt;
  }
  return ClientRun{(*report)["ms"].get<double>() / 1000.0, (*report)["events"].get<long>(), peak};
}

// The curl command over the same URL with the same CA set, its bytes on tmpfs.
std::optional<double> run_curl(const std::string& url, const std::string& ca, const std::string& out) {
  auto start = Clock::now();
  pid_t pid = bench_download::spawn_curl(url, ca, out);
  if (pid < 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::remove(out.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool notes_mode = argc > 1 && std::string(argv[1]) == "--notes";
  if (notes_mode) {
    --argc;
    ++argv;
  }
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::size_t size = mib << 20;
  test_support::ensure_loopback_up();

  // The release: the package signed with the test release key.
  fs::path dir = fs::temp_directory_path() / ("lumoria-client-download-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "lumoria-0.2.0";
  {
    std::string bytes = bench_download::package_bytes(size);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string sign = std::string(MINISIGN_EXE) + " -S -s '" + UPDATE_SECRET_KEY + "' -m '" + file.string() +
                     "' </dev/null >/dev/null 2>&1";
  if (std::system(sign.c_str()) != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  std::string signature = base64(read_file(file.string() + ".minisig"));
  fs::remove(file);
  utsname u{};
  ::uname(&u);
  auto manifest = [&](const std::string& notes) {
    return Json{{"version", "0.2.0"},
                {"notes", notes},
                {"pub_date", "2025-05-01T12:00:00Z"},
                {"platforms",
                 {{std::string("linux-") + u.machine, {{"url", update_url(kPackagePath)}, {"signature", signature}}}}}}
        .dump();
  };
  // Notes that fill a manifest to its 4 MiB bound (UTF-8 of one to four bytes a character).
  std::string long_notes;
  {
    const std::string line = "- Faster rooms: caf\u00e9 \u20ac 5 \U0001F680, fixes \"sign-in\"\n";
    const std::size_t per_line = Json(line).dump().size() - 2;
    for (std::size_t total = manifest("").size(); total + per_line <= (std::size_t{4} << 20); total += per_line)
      long_notes += line;
  }
  const fs::path manifest_file = dir / "manifest.json";
  std::ofstream(manifest_file, std::ios::binary) << manifest("bench");

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t updates = ::fork();
  if (updates == 0) {
    ::close(fds[0]);
    serve_updates(fds[1], size, manifest_file);
  }
  ::close(fds[1]);
  char ready = 0;
  if (::read(fds[0], &ready, 1) != 1 || ready != '1') {
    std::fprintf(stderr, "%s (run through tests/support/gui-run.sh)\n", test_support::bind_failure(UPDATE_PORT).c_str());
    return 1;
  }
  ::close(fds[0]);

  Reports reports;
  httplib::Server service;
  service.Get("/fr/rooms", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  service.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    Json v = Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(reports.mutex);
      reports.last = v.is_discarded() ? Json{{"error", "unreadable report"}} : v;
    }
    reports.cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  service.set_socket_options(test_support::listening_socket_options);
  if (!service.bind_to_port("127.0.0.1", kServicePort)) {
    std::fprintf(stderr, "%s\n", test_support::bind_failure(kServicePort).c_str());
    return 1;
  }
  std::thread service_thread([&] { service.listen_after_bind(); });

  // curl trusts what the client trusts: the system store and the test CA.
  std::string shm = "/dev/shm/lumoria-client-download-XXXXXX";
  if (!::mkdtemp(shm.data())) return 1;
  std::string curl_ca = shm + "/ca.pem";
  std::ofstream(curl_ca, std::ios::binary) << read_file("/etc/ssl/certs/ca-certificates.crt") << "\n"
                                           << read_file(UPDATE_CA);
  std::string curl_out = shm + "/package";

  if (notes_mode) {
    std::printf("package: %zu MiB, %d rounds, notes of %zu bytes (a manifest of %zu) against a line, the first "
                "alternating\n",
                mib, rounds, long_notes.size(), manifest(long_notes).size());
    std::vector<double> ratios, long_s, short_s, memory;
    long events = 0;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
      std::optional<ClientRun> l, s;
      for (int i = 0; i < 2; ++i) {
        bool long_now = (i == 0) == (r % 2 == 0);
        std::ofstream(manifest_file, std::ios::binary | std::ios::trunc)
            << manifest(long_now ? long_notes : "- Faster rooms.\n");
        (long_now ? l : s) = run_client(reports, dir / "profile");
      }
      if (!l || !s) {
        std::printf("round %d failed\n", r);
        ++failures;
        continue;
      }
      events = l->events;
      long_s.push_back(l->seconds);
      short_s.push_back(s->seconds);
      ratios.push_back(l->seconds / s->seconds);
      memory.push_back(static_cast<double>(l->peak_kib) / static_cast<double>(s->peak_kib));
      std::printf("round %d (%s first): long notes %.3f s, short notes %.3f s, ratio %.2f; peak %.0f / %.0f MiB\n", r,
                  r % 2 == 0 ? "long" : "short", l->seconds, s->seconds, ratios.back(), l->peak_kib / 1024.0,
                  s->peak_kib / 1024.0);
    }
    ::kill(updates, SIGKILL);
    ::waitpid(updates, nullptr, 0);
    service.stop();
    service_thread.join();
    fs::remove_all(dir);
    fs::remove_all(shm);
    if (ratios.empty()) return 1;
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    auto [mlo, mhi] = std::minmax_element(memory.begin(), memory.end());
    std::printf("long notes: median %.3f s; short notes: median %.3f s; %ld status events heard per download\n",
                median(long_s), median(short_s), events);
    std::printf("time ratio long/short notes: median %.2f (%.2f-%.2f over %zu rounds)\n", median(ratios), *lo, *hi,
                ratios.size());
    std::printf("client processes' peak memory ratio long/short notes: median %.2f (%.2f-%.2f)\n", median(memory), *mlo, *mhi);
    return failures ? 1 : 0;
  }

  std::printf("package: %zu MiB, %d rounds, the first program of a round alternating\n", mib, rounds);
  std::vector<double> ratios, client_s, curl_s;
  long events = 0;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    std::optional<ClientRun> c;
    std::optional<double> k;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == (r % 2 == 0)) {
        c = run_client(reports, dir / "profile");
      } else {
        k = run_curl(update_url(kPackagePath), curl_ca, curl_out);
      }
    }
    if (!c || !k) {
      std::printf("round %d failed\n", r);
      ++failures;
      continue;
    }
    events = c->events;
    client_s.push_back(c->seconds);
    curl_s.push_back(*k);
    ratios.push_back(*k / c->seconds);
    std::printf("round %d (%s first): client %.3f s (%ld events heard), curl %.3f s, throughput ratio %.2f\n", r,
                r % 2 == 0 ? "client" : "curl", c->seconds, c->events, *k, ratios.back());
  }

  ::kill(updates, SIGKILL);
  ::waitpid(updates, nullptr, 0);
  service.stop();
  service_thread.join();
  fs::remove_all(dir);
  fs::remove_all(shm);
  if (ratios.empty()) return 1;
  double mb = static_cast<double>(size) / (1 << 20);
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("client download, page listening: median %.3f s, %.1f MiB/s, %ld status events heard per download\n",
              median(client_s), mb / median(client_s), events);
  std::printf("curl command:                     median %.3f s, %.1f MiB/s\n", median(curl_s), mb / median(curl_s));
  std::printf("throughput ratio client/curl: median %.2f (%.2f-%.2f over %zu rounds)\n", median(ratios), *lo, *hi,
              ratios.size());
  return failures ? 1 : 0;
}
