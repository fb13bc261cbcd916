// Downloads a 256 MiB signed package from a loopback HTTPS server through the updater's
// download command (status events on, counted) and with the curl command, and prints the
// throughput of each, their ratio and the peak resident memory of each process.
//
// The server runs in a child process so that the memory figures are the clients' own.
// Usage: download_bench [MiB]   (default 256)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_updater/download.hpp"
#include "app_updater/updater.hpp"
#include "shell/http.hpp"
#include "shell/update_download.hpp"
#include "support/https_server.hpp"
#include "unit/updater_test_app.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string package_bytes(std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

// The server process: writes the package to `file`, serves it at /pkg, reports its port
// and CA file through `fd`, and runs until killed.
[[noreturn]] void serve(int fd, const std::string& file, std::size_t size) {
  auto body = std::make_shared<std::string>(package_bytes(size));
  {
    std::ofstream out(file, std::ios::binary);
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
  }
  lumoria::test::HttpsServer server;
  server.get("/pkg", [body](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  std::string msg = std::to_string(server.port()) + "\n" + lumoria::test::HttpsServer::ca_file() + "\n";
  if (::write(fd, msg.data(), msg.size()) < 0) std::_Exit(1);
  ::close(fd);
  for (;;) ::pause();
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct CurlRun {
  double seconds;
  long peak_kib;
};

CurlRun run_curl(const std::string& url, const std::string& ca) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "--cacert", ca, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {-1, 0};
  // The child's own high-water mark (getrusage would carry this process's over the exec).
  long peak = 0;
  int status = 0;
  for (;;) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(st, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::strtol(line.c_str() + 6, nullptr, 10));
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
  return {s, peak};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::size_t size = mib << 20;
  std::string dir = "/tmp/lumoria-download-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) return 1;
  std::string file = dir + "/package";

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[0]);
    serve(fds[1], file, size);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  auto nl = msg.find('\n');
  if (nl == std::string::npos) return 1;
  std::string port = msg.substr(0, nl);
  std::string ca = msg.substr(nl + 1, msg.find('\n', nl + 1) - nl - 1);
  std::string url = "https://127.0.0.1:" + port + "/pkg";

  // A key and a signature over the package, as a release would carry them.
  std::string cmd = "cd " + dir + " && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && " +
                    "minisign -S -s k.key -m package -t bench >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto b64 = [](const std::string& t) {
    return shell::base64_encode({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  };
  std::string pubkey = b64(slurp(dir + "/k.pub"));
  std::string signature = b64(slurp(dir + "/package.minisig"));
  std::remove(file.c_str());

  shell::http::set_default_extra_ca(ca);
  auto made = lumoria::test::make_app(
      lumoria::test::context_with_updater(lumoria::test::enabled_settings({"https://127.0.0.1/u"}, pubkey)));
  if (!made) {
    std::fprintf(stderr, "app: %s\n", made.error().c_str());
    return 1;
  }
  auto& t = **made;
  long rss_before = peak_rss_kib();

  const int runs = 3;
  double best_updater = 1e9;
  std::size_t events = 0;
  for (int r = 0; r < runs; ++r) {
    {
      auto g = t.store->lock();
      g->phase = lumoria::app_updater::UpdaterPhase::Available;
      g->downloaded_bytes.reset();
      g->pending_update = shell::PendingUpdate{};
      g->pending_update->download_url = url;
      g->pending_update->signature = signature;
    }
    std::size_t events_before = t.event_payloads().size();
    auto start = Clock::now();
    auto answer = lumoria::test::run_task(t.app, lumoria::app_updater::updater_download(t.app));
    if (!answer) {
      std::fprintf(stderr, "download refused: %s\n", answer.error().c_str());
      return 1;
    }
    lumoria::app_updater::UpdaterPhase phase;
    for (;;) {
      phase = t.store->lock()->phase;
      if (phase == lumoria::app_updater::UpdaterPhase::Ready || phase == lumoria::app_updater::UpdaterPhase::Error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (phase != lumoria::app_updater::UpdaterPhase::Ready) {
      std::fprintf(stderr, "download failed: %s\n", t.store->lock()->error.value_or("?").c_str());
      return 1;
    }
    t.wait_events(events_before + 2);
    events = t.event_payloads().size() - events_before;
    best_updater = std::min(best_updater, s);
  }
  long rss_after = peak_rss_kib();
  t.store->lock()->downloaded_bytes.reset();

  double best_curl = 1e9;
  long curl_peak = 0;
  for (int r = 0; r < runs; ++r) {
    auto c = run_curl(url, ca);
    if (c.seconds < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_curl = std::min(best_curl, c.seconds);
    curl_peak = std::max(curl_peak, c.peak_kib);
  }

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());

  double mb = static_cast<double>(size) / (1 << 20);
  std::printf("package: %zu MiB, best of %d runs each\n", mib, runs);
  std::printf("updater download: %.3f s, %.1f MiB/s, %zu status events (last run)\n", best_updater, mb / best_updater,
              events);
  std::printf("curl command:     %.3f s, %.1f MiB/s\n", best_curl, mb / best_curl);
  std::printf("throughput ratio updater/curl: %.2f\n", best_curl / best_updater);
  std::printf("peak RSS: updater process %.1f MiB (%.1f MiB before the downloads), curl %.1f MiB (sampled)\n",
              rss_after / 1024.0, rss_before / 1024.0, curl_peak / 1024.0);
  return 0;
}
