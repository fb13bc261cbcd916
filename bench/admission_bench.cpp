// Cost of admitting one page call against a plain ordered-map lookup of the same key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/fake.hpp"

namespace {

const std::string kKey = "plugin:window|title";

const shell::AppContext& context() {
  static const shell::AppContext ctx = lumoria::context_thread_main(shell::AppContext{}, lumoria::settings::asset_table());
  return ctx;
}

std::string service_page() { return std::string(lumoria::settings::site_origin()) + "/fr/rooms?tab=1"; }

// The grant lookup with its pattern tests, as the gate runs it for a service page.
void BM_ResolveServicePage(benchmark::State& state) {
  const shell::PermissionTable& table = context().acl;
  shell::PageOrigin origin{*shell::Url::parse(service_page())};
  for (auto _ : state) {
    auto grants = resolve_command_grants(table, kKey, "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_ResolveServicePage);

// The worst remote case: a page of the development server tests all five patterns.
void BM_ResolveDevServerPage(benchmark::State& state) {
  const shell::PermissionTable& table = context().acl;
  shell::PageOrigin origin{*shell::Url::parse("http://127.0.0.1:3000/fr/rooms")};
  for (auto _ : state) {
    auto grants = resolve_command_grants(table, kKey, "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_ResolveDevServerPage);

// A refused page: every pattern is tested and nothing is copied.
void BM_ResolveForeignPage(benchmark::State& state) {
  const shell::PermissionTable& table = context().acl;
  shell::PageOrigin origin{*shell::Url::parse("https://evil.example/x")};
  for (auto _ : state) {
    auto grants = resolve_command_grants(table, kKey, "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_ResolveForeignPage);

// The baseline: one lookup of the same key in an ordered map of the same 127 keys.
void BM_PlainMapLookup(benchmark::State& state) {
  std::map<std::string, int> plain;
  for (const auto& [key, grants] : context().acl.allowed_grants) plain.emplace(key, static_cast<int>(grants.size()));
  for (auto _ : state) {
    auto it = plain.find(kKey);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_PlainMapLookup);

// The whole gate: parsing the page URL, the key check, the lookup under the lock and
// the hand-over to a plugin that answers at once.
class Answering final : public shell::Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(const std::string&, shell::InvokeCall& call) override {
    call.responder.resolve("null");
    return true;
  }
};

void BM_WholeGateServicePage(benchmark::State& state) {
  shell::Builder builder;
  builder.add_plugin(std::make_unique<Answering>());
  auto app = builder.build(context(), std::make_shared<shell::fake::FakeBackend>());
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  const std::string page = service_page();
  for (auto _ : state) {
    shell::PageMessage m;
    m.command = kKey;
    m.invoke_key = app->invoke_key();
    m.page_url = page;
    m.webview = shell::WebviewInfo{"main", "main"};
    m.payload = shell::Json();
    app->handle_page_message(std::move(m));
  }
}
BENCHMARK(BM_WholeGateServicePage);

// Prints each benchmark's time as a multiple of the plain lookup's (per aggregate when
// run with repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[{r.aggregate_name, r.run_name.function_name}] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    for (const auto& [key, t] : times_) {
      auto base = times_.find({key.first, "BM_PlainMapLookup"});
      if (base == times_.end() || base->second <= 0 || key.second == "BM_PlainMapLookup") continue;
      std::printf("%-26s %-8s %6.1fx the plain map lookup\n", key.second.c_str(), key.first.c_str(),
                  t / base->second);
    }
  }

 private:
  std::map<std::pair<std::string, std::string>, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
