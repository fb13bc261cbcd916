// The web profile in the real client is the user's alone: its data and cache folders, and
// every file made in them (by the client and by the engine's processes while a page
// stores cookies, storage and IndexedDB), are private as they are made, from the first
// start; what they held before a start (a profile made open by an older client) is made
// private at start, without following links out of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "gui_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Lumoria";

fs::path under(const char* xdg) { return fs::path(std::getenv(xdg)) / "com.lumoria.desktop"; }
fs::path web_data() { return under("XDG_DATA_HOME") / "webview"; }
fs::path web_cache() { return under("XDG_CACHE_HOME") / "webview"; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;  // gone: no mode matches
  return st.st_mode & 07777;
}

// Every folder and file beneath `root` (links not followed) with its mode.
std::map<fs::path, unsigned> entries(const fs::path& root) {
  std::map<fs::path, unsigned> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink()) out[it->path()] = mode_of(it->path());
  return out;
}

// The entries of `before` that still exist and are not yet private.
std::vector<std::string> still_open(const std::map<fs::path, unsigned>& before) {
  std::vector<std::string> out;
  for (const auto& [path, old_mode] : before) {
    unsigned mode = mode_of(path);
    if (mode == 01000000) continue;  // the engine may remove its own files meanwhile
    bool folder = fs::is_directory(fs::symlink_status(path));
    if (mode != (folder ? 0700u : 0600u)) out.push_back(path.string() + " " + std::to_string(mode));
  }
  return out;
}

using gui::wait_for;

void write_file(const fs::path& p, const std::string& text, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

class ProfileFiles : public ::testing::Test {
 protected:
  void run_client(const std::function<void()>& while_running = nullptr) {
    // Made here rather than with the test: a server stopped just after it started may
    // never see its stop.
    if (!server) serve();
    ASSERT_TRUE(gui::wait_display());
    auto client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{},
                                               gui::test_name() + "-" + std::to_string(++runs_));
    ASSERT_TRUE(server->wait_report("stored " + std::to_string(runs_))) << client->log();
    if (while_running) while_running();
    auto w = gui::wait_window(kTitle, 5s);
    ASSERT_TRUE(w) << client->log();
    ASSERT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
  }
  // The service's page stores a cookie and local storage, and reports each showing.
  void serve() {
    server.emplace();
    server->add_page("/fr/rooms",
                    "<!doctype html><html><head><meta charset=\"utf-8\"><title>rooms</title>"
                    "<script src=\"/report.js\"></script></head><body><script>"
                    "document.cookie = 'session=s' + Date.now() + '; max-age=86400; path=/';"
                    "localStorage.setItem('seen', String(Date.now()));"
                    "var n = Number(localStorage.getItem('runs') || 0) + 1; localStorage.setItem('runs', n);"
                    "var open = indexedDB.open('rooms', 1);"
                    "open.onupgradeneeded = function () { open.result.createObjectStore('visits'); };"
                    "open.onsuccess = function () {"
                    "  var tx = open.result.transaction('visits', 'readwrite');"
                    "  tx.objectStore('visits').put(Date.now(), n);"
                    "  tx.oncomplete = function () { report({page: 'stored ' + n}); };"
                    "};</script></body></html>");
  }

  std::optional<gui::TestServer> server;
  int runs_ = 0;
};

// At the first start nothing is there to tighten: what the run makes is private as made.
TEST_F(ProfileFiles, EverythingTheFirstRunMakesIsPrivateAsItIsMade) {
  // What the engine keeps of the page's cookie, local storage and IndexedDB.
  auto stored = [] {
    bool cookies = false, local = false, indexed = false;
    for (const auto& [path, mode] : entries(web_data())) {
      if (fs::is_directory(fs::symlink_status(path))) continue;
      std::string p = path.string();
      cookies |= path.filename() == "cookies.sqlite";
      local |= p.find("localstorage") != std::string::npos;
      indexed |= p.find("indexeddb") != std::string::npos;
    }
    return cookies && local && indexed;
  };
  auto profile = [] {
    auto all = entries(under("XDG_DATA_HOME"));
    auto cached = entries(under("XDG_CACHE_HOME"));
    all.insert(cached.begin(), cached.end());
    all[under("XDG_DATA_HOME")] = mode_of(under("XDG_DATA_HOME"));
    all[under("XDG_CACHE_HOME")] = mode_of(under("XDG_CACHE_HOME"));
    return all;
  };
  ASSERT_FALSE(fs::exists(under("XDG_DATA_HOME")));
  run_client([&] {
    // Files in the engine's own time: waited for, while the client runs.
    EXPECT_TRUE(wait_for(stored, 20s)) << ::testing::PrintToString(entries(web_data()));
    auto now = profile();
    EXPECT_TRUE(now.count(under("XDG_DATA_HOME") / "auth_ui_cache_version.txt"));
    EXPECT_EQ(still_open(now), std::vector<std::string>{});
  });
  // And what the engine wrote on its way out.
  EXPECT_EQ(still_open(profile()), std::vector<std::string>{});
}

TEST_F(ProfileFiles, AnOpenProfileIsMadePrivateAtStartWithoutFollowingLinks) {
  // As an older client left it: folders 0755, files 0644, with links to the user's
  // other files, which must stay as they are.
  fs::path outside = fs::path(std::getenv("HOME")) / "elsewhere";
  write_file(outside / "notes.txt", "the user's\n", 0644);
  ::chmod(outside.c_str(), 0755);
  // Names the engine does not read, so that it finds nothing broken of its own.
  const fs::path files[] = {web_data() / "old-store.db", web_data() / "old" / "local" / "a.sqlite3",
                            web_data() / "old" / "databases" / "v1" / "x" / "store.sqlite3",
                            web_cache() / "OldCache" / "Version 1" / "Records" / "r1", web_cache() / "old-salt"};
  for (const auto& f : files) write_file(f, "old\n", 0644);
  fs::path decisions = under("XDG_DATA_HOME") / "site-permissions.json";
  write_file(decisions, R"({"http://localhost:3000":{"camera":true}})", 0644);
  // The web data of this version: the start wipes nothing, the stored decisions stay.
  write_file(under("XDG_DATA_HOME") / "auth_ui_cache_version.txt", "6", 0644);
  for (const fs::path& root : {web_data(), web_cache()})
    for (const auto& [path, mode] : entries(root))
      if (fs::is_directory(path)) ::chmod(path.c_str(), 0755);
  for (const fs::path& root : {web_data(), web_cache()}) ::chmod(root.c_str(), 0755);
  fs::create_symlink(outside / "notes.txt", web_data() / "link-to-file");
  fs::create_symlink(outside, web_cache() / "link-to-folder");

  auto before = entries(web_data());
  auto cached = entries(web_cache());
  before.insert(cached.begin(), cached.end());
  ASSERT_EQ(before.size(), 13u);  // the links are not followed

  run_client([&] {
    EXPECT_EQ(mode_of(web_data()), 0700u);
    EXPECT_EQ(mode_of(web_cache()), 0700u);
    EXPECT_TRUE(wait_for([&] { return still_open(before).empty(); }, 20s))
        << ::testing::PrintToString(still_open(before));
    EXPECT_EQ(mode_of(decisions), 0600u);
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "notes.txt"), 0644u);
  });
}

}  // namespace
