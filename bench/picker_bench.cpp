// pick_ad_image on a 20 MiB file, from the path the dialog answers to its answer (the
// bytes in a sealed memory file, taken as the real backend takes it), against the floor
// of reading the file and Base64-encoding it once, with the same allocation (huge pages
// asked for) as the command's buffers; the JSON reply text alone (what a backend without
// memory files gets), built without the run time's hops, is a third side. Each side runs
// in a fresh process per round (no allocator cache or warm heap carried over), which
// side goes first rotates, and each round's ratios are printed, then their median and
// spread. Memory is the rise of the resident high-water mark over the start of the
// measured work, with the memory file the answer holds, divided by the file size.
//   picker_bench [--rounds N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "lib/desktop.hpp"
#include "lib/image_picker.hpp"
#include "shell/base64.hpp"
#include "shell/platform.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"

namespace {

constexpr std::size_t kFileSize = 20u * 1024 * 1024;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(field);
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

struct Figures {
  double ms = 0;
  long peak_kib = 0;  // high-water mark above the start of the work
};

// `held_kib`: memory the body's result holds outside the resident set (a memory file
// written but not mapped), counted with it.
template <class Body>
int measure_and_print(Body body, const long* held_kib = nullptr) {
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size\n");
    return 1;
  }
  long start = status_kib("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  if (!body()) return 1;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %ld\n", ms, status_kib("VmHWM:") - start + (held_kib ? *held_kib : 0));
  return 0;
}

int child_floor(const std::string& file) {
  return measure_and_print([&] {
    std::string bytes;  // the same allocation as the command's buffers
    bytes.reserve(kFileSize);
    shell::prefer_huge_pages(bytes.data(), kFileSize);
    bytes.resize(kFileSize);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string b64 = shell::base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), got});
    asm volatile("" : : "r"(b64.data()) : "memory");
    return got == kFileSize;
  });
}

// The reply alone, built on the calling thread: the command's own work without the hops
// through the gate, the blocking pool and the responder.
int child_reply(const std::string& file) {
  return measure_and_print([&] {
    auto reply = lumoria::read_ad_image_reply(file, "affiche.png", "image/png", lumoria::kMaxAdImageBytes);
    if (!reply) return false;
    asm volatile("" : : "r"(reply->data()) : "memory");
    return reply->size() > 2 * kFileSize;
  });
}

// The command as a page calls it: through the gate and the run time's blocking pool, up
// to the answer handed to the page's responder, which takes it as the real backend does:
// the bytes in their sealed memory file, counted with the memory.
int child_command(const std::string& file) {
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  shell::AppContext ctx;
  lumoria::create_context(ctx, lumoria::settings::asset_table());
  auto app = lumoria::make_builder({"lumoria-desktop"}).build(std::move(ctx), backend);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  backend->adopt_current_thread();
  backend->on_pick_file = [file](const shell::FileDialogOptions&) -> shell::Result<std::optional<shell::FilePick>> {
    return std::optional<shell::FilePick>(std::filesystem::path(file));
  };
  long held_kib = 0;
  int rc = measure_and_print([&] {
    std::promise<std::pair<bool, std::size_t>> reply;  // how it settled, how many bytes
    auto answer = reply.get_future();
    shell::PageMessage m;
    m.command = "pick_ad_image";
    m.invoke_key = app->invoke_key();
    m.page_url = "lumoria-shell://localhost/index.html";
    m.document_origin = "lumoria-shell://localhost";
    m.webview = {"main", "main"};
    m.payload = shell::Json::object();
    shell::BytesAnswer kept;
    m.responder = shell::Responder([&](bool ok, std::string json) { reply.set_value({ok, json.size()}); },
                                   [&](shell::BytesAnswer a) {
                                     kept = std::move(a);
                                     reply.set_value({true, kept.bytes.size()});
                                   });
    app->handle_page_message(std::move(m));
    auto [ok, size] = answer.get();
    held_kib = static_cast<long>(kept.bytes.size() / 1024);
    return ok && size == kFileSize;
  }, &held_kib);
  app->runtime().shutdown();
  return rc;
}

std::optional<Figures> run_child(const char* side, const std::string& file) {
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "'" + self + "' --child " + std::string(side) + " '" + file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  Figures f;
  int got = std::fscanf(p, "%lf %ld", &f.ms, &f.peak_kib);
  if (::pclose(p) != 0 || got != 2) return std::nullopt;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

void print_spread(const char* what, const std::vector<double>& v) {
  std::printf("  %-34s median %.2f  (min %.2f, max %.2f)\n", what, median(v), *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") {
    std::string side = argv[2];
    if (side == "floor") return child_floor(argv[3]);
    if (side == "reply") return child_reply(argv[3]);
    if (side == "command") return child_command(argv[3]);
    return 2;
  }
  int rounds = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  char dir[] = "/tmp/picker-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string file = (std::filesystem::path(dir) / "affiche.png").string();
  {
    std::string bytes(kFileSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      auto v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  const double file_kib = kFileSize / 1024.0;
  const char* sides[] = {"floor", "reply", "command"};
  std::vector<double> time_ratio, reply_ratio, floor_mem, command_mem;
  std::printf("pick_ad_image, %zu MiB file, %d rounds (fresh process per side and round)\n", kFileSize >> 20, rounds);
  std::printf("%5s %8s %10s %10s %11s %8s %8s %15s %13s\n", "round", "first", "floor ms", "reply ms", "command ms",
              "cmd/fl", "rep/fl", "floor mem/file", "cmd mem/file");
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    // Each side goes first in turn.
    std::optional<Figures> got[3];
    for (int k = 0; k < 3; ++k) {
      int side = (r + k) % 3;
      got[side] = run_child(sides[side], file);
    }
    if (!got[0] || !got[1] || !got[2]) {
      std::fprintf(stderr, "round %d failed\n", r + 1);
      ++failures;
      continue;
    }
    const Figures &floor = *got[0], &reply = *got[1], &command = *got[2];
    time_ratio.push_back(command.ms / floor.ms);
    reply_ratio.push_back(reply.ms / floor.ms);
    floor_mem.push_back(floor.peak_kib / file_kib);
    command_mem.push_back(command.peak_kib / file_kib);
    std::printf("%5d %8s %10.2f %10.2f %11.2f %7.2fx %7.2fx %15.2f %13.2f\n", r + 1, sides[r % 3], floor.ms, reply.ms,
                command.ms, time_ratio.back(), reply_ratio.back(), floor_mem.back(), command_mem.back());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (time_ratio.empty()) return 1;
  print_spread("time command/floor:", time_ratio);
  print_spread("time reply alone/floor:", reply_ratio);
  print_spread("peak extra memory / file, floor:", floor_mem);
  print_spread("peak extra memory / file, command:", command_mem);
  return failures ? 1 : 0;
}
