#pragma once
// What a backend hands the engine: the web-view rules that are the same on every
// platform. A backend turns its engine's signals into these calls and carries out the
// answers with its primitives (shell/backend.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/call_bounds.hpp"

namespace shell {

// A page call as a frame's web process sent it. The arguments are views into the
// backend's message, which must live until handle_frame_call returns: they are read
// after the gate, only for a call it admits (shell/page_call.hpp).
struct FrameCall {
  std::string window_label;
  std::string command;
  std::string_view json;                                // the arguments' JSON text, unless bytes
  std::optional<std::span<const std::uint8_t>> bytes;  // raw arguments (an ArrayBuffer or typed array)
  std::string invoke_key;
  // The calling document's own URL and serialized security origin.
  std::string page_url;
  std::string document_origin;
  // The calling document and its frame, as the engine names them: its listeners hear
  // their events there.
  DocumentRef document;
  // Carries an answer to the page; runs on the loop thread, never before the events
  // sent to the page ahead of it.
  Responder::Sink reply;
  // Carries an answer made of bytes as it is (its memory file to the page's process), in
  // the same order; none: such an answer goes through `reply` as its JSON text.
  Responder::BytesSink bytes_reply;
};
void handle_frame_call(const AppHandle& app, FrameCall call);
// A command name as a backend takes it from its message: at most one byte past the
// bound, which is all the gate needs to refuse it quoting its start.
inline std::string bounded_command_name(std::string_view name) {
  return std::string(name.substr(0, kMaxCommandName + 1));
}

// A page's alert or confirm. The engine does not say which frame asked: it is judged as
// the main frame's document, by that document's own origin, with the view's URL as its
// URL. `answer` runs on the loop thread, maybe at once: true for OK.
struct ScriptDialogCall {
  std::string window_label;
  bool confirm = false;
  std::string message;
  std::string view_url;
  std::string document_origin;
};
void handle_script_dialog(const AppHandle& app, ScriptDialogCall call, std::function<void(bool)> answer);

// A page's request for devices or a capability, judged like a script dialog.
// `kinds`: "microphone", "camera", "screen", "notifications", "location", or
// "device-info" alone (device names, which follow an earlier microphone or camera grant
// and are never asked alone). `answer` runs on the loop thread, maybe at once.
struct PermissionCall {
  std::string window_label;
  std::string view_url;
  std::string document_origin;
  std::vector<std::string> kinds;
};
void handle_permission_request(const AppHandle& app, PermissionCall call, std::function<void(bool)> answer);

// The answer to a request for the client's own scheme (embedded pages).
struct LocalResponse {
  int status = 404;
  std::string reason;
  std::string mime;
  std::vector<unsigned char> body;
};
LocalResponse serve_local(const AppHandle& app, std::string_view url);

// The scripts of a shell window's pages in the order the engine must run them at
// document start: the bridge, the plugins' scripts (every frame), then the window's own
// (top frame only). `skip_page`, when set, is a page (scheme, host and path) they are not
// run in: a start page that only sends the window on.
struct PageScript {
  std::string source;
  bool all_frames = true;
};
struct PageScripts {
  std::vector<PageScript> scripts;
  std::optional<std::string> skip_page;
};
PageScripts page_scripts_for(const AppHandle& app, const WindowBuilder& builder, const Url& start);

// A window's native window is gone; the last one's going ends the loop.
void window_destroyed(const AppHandle& app, std::string_view label);
// The window's main frame has a new document: the page listeners of the old page, in
// every frame, end.
void window_document_committed(const AppHandle& app, std::string_view label);
// A document of a window is gone (its frame has another one, or the frame was removed),
// or a run of events found it gone: its page listeners end.
void frame_document_ended(const AppHandle& app, std::string_view label, const DocumentRef& document);

}  // namespace shell
