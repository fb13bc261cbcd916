// Downloads in the real client: a page's download lands in the user's download folder
// under a free, plain name and never over or in place of the user's own files, whatever
// name the server gives; a download cut short leaves nothing; a notification on the
// test's bus names the file, and its click asks the desktop's file manager to show it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "file_manager_recorder.hpp"
#include "gui_support.hpp"
#include "loopback.hpp"
#include "notification_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FileManagerRecorder;
using test_support::NotificationRecorder;

constexpr const char* kTitle = "Lumoria";
constexpr int kCutPort = 3002;

fs::path home() { return std::getenv("HOME"); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What the folder holds: name to content (its size for a long one), hidden entries and
// folders included.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string content = e.is_directory() ? "<folder>" : read_file(e.path());
    if (content.size() > 100) content = "<" + std::to_string(content.size()) + " bytes>";
    out[e.path().filename().string()] = content;
  }
  return out;
}

// The user's download folder as the desktop names it ($XDG_CONFIG_HOME/user-dirs.dirs).
fs::path use_download_folder(const std::string& below_home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  write_file(fs::path(config) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/" + below_home + "\"\n");
  return home() / below_home;
}

// The service's page, which starts a download for each path in an iframe of its own.
std::string downloading_page(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "'" : ",'") + p + "'";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>downloads</title>"
         "<script src=\"/report.js\"></script></head><body><script>[" +
         list +
         "].forEach(function (u) { var f = document.createElement('iframe'); f.src = u;"
         " document.body.appendChild(f); }); report({page: 'started'});</script></body></html>";
}

std::vector<std::pair<std::string, std::string>> attachment(const std::string& filename) {
  return {{"Content-Disposition", "attachment; filename=\"" + filename + "\""}};
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(notifications.owned()) << "cannot own org.freedesktop.Notifications"; }
  void TearDown() override {
    if (!client) return;
    if (HasFailure()) gui::screenshot(gui::test_name());
    if (auto w = gui::wait_window(kTitle, 5s)) {
      ASSERT_TRUE(gui::request_close(w->id));
      EXPECT_EQ(client->wait_exit(20s), 0) << client->log();
    }
  }
  void start() {
    ASSERT_TRUE(gui::wait_display());
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
    ASSERT_TRUE(server.wait_report("started")) << client->log();
  }
  std::vector<NotificationRecorder::Shown> wait_notifications(std::size_t count) {
    return notifications.wait_shown(count, 30s);
  }

  NotificationRecorder notifications;
  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

// The first line of a download notification's body is the file's name.
std::string named_file(const NotificationRecorder::Shown& n) { return n.body.substr(0, n.body.find('\n')); }

TEST_F(Downloads, NeverTouchTheUsersFilesAndLandUnderAFreePlainName) {
  fs::path folder = use_download_folder("My Downloads");
  write_file(folder / "report.csv", "the user's own report\n");
  write_file(home() / "keep" / ".bashrc", "the user's shell\n");
  // Two downloads of one name at once, and names that try to leave the folder, hide or
  // hold a control character.
  server.add_page("/dl/report-a", "a,1\n", attachment("report.csv"));
  server.add_page("/dl/report-b", "b,2\n", attachment("report.csv"));
  server.add_page("/dl/climb", "climb\n", attachment("../../keep/.bashrc"));
  server.add_page("/dl/control", "control\n", attachment("a/b\x01" "c.txt"));
  server.add_page("/fr/rooms", downloading_page({"/dl/report-a", "/dl/report-b", "/dl/climb", "/dl/control"}));
  start();

  auto shown = wait_notifications(4);
  ASSERT_EQ(shown.size(), 4u) << client->log();
  std::map<std::string, std::string> expected{{"report.csv", "the user's own report\n"}};
  std::set<std::string> reports;
  for (const auto& n : shown) {
    SCOPED_TRACE(n.body);
    EXPECT_EQ(n.summary, "Download complete");
    EXPECT_NE(n.body.find("Saved in ~/My Downloads"), std::string::npos);
    std::string name = named_file(n);
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name[0], '.');
    for (unsigned char c : name) EXPECT_TRUE(c >= 0x20 && c != 0x7f && c != '/') << int(c);
    std::string content = read_file(folder / name);
    if (content == "a,1\n" || content == "b,2\n") reports.insert(name);
    expected[name] = content;
  }
  EXPECT_EQ(reports, (std::set<std::string>{"report (1).csv", "report (2).csv"}));
  // Exactly the user's file and the four downloads: no temporary file, nothing hidden.
  EXPECT_EQ(contents(folder), expected);
  std::set<std::string> bodies;
  for (const auto& [name, content] : expected) bodies.insert(content);
  EXPECT_EQ(bodies, (std::set<std::string>{"the user's own report\n", "a,1\n", "b,2\n", "climb\n", "control\n"}));
  EXPECT_EQ(read_file(home() / "keep" / ".bashrc"), "the user's shell\n");
  EXPECT_FALSE(fs::exists(home() / ".bashrc"));

  // The click on a notification shows its file in the file manager.
  FileManagerRecorder file_manager;
  ASSERT_TRUE(file_manager.owned());
  ASSERT_TRUE(notifications.invoke_action(1, "default"));
  auto items = file_manager.wait_shown(15s);
  ASSERT_TRUE(items) << client->log();
  char* uri = g_filename_to_uri((folder / named_file(shown[0])).c_str(), nullptr, nullptr);
  EXPECT_EQ(*items, std::vector<std::string>{uri});
  g_free(uri);
}

// The folder and the file are the user's like their others: made under the user's umask,
// not under the private one the client makes its profile with.
TEST_F(Downloads, WithoutADesktopDownloadFolderTheyGoToAHomeDownloadsFolderMadeForThem) {
  ASSERT_FALSE(fs::exists(home() / "Downloads"));
  ::umask(022);  // the client's, as a child of this process
  server.add_page("/dl/notes", "notes\n", attachment("notes.txt"));
  server.add_page("/fr/rooms", downloading_page({"/dl/notes"}));
  start();
  auto shown = wait_notifications(1);
  ASSERT_EQ(shown.size(), 1u) << client->log();
  EXPECT_EQ(shown[0].body, "notes.txt\nSaved in ~/Downloads");
  EXPECT_EQ(contents(home() / "Downloads"), (std::map<std::string, std::string>{{"notes.txt", "notes\n"}}));
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  EXPECT_EQ(mode_of(home() / "Downloads"), 0755u);
  EXPECT_EQ(mode_of(home() / "Downloads" / "notes.txt"), 0644u);
}

// A server that announces a large body and closes the connection part way.
class CutServer {
 public:
  CutServer() {
    test_support::ensure_loopback_up();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kCutPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~CutServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  int served() const { return served_; }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 50000000\r\n"
          "Content-Disposition: attachment; filename=\"broken.bin\"\r\nConnection: close\r\n\r\n";
      std::string body(256 * 1024, 'x');
      (void)!::write(fd, head.data(), head.size());
      for (size_t done = 0; done < body.size();) {
        ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      ++served_;
    }
  }
  int listener_ = -1;
  bool bound_ = false;
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST_F(Downloads, OneCutShortLeavesNothingAndKeepsTheUsersFileOfThatName) {
  fs::path folder = use_download_folder("Incoming");
  write_file(folder / "broken.bin", "the user's own\n");
  CutServer cut;
  ASSERT_TRUE(cut.bound());
  server.add_page("/fr/rooms", downloading_page({"http://localhost:" + std::to_string(kCutPort) + "/broken.bin"}));
  start();
  auto shown = wait_notifications(1);
  ASSERT_EQ(shown.size(), 1u) << client->log();
  EXPECT_EQ(shown[0].summary, "Download failed");
  EXPECT_EQ(named_file(shown[0]), "broken.bin");
  EXPECT_GE(cut.served(), 1);
  EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{{"broken.bin", "the user's own\n"}}));
}

}  // namespace
