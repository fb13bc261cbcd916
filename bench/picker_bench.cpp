// pick_ad_image on a 20 MiB file, from the path the dialog answers to the JSON reply,
// against the floor of reading the file and Base64-encoding it once. Time and peak
// resident memory above the starting point; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>

#include "lib/desktop.hpp"
#include "lib/image_picker.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"

namespace {

constexpr std::size_t kFileSize = 20u * 1024 * 1024;
std::filesystem::path g_file;

struct Figures {
  double seconds = 0;  // mean per iteration
  double peak_mib = 0;  // highest resident size above the start, in MiB
};
std::map<std::string, Figures> g_figures;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::char_traits<char>::length(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

// Resets the kernel's high-water mark of the resident set to the current size.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f);
}

// Each call starts from a reset high-water mark: what is left resident from an earlier
// call (allocator caches of the pool threads) is not counted again; the highest rise of
// any one call is kept.
template <class Body>
void measure(benchmark::State& state, const std::string& name, Body body) {
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    if (!reset_peak()) {
      state.SkipWithError("cannot reset the peak resident size");
      break;
    }
    long start = status_kib("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = std::max(peak, status_kib("VmHWM:") - start);
  }
  Figures f{total / static_cast<double>(state.iterations()), peak / 1024.0};
  g_figures[name] = f;
  state.counters["peak_MiB"] = f.peak_mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_ReadAndEncodeFloor(benchmark::State& state) {
  measure(state, "floor", [] {
    std::string bytes(kFileSize, '\0');
    int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string b64 = lumoria::base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), got});
    benchmark::DoNotOptimize(b64.data());
  });
}

void BM_PickAdImageCommand(benchmark::State& state) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  auto app = lumoria::make_builder({"lumoria-desktop"}).build(std::move(ctx), backend);
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  backend->adopt_current_thread();
  backend->on_pick_file = [](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    return std::optional<shell::FilePick>(g_file);
  };
  bool failed = false;
  measure(state, "command", [&] {
    std::promise<std::string> reply;
    auto answer = reply.get_future();
    shell::PageMessage m;
    m.command = "pick_ad_image";
    m.invoke_key = app->invoke_key();
    m.page_url = "lumoria-shell://localhost/index.html";
    m.webview = {"main", "main"};
    m.payload = shell::Json::object();
    m.responder = shell::Responder([&](bool ok, std::string json) {
      if (!ok) failed = true;
      reply.set_value(std::move(json));
    });
    app->handle_page_message(std::move(m));
    std::string json = answer.get();
    benchmark::DoNotOptimize(json.data());
  });
  if (failed) state.SkipWithError("the command was rejected");
  app->runtime().shutdown();
}

BENCHMARK(BM_ReadAndEncodeFloor)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PickAdImageCommand)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/picker-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  g_file = std::filesystem::path(dir) / "affiche.png";
  {
    std::string bytes(kFileSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(g_file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  if (g_figures.count("floor") && g_figures.count("command")) {
    const Figures& f = g_figures["floor"];
    const Figures& c = g_figures["command"];
    std::printf("\npick_ad_image, %zu MiB file\n", kFileSize >> 20);
    std::printf("  floor (read + Base64 once): %8.2f ms  peak +%7.1f MiB\n", f.seconds * 1e3, f.peak_mib);
    std::printf("  command (path to JSON reply): %6.2f ms  peak +%7.1f MiB\n", c.seconds * 1e3, c.peak_mib);
    std::printf("  ratio command/floor: time %.2fx, peak memory %.2fx\n", c.seconds / f.seconds,
                f.peak_mib > 0 ? c.peak_mib / f.peak_mib : 0.0);
  }
  return 0;
}
