// Downloads of the shell's web views: each goes into a hidden folder of its own inside
// the user's download folder and, once complete, is moved out under the first free name
// ("report.csv", "report (1).csv", ...), never over a file of the user's; a failed or
// cancelled one leaves nothing. A notification names the file, and its click shows the
// file in its folder.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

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

// Empties and removes a download's own folder: everything in it is the engine's files
// of this download (the part file, its ".wkdownload" and that one's backup).
void remove_temp_dir(const fs::path& dir) {
  if (dir.empty()) return;
  if (DIR* d = ::opendir(dir.c_str())) {
    int fd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(d);
  }
  // What cannot be removed stays hidden; the client writes no log.
  (void)::rmdir(dir.c_str());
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
  std::weak_ptr<AppCore> core;
  std::string name;        // sanitised, once the engine asked for a destination
  fs::path dir, temp_dir;  // the download folder; this download's own folder in it
  std::string fault;       // why we cancelled it ourselves
  bool failed = false;
};

void report_failure(Job& job, const std::string& why) {
  std::string body = job.name.empty() ? why : job.name + "\n" + why;
  notify(job.core, "Download failed", std::move(body), nullptr);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->name = download_file_name(suggested_name(download, suggested));
  auto dir = download_dir();
  if (!dir) {
    job->fault = dir.error();
    webkit_download_cancel(download);
    return TRUE;
  }
  job->dir = *dir;
  std::string pattern = (job->dir / kTempPrefix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    job->fault = "cannot write in " + job->dir.string() + ": " + errno_text(errno);
    webkit_download_cancel(download);
    return TRUE;
  }
  job->temp_dir = pattern;
  char* uri = g_filename_to_uri((job->temp_dir / kPartName).c_str(), nullptr, nullptr);
  // The engine creates the file exclusively and never removes one it did not make.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->failed = true;
  remove_temp_dir(job->temp_dir);
  job->temp_dir.clear();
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
    remove_temp_dir(job->temp_dir);
    job->temp_dir.clear();
    return report_failure(*job, "the server ended the download before all of it arrived");
  }
  // The engine made the file private, as it makes the profile's; a download is the
  // user's file like any other.
  (void)::chmod(part.c_str(), user_file_mode());
  auto placed = claim_free_name(
      job->name, [&](const std::string& candidate) { return move_no_replace(part, job->dir / candidate); });
  remove_temp_dir(job->temp_dir);
  job->temp_dir.clear();
  if (!placed) return report_failure(*job, placed.error());
  fs::path file = job->dir / *placed;
  notify(job->core, "Download complete", *placed + "\nSaved in " + folder_for_people(job->dir),
         [core = job->core, file] { show_in_folder(core, file); });
}

struct Watch {
  std::weak_ptr<AppCore> core;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* job = new Job{static_cast<Watch*>(data)->core, {}, {}, {}, {}, false};
  g_object_set_data_full(G_OBJECT(download), "lumoria-download", job,
                         [](gpointer p) { delete static_cast<Job*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), job);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), job);
}

}  // namespace

void watch_downloads(WebKitWebContext* context, const AppHandle& app) {
  g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), new Watch{app.core()},
                        [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, static_cast<GConnectFlags>(0));
}

}  // namespace shell::gtk
