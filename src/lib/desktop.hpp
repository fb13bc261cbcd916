#pragma once
// The desktop shell of the client: run routine, set-up hook and command router.
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/backend.hpp"

namespace lumoria {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kUserAgent = "LumoriaDesktop/2.0 (Windows; WebView2)";

// The process entry: builds and runs the client on the real backend; answers the exit code.
int app_main(int argc, char** argv);

// Assembles the client on `backend` and runs it; answers the process exit code.
// `argv` is the process command line as the platform gives it to the shell.
int run(std::shared_ptr<shell::Backend> backend, std::vector<std::string> argv);

// The builder with the five plugins, the router, the store and the set-up hook, in order.
shell::Builder make_builder(std::vector<std::string> argv);

// Set-up hook: main window, web data marker, tray, start-up update check, deep links.
shell::Status setup_app(const shell::AppHandle& app);

// Creates window "main" from its configured entry with the client's user agent, page
// initialization script and handlers; "window not found" without such an entry.
shell::Status create_main_window(const shell::AppHandle& app);

// New-window handler of the main window: every request may open its own window.
shell::NewWindowResponse allow_new_window(const std::string& url, const shell::WindowFeatures& features);

// Command router for the application's eight commands.
bool invoke_handler(shell::InvokeCall& call);

}  // namespace lumoria
