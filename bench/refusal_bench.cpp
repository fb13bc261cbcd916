// What a refused page call costs the UI process when it is oversized, against an ordinary
// refused call, in the same run: calls from a foreign frame as the backend hands them to
// the engine (the arguments still in the message), time and peak heap per call. Rounds
// interleaved, the first place rotating; each round's median over the floor's.
//   build/bench/refusal_bench [--rounds 11] [--calls 32]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/builder.hpp"
#include "shell/call_bounds.hpp"
#include "shell/engine.hpp"
#include "shell/fake.hpp"

// The heap this process holds, and its peak since the last reset: what a call adds to it
// is what the UI process would hold for it.
namespace {
std::atomic<std::size_t> g_live{0}, g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void* counted_new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void counted_delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPage = "https://evil.example/frame";
const std::string kOrigin = "https://evil.example";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One kind of call: its name and arguments, or (`parse_first`) the order before the
// gate came first: the arguments read, then the call judged.
struct Side {
  const char* name;
  std::string command;
  const std::string* json = nullptr;
  const std::vector<std::uint8_t>* bytes = nullptr;
  bool parse_first = false;
  std::vector<double> ns, heap;            // per round: median per call
  std::vector<double> ns_ratio, heap_ratio;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  int calls = 32;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--calls") calls = std::max(1, std::atoi(argv[i + 1]));
  }
  auto backend = std::make_shared<shell::fake::FakeBackend>();
  backend->adopt_current_thread();
  shell::Builder builder;
  auto app = builder.build(lumoria::context_thread_main(shell::AppContext{}, lumoria::settings::asset_table()), backend);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  shell::WindowBuilder main_window;
  main_window.entry.label = "main";
  if (!app->build_window(std::move(main_window))) return 1;

  const std::string small = "{}";
  const std::string at_bound = "{\"s\":\"" + std::string(shell::kMaxCallBytes - 64, 'x') + "\"}";
  const std::string past_bound = "{\"s\":\"" + std::string(std::size_t{64} << 20, 'x') + "\"}";
  const std::vector<std::uint8_t> bytes(std::size_t{64} << 20, 7);
  const std::string key = "updater_get_status";
  std::vector<Side> sides;
  sides.push_back({"ordinary refused call (floor)", key, &small});
  sides.push_back({"4 MiB JSON text, refused", key, &at_bound});
  sides.push_back({"64 MiB JSON text, refused", key, &past_bound});
  sides.push_back({"64 MiB of bytes, refused", key, nullptr, &bytes});
  sides.push_back({"16 MiB name, refused", std::string(std::size_t{16} << 20, 'n'), &small});
  sides.push_back({"4 MiB text parsed, then refused", key, &at_bound, nullptr, true});

  std::string answer;
  auto one_call = [&](const Side& s, double* ns, double* heap) {
    // Made outside the clock, as the backend makes it from its message.
    shell::FrameCall c;
    c.window_label = "main";
    if (s.json) c.json = *s.json;
    if (s.bytes) c.bytes = std::span<const std::uint8_t>(*s.bytes);
    c.invoke_key = app->invoke_key();
    c.page_url = kPage;
    c.document_origin = kOrigin;
    c.reply = [&answer](bool, std::string text) { answer = std::move(text); };
    shell::PageMessage m;
    if (s.parse_first) {
      m.command = s.command;
      m.invoke_key = app->invoke_key();
      m.page_url = kPage;
      m.document_origin = kOrigin;
      m.webview = shell::WebviewInfo{"main", "main"};
      m.responder = shell::Responder([&answer](bool, std::string text) { answer = std::move(text); });
    }
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto t0 = Clock::now();
    c.command = shell::bounded_command_name(s.command);  // as the backend takes it from its message
    if (s.parse_first) {
      m.read_json_payload(*s.json);
      app->handle_page_message(std::move(m));
    } else {
      shell::handle_frame_call(*app, std::move(c));
    }
    backend->drain();
    *ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    *heap = static_cast<double>(g_peak.load() - before);
    if (answer.find("not allowed by ACL") == std::string::npos) {
      std::fprintf(stderr, "%s: not refused: %.80s\n", s.name, answer.c_str());
      std::exit(1);
    }
  };

  std::printf("%d calls per side and round, %d rounds, interleaved; a foreign frame's calls\n", calls, rounds);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      Side& s = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
      std::vector<double> ns(calls), heap(calls);
      for (int k = 0; k < calls; ++k) one_call(s, &ns[k], &heap[k]);
      s.ns.push_back(median(ns));
      s.heap.push_back(median(heap));
    }
    std::printf("round %2d:", r + 1);
    for (Side& s : sides) {
      s.ns_ratio.push_back(s.ns.back() / sides[0].ns.back());
      s.heap_ratio.push_back(s.heap.back() / sides[0].heap.back());
      std::printf(" %.2f/%.2f", s.ns_ratio.back(), s.heap_ratio.back());
    }
    std::printf("  (time/heap over the floor, in the order below)\n");
  }
  std::printf("%-34s %10s %14s %10s %14s\n", "", "ns/call", "time ratio", "peak heap", "heap ratio");
  for (Side& s : sides) {
    auto [tlo, thi] = std::minmax_element(s.ns_ratio.begin(), s.ns_ratio.end());
    auto [hlo, hhi] = std::minmax_element(s.heap_ratio.begin(), s.heap_ratio.end());
    std::printf("%-34s %10.0f %5.2fx %4.2f-%-4.2f %9.0fB %5.2fx %4.2f-%-4.2f\n", s.name, median(s.ns), median(s.ns_ratio),
                *tlo, *thi, median(s.heap), median(s.heap_ratio), *hlo, *hhi);
  }
  std::printf("(ratios: the round's median per call over the floor's in the same round; median and range;\n"
              " peak heap: the most the call added to this process's heap while it ran)\n");
  return 0;
}
