#pragma once
// The client as the command tests see it: the real builder and context on the fake
// backend, the test thread as the event loop, and page calls made through the gate
// from the embedded start page.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "lib/desktop.hpp"
#include "shell/runtime.hpp"
#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/fake.hpp"
#include "shell/site_permissions.hpp"

namespace command_test {

struct Reply {
  bool ok = false;
  std::string json;  // the resolved JSON text, or the rejection value as JSON
  bool operator==(const Reply&) const = default;
};

inline Reply resolved(std::string json) { return {true, std::move(json)}; }
// A rejection with `text` as its JSON string.
inline Reply rejected(const std::string& text) { return {false, shell::to_json_text(shell::Json(text))}; }

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << (r.ok ? "resolved " : "rejected ") << r.json;
}

class CommandApp {
 public:
  explicit CommandApp(std::function<void(shell::AppContext&)> adjust = {})
      : backend(std::make_shared<shell::fake::FakeBackend>()) {
    shell::AppContext ctx;
    lumoria::create_context(ctx, lumoria::settings::asset_table());
    if (adjust) adjust(ctx);
    auto built = lumoria::make_builder({"lumoria-desktop"}).build(std::move(ctx), backend);
    if (!built) throw std::runtime_error(built.error());
    app = *built;
    backend->adopt_current_thread();
  }
  // Tasks still running hold the application; join them before it goes.
  ~CommandApp() { app.runtime().shutdown(); }

  std::shared_ptr<shell::fake::FakeWindow> open_main_window() {
    shell::WindowBuilder b;
    b.entry.label = lumoria::kMainWindow;
    auto w = app.build_window(std::move(b));
    if (!w) throw std::runtime_error(w.error());
    return backend->window(lumoria::kMainWindow);
  }

  // Sends a page call from the local start page of window "main"; the future holds
  // the answer once it is given.
  // A JSON text as the payload is read as the backend reads a page's arguments.
  std::future<Reply> call(std::string command, shell::Payload payload = shell::Json::object(),
                          const std::string* json_text = nullptr) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    shell::PageMessage m;
    m.command = std::move(command);
    m.invoke_key = app.invoke_key();
    m.page_url = "lumoria-shell://localhost/index.html";
    m.document_origin = "lumoria-shell://localhost";
    m.webview = {"main", "main"};
    m.payload = std::move(payload);
    if (json_text) m.read_json_payload(*json_text);
    m.responder = shell::Responder([promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
    app.handle_page_message(std::move(m));
    return answer;
  }

  // The answer, waiting at most a few seconds for a task command.
  Reply call_and_wait(std::string command, shell::Payload payload = shell::Json::object(),
                      const std::string* json_text = nullptr) {
    auto f = call(std::move(command), std::move(payload), json_text);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "<no answer>"};
    return f.get();
  }

  std::shared_ptr<shell::fake::FakeBackend> backend;
  shell::AppHandle app;
};

}  // namespace command_test
