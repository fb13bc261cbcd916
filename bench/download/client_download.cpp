// The updater's download in the real client, as a user waits for it: a service page that
// listens to every status event asks for the download of a signed 256 MiB package from a
// loopback HTTPS update server and times it until it hears "ready" (every event crossed
// the UI and the web process on the way). The curl command fetches the same URL with the
// same CA set, its bytes on tmpfs, in the same rounds; which goes first alternates.
// Run it in a session of its own:
//   tests/support/gui-run.sh <build>/bench/download/client_download [MiB [rounds]]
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
#include "../support/fresh_child.hpp"
#include "download_common.hpp"
#include "shell/update_install.hpp"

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

// The update server, in a process of its own: the release manifest at any check URL and
// the package at kPackagePath, sent in 1 MiB pieces as the in-process bench sends it.
[[noreturn]] void serve_updates(int ready_fd, std::size_t size, const std::string& manifest) {
  auto body = std::make_shared<std::string>(bench_download::package_bytes(size));
  httplib::SSLServer server(UPDATE_CERT, UPDATE_CERT_KEY);
  server.Get("/desktop/.*", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.Get(kPackagePath, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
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

// One download in a fresh client: the page's time in seconds and the events it heard.
std::optional<std::pair<double, long>> run_client(Reports& reports, const fs::path& scratch) {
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
  bench_support::end_group(*child);
  if (!report || report->contains("error") || !report->contains("ms")) {
    std::fprintf(stderr, "client: %s\n", report ? report->dump().c_str() : "no report from the page");
    return std::nullopt;
  }
  return std::make_pair((*report)["ms"].get<double>() / 1000.0, (*report)["events"].get<long>());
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
  Json manifest = {{"version", "0.2.0"},
                   {"notes", "bench"},
                   {"pub_date", "2025-05-01T12:00:00Z"},
                   {"platforms",
                    {{std::string("linux-") + u.machine, {{"url", update_url(kPackagePath)}, {"signature", signature}}}}}};

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t updates = ::fork();
  if (updates == 0) {
    ::close(fds[0]);
    serve_updates(fds[1], size, manifest.dump());
  }
  ::close(fds[1]);
  char ready = 0;
  if (::read(fds[0], &ready, 1) != 1 || ready != '1') {
    std::fprintf(stderr, "cannot serve on 127.0.0.1:%d (run through tests/support/gui-run.sh)\n", UPDATE_PORT);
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
  if (!service.bind_to_port("127.0.0.1", kServicePort)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", kServicePort);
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

  std::printf("package: %zu MiB, %d rounds, the first program of a round alternating\n", mib, rounds);
  std::vector<double> ratios, client_s, curl_s;
  long events = 0;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    std::optional<std::pair<double, long>> c;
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
    events = c->second;
    client_s.push_back(c->first);
    curl_s.push_back(*k);
    ratios.push_back(*k / c->first);
    std::printf("round %d (%s first): client %.3f s (%ld events heard), curl %.3f s, throughput ratio %.2f\n", r,
                r % 2 == 0 ? "client" : "curl", c->first, c->second, *k, ratios.back());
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
