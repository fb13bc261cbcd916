/*
 * Assembles the shell builder with its plugins, the command handler, updater state and the setup
 * hook. It then builds the application context on its own thread with a large stack and runs the
 * application on the given backend. The context thread must be joined and must have produced a
 * context before the run starts. Every failure prints to stderr and returns 101; otherwise the
 * run's own exit code is returned.
 */
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app_updater/store.hpp"
#include "shell/builder.hpp"
#include "lib/desktop.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "lumoria/version.hpp"
#include "shell/http.hpp"
#include "shell/plugins.hpp"
#include "shell/thread.hpp"

namespace lumoria {

namespace {

// 8 MiB, the size the thread creation error message names.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

shell::Builder make_builder(std::vector<std::string> argv) {
  shell::Builder builder;
  builder.args(std::move(argv));
  builder.add_plugin(shell::init_opener_plugin(/*open_links_on_click=*/true));
  builder.add_plugin(shell::init_notification_plugin());
  builder.add_plugin(shell::init_deep_link_plugin());
  builder.add_plugin(shell::init_updater_plugin());
  builder.add_plugin(shell::init_dialog_plugin());
  builder.invoke_handler(invoke_handler);
  builder.manage_state(std::make_shared<app_updater::UpdaterStore>(std::string(kVersion)));
  builder.setup(setup_app);
  return builder;
}

int run(std::shared_ptr<shell::Backend> backend, std::vector<std::string> argv) {
  // A test variant's own CA for its loopback update server; shipped builds have none.
  if (auto ca = settings::updater_extra_ca(); !ca.empty()) shell::http::set_default_extra_ca(std::string(ca));

  shell::Builder builder = make_builder(std::move(argv));

  shell::AssetTable assets = settings::asset_table();
  std::optional<shell::AppContext> context;
  auto thread = shell::Thread::spawn("context-builder", kContextStack,
                                     [&context, assets] { context = context_thread_main(shell::AppContext{}, assets); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
    return 101;
  }
  if (!thread->join() || !context) {
    std::fprintf(stderr, "creating the generated application context failed\n");
    return 101;
  }

  auto code = builder.run(std::move(*context), std::move(backend));
  if (!code) {
    std::fprintf(stderr, "error while running Lumoria Desktop: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}

}  // namespace lumoria
