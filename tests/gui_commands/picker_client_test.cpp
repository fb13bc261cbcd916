// pickAdImage in the real client: the native GTK file chooser under Xvfb, answered with
// xdotool as a user would, and what the page receives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui_support.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Lumoria";
constexpr const char* kChooserTitle = "Choisir une image publicitaire";

// PNG-shaped bytes with NULs and high bytes: the page must get exactly these back.
const char kPngBytes[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDATx\x9c"
    "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xae\x42\x60\x82";
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);

std::string base64(const std::string& in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// The page asks for an image as soon as it loads and reports how the call settled.
const char* kPickerPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Service</title>
<script src="/report.js"></script><script>
window.__LUMORIA_DESKTOP__.pickAdImage().then(
  function (v) { report({page: 'picked', state: 'resolved', value: v === undefined ? 'undefined' : v}); },
  function (e) { report({page: 'picked', state: 'rejected', value: String(e)}); });
</script></head><body>picker</body></html>)";

class CommandsPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_page("/fr/rooms", kPickerPage);
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
    ASSERT_TRUE(gui::wait_window(kTitle)) << client->log();
    chooser = gui::wait_window(kChooserTitle);
    ASSERT_TRUE(chooser) << "no file chooser\n" << client->log();
    std::this_thread::sleep_for(700ms);  // the dialog takes keys once its folder is loaded
  }
  void TearDown() override {
    if (auto w = gui::top_windows(kTitle); !w.empty() && client->running()) {
      gui::request_close(w.front().id);
      EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
    }
  }
  // Repeats `answer` while the dialog stays open (a key lost on a busy machine is no fault).
  std::optional<Json> answer_until_reported(const std::function<void()>& answer) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      if (attempt > 0 && gui::top_windows(kChooserTitle).empty()) break;
      answer();
      seen = server.wait_report("picked", 8s);
    }
    if (!seen) gui::screenshot(gui::test_name());
    return seen;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
  std::optional<gui::WindowInfo> chooser;
};

TEST_F(CommandsPicker, AFileTypedInTheChooserReachesThePageAsAnImage) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data) << "run through tests/support/gui-run.sh";
  fs::path dir = fs::path(data) / "affiches";
  fs::create_directories(dir);
  fs::path file = dir / "Offre du mois.PNG";  // a space and an upper-case extension
  std::ofstream(file, std::ios::binary) << kPng;

  auto seen = answer_until_reported([&] {
    xdo::key(*chooser, "ctrl+l");
    std::this_thread::sleep_for(300ms);
    xdo::key(*chooser, "ctrl+a");
    xdo::type(*chooser, file.string());
    std::this_thread::sleep_for(400ms);
    xdo::key(*chooser, "Return");
  });
  ASSERT_TRUE(seen) << client->log();
  ASSERT_EQ((*seen)["state"], "resolved") << seen->dump();
  const std::string b64 = base64(kPng);
  EXPECT_EQ((*seen)["value"], (Json{{"name", "Offre du mois.PNG"},
                                    {"mime", "image/png"},
                                    {"base64", b64},
                                    {"dataUrl", "data:image/png;base64," + b64}}));
  EXPECT_TRUE(gui::wait_window_count(kChooserTitle, 0, 5s)) << "the chooser closed";
}

// A named pipe chosen as an image: the page hears a refusal at once. Nothing writes to
// the pipe, so a client that opened or read it would never answer.
TEST_F(CommandsPicker, APipeNamedAsAnImageIsRefusedAtOnce) {
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data) << "run through tests/support/gui-run.sh";
  fs::path dir = fs::path(data) / "affiches";
  fs::create_directories(dir);
  fs::path fifo = dir / "tube.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto seen = answer_until_reported([&] {
    xdo::key(*chooser, "ctrl+l");
    std::this_thread::sleep_for(300ms);
    xdo::key(*chooser, "ctrl+a");
    xdo::type(*chooser, fifo.string());
    std::this_thread::sleep_for(400ms);
    xdo::key(*chooser, "Return");
  });
  if (!seen) {
    // A reader stuck on the pipe: give it a writer that ends at once, so the client can close.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  ASSERT_TRUE(seen) << "the page's promise never settled\n" << client->log();
  EXPECT_EQ(*seen, (Json{{"page", "picked"}, {"state", "rejected"}, {"value", "Invalid argument (os error 22)"}}));
  EXPECT_TRUE(gui::wait_window_count(kChooserTitle, 0, 5s)) << "the chooser closed";
}

TEST_F(CommandsPicker, EscapeInTheChooserGivesThePageNull) {
  auto seen = answer_until_reported([&] { xdo::key(*chooser, "Escape"); });
  ASSERT_TRUE(seen) << client->log();
  EXPECT_EQ(*seen, (Json{{"page", "picked"}, {"state", "resolved"}, {"value", nullptr}}));
  EXPECT_TRUE(gui::wait_window_count(kChooserTitle, 0, 5s));
}

}  // namespace
