// The shared web context: persistent website data under the local data folder, the
// local origin for embedded pages, the web-process extension of the page bridge, and
// the user's answers to the pages' permission requests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "backend_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/engine.hpp"
#include "shell/site_permissions.hpp"
#include "shell/json.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"
#include "webext/protocol.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExtensionFile = "lumoria_webext.so";

fs::path exe_dir() {
  auto path = program_path();
  return path ? path->parent_path() : fs::path();
}

// Found from the program's own place, so that a copied tree or a relocated prefix
// works and no build path is ever compiled in: the installed layout
// (<prefix>/<libdir>/lumoria-desktop beside <prefix>/bin), else a "webext" folder next to
// the program (the build tree links one there).
std::optional<fs::path> extension_dir() {
  std::error_code ec;
  fs::path exe = exe_dir();
  if (exe.empty()) return std::nullopt;
  for (fs::path dir : {exe / LUMORIA_WEBEXT_INSTALL_RELDIR, exe / "webext"}) {
    dir = fs::weakly_canonical(dir, ec);
    if (!ec && fs::is_regular_file(dir / kExtensionFile, ec)) return dir;
  }
  return std::nullopt;
}

Result<fs::path> cache_dir(const AppHandle& app) {
  auto base = cache_home();
  if (!base) return fail(base.error());
  return *base / app.config().identifier;
}

// ---------------------------------------------------------------- private files

// The profile's folders are the user's alone: cookies and storage are as good as a
// signed-in session. The engine makes its files with the process's umask, so the
// folders are what keeps them from other users; their contents are tightened as well,
// for profiles made before and what a run left.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
// A profile holds some thousands of entries; past these bounds the rest stays as it is
// (inside a private folder all the same).
constexpr int kMaxWalkDepth = 32;
constexpr std::size_t kMaxWalkEntries = 200000;

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), kPrivateDir) != 0 && errno != EEXIST)
    return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  // A folder of another user's (a profile made under sudo) is theirs to protect; the
  // client still runs on it, as before.
  (void)::chmod(dir.c_str(), kPrivateDir);
  return {};
}

// chmod of `name` in `dirfd`, which fstatat found not to be a link. Without /proc the C
// library cannot chmod without following links; the check before stands in then.
void set_mode(int dirfd, const char* name, mode_t mode) {
  if (::fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP) &&
      ::fchmodat(dirfd, name, mode, 0) != 0) {
    // Left as it is: another user's file is theirs to protect.
  }
}

// Folders 0700 and everything else 0600 beneath the folder `fd` (which this takes);
// links are neither followed nor changed.
void tighten_tree(int fd, int depth, std::size_t& budget) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (budget == 0) break;
    --budget;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 07777) != kPrivateFile) set_mode(fd, e->d_name, kPrivateFile);
      continue;
    }
    // Before opening it: a folder may have been left unreadable.
    if ((st.st_mode & 07777) != kPrivateDir) set_mode(fd, e->d_name, kPrivateDir);
    if (depth >= kMaxWalkDepth) continue;
    int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) tighten_tree(sub, depth + 1, budget);
  }
  ::closedir(dir);
}

void tighten_folder(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t budget = kMaxWalkEntries;
  tighten_tree(fd, 0, budget);
}

// ---------------------------------------------------------------- local origin

struct SchemeData {
  std::weak_ptr<AppCore> core;
};

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime,
            std::vector<unsigned char> body) {
  gsize size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<SchemeData*>(data)->core.lock();
  LocalResponse r = shell::serve_local(AppHandle(core), webkit_uri_scheme_request_get_uri(request));
  finish(request, r.status, r.reason.c_str(), r.mime, std::move(r.body));
}

}  // namespace

// ---------------------------------------------------------------- notification answers

namespace {

// a{sb}: the stored notification answers by origin.
GVariant* notification_decisions(const std::map<std::string, bool>& by_origin) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sb}"));
  for (auto& [origin, allowed] : by_origin) g_variant_builder_add(&b, "{sb}", origin.c_str(), allowed);
  return g_variant_builder_end(&b);
}

}  // namespace

void Profile::send_notification_decisions(const std::map<std::string, bool>& by_origin) {
  // Sent at once, so that the next document of any web process reads the new state.
  webkit_web_context_send_message_to_all_extensions(
      context_, webkit_user_message_new(ipc::kNotificationDecisionsMessage, notification_decisions(by_origin)));
}

Result<std::unique_ptr<Profile>> Profile::create(const AppHandle& app) {
  auto data_dir = app.local_data_dir();
  if (!data_dir) return fail(data_dir.error());
  auto cache = cache_dir(app);
  if (!cache) return fail(cache.error());
  fs::path web_data = *data_dir / "webview";
  fs::path web_cache = *cache / "webview";
  for (const fs::path& dir : {web_data, web_cache})
    if (auto made = make_private_dir(dir); !made) return fail(made.error());

  std::unique_ptr<Profile> p(new Profile);
  p->core_ = app.core();
  // Read before the first web process asks for the notification answers.
  (void)app.site_permissions();
  // The folders are private already; what lies in them is tightened beside the start.
  asio::post(app.runtime().blocking_executor(), [web_data, web_cache] {
    tighten_folder(web_data);
    tighten_folder(web_cache);
  });

  p->data_ = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                      web_data.c_str(), "base-cache-directory", web_cache.c_str(),
                                                      nullptr));
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(p->data_),
                                               (web_data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  p->context_ = webkit_web_context_new_with_website_data_manager(p->data_);
  watch_downloads(p->context_, app);

  // Before the first web view, so that its web process loads the extension.
  g_signal_connect(p->context_, "initialize-web-extensions", G_CALLBACK(&Profile::on_initialize_extensions), p.get());
  // The engine's own notification permission is left empty on purpose: a grant there
  // would let workers, service workers and pages outside the shell show notifications
  // past the client (unescaped, unjudged, kept after a reset). Pages have the client's
  // Notification, which reads the stored answers through the extension.

  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(p->context_, scheme.c_str(), on_local_request, new SchemeData{app.core()},
                                         [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(p->context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return p;
}

Profile::~Profile() {
  if (context_) g_object_unref(context_);
  if (data_) g_object_unref(data_);
}

// ---------------------------------------------------------------- pages outside the shell

GVariant* Profile::outside_page_ids() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("at"));
  for (auto& [view, id] : outside_pages_) g_variant_builder_add(&b, "t", id);
  return g_variant_builder_end(&b);
}

void Profile::broadcast_outside_pages() {
  webkit_web_context_send_message_to_all_extensions(
      context_, webkit_user_message_new(ipc::kOutsidePagesMessage, outside_page_ids()));
}

void Profile::add_outside_page(WebKitWebView* view) {
  outside_pages_[view] = webkit_web_view_get_page_id(view);
  g_signal_connect(view, "notify::page-id", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                     auto* p = static_cast<Profile*>(self);
                     p->outside_pages_[v] = webkit_web_view_get_page_id(v);
                     p->broadcast_outside_pages();
                   }),
                   this);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* v, gpointer self) {
                     auto* p = static_cast<Profile*>(self);
                     if (p->outside_pages_.erase(WEBKIT_WEB_VIEW(v))) p->broadcast_outside_pages();
                   }),
                   this);
  broadcast_outside_pages();
}

// Called for each new web process, before it loads anything.
void Profile::on_initialize_extensions(WebKitWebContext* context, gpointer self) {
  auto* p = static_cast<Profile*>(self);
  auto dir = extension_dir();
  if (!dir) {
    std::fprintf(stderr, "lumoria: the page bridge extension %s was not found; pages get no bridge\n",
                 kExtensionFile);
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, dir->c_str());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", ipc::kInitNativeName, g_variant_new_string(ipc::kNativeName));
  g_variant_builder_add(&b, "{sv}", ipc::kInitOutsidePages, p->outside_page_ids());
  std::map<std::string, bool> decisions;
  if (auto core = p->core_.lock()) decisions = AppHandle(core).site_permissions().of_kind("notifications");
  g_variant_builder_add(&b, "{sv}", ipc::kInitNotificationDecisions, notification_decisions(decisions));
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&b));
}

namespace {

// The engine keeps a page's microphone and camera grants for its later documents without
// asking again; ending the page's capture is what makes it forget them.
void forget_capture_grants(GtkWidget* widget, WebKitWebContext* context) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    auto* view = WEBKIT_WEB_VIEW(widget);
    if (webkit_web_view_get_context(view) == context) {
      webkit_web_view_set_microphone_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
      webkit_web_view_set_camera_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
      webkit_web_view_set_display_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    }
    return;
  }
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget),
                         +[](GtkWidget* child, gpointer c) {
                           forget_capture_grants(child, static_cast<WebKitWebContext*>(c));
                         },
                         context);
}

}  // namespace

void Profile::clear_website_data(std::function<void()> done) {
  auto* held = new std::function<void()>(std::move(done));
  webkit_website_data_manager_clear(
      data_, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      +[](GObject* manager, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
        // Failed or not, the clearing is over: what waits for it goes on.
        (void)webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
        if (*fn) (*fn)();
      },
      held);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) forget_capture_grants(GTK_WIDGET(w->data), context_);
  g_list_free(windows);
}

}  // namespace shell::gtk
