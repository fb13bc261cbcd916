// What a page starts that the user did not ask for, in the real client: a hidden foreign
// frame's downloads and windows without a click are refused while the service's own go
// on; a document's automatic downloads stop at a question; the windows a page has open
// are bounded; and no hidden download folder outlives the client, one a crash left
// included, nor does a download fill the disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "gui_support.hpp"
#include "loopback.hpp"
#include "notification_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::NotificationRecorder;

// Title of the client's main window; quit() finds the window to close by it, and the tests count
// windows titled "Popup" and "Downloads" the same way.
constexpr const char* kTitle = "Lumoria";
constexpr int kEndlessPort = 3003;
// Origin given to the hidden frame's src in the two foreign-frame tests, so the frame's content
// comes from somewhere other than the page that embeds it.
constexpr const char* kForeign = "http://127.0.0.1:3001";

fs::path home() { return std::getenv("HOME"); }

// A file that cannot be opened reads as an empty string instead of throwing, so a check on a
// missing file fails on its content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are made first, and an existing file is truncated and overwritten.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Names in the folder, hidden ones included.
std::set<std::string> names(const fs::path& dir) {
  // The error_code overload makes a missing folder, or a path that is a file, yield an empty set
  // instead of throwing; the waits below rely on that while the client is still making or removing
  // folders.
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}


// The folder is made ahead of the client, so names() lists it from the start and the user's own
// files can be written into it first.
fs::path download_folder() {
  fs::path dir = home() / "Downloads";
  fs::create_directories(dir);
  return dir;
}

// Header list that makes the test server answer a path as a download with this suggested name.
std::vector<std::pair<std::string, std::string>> attachment(const std::string& filename) {
  return {{"Content-Disposition", "attachment; filename=\"" + filename + "\""}};
}

// Every page loads /report.js before body_script; that is the only script loaded before it, so
// report() and sleep() used by the scripts below must come from it.
std::string html(const std::string& title, const std::string& body_script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><script src=\"/report.js\"></script></head><body><script>" + body_script +
         "</script></body></html>";
}

// A script that starts a download for each path in an iframe of its own.
std::string frame_downloads(const std::string& path, int count) {
  // Each iframe gets its own query, path?0 up to path?(count-1), so e.g. count 8 makes eight
  // distinct requests, /dl/part?0 to /dl/part?7.
  return "for (var i = 0; i < " + std::to_string(count) +
         "; ++i) { var f = document.createElement('iframe'); f.src = '" + path +
         "?' + i; document.body.appendChild(f); }";
}

// A server whose body never ends: it writes until the client goes, paced so as not to
// fill a memory-backed folder, or at full speed.
class EndlessServer {
 public:
  // The serving thread starts even when bind or listen failed; its accept then fails and the
  // thread ends, so callers check bound() before relying on the server.
  explicit EndlessServer(bool paced) : paced_(paced) {
    test_support::ensure_loopback_up();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kEndlessPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends the send loop, and shutting the listener down wakes a thread still blocked in
  // accept, so the join below returns.
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  // Counts bytes handed to send, chunk framing included.
  std::uint64_t sent() const { return sent_; }

 private:
  // Only one connection is ever served; once it ends the thread returns.
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    // Reads only up to the end of the request headers; EOF or an error stops early and the
    // response is sent anyway.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Chunked with no Content-Length, so the client cannot know the size and must decide for
    // itself when to stop.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
        "Content-Disposition: attachment; filename=\"endless.bin\"\r\n\r\n";
    (void)!::write(fd, head.data(), head.size());
    std::string chunk(64 * 1024, 'x');
    // The size line is hexadecimal: 0x10000 is 65536, the 64 * 1024 bytes of the chunk.
    std::string framed = "10000\r\n" + chunk + "\r\n";
    while (!stop_) {
      // MSG_NOSIGNAL turns a client that went away into an error return rather than SIGPIPE in the
      // test process; the loop then ends.
      ssize_t n = ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::uint64_t>(n);
      // Paced, at most one 64 KiB chunk per 10 ms, about 6.5 MB a second.
      if (paced_) std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  }
  bool paced_;
  int listener_ = -1;
  bool bound_ = false;
  // Atomic because the test thread sets stop_ and reads sent_ while the serving thread runs.
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

class PageStarts : public ::testing::Test {
 protected:
  // The recorder must hold the name before the client starts, or the notification counts in the
  // tests see nothing.
  void SetUp() override { ASSERT_TRUE(notifications.owned()) << "cannot own org.freedesktop.Notifications"; }
  // A client that already exited, as after a kill, is not asked to close again.
  void TearDown() override {
    if (!client) return;
    if (HasFailure()) gui::screenshot(gui::test_name());
    if (client->running()) quit();
  }
  // Unlike a start that waits for a page, each test waits for its own report.
  void start() {
    ASSERT_TRUE(gui::wait_display());
    client = std::make_unique<gui::Child>(GUI_CLIENT_EXE, std::vector<std::string>{}, gui::test_name());
  }
  // As the user quits: the main window closed.
  void quit() {
    auto w = gui::wait_window(kTitle, 10s);
    ASSERT_TRUE(w) << client->log();
    ASSERT_TRUE(gui::request_close(w->id));
    EXPECT_EQ(client->wait_exit(30s), 0) << client->log();
  }

  // Members are destroyed in reverse order: client first, then server, then notifications.
  NotificationRecorder notifications;
  gui::TestServer server;
  std::unique_ptr<gui::Child> client;
};

// The page waits until the server has seen /dl/ad-self, the frame's last attempt, made 100 ms
// after the others, so its own download starts after every attempt of the frame and must be the
// only one saved.
TEST_F(PageStarts, AHiddenForeignFrameStartsNoDownloadByItselfWhileTheServicePageDoes) {
  fs::path folder = download_folder();
  constexpr int kTries = 12;
  server.add_page("/dl/ad-report", "ad\n", attachment("report.csv"));
  server.add_page("/dl/ad-self", "ad\n", attachment("report.csv"));
  server.add_page("/dl/own", "own\n", attachment("own.csv"));
  // Nested frames, its own navigation and a blob link clicked by script: every way a
  // frame starts a download without a click.
  server.add_page("/ads.html",
                  html("ads", frame_downloads("/dl/ad-report", kTries) +
                                  "var a = document.createElement('a'); a.download = 'blob.csv';"
                                  "a.href = URL.createObjectURL(new Blob(['blob'])); document.body.appendChild(a);"
                                  "a.click(); setTimeout(function () { location = '/dl/ad-self'; }, 100);"
                                  "report({page: 'ads'});"));
  // The service page starts its own once the frame's requests were all answered.
  server.add_page("/fr/rooms",
                  html("Lumoria",
                       "var f = document.createElement('iframe'); f.style.display = 'none';"
                       "f.src = '" + std::string(kForeign) + "/ads.html'; document.body.appendChild(f);"
                       "(async function () {"
                       "  for (;;) {"
                       "    var r = await fetch('/__requested?path=' + encodeURIComponent('/dl/ad-self'));"
                       "    if ((await r.text()) === 'yes') break;"
                       "    await sleep(50);"
                       "  }"
                       "  await sleep(0);" +
                       frame_downloads("/dl/own", 1) + "  report({page: 'own'});"
                       "})();"));
  start();
  ASSERT_TRUE(server.wait_report("ads")) << client->log();
  ASSERT_TRUE(server.wait_report("own")) << client->log();
  // Only one notification is awaited here; the count is checked again after quit so a late one
  // from a refused download would still fail the test.
  auto shown = notifications.wait_shown(1, 30s);
  ASSERT_EQ(shown.size(), 1u) << client->log();
  EXPECT_EQ(shown[0].summary, "Download complete");
  EXPECT_EQ(shown[0].body.substr(0, shown[0].body.find('\n')), "own.csv");
  // No "Downloads" question window may appear for the frame's attempts: they are refused outright.
  EXPECT_TRUE(gui::top_windows(std::string("Downloads")).empty()) << "refused without a question";
  quit();
  // The hidden frame's report.csv and blob.csv must be absent, and so must any hidden download
  // folder.
  EXPECT_EQ(names(folder), (std::set<std::string>{"own.csv"}));
  EXPECT_EQ(read_file(folder / "own.csv"), "own\n");
  EXPECT_EQ(notifications.shown().size(), 1u) << "nothing said of the refused ones";
}

// Eight downloads from one document: five go through without a question, the sixth raises it, and
// closing the question window counts as no, so the three waiting ones are never saved.
TEST_F(PageStarts, ADocumentsSixthAutomaticDownloadAsksAndAClosedQuestionRefusesTheRest) {
  fs::path folder = download_folder();
  server.add_page("/dl/part", "part\n", attachment("part.txt"));
  server.add_page("/fr/rooms", html("Lumoria", frame_downloads("/dl/part", 8) + "report({page: 'rooms'});"));
  start();
  ASSERT_TRUE(server.wait_report("rooms")) << client->log();
  auto question = gui::wait_window("Downloads", 30s);
  ASSERT_TRUE(question) << client->log();
  auto shown = notifications.wait_shown(5, 30s);
  ASSERT_EQ(shown.size(), 5u) << client->log();
  gui::screenshot(gui::test_name());  // the question over the window, for the record
  ASSERT_TRUE(gui::request_close(question->id));
  // The question must be gone before quitting, so the exit does not race an open dialog.
  ASSERT_TRUE(gui::wait_window_count("Downloads", 0, 10s));
  quit();
  // Checked after quit, so downloads refused at the question cannot still land.
  EXPECT_EQ(names(folder).size(), 5u);
  EXPECT_EQ(notifications.shown().size(), 5u);
}

// Same eight downloads as above, but Yes lets the three held at the question finish.
TEST_F(PageStarts, AYesToTheQuestionLetsTheWaitingDownloadsGoOn) {
  fs::path folder = download_folder();
  server.add_page("/dl/part", "part\n", attachment("part.txt"));
  server.add_page("/fr/rooms", html("Lumoria", frame_downloads("/dl/part", 8) + "report({page: 'rooms'});"));
  start();
  ASSERT_TRUE(server.wait_report("rooms")) << client->log();
  auto question = gui::wait_window("Downloads", 30s);
  ASSERT_TRUE(question) << client->log();
  ASSERT_EQ(notifications.wait_shown(5, 30s).size(), 5u) << client->log();
  // Enter would answer no: the Yes button is taken by its mnemonic.
  ASSERT_TRUE(gui::press_keys(*question, "alt+y"));
  // wait_shown counts from the client's start: 5 before the answer, 8 once the waiting three are
  // done.
  auto shown = notifications.wait_shown(8, 30s);
  EXPECT_EQ(shown.size(), 8u) << client->log();
  EXPECT_TRUE(gui::wait_window_count("Downloads", 0, 10s));
  quit();
  EXPECT_EQ(names(folder).size(), 8u);
}

// window.open returns null when refused, so the counts report how many opened: none of the frame's
// 50, eight of the page's 12.
TEST_F(PageStarts, AForeignFrameOpensNoWindowByItselfAndThePageHasEightOpenAtMost) {
  server.add_page("/popup.html", html("Popup", ""));
  server.add_page("/ads.html", html("ads",
                                    "var opened = 0;"
                                    "for (var i = 0; i < 50; ++i) if (window.open('/popup.html?' + i)) ++opened;"
                                    "report({page: 'ads', opened: opened});"));
  server.add_page("/fr/rooms",
                  html("Lumoria",
                       "var f = document.createElement('iframe'); f.style.display = 'none';"
                       "f.src = '" + std::string(kForeign) + "/ads.html'; document.body.appendChild(f);"
                       "(async function () {"
                       "  for (;;) {"
                       "    var r = await fetch('/__requested?path=' + encodeURIComponent('/ads.html'));"
                       "    if ((await r.text()) === 'yes') break;"
                       "    await sleep(50);"
                       "  }"
                       "  var opened = 0;"
                       "  for (var i = 0; i < 12; ++i) if (window.open('/popup.html?own' + i)) ++opened;"
                       "  report({page: 'rooms', opened: opened});"
                       "})();"));
  start();
  auto ads = server.wait_report("ads");
  auto rooms = server.wait_report("rooms");
  ASSERT_TRUE(ads && rooms) << client->log();
  EXPECT_EQ((*ads)["opened"], 0);
  EXPECT_EQ((*rooms)["opened"], 8);
  EXPECT_TRUE(gui::wait_window_count("Popup", 8, 30s));
  // No /popup.html request arrived on gui::kOtherPort, so none of the frame's attempts reached the
  // network.
  for (const auto& r : server.requests())
    EXPECT_FALSE(r.port == gui::kOtherPort && r.path == "/popup.html") << "a window the frame opened";
  quit();
}

// Quitting while the endless download runs must remove its hidden folder and leave the user's file
// untouched.
TEST_F(PageStarts, QuitDuringADownloadLeavesNoHiddenFolder) {
  fs::path folder = download_folder();
  write_file(folder / "mine.txt", "the user's\n");
  EndlessServer endless(true);
  ASSERT_TRUE(endless.bound());
  server.add_page("/fr/rooms",
                  html("Lumoria", frame_downloads("http://localhost:" + std::to_string(kEndlessPort) + "/endless", 1)));
  start();
  // Under way: its folder holds a part of it.
  ASSERT_TRUE(gui::wait_for(
      [&] {
        for (const auto& n : names(folder))
          if (n.rfind(".lumoria-download-", 0) == 0 && !names(folder / n).empty()) return true;
        return false;
      },
      30s))
      << client->log();
  quit();
  EXPECT_EQ(names(folder), (std::set<std::string>{"mine.txt"}));
  EXPECT_TRUE(notifications.shown().empty()) << "the user ended it";
}

TEST_F(PageStarts, AStartRemovesTheFoldersACrashLeftAndNothingElse) {
  fs::path folder = download_folder();
  // A client killed during a download leaves its folder.
  {
    EndlessServer endless(true);
    ASSERT_TRUE(endless.bound());
    server.add_page("/fr/rooms", html("Lumoria", frame_downloads("http://localhost:" +
                                                                     std::to_string(kEndlessPort) + "/endless", 1)));
    start();
    ASSERT_TRUE(gui::wait_for([&] { return !names(folder).empty(); }, 30s)) << client->log();
    // SIGKILL gives the client no chance to clean up, which is how its hidden folder is left
    // behind.
    ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
    ASSERT_TRUE(client->wait_exit(20s));
    // The killed child is dropped before the second start(), which makes a new one.
    client.reset();
  }
  // Exactly one entry, the killed client's hidden folder; its name is kept to check that the next
  // start removes it.
  auto left = names(folder);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(left.begin()->rfind(".lumoria-download-", 0), 0u) << *left.begin();

  fs::path keep = home() / "keep";
  write_file(keep / "notes.txt", "the user's notes\n");
  // Folders with parts in them, as a crash leaves them (the last by name is looked at last).
  write_file(folder / ".lumoria-download-a1b2c3" / "part", "half\n");
  write_file(folder / ".lumoria-download-a1b2c3" / "part.wkdownload", "state\n");
  write_file(folder / ".lumoria-download-zzzzzz" / "part", "half\n");
  // What is not ours to remove: a link of that name, a file of that name, a folder
  // another running client holds.
  fs::create_directory_symlink(keep, folder / ".lumoria-download-link");
  write_file(folder / ".lumoria-download-file", "a file of the user's\n");
  write_file(folder / ".lumoria-download-held" / "part", "running\n");
  // An exclusive flock on the folder stands for another running client; it is held until after
  // quit so the whole second run sees it held.
  int held = ::open((folder / ".lumoria-download-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  server.add_page("/fr/rooms", html("Lumoria", "report({page: 'rooms'});"));
  start();
  ASSERT_TRUE(server.wait_report("rooms")) << client->log();
  // Once this last-by-name folder is gone, the start's sweep has passed the others, so the checks
  // that follow do not race it.
  EXPECT_TRUE(gui::wait_for([&] { return !fs::exists(folder / ".lumoria-download-zzzzzz"); }, 30s)) << client->log();
  EXPECT_FALSE(fs::exists(folder / *left.begin())) << "the killed client's";
  quit();
  ::close(held);
  // Only the three that are not the client's to remove remain; both crash-left folders are gone.
  EXPECT_EQ(names(folder), (std::set<std::string>{".lumoria-download-link", ".lumoria-download-file",
                                                  ".lumoria-download-held"}));
  EXPECT_EQ(read_file(keep / "notes.txt"), "the user's notes\n");
  EXPECT_EQ(read_file(folder / ".lumoria-download-file"), "a file of the user's\n");
  EXPECT_EQ(read_file(folder / ".lumoria-download-held" / "part"), "running\n");
}

TEST_F(PageStarts, ADownloadThatNeverEndsStopsBeforeItFillsTheDisk) {
  fs::path folder = download_folder();
  // A small disk of its own (the test runs in a mount namespace of its own).
  if (::mount("lumoria-small-disk", folder.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small disk here: " << std::strerror(errno);
  // Detached at scope end, also when an ASSERT returns early, so the small disk never outlives the
  // test.
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{folder};
  // Unpaced, so the download reaches the small disk's limit quickly.
  EndlessServer endless(false);
  ASSERT_TRUE(endless.bound());
  server.add_page("/fr/rooms",
                  html("Lumoria", frame_downloads("http://localhost:" + std::to_string(kEndlessPort) + "/endless", 1)));
  start();
  auto shown = notifications.wait_shown(1, 60s);
  ASSERT_EQ(shown.size(), 1u) << client->log();
  EXPECT_EQ(shown[0].summary, "Download failed");
  // The body names the file and the mounted folder's path.
  EXPECT_EQ(shown[0].body, "endless.bin\nthe disk of " + folder.string() +
                               " is nearly full: the download stopped to keep some room free");
  // names() lists hidden entries too, so this also requires the hidden download folder to be gone.
  EXPECT_TRUE(gui::wait_for([&] { return names(folder).empty(); }, 10s)) << "nothing of it is left";
  quit();
}

}  // namespace
