// Cost of admitting one page call against a plain ordered-map lookup of the same key
// among the same keys, in the same run: rounds interleaved, the first place rotating,
// each round's time per call divided by the floor's of that round.
//   build/bench/admission_bench [--rounds 15] [--calls 200000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lumoria/context.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "lumoria/settings.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/fake.hpp"
#include "shell/gate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kKey = "plugin:window|title";

const shell::AppContext& context() {
  static const shell::AppContext ctx = lumoria::context_thread_main(shell::AppContext{}, lumoria::settings::asset_table());
  return ctx;
}

std::string service_page() { return std::string(lumoria::settings::site_origin()) + "/fr/rooms?tab=1"; }

template <class T>
void keep(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// The application's plugin "window", answering at once.
class Answering final : public shell::Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(const std::string&, shell::InvokeCall& call) override {
    call.responder.resolve("null");
    return true;
  }
};

// Runs `calls` calls and answers the nanoseconds they took.
using Run = std::function<double(std::size_t calls)>;

template <class F>
Run timed(F body) {
  return [body](std::size_t calls) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) body();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
}

struct Bench {
  const char* name;
  Run run;
  std::vector<double> ns_per_call, ratio;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  std::size_t calls = 200000;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--calls") calls = static_cast<std::size_t>(std::max(1000, std::atoi(argv[i + 1])));
  }
  const shell::PermissionTable& table = context().acl;

  // The floor: one lookup of the same key in an ordered map of the table's keys.
  std::map<std::string, int, std::less<>> plain;
  for (const auto& [key, grants] : table.allowed_grants) plain.emplace(key, static_cast<int>(grants.size()));

  const std::string page = service_page();
  const std::string origin(lumoria::settings::site_origin());
  const shell::GateCall service_call{kKey, page, origin, "main", "main"};
  shell::GateMemo memo;
  const shell::CallingPage parsed = shell::CallingPage::of(page, origin);

  shell::Builder builder;
  builder.add_plugin(std::make_unique<Answering>());
  auto app = builder.build(context(), std::make_shared<shell::fake::FakeBackend>());
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  // Messages are made in small batches outside the clock, as the backend makes one per
  // call, and stay in the cache as they would there.
  constexpr std::size_t kBatch = 64;
  std::vector<shell::PageMessage> messages(kBatch);
  auto whole_gate = [&](std::size_t calls) {
    double ns = 0;
    for (std::size_t done = 0; done < calls; done += kBatch) {
      for (auto& m : messages) {
        m.command = kKey;
        m.invoke_key = app->invoke_key();
        m.page_url = page;
        m.document_origin = origin;
        m.webview = shell::WebviewInfo{"main", "main"};
        m.payload = shell::Json();
      }
      auto t0 = Clock::now();
      for (auto& m : messages) app->handle_page_message(std::move(m));
      ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    return ns;
  };

  std::vector<Bench> benches;
  benches.push_back({"plain map lookup (floor)", timed([&] {
                       auto it = plain.find(std::string_view(kKey));
                       keep(it);
                     })});
  benches.push_back({"grant lookup, as the gate runs it", timed([&] {
                       auto a = memo.admit(table, service_call);
                       keep(a);
                     })});
  benches.push_back({"grant lookup, no memory", timed([&] {
                       auto a = shell::admit(table, service_call, parsed);
                       keep(a);
                     })});
  benches.push_back({"whole gate with the page URL", whole_gate});

  std::printf("%zu calls per round, %d rounds, interleaved\n", calls, rounds);
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::size_t> order(benches.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i + static_cast<std::size_t>(r)) % order.size();
    for (std::size_t i : order) {
      Bench& b = benches[i];
      b.ns_per_call.push_back(b.run(calls) / static_cast<double>(calls));
    }
    for (Bench& b : benches) b.ratio.push_back(b.ns_per_call.back() / benches[0].ns_per_call.back());
  }
  std::printf("%-36s %10s %8s %16s\n", "", "ns/call", "ratio", "ratio spread");
  for (Bench& b : benches) {
    auto [lo, hi] = std::minmax_element(b.ratio.begin(), b.ratio.end());
    std::printf("%-36s %10.1f %7.2fx %7.2f-%-7.2f\n", b.name, median(b.ns_per_call), median(b.ratio), *lo, *hi);
  }
  std::printf("(ratio: the round's time per call over the floor's in the same round; median and range)\n");
  return 0;
}
