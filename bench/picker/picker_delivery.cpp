// pick_ad_image's reply on its way to a real page, at 20 MiB: the page calls "pick"
// through the page bridge (the path of the page object's pickAdImage), the host builds
// the reply as the command does and answers through the responder, and the page times
// the call until it holds the parsed object. Per round the host also times the floor
// (reading the file and one Base64 pass) and the building of the reply alone, so the
// delivery's share shows. Run it in a session of its own:
//   tests/support/gui-run.sh picker_delivery [--rounds N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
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
std::mutex g_mutex;
std::vector<double> g_floor_ms, g_build_ms;  // per round, on the host
std::atomic<int> g_exit{1};

std::string page() {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Picker delivery</title></head><body><script>
(async function () {
  var B = window.__LUMORIA_BRIDGE__;
  var rounds = [];
  for (var i = 0; i < )" + std::to_string(g_rounds) + R"(; i++) {
    await B.invoke("floor");
    var t0 = performance.now();
    var v = await B.invoke("pick");
    var t1 = performance.now();
    if (!v || v.base64.length !== )" + std::to_string((kFileSize + 2) / 3 * 4) + R"( || v.dataUrl.length !== v.base64.length + 22) {
      await B.invoke("done", {ok: false, rounds: rounds});
      return;
    }
    v = null;
    rounds.push(t1 - t0);
  }
  await B.invoke("done", {ok: true, rounds: rounds});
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
  std::lock_guard lock(g_mutex);
  g_floor_ms.push_back(ms_since(t0));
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
      responder.resolve("null");
    }).detach();
    return true;
  }
  if (call.command == "pick") {
    std::thread([responder] {
      auto t0 = Clock::now();
      auto reply = lumoria::read_ad_image_reply(g_file, "affiche.png", "image/png", lumoria::kMaxAdImageBytes);
      {
        std::lock_guard lock(g_mutex);
        g_build_ms.push_back(ms_since(t0));
      }
      if (!reply) {
        responder.reject_text(reply.error());
      } else {
        responder.resolve(std::move(*reply));
      }
    }).detach();
    return true;
  }
  if (call.command == "done") {
    const shell::Json* args = std::get_if<shell::Json>(&call.payload);
    std::vector<double> page_ms;
    bool ok = args && args->value("ok", false);
    if (args && args->contains("rounds"))
      for (const auto& r : (*args)["rounds"]) page_ms.push_back(r.get<double>());
    std::lock_guard lock(g_mutex);
    std::printf("pick_ad_image to a real page, %zu MiB file, %zu rounds\n", kFileSize >> 20, page_ms.size());
    std::printf("%5s %12s %12s %12s %10s\n", "round", "floor ms", "reply ms", "in page ms", "page/floor");
    std::vector<double> ratio, delivery;
    for (std::size_t i = 0; i < page_ms.size() && i < g_floor_ms.size() && i < g_build_ms.size(); ++i) {
      ratio.push_back(page_ms[i] / g_floor_ms[i]);
      delivery.push_back(page_ms[i] - g_build_ms[i]);
      std::printf("%5zu %12.2f %12.2f %12.2f %9.2fx\n", i + 1, g_floor_ms[i], g_build_ms[i], page_ms[i], ratio.back());
    }
    print_spread("floor (read + Base64 once), ms:", g_floor_ms);
    print_spread("reply built by the command, ms:", g_build_ms);
    print_spread("call as the page sees it, ms:", page_ms);
    print_spread("delivery (page time - reply built), ms:", delivery);
    print_spread("page time / floor:", ratio);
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
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") g_rounds = std::max(1, std::atoi(argv[i + 1]));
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
