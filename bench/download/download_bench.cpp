// Downloads a 256 MiB signed package from a loopback HTTPS server through the updater's
// download command (status events on, counted; signature checked; the same bytes every
// round) and with the curl command (the same CA set, its bytes on tmpfs), in interleaved
// rounds whose first program alternates. Prints every round, the median throughput
// ratio with its spread, and the updater's peak memory over the package size.
//
// With --notes, the rounds compare two downloads of the same package instead: one whose
// release notes are what a check keeps of a manifest at its size bound (4 MiB of notes),
// one with a line of notes; each event carries the notes. Prints the time and peak
// memory ratios, long notes over short, with their spread.
//
// The server runs in a child process so that the memory figures are the clients' own.
// Usage: download_bench [--notes] [MiB [rounds]]   (default 256 5)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_updater/download.hpp"
#include "download_common.hpp"
#include "app_updater/updater.hpp"
#include "shell/http.hpp"
#include "shell/update_download.hpp"
#include "support/https_server.hpp"
#include "unit/updater_test_app.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using bench_download::median;
using bench_download::package_bytes;

// The server process: writes the package to `file`, serves it at /pkg and the files
// of its folder at /manifest/<name>, reports its port and CA file through `fd`, and runs
// until killed.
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
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  server.get("/manifest/([a-z]+)", [folder](const httplib::Request& req, httplib::Response& res) {
    std::ifstream in(folder + req.matches[1].str() + ".json", std::ios::binary);
    res.status = 200;
    res.set_content(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                    "application/json");
  });
  std::string msg = std::to_string(server.port()) + "\n" + lumoria::test::HttpsServer::ca_file() + "\n";
  if (::write(fd, msg.data(), msg.size()) < 0) std::_Exit(1);
  ::close(fd);
  for (;;) ::pause();
}

// Resident set of this process: now, and the high-water mark since the last reset.
long status_kib(const char* field) {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct CurlRun {
  double seconds;
  long peak_kib;
};

// The curl command with the same CA set as the client (the system store and the test
// CA), its bytes kept on tmpfs as the client keeps them in memory.
CurlRun run_curl(const std::string& url, const std::string& ca, const std::string& out) {
  auto start = Clock::now();
  pid_t pid = bench_download::spawn_curl(url, ca, out);
  if (pid < 0) return {-1, 0};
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
  std::remove(out.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
  return {s, peak};
}

}  // namespace

int main(int argc, char** argv) {
  const bool notes_mode = argc > 1 && std::string(argv[1]) == "--notes";
  if (notes_mode) {
    --argc;
    ++argv;
  }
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

  // curl trusts what the client trusts: the system store and the test CA.
  std::string shm = "/dev/shm/lumoria-download-bench-XXXXXX";
  if (!::mkdtemp(shm.data())) return 1;
  std::string curl_ca = shm + "/ca.pem";
  {
    std::ofstream out(curl_ca, std::ios::binary);
    out << slurp("/etc/ssl/certs/ca-certificates.crt") << "\n" << slurp(ca);
  }
  std::string curl_out = shm + "/package";

  // Thousands of events, each with the notes: counted, not kept.
  t.keep_payloads = false;

  // One download through the updater's command: status events, signature check, bytes
  // in the store. Answers its time, or a negative value on failure.
  std::size_t events = 0;
  std::size_t first_digest = 0;  // the same bytes every round
  shell::PendingUpdate plain;
  plain.download_url = url;
  plain.signature = signature;
  auto run_updater = [&](const shell::PendingUpdate& update) -> double {
    {
      auto g = t.store->lock();
      g->phase = lumoria::app_updater::UpdaterPhase::Available;
      g->downloaded_bytes.reset();
      g->pending_update = update;
      g->notes = update.body;
    }
    std::size_t events_before = t.event_count();
    auto start = Clock::now();
    auto answer = lumoria::test::run_task(t.app, lumoria::app_updater::updater_download(t.app));
    if (!answer) {
      std::fprintf(stderr, "download refused: %s\n", answer.error().c_str());
      return -1;
    }
    lumoria::app_updater::UpdaterPhase phase;
    for (;;) {
      phase = t.store->lock()->phase;
      if (phase == lumoria::app_updater::UpdaterPhase::Ready || phase == lumoria::app_updater::UpdaterPhase::Error) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (phase != lumoria::app_updater::UpdaterPhase::Ready) {
      std::fprintf(stderr, "download failed: %s\n", t.store->lock()->error.value_or("?").c_str());
      return -1;
    }
    t.wait_events(events_before + 2);
    events = t.event_count() - events_before;
    auto g = t.store->lock();
    // Reading the bytes maps every page of the package, so the peak below counts it.
    auto got = g->downloaded_bytes->bytes();
    std::size_t digest = std::hash<std::string_view>{}({reinterpret_cast<const char*>(got.data()), got.size()});
    if (first_digest == 0) first_digest = digest;
    else if (digest != first_digest) {
      std::fprintf(stderr, "the package differs between rounds\n");
      return -1;
    }
    return s;
  };

  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  // Peak resident memory of one download over what was resident before it, as a
  // multiple of the package; the store's bytes of the last round go first.
  auto measured = [&](const shell::PendingUpdate& update, double& peak_extra) {
    t.store->lock()->downloaded_bytes.reset();
    long before = status_kib("VmRSS:");
    reset_peak_rss();
    double s = run_updater(update);
    peak_extra = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(size);
    return s;
  };

  if (notes_mode) {
    // The releases as a check finds them: a manifest at its size bound, almost all notes
    // (UTF-8 of one to four bytes a character, lines as release notes have), and one
    // with a line of notes.
    const std::string key = "linux-" + std::string(shell::update_arch());
    auto manifest = [&](const std::string& notes) {
      return shell::Json{{"version", "0.2.0"}, {"notes", notes},
                         {"platforms", {{key, {{"url", url}, {"signature", signature}}}}}}.dump();
    };
    const std::size_t bound = shell::UpdateLimits{}.manifest_bytes;
    std::string long_notes;
    const std::string line = "- Faster rooms: caf\u00e9 \u20ac 5 \U0001F680, fixes \"sign-in\"\n";
    const std::size_t per_line = shell::Json(line).dump().size() - 2;  // as escaped in the manifest
    for (std::size_t total = manifest("").size(); total + per_line <= bound; total += per_line) long_notes += line;
    std::ofstream(dir + "/long.json", std::ios::binary) << manifest(long_notes);
    std::ofstream(dir + "/short.json", std::ios::binary) << manifest("- Faster rooms.\n");
    auto updater = lumoria::app_updater::build_updater(t.app);
    if (!updater) {
      std::fprintf(stderr, "updater: %s\n", updater.error().c_str());
      return 1;
    }
    auto found = [&](const std::string& name) -> std::optional<shell::PendingUpdate> {
      shell::Updater u = *updater;
      u.config.endpoints = {*shell::Url::parse("https://127.0.0.1:" + port + "/manifest/" + name)};
      auto got = lumoria::test::run_task(t.app, shell::check_update(std::move(u)));
      if (!got || !*got) {
        std::fprintf(stderr, "check of %s: %s\n", name.c_str(), got ? "no update" : got.error().c_str());
        return std::nullopt;
      }
      return **got;
    };
    auto long_release = found("long"), short_release = found("short");
    if (!long_release || !short_release) return 1;
    std::printf("package: %zu MiB, %d rounds, the first download of a round alternating\n", mib, rounds);
    std::printf("notes: %zu bytes in a manifest of %zu bytes, %zu bytes kept; short notes %zu bytes\n",
                long_notes.size(), manifest(long_notes).size(), long_release->body.value_or("").size(),
                short_release->body.value_or("").size());
    std::vector<double> time_ratios, memory_ratios, long_s, short_s;
    for (int r = 0; r < rounds; ++r) {
      double l = 0, sh = 0, l_peak = 0, sh_peak = 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == (r % 2 == 0)) {
          l = measured(*long_release, l_peak);
        } else {
          sh = measured(*short_release, sh_peak);
        }
      }
      if (l < 0 || sh < 0) {
        std::fprintf(stderr, "round %d failed\n", r);
        return 1;
      }
      long_s.push_back(l);
      short_s.push_back(sh);
      time_ratios.push_back(l / sh);
      memory_ratios.push_back(l_peak / sh_peak);
      std::printf("round %d (%s first): long notes %.3f s, short notes %.3f s, time ratio %.2f; peak %.2f x / %.2f x "
                  "package, ratio %.2f\n",
                  r, r % 2 == 0 ? "long" : "short", l, sh, l / sh, l_peak, sh_peak, l_peak / sh_peak);
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::string rm = "rm -rf " + dir + " " + shm;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    auto [tmin, tmax] = std::minmax_element(time_ratios.begin(), time_ratios.end());
    auto [mmin, mmax] = std::minmax_element(memory_ratios.begin(), memory_ratios.end());
    std::printf("long notes: median %.3f s; short notes: median %.3f s; %zu status events per download\n",
                median(long_s), median(short_s), events);
    std::printf("time ratio long/short notes: median %.2f (%.2f-%.2f over %d rounds)\n", median(time_ratios), *tmin,
                *tmax, rounds);
    std::printf("peak memory ratio long/short notes: median %.2f (%.2f-%.2f)\n", median(memory_ratios), *mmin, *mmax);
    return 0;
  }

  std::vector<double> ratios, updater_s, curl_s, memory;
  long curl_peak = 0;
  std::printf("package: %zu MiB, %d rounds, the first program of a round alternating\n", mib, rounds);
  for (int r = 0; r < rounds; ++r) {
    double u = 0, c = 0;
    double peak_extra = 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        u = measured(plain, peak_extra);
      } else {
        auto run = run_curl(url, curl_ca, curl_out);
        c = run.seconds;
        curl_peak = std::max(curl_peak, run.peak_kib);
      }
    }
    if (u < 0 || c < 0) {
      std::fprintf(stderr, "round %d failed\n", r);
      return 1;
    }
    updater_s.push_back(u);
    curl_s.push_back(c);
    ratios.push_back(c / u);
    memory.push_back(peak_extra);
    std::printf("round %d (%s first): updater %.3f s, curl %.3f s, throughput ratio %.2f, updater peak %.2f x package\n",
                r, r % 2 == 0 ? "updater" : "curl", u, c, c / u, peak_extra);
  }

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::string rm = "rm -rf " + dir + " " + shm;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());

  double mb = static_cast<double>(size) / (1 << 20);
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  auto [mmin, mmax] = std::minmax_element(memory.begin(), memory.end());
  std::printf("updater download: median %.3f s, %.1f MiB/s, %zu status events per download\n", median(updater_s),
              mb / median(updater_s), events);
  std::printf("curl command:     median %.3f s, %.1f MiB/s, peak RSS %.1f MiB\n", median(curl_s), mb / median(curl_s),
              curl_peak / 1024.0);
  std::printf("throughput ratio updater/curl: median %.2f (%.2f-%.2f over %d rounds)\n", median(ratios), *rmin, *rmax,
              rounds);
  std::printf("updater peak memory over the package: median %.2f x (%.2f-%.2f)\n", median(memory), *mmin, *mmax);
  return 0;
}
