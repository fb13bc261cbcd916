// The page's own HTML5 drag and drop in the real client's web view: an element dragged to
// a drop zone inside the page, and a file dragged from another program's window onto it.
// (For a drop from another program this engine gives pages the data's types but leaves
// DataTransfer.files empty under Xvfb, as a plain web view does here too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "gui_support.hpp"
#include "xdotool.hpp"

namespace {

using gui::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";

// A draggable element at (20,20)-(220,120) and a drop zone at (400,200)-(800,500) of the
// view; the zone reports each drop with its text and files.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Service</title>
<script src="/report.js"></script>
<style>body{margin:0;height:100vh;background:#dde7f0}
#src{position:absolute;left:20px;top:20px;width:200px;height:100px;background:#48a}
#zone{position:absolute;left:400px;top:200px;width:400px;height:300px;background:#8a4}</style></head>
<body><div id="src" draggable="true">ad</div><div id="zone">drop here</div><script>
var seen = [];
src.addEventListener('dragstart', function (e) { e.dataTransfer.setData('text/plain', 'ad-image-7'); });
zone.addEventListener('dragenter', function (e) { e.preventDefault(); seen.push('dragenter'); });
zone.addEventListener('dragover', function (e) { e.preventDefault(); if (seen.indexOf('dragover') < 0) seen.push('dragover'); });
zone.addEventListener('drop', function (e) {
  e.preventDefault();
  var files = Array.prototype.map.call(e.dataTransfer.files, function (f) { return {name: f.name, size: f.size}; });
  var text = e.dataTransfer.getData('text/plain');
  Promise.all(Array.prototype.map.call(e.dataTransfer.files, function (f) { return f.text(); })).then(function (texts) {
    report({page: 'drop', seen: seen, text: text, types: Array.from(e.dataTransfer.types), files: files,
            contents: texts});
    seen = [];
  });
});
addEventListener('load', function () { report({page: 'ready'}); });
</script></body></html>)";

// Presses at `from`, moves in small steps (the toolkit starts a drag only after a move
// past its threshold, and the target must see the pointer arrive), releases at `to`.
bool drag(int fx, int fy, int tx, int ty) {
  if (xdo::run({"mousemove", std::to_string(fx), std::to_string(fy)}) != 0) return false;
  std::this_thread::sleep_for(200ms);
  if (xdo::run({"mousedown", "1"}) != 0) return false;
  constexpr int kSteps = 20;
  for (int i = 1; i <= kSteps; ++i) {
    std::this_thread::sleep_for(40ms);
    xdo::run({"mousemove", std::to_string(fx + (tx - fx) * i / kSteps), std::to_string(fy + (ty - fy) * i / kSteps)});
  }
  std::this_thread::sleep_for(300ms);
  xdo::run({"mousemove", std::to_string(tx + 2), std::to_string(ty + 2)});
  std::this_thread::sleep_for(300ms);
  return xdo::run({"mouseup", "1"}) == 0;
}

class DragAndDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    server.add_page("/fr/rooms", kPage);
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
    main = gui::wait_window(kTitle);
    ASSERT_TRUE(main) << client->log();
    ASSERT_TRUE(server.wait_report("ready")) << client->log();
  }
  void TearDown() override {
    if (HasFailure()) gui::screenshot(gui::test_name());
    if (!main) return;
    ASSERT_TRUE(gui::request_close(main->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }
  // Drags until the page reports `name` (a drag can be lost on a busy machine).
  std::optional<Json> drag_until(const std::string& name, int fx, int fy) {
    std::optional<Json> seen;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      drag(fx, fy, main->x + 600, main->y + 350);
      seen = server.wait_report(name, 5s);
    }
    return seen;
  }

  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
  std::optional<gui::WindowInfo> main;
};

TEST_F(DragAndDrop, AnElementDraggedOntoTheZoneIsDroppedWithItsData) {
  auto dropped = drag_until("drop", main->x + 120, main->y + 70);
  ASSERT_TRUE(dropped) << "the page saw no drop\n" << client->log();
  EXPECT_EQ((*dropped)["text"], "ad-image-7");
  EXPECT_EQ((*dropped)["seen"], (Json{"dragenter", "dragover"}));
}

TEST_F(DragAndDrop, AFileFromAnotherProgramReachesTheDropHandler) {
  auto dir = std::filesystem::path(gui::artifact_dir()) / gui::test_name();
  std::filesystem::create_directories(dir);
  auto file = dir / "annonce.txt";
  std::ofstream(file) << "une annonce";
  gui::Child source(GUI_DRAG_SOURCE_EXE, {file.string()}, gui::test_name() + "-source");
  auto window = gui::wait_window("drag-source", 15s);
  ASSERT_TRUE(window) << source.log();
  auto dropped = drag_until("drop", window->x + 60, window->y + 60);
  ASSERT_TRUE(dropped) << "the page saw no drop from outside\n" << client->log();
  EXPECT_EQ((*dropped)["seen"], (Json{"dragenter", "dragover"}));
  const auto& types = (*dropped)["types"];
  EXPECT_NE(std::find(types.begin(), types.end(), "text/uri-list"), types.end()) << dropped->dump();
}

}  // namespace
