// Reads a release manifest at its 4 MiB bound holding tens of thousands of platforms
// (this program's key twice, first and last) as the update check reads an answer: one
// bounded parse, the manifest read from it, the platforms de-duplicated and the whole
// answer kept as a JSON value. The floor parses the same text with the JSON library into
// a value, which is what keeping the answer costs at the least. Interleaved rounds whose
// first side alternates; prints every round and the median ratio with its spread.
// Usage: manifest_bench [rounds]   (default 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string key = "linux-" + std::string(shell::update_arch());
  std::string text = R"({"version":"0.2.0","notes":"n","platforms":{")" + key +
                     R"(":{"url":"https://x.e/first","signature":"a"})";
  std::size_t count = 1;
  const std::size_t bound = shell::UpdateLimits{}.manifest_bytes;
  while (text.size() < bound - 1024) {
    text += ",\"p" + std::to_string(count++) + "\":{\"url\":\"https://x.e/\",\"signature\":\"s\"}";
  }
  text += ",\"" + key + R"(":{"url":"https://x.e/last","signature":"b"}}})";
  ++count;
  std::printf("manifest: %zu bytes, %zu platforms, %d rounds, the first side alternating\n", text.size(), count, rounds);

  std::size_t sink = 0;
  auto read = [&] {
    auto start = Clock::now();
    auto answer = shell::read_release_answer(text);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer || !answer->manifest) {
      std::fprintf(stderr, "the manifest was not read\n");
      std::exit(1);
    }
    auto platform = shell::select_release_platform(*answer->manifest, "linux", shell::update_arch(), std::nullopt);
    if (!platform || platform->url != "https://x.e/last") {
      std::fprintf(stderr, "the wrong platform entry\n");
      std::exit(1);
    }
    sink += answer->json.size();
    return s;
  };
  auto floor = [&] {
    auto start = Clock::now();
    auto value = shell::parse_json(text);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    sink += value ? value->size() : 0;
    return s;
  };

  std::vector<double> ratios, ours, floors;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, f = 0;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        o = read();
      } else {
        f = floor();
      }
    }
    ours.push_back(o);
    floors.push_back(f);
    ratios.push_back(o / f);
    std::printf("round %d (%s first): read %.1f ms, JSON parse %.1f ms, ratio %.2f\n", r, r % 2 == 0 ? "read" : "parse",
                o * 1e3, f * 1e3, o / f);
  }
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("manifest read: median %.1f ms; JSON parse: median %.1f ms (%zu)\n", median(ours) * 1e3,
              median(floors) * 1e3, sink % 10);
  std::printf("time ratio read/parse: median %.2f (%.2f-%.2f over %d rounds)\n", median(ratios), *lo, *hi, rounds);
  return 0;
}
