#pragma once
// A page call on its way through the gate to its handler, and the answer it gets once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/acl.hpp"
#include "shell/bytes_answer.hpp"
#include "shell/json.hpp"

namespace shell {

class AppCore;
class AppHandle;
struct Admission;

// One document of a window: the frame it is in and the document itself, as the web
// engine named them for the calling document, never as a page said. {0, 0} where a
// backend does not tell documents apart.
struct DocumentRef {
  std::uint64_t frame = 0;
  std::uint64_t document = 0;
  auto operator<=>(const DocumentRef&) const = default;
};

// The calling webview and document as the engine reported them.
struct WebviewInfo {
  std::string label;
  std::string window_label;
  DocumentRef document;
};

// Answers a page call exactly once; later answers are dropped.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  // Takes a success answer whose bulk is bytes (shell/bytes_answer.hpp) as it is.
  using BytesSink = std::function<void(BytesAnswer answer)>;
  Responder() = default;
  // Without a bytes sink, a bytes answer reaches `sink` as its JSON text.
  explicit Responder(Sink sink, BytesSink bytes_sink = {});
  void resolve(std::string json_text) const;       // success body, JSON text
  // A sealed answer goes to the bytes sink; one whose texts a message cannot carry, or
  // whose bytes are not sealed, goes as its JSON text (a failure to read its bytes
  // rejects the call with that text).
  void resolve_bytes(BytesAnswer answer) const;
  void reject(const Json& value) const;            // failure value
  void reject_text(const std::string& text) const { reject(Json(text)); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// A call as the bridge delivers it to the gate.
struct PageMessage {
  std::string command;      // the command key as the page sent it
  std::string invoke_key;
  // The calling document's own URL and serialized security origin ("null" when opaque),
  // from the engine: a call whose two facts name different origins matches no grant.
  std::string page_url;
  std::string document_origin = "null";
  WebviewInfo webview;
  Payload payload;
  // The arguments as the page sent them, not read yet: the gate reads them only once it
  // admits the call, and only within the call bound (shell/call_bounds.hpp), so a refused
  // call costs no parse and no copy. Views into the backend's message, which outlives
  // handle_page_message; unset: `payload` holds the arguments.
  struct Unread {
    std::string_view json;                               // the JSON text, unless bytes
    std::optional<std::span<const std::uint8_t>> bytes;  // raw arguments
  };
  std::optional<Unread> unread;
  // Why the arguments could not be read (nested too deep, not JSON); an admitted call is
  // then answered with the argument failure text instead of reaching its handler.
  std::string payload_fault;
  Responder responder;

  // Reads JSON arguments as a page sent them, with the nesting bound (shell/json.hpp); a
  // text that cannot be read leaves a null payload and its fault.
  void read_json_payload(std::string_view text);
};

// A call as a handler receives it.
struct InvokeCall {
  std::string command;  // the command name (for plugins, the part after '|')
  Payload payload;
  WebviewInfo webview;
  Responder responder;
  // What admitted the call, for scope checks (into the table), and the calling page's
  // origin ("null" when it has none): views into `admission`, which the call keeps alive,
  // so that admitting a call copies nothing of its decision.
  std::span<const CommandGrant* const> grants;
  std::shared_ptr<AppCore> core;
  AppHandle app() const;
  std::string_view origin;
  std::shared_ptr<const Admission> admission;
};

using InvokeHandler = std::function<bool(InvokeCall&)>;

}  // namespace shell
