// pick_ad_image's answer on its way to a real page, at 20 MiB: the page calls "pick"
// through the page bridge (the path of the page object's pickAdImage), the host reads the
// image as the command does and answers through the responder, and the page times the
// call until it holds the object. Per round the host also times the floor (reading the
// file and one Base64 pass) and the command's own part (the answer made, before the
// responder), so the delivery's share shows. Memory: the rise of the resident high-water
// marks of this (the UI) process and of the page's web process over their sizes before
// the call, summed, against the floor's own rise; each divided by the file size.
// `--text` answers with the reply's JSON text instead, as the command does where it can
// make no memory file (and as every answer went before).
//   tests/support/gui-run.sh picker_delivery [--rounds N] [--text]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/image_picker.hpp"
#include "shell/builder.hpp"
#include "shell/base64.hpp"
#include "shell/platform.hpp"
#include "shell/app.hpp"
#include "shell/gtk.hpp"

namespace {

constexpr std::size_t kFileSize = 20u * 1024 * 1024;
using Clock = std::chrono::steady_clock;

std::string g_file;
int g_rounds = 7;
bool g_text = false;
std::mutex g_mutex;
std::vector<double> g_floor_ms, g_build_ms;  // per round, on the host
std::vector<double> g_floor_kib, g_call_kib;  // peak rises, per round
std::atomic<int> g_exit{1};

// ---------------------------------------------------------------- memory

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

// Sets the kernel's high-water mark of the resident set back to the present size.
bool reset_peak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// This process and the web processes it started (directly or through a sandbox).
std::vector<pid_t> client_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    pid_t pid = std::atoi(id.c_str()), ppid = 0;
    char state = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    parent[pid] = ppid;
    name[pid] = text.substr(text.find('(') + 1, close - text.find('(') - 1);
  }
  std::vector<pid_t> out{::getpid()};
  for (const auto& [pid, ppid] : parent) {
    if (name[pid].rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = ppid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Resident sizes before the pick of the round.
std::vector<std::pair<pid_t, long>> g_round_base;

void start_call_peak() {
  g_round_base.clear();
  for (pid_t pid : client_processes()) {
    reset_peak(pid);
    g_round_base.emplace_back(pid, status_kib(pid, "VmRSS:"));
  }
}

void end_call_peak() {
  if (g_round_base.empty()) return;
  long rise = 0;
  for (auto [pid, rss] : g_round_base) {
    long peak = status_kib(pid, "VmHWM:");
    rise += std::max(0L, peak - rss);
  }
  g_call_kib.push_back(static_cast<double>(rise));
  g_round_base.clear();
}


std::string page() {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Picker delivery</title></head><body><script>
(async function () {
  var B = window.__LUMORIA_BRIDGE__;
  var rounds = [], reads = [];
  for (var i = 0; i < )" + std::to_string(g_rounds) + R"(; i++) {
    await B.invoke("floor");
    var t0 = performance.now();
    var v = await B.invoke("pick");
    var t1 = performance.now();
    await B.invoke("held");  // the memory of the call, before the page reads the strings
    // A character of each string: what reading them costs beyond holding them.
    var last = v && v.base64.charCodeAt(v.base64.length - 1) + v.dataUrl.charCodeAt(v.dataUrl.length - 1);
    var t2 = performance.now();
    if (!v || Object.keys(v).join() !== "name,mime,base64,dataUrl" || v.name !== "affiche.png" ||
        v.base64.length !== )" + std::to_string((kFileSize + 2) / 3 * 4) + R"( ||
        v.dataUrl !== "data:image/png;base64," + v.base64 || !last) {
      await B.invoke("done", {ok: false, rounds: rounds, reads: reads});
      return;
    }
    v = null;
    rounds.push(t1 - t0);
    reads.push(t2 - t1);
  }
  await B.invoke("done", {ok: true, rounds: rounds, reads: reads});
})();
</script></body></html>)";
}

std::optional<std::vector<unsigned char>> read_page(const shell::AssetTable&, std::string_view key) {
  if (key != "/index.html") return std::nullopt;
  std::string text = page();
  return std::vector<unsigned char>(text.begin(), text.end());
}

const shell::AssetOps kPageOps{
    [](shell::AssetTable&) {}, read_page,
    [](const shell::AssetTable&, const std::function<void(std::string_view, std::span<const unsigned char>)>&) {},
    [](const shell::AssetTable&, std::string_view) { return std::vector<shell::CspHash>{}; }};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void floor_once() {
  reset_peak(::getpid());
  const long rss = status_kib(::getpid(), "VmRSS:");
  auto t0 = Clock::now();
  std::string bytes;  // the same allocation as the command's buffers
  bytes.reserve(kFileSize);
  shell::prefer_huge_pages(bytes.data(), kFileSize);
  bytes.resize(kFileSize);
  int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  while (fd >= 0 && got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  std::string b64 = shell::base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), got});
  asm volatile("" : : "r"(b64.data()) : "memory");
  const double ms = ms_since(t0);
  const long peak = status_kib(::getpid(), "VmHWM:");
  std::lock_guard lock(g_mutex);
  g_floor_ms.push_back(ms);
  g_floor_kib.push_back(static_cast<double>(peak - rss));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void print_spread(const char* what, const std::vector<double>& v) {
  if (v.empty()) return;
  std::printf("  %-40s median %8.2f  (min %.2f, max %.2f)\n", what, median(v), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()));
}

bool handle(shell::InvokeCall& call) {
  shell::Responder responder = call.responder;
  if (call.command == "floor") {
    // On a worker, as the command's blocking part runs.
    std::thread([responder] {
      floor_once();
      std::lock_guard lock(g_mutex);
      start_call_peak();
      responder.resolve("null");
    }).detach();
    return true;
  }
  if (call.command == "held") {
    std::thread([responder] {
      std::lock_guard lock(g_mutex);
      end_call_peak();
      responder.resolve("null");
    }).detach();
    return true;
  }
  if (call.command == "pick") {
    std::thread([responder] {
      auto t0 = Clock::now();
      std::optional<lumoria::AdImageAnswer> answer;
      std::string failure;
      if (g_text) {
        auto reply = lumoria::read_ad_image_reply(g_file, "affiche.png", "image/png", lumoria::kMaxAdImageBytes);
        if (reply) answer.emplace(std::move(*reply));
        if (!reply) failure = reply.error();
      } else {
        auto read = lumoria::read_ad_image(g_file, "affiche.png", "image/png", lumoria::kMaxAdImageBytes);
        if (read) answer.emplace(std::move(*read));
        if (!read) failure = read.error();
      }
      {
        std::lock_guard lock(g_mutex);
        g_build_ms.push_back(ms_since(t0));
      }
      if (!answer) {
        responder.reject_text(failure);
      } else if (auto* bytes = std::get_if<shell::BytesAnswer>(&*answer)) {
        responder.resolve_bytes(std::move(*bytes));
      } else {
        responder.resolve(std::move(std::get<std::string>(*answer)));
      }
    }).detach();
    return true;
  }
  if (call.command == "done") {
    const shell::Json* args = std::get_if<shell::Json>(&call.payload);
    std::vector<double> page_ms;
    bool ok = args && args->value("ok", false);
    std::vector<double> read_ms;
    if (args && args->contains("rounds"))
      for (const auto& r : (*args)["rounds"]) page_ms.push_back(r.get<double>());
    if (args && args->contains("reads"))
      for (const auto& r : (*args)["reads"]) read_ms.push_back(r.get<double>());
    std::lock_guard lock(g_mutex);
    std::printf("pick_ad_image to a real page, %zu MiB file, %zu rounds, the answer as %s\n", kFileSize >> 20,
                page_ms.size(), g_text ? "JSON text" : "a sealed memory file");
    std::printf("%5s %10s %10s %11s %11s %13s %13s\n", "round", "floor ms", "reply ms", "in page ms", "page/floor",
                "floor mem/f", "call mem/f");
    std::vector<double> ratio, delivery, floor_mem, call_mem;
    const double file_kib = kFileSize / 1024.0;
    for (std::size_t i = 0; i < page_ms.size() && i < g_floor_ms.size() && i < g_build_ms.size() &&
                            i < g_floor_kib.size() && i < g_call_kib.size();
         ++i) {
      ratio.push_back(page_ms[i] / g_floor_ms[i]);
      delivery.push_back(page_ms[i] - g_build_ms[i]);
      floor_mem.push_back(g_floor_kib[i] / file_kib);
      call_mem.push_back(g_call_kib[i] / file_kib);
      std::printf("%5zu %10.2f %10.2f %11.2f %10.2fx %13.2f %13.2f\n", i + 1, g_floor_ms[i], g_build_ms[i], page_ms[i],
                  ratio.back(), floor_mem.back(), call_mem.back());
    }
    print_spread("floor (read + Base64 once), ms:", g_floor_ms);
    print_spread("answer made by the command, ms:", g_build_ms);
    print_spread("call as the page sees it, ms:", page_ms);
    print_spread("delivery (page time - answer made), ms:", delivery);
    print_spread("page time / floor:", ratio);
    print_spread("then a character of each string, ms:", read_ms);
    print_spread("floor's peak extra memory / file:", floor_mem);
    // A later round may reuse memory the engine kept of the last one's strings (it
    // collects them when it sees fit): the first call, in processes that have held no
    // answer yet, shows the whole peak.
    if (!call_mem.empty())
      std::printf("  %-40s %8.2f\n", "first call's peak extra memory (UI + web) / file:", call_mem.front());
    print_spread("each call's peak extra memory (UI + web) / file:", call_mem);
    std::fflush(stdout);
    g_exit = ok ? 0 : 1;
    responder.resolve("null");
    shell::AppHandle app = call.app();
    app.exit_app(g_exit);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks are always mapped and unmapped, never kept by the allocator: each round's
  // memory then shows in the resident size, not hidden in what an earlier round freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) g_rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--text") g_text = true;
  }
  char dir[] = "/tmp/picker-delivery-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  g_file = (std::filesystem::path(dir) / "affiche.png").string();
  {
    std::string bytes(kFileSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(g_file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto backend = shell::gtk::make_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 101;
  }
  shell::AppContext context;
  context.config.identifier = "com.lumoria.picker-delivery";
  shell::WindowEntry w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  w.title = "Picker delivery";
  context.config.app.windows.push_back(w);
  context.asset_ops = &kPageOps;

  shell::Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.invoke_handler(handle);
  builder.setup([](const shell::AppHandle& app) -> shell::Status {
    auto b = shell::window_builder_from_config(app, app.config().app.windows.front());
    if (!b) return shell::fail(b.error());
    auto window = app.build_window(std::move(*b));
    if (!window) return shell::fail(window.error());
    return {};
  });
  auto code = builder.run(std::move(context), std::move(*backend));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 101;
  }
  std::fflush(nullptr);
  std::_Exit(*code);
}
