#pragma once
// What the UI process and the web-process extension say to each other about page calls.

namespace shell::gtk::ipc {

// Initialization data of the extension: a{sv} with the name under which the native
// call function is put on each window until the shell's bridge script takes it.
inline constexpr const char* kInitNativeName = "native-name";
inline constexpr const char* kNativeName = "__lumoria_shell_ipc__";
// The page ids (at) of the shell's web views: only their frames get the native function.
inline constexpr const char* kInitShellPages = "shell-pages";

// UI to every web process when the shell's pages change: (at) the page ids.
inline constexpr const char* kShellPagesMessage = "lumoria-shell.pages";

// A page call, web process to UI: (command, JSON args, byte args, args are bytes,
// invoke key, calling frame's URI, frame is the main frame).
inline constexpr const char* kInvokeMessage = "lumoria-shell.invoke";
inline constexpr const char* kInvokeFormat = "(ssaybssb)";
// The answer, UI to web process: (resolved, JSON value).
inline constexpr const char* kReplyFormat = "(bs)";

}  // namespace shell::gtk::ipc
