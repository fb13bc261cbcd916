// Downloads of the shell's web views: each goes into a hidden folder of its own inside
// the user's download folder and, once complete, is moved out under the first free name
// ("report.csv", "report (1).csv", ...), never over a file of the user's; a failed or
// cancelled one leaves nothing, nor does one the client's end cut short, and a folder a
// crash left is removed at the next start. The engine's rules decide which may start
// (shell/page_limits.hpp); none fills the disk. A notification names the file, and its
// click shows the file in its folder.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend_impl.hpp"
#include "shell/desktop_notification.hpp"
#include "shell/download_name.hpp"
#include "shell/notification.hpp"
#include "shell/runtime.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

// The engine writes the file here, inside the download's own folder; the folder's name
// starts with a dot, which no sanitised name does, so it never meets a user's file.
constexpr const char* kPartName = "part";
constexpr const char* kTempPrefix = ".lumoria-download-";

std::string errno_text(int err) { return std::strerror(err); }

// The XDG download folder, else ~/Downloads; made when it is missing.
Result<fs::path> download_dir() {
  fs::path dir;
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (xdg && g_path_is_absolute(xdg)) {
    dir = xdg;
  } else {
    dir = fs::path(g_get_home_dir()) / "Downloads";
  }
  // A folder of the user's like any other, not private as the profile's are (on the
  // loop thread, where the engine's processes are started).
  int made = 0;
  with_user_file_mask([&] { made = g_mkdir_with_parents(dir.c_str(), 0755); });
  if (made != 0) return fail("cannot create " + dir.string() + ": " + errno_text(errno));
  return dir;
}

// The file name the server gave, else the last segment of the URL's path.
std::string suggested_name(WebKitDownload* download, const char* suggested) {
  if (suggested && *suggested) return suggested;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed) return {};
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  std::string segment = path.substr(path.find_last_of('/') + 1);
  char* decoded = g_uri_unescape_string(segment.c_str(), nullptr);
  std::string out = decoded ? decoded : segment;
  g_free(decoded);
  return out;
}

// Moves `from` to `to` unless `to` exists: false when it does. No step can replace a
// file that appears at `to` meanwhile.
Result<bool> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return fail("cannot move the download to " + to.string() + ": " + errno_text(errno));
  // A file system without it: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Nor links (FAT): the name is taken first with an exclusive create, then filled.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail("cannot create " + to.string() + ": " + errno_text(errno));
  }
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return fail("cannot move the download to " + to.string() + ": " + errno_text(err));
  }
  return true;
}

// Empties a download's own folder, open as `fd` (which this closes): everything in it is
// the engine's files of one download (the part file, its ".wkdownload" and that one's
// backup). Links are removed, never followed; a folder in it is left.
void empty_folder(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

// Removes a download's own folder and all in it. The engine may still add a file while
// it stops, hence a second round.
void remove_temp_dir(const fs::path& dir) {
  if (dir.empty()) return;
  for (int round = 0; round < 2; ++round) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    empty_folder(fd);
    if (::rmdir(dir.c_str()) == 0 || errno != ENOTEMPTY) return;
  }
  // What cannot be removed stays hidden, for the next start; the client writes no log.
}

// Removes the download folders that no running client holds: the ones a crash or a kill
// left. Only folders of ours (the name, the owner, a folder and no link), and only what
// is in them.
void remove_stale_temp_dirs(const fs::path& downloads) {
  int parent = ::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  DIR* d = ::fdopendir(::dup(parent));
  std::vector<std::string> ours;
  if (d) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) ours.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(ours.begin(), ours.end());  // in a known order: one after another, by name
  for (const auto& name : ours) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A running download holds its folder's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    empty_folder(fd);
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  ::close(parent);
}

// A download stops before the file system it writes to has less free than this: the
// lesser of 1 GiB and 5% of its size.
constexpr std::uint64_t kFreeFloorMax = 1ull << 30;
constexpr std::uint64_t kFreeFloorPercent = 5;
// How often a running download looks at the free space.
constexpr std::uint64_t kFreeCheckEvery = 1ull << 20;

struct Space {
  std::uint64_t free = 0, floor = 0;
};
std::optional<Space> space_of(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  std::uint64_t size = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
  return Space{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize,
               std::min(kFreeFloorMax, size / 100 * kFreeFloorPercent)};
}

std::string disk_full_text(const fs::path& dir) {
  return "the disk of " + dir.string() + " is nearly full: the download stopped to keep some room free";
}

// "~/Downloads" for a folder in the home folder, else the full path.
std::string folder_for_people(const fs::path& dir) {
  fs::path home = g_get_home_dir();
  auto rel = dir.lexically_relative(home);
  if (!home.empty() && !rel.empty() && *rel.begin() != "..") return rel == "." ? "~" : "~/" + rel.string();
  return dir.string();
}

// Asks the desktop's file manager to show `file` selected in its folder; without one,
// opens the folder with the default handler.
void show_in_folder(std::weak_ptr<AppCore> weak, const fs::path& file) {
  char* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  char* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  struct Fallback {
    std::weak_ptr<AppCore> core;
    std::string folder_uri;
  };
  auto* fallback = new Fallback{std::move(weak), folder_uri ? folder_uri : ""};
  g_free(folder_uri);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus || !file_uri) {
    if (bus) g_object_unref(bus);
    g_free(file_uri);
    if (auto core = fallback->core.lock(); core && !fallback->folder_uri.empty())
      (void)AppHandle(core).open_url(fallback->folder_uri);
    delete fallback;
    return;
  }
  const char* uris[] = {file_uri, nullptr};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Fallback> f(static_cast<Fallback*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        g_clear_error(&error);
        auto core = f->core.lock();
        if (!core || f->folder_uri.empty()) return;
        (void)AppHandle(core).open_url(f->folder_uri);  // nothing more to try
      },
      fallback);
  g_free(file_uri);
  g_object_unref(bus);
}

// Sends the notification from the blocking pool: the service may be slow to answer, and
// the loop must not wait for it.
void notify(const std::weak_ptr<AppCore>& weak, std::string title, std::string body, std::function<void()> on_click) {
  auto core = weak.lock();
  if (!core) return;
  AppHandle app(core);
  Notification n = app_notification(app);
  n.title = std::move(title);
  n.body = std::move(body);
  n.on_click = std::move(on_click);
  asio::post(app.runtime().blocking_executor(), [app, n = std::move(n)] {
    (void)app.show_notification(n);  // the file is saved either way
  });
}

// One download, from its start to its end; lives as long as the engine's object.
struct Job {
  WebKitDownload* download = nullptr;  // not a reference: the engine's object holds the job
  std::weak_ptr<AppCore> core;
  std::string name;        // sanitised, once the engine asked for a destination
  fs::path dir, temp_dir;  // the download folder; this download's own folder in it
  int lock_fd = -1;        // holds temp_dir's lock while the download lives
  std::string fault;       // why we cancelled it ourselves
  bool failed = false;
  PageTicket ticket;  // its place among the running downloads
  std::uint64_t received = 0, checked_at = 0;

  ~Job() { drop_folder(); }
  void drop_folder() {
    remove_temp_dir(temp_dir);
    temp_dir.clear();
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    ticket.reset();
  }
};

// The downloads under way (loop thread), for the client's end; and whether it has come.
std::set<Job*>& live_jobs() {
  static std::set<Job*> jobs;
  return jobs;
}
bool g_ending = false;

void report_failure(Job& job, const std::string& why) {
  if (g_ending) return;
  std::string body = job.name.empty() ? why : job.name + "\n" + why;
  notify(job.core, "Download failed", std::move(body), nullptr);
}

void stop(Job& job, std::string why) {
  job.fault = std::move(why);
  webkit_download_cancel(job.download);
}

// Where an admitted download goes: its own new folder, locked while it lives.
void place(Job& job) {
  auto dir = download_dir();
  if (!dir) return stop(job, dir.error());
  job.dir = *dir;
  // One whose server announces more than the disk can spare would only be cut short.
  WebKitURIResponse* response = webkit_download_get_response(job.download);
  guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
  if (auto space = space_of(job.dir); space && announced > 0 && announced + space->floor > space->free)
    return stop(job, disk_full_text(job.dir));
  std::string pattern = (job.dir / kTempPrefix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return stop(job, "cannot write in " + job.dir.string() + ": " + errno_text(errno));
  job.temp_dir = pattern;
  job.lock_fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (job.lock_fd >= 0) (void)::flock(job.lock_fd, LOCK_EX | LOCK_NB);
  char* uri = g_filename_to_uri((job.temp_dir / kPartName).c_str(), nullptr, nullptr);
  // The engine creates the file exclusively and never removes one it did not make.
  webkit_download_set_allow_overwrite(job.download, FALSE);
  webkit_download_set_destination(job.download, uri);
  g_free(uri);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->name = download_file_name(suggested_name(download, suggested));
  // Decided later, maybe after asking the user: the engine waits for a destination.
  auto found = page_start_of(webkit_download_get_web_view(download), webkit_download_get_request(download),
                             std::nullopt);
  if (!found) {
    // Not from a page of ours (a view of no shell window): nobody asked for it.
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_ref(download);
  admit_download(found->first, std::move(found->second), [download](DownloadAdmission admission) {
    auto* job = static_cast<Job*>(g_object_get_data(G_OBJECT(download), "lumoria-download"));
    if (job && !job->failed && !g_ending) {
      if (!admission.ticket) {
        stop(*job, std::move(admission.tell_user));  // empty: refused without a word
      } else {
        job->ticket = std::move(admission.ticket);
        place(*job);
      }
    }
    g_object_unref(download);
  });
  return TRUE;
}

// Stops one that would leave its disk with too little free.
void on_received_data(WebKitDownload*, guint64 length, gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->received += length;
  if (job->received - job->checked_at < kFreeCheckEvery || job->temp_dir.empty() || !job->fault.empty()) return;
  job->checked_at = job->received;
  if (auto space = space_of(job->temp_dir); space && space->free < space->floor) stop(*job, disk_full_text(job->dir));
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->failed = true;
  job->drop_folder();
  if (!job->fault.empty()) return report_failure(*job, job->fault);
  // A download the user stopped needs no word; every other end is news to them.
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  report_failure(*job, error && error->message ? error->message : "the download did not complete");
}

// The engine ends a body that the server's closing cut short as if it were whole: a file
// shorter than the length the server announced is no download. (A coded body's length is
// that of the coding, which says nothing of the file's.)
bool cut_short(WebKitDownload* download, const fs::path& part) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
  if (announced == 0) return false;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  struct stat st {};
  return ::stat(part.c_str(), &st) != 0 || static_cast<guint64>(st.st_size) < announced;
}

// Also after "failed".
void on_finished(WebKitDownload* download, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->failed || job->temp_dir.empty()) return;
  fs::path part = job->temp_dir / kPartName;
  if (cut_short(download, part)) {
    job->drop_folder();
    return report_failure(*job, "the server ended the download before all of it arrived");
  }
  // The engine made the file private, as it makes the profile's; a download is the
  // user's file like any other.
  (void)::chmod(part.c_str(), user_file_mode());
  auto placed = claim_free_name(
      job->name, [&](const std::string& candidate) { return move_no_replace(part, job->dir / candidate); });
  job->drop_folder();
  if (!placed) return report_failure(*job, placed.error());
  fs::path file = job->dir / *placed;
  notify(job->core, "Download complete", *placed + "\nSaved in " + folder_for_people(job->dir),
         [core = job->core, file] { show_in_folder(core, file); });
}

struct Watch {
  std::weak_ptr<AppCore> core;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* job = new Job;
  job->download = download;
  job->core = static_cast<Watch*>(data)->core;
  live_jobs().insert(job);
  g_object_set_data_full(G_OBJECT(download), "lumoria-download", job, [](gpointer p) {
    auto* j = static_cast<Job*>(p);
    live_jobs().erase(j);
    delete j;
  });
  if (g_ending) return webkit_download_cancel(download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job);
  g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);
}

}  // namespace

void watch_downloads(WebKitWebContext* context, const AppHandle& app) {
  // What a crash left; the folder is not made for it.
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path dir = xdg && g_path_is_absolute(xdg) ? fs::path(xdg) : fs::path(g_get_home_dir()) / "Downloads";
  asio::post(app.runtime().blocking_executor(), [dir] { remove_stale_temp_dirs(dir); });
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), new Watch{app.core()},
                        [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, static_cast<GConnectFlags>(0));
}

void end_downloads() {
  g_ending = true;
  std::vector<Job*> jobs(live_jobs().begin(), live_jobs().end());
  // Held, so that no job goes while this works on them.
  for (Job* job : jobs) g_object_ref(job->download);
  for (Job* job : jobs) {
    if (!job->failed) webkit_download_cancel(job->download);
    job->drop_folder();
  }
  for (Job* job : jobs) g_object_unref(job->download);
}

}  // namespace shell::gtk
