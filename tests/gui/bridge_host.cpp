// A shell program for the page-bridge tests: one window "main" on the page named on the
// command line, test pages of tests/gui/pages on the local origin, and test commands.
//   bridge_host <window url> [--forwarding-start-page]
//   (the url: an asset path such as "bridge.html", or an absolute URL; the flag: the start
//   page gets no page scripts)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/gtk.hpp"

namespace {

std::string pages_dir() {
  const char* dir = std::getenv("LUMORIA_TEST_PAGES");
  return dir ? dir : "";
}

// Asset lookups read the test pages from disk instead of a compiled-in table.
std::optional<std::vector<unsigned char>> read_page(const shell::AssetTable&, std::string_view key) {
  if (key.find("..") != std::string_view::npos) return std::nullopt;
  std::ifstream in(pages_dir() + std::string(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return std::vector<unsigned char>(s.begin(), s.end());
}

const shell::AssetOps kPageOps{
    [](shell::AssetTable&) {}, read_page,
    [](const shell::AssetTable&, const std::function<void(std::string_view, std::span<const unsigned char>)>&) {},
    [](const shell::AssetTable&, std::string_view) { return std::vector<shell::CspHash>{}; }};

shell::CommandGrant local_grant() {
  shell::CommandGrant g;
  g.windows.push_back(*shell::LabelPattern::parse("main"));
  return g;
}

// This host's "service": pages of http://localhost:3000 (not those of 127.0.0.1:3000).
shell::CommandGrant service_grant() {
  shell::CommandGrant g = local_grant();
  g.context.remote = *shell::RemoteUrlPattern::parse("http://localhost:3000");
  return g;
}

// An image answer over `size` bytes (0, 1, 2, ... 255, 0, ...), as the picker makes it;
// `more_members` plain members after its own, when asked.
shell::BytesAnswer image_answer(std::size_t size, std::size_t more_members = 0) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
  shell::BytesAnswer a;
  a.members = {{"name", "Affiche \xc3\xa9t\xc3\xa9 \"1\".png", false},
               {"mime", "image/png", false},
               {"base64", "", true},
               {"dataUrl", "data:image/png;base64,", true}};
  for (std::size_t i = 0; i < more_members; ++i) a.members.push_back({"m" + std::to_string(i), "x", false});
  a.bytes = std::move(*shell::SealedBytes::copy_of(bytes));
  return a;
}

bool handle(shell::InvokeCall& call) {
  const shell::Json* args = std::get_if<shell::Json>(&call.payload);
  if (call.command == "bytes_answer" || call.command == "bytes_answer_text") {
    // {size, members}: the answer made of bytes, or its JSON text.
    std::size_t size = args ? args->value("size", 0u) : 0u;
    shell::BytesAnswer a = image_answer(size, args ? args->value("members", 0u) : 0u);
    if (call.command == "bytes_answer") {
      call.responder.resolve_bytes(std::move(a));
    } else {
      call.responder.resolve(*shell::bytes_answer_json(a));
    }
    if (args && args->value("twice", false)) call.responder.resolve("2");
    return true;
  }
  if (call.command == "echo") {
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
      call.responder.resolve(shell::to_json_text(shell::Json{{"bytes", *bytes}}));
    } else {
      call.responder.resolve(shell::to_json_text(*args));
    }
    return true;
  }
  if (call.command == "fail") {
    call.responder.reject_text(args && args->contains("text") ? (*args)["text"].get<std::string>() : "failed");
    return true;
  }
  if (call.command == "not_utf8") {
    // An answer whose text is not UTF-8 (a system message in another encoding).
    call.responder.resolve("\"caf\xe9\"");
    return true;
  }
  if (call.command == "twice") {
    call.responder.resolve("1");
    call.responder.resolve("2");
    call.responder.reject_text("3");
    return true;
  }
  if (call.command == "burst") {
    // `count` events of "burst" ({"n": i}) sent back to back from another thread, as a
    // download sends its progress; answered after the last.
    shell::AppHandle app = call.app();
    int count = args ? args->value("count", 0) : 0;
    shell::Responder responder = call.responder;
    std::thread([app, count, responder] {
      for (int i = 0; i < count; ++i) (void)app.emit_event("burst", shell::Json{{"n", i}});
      responder.resolve("null");
    }).detach();
    return true;
  }
  if (call.command == "later" || call.command == "emit") {
    // Answered from another thread, after the loop has moved on. "emit" takes a JSON
    // `payload` and an optional `delay` in ms.
    shell::AppHandle app = call.app();
    shell::Json a = args ? *args : shell::Json();
    std::string command = call.command;
    shell::Responder responder = call.responder;
    std::thread([app, a, command, responder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.value("delay", 100)));
      if (command == "emit") {
        // `text`: a payload given as JSON text, emitted as it stands; `texts`: several,
        // one right after the other, so that they reach the page together.
        shell::Status status = shell::ok();
        if (a.contains("texts") && a["texts"].is_array()) {
          for (const auto& t : a["texts"])
            if (status) status = app.emit_event(a.value("event", ""), t.is_string() ? t.get<std::string>() : "");
        } else {
          status = a.contains("text") && a["text"].is_string()
                       ? app.emit_event(a.value("event", ""), a["text"].get<std::string>())
                       : app.emit_event(a.value("event", ""), a.value("payload", shell::Json()));
        }
        if (!status) {
          responder.reject_text(status.error());
          return;
        }
        responder.resolve("null");
      } else {
        responder.resolve(shell::to_json_text(shell::Json{{"later", true}}));
      }
    }).detach();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bridge_host <window url> [--forwarding-start-page]\n");
    return 2;
  }
  auto backend = shell::gtk::make_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 101;
  }

  shell::AppContext context;
  context.config.identifier = "com.lumoria.bridge-test";
  shell::WindowEntry w;
  w.label = "main";
  w.create = false;
  w.url = argv[1];
  w.title = "Bridge test";
  w.width = 900;
  w.height = 700;
  context.config.app.windows.push_back(w);
  context.asset_ops = &kPageOps;
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "echo", "emit", "burst"}) {
    context.acl.allowed_grants[key].push_back(local_grant());
    context.acl.allowed_grants[key].push_back(service_grant());
  }

  shell::Builder builder;
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.invoke_handler(handle);
  bool forwarding = argc > 2 && std::string_view(argv[2]) == "--forwarding-start-page";
  builder.setup([forwarding](const shell::AppHandle& app) -> shell::Status {
    auto b = shell::window_builder_from_config(app, app.config().app.windows.front());
    if (!b) return shell::fail(b.error());
    b->scripts_on_start_page = !forwarding;
    auto window = app.build_window(std::move(*b));
    if (!window) return shell::fail(window.error());
    return {};
  });
  auto code = builder.run(std::move(context), std::move(*backend));
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().c_str());
    return 101;
  }
  std::fflush(nullptr);
  std::_Exit(*code);
}
