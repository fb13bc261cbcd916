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
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "backend_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/json.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"
#include "webext/protocol.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExtensionFile = "lumoria_webext.so";
constexpr const char* kDecisionsFile = "site-permissions.json";

fs::path exe_dir() {
  auto self = platform::program_path();
  return self ? self->parent_path() : fs::path();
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
  auto base = platform::cache_home();
  if (!base) return fail(base.error());
  return *base / app.config().identifier;
}

std::string origin_of(const char* uri) {
  if (!uri || !*uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  char* text = webkit_security_origin_to_string(origin);
  std::string out = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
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

void serve_local(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<SchemeData*>(data)->core.lock();
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::vector<unsigned char>> body;
  std::string key;
  if (core && url && is_local_page(*url)) {
    AppHandle app(core);
    if (char* decoded = g_uri_unescape_string(url->path().c_str(), nullptr)) {
      key = decoded;
      g_free(decoded);
    }
    if (key.empty() || key == "/") key = "/index.html";
    if (const AssetOps* ops = app.context().asset_ops) body = ops->get(app.context().assets, key);
  }
  if (!body) {
    std::string text = "not found";
    finish(request, 404, "Not Found", "text/plain", std::vector<unsigned char>(text.begin(), text.end()));
    return;
  }
  finish(request, 200, "OK", asset_mime_type(key), std::move(*body));
}

}  // namespace

// ---------------------------------------------------------------- permission decisions

// Per origin, per kind ("microphone", "camera", "screen", "notifications",
// "location"): allowed or refused. Kept in a small JSON file of the local data folder.
struct Profile::Decisions {
  fs::path file;
  std::map<std::string, std::map<std::string, bool>> by_origin;
  // The web processes hear the notification decisions: each document's script reads its
  // own origin's from its start.
  WebKitWebContext* context = nullptr;

  void load() {
    std::ifstream in(file);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = parse_json(ss.str());
    if (!doc || !doc->is_object()) return;
    for (auto& [origin, kinds] : doc->items()) {
      if (!kinds.is_object()) continue;
      for (auto& [kind, allowed] : kinds.items())
        if (allowed.is_boolean()) by_origin[origin][kind] = allowed.get<bool>();
    }
  }

  void save() const {
    Json doc = Json::object();
    for (auto& [origin, kinds] : by_origin)
      for (auto& [kind, allowed] : kinds) doc[origin][kind] = allowed;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path tmp = file;
    tmp += ".tmp";
    // Private from its first byte: the store says which sites may use the camera.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
    if (fd < 0) return;
    ::fchmod(fd, kPrivateFile);
    std::string text = to_json_text(doc);
    bool written = true;
    for (std::size_t done = 0; written && done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || !written) return;
    fs::rename(tmp, file, ec);
  }

  void clear() {
    by_origin.clear();
    std::error_code ec;
    fs::remove(file, ec);
    send_notification_decisions();
  }

  std::optional<bool> get(const std::string& origin, const std::string& kind) const {
    auto o = by_origin.find(origin);
    if (o == by_origin.end()) return std::nullopt;
    auto k = o->second.find(kind);
    if (k == o->second.end()) return std::nullopt;
    return k->second;
  }

  void set(const std::string& origin, const std::vector<std::string>& kinds, bool allowed) {
    for (auto& k : kinds) by_origin[origin][k] = allowed;
    save();
    if (std::find(kinds.begin(), kinds.end(), "notifications") != kinds.end()) send_notification_decisions();
  }

  // a{sb}: every stored notification decision by origin.
  GVariant* notification_decisions() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sb}"));
    for (auto& [origin, kinds] : by_origin)
      if (auto it = kinds.find("notifications"); it != kinds.end())
        g_variant_builder_add(&b, "{sb}", origin.c_str(), it->second);
    return g_variant_builder_end(&b);
  }

  // Sent at once, so that the next document of any web process reads the new state.
  void send_notification_decisions() const {
    if (!context) return;
    webkit_web_context_send_message_to_all_extensions(
        context, webkit_user_message_new(ipc::kNotificationDecisionsMessage, notification_decisions()));
  }

  // Origins with a stored notification decision, for the web process's initial state.
  void notification_origins(GList** allowed, GList** refused) const {
    for (auto& [origin, kinds] : by_origin) {
      auto it = kinds.find("notifications");
      if (it == kinds.end()) continue;
      WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(origin.c_str());
      if (!o) continue;
      if (it->second) {
        *allowed = g_list_prepend(*allowed, o);
      } else {
        *refused = g_list_prepend(*refused, o);
      }
    }
  }
};

namespace {

// The web process's starting state of Notification.permission, from the stored answers.
void on_initialize_notifications(WebKitWebContext* context, gpointer data) {
  auto* d = static_cast<Profile::Decisions*>(data);
  GList *allowed = nullptr, *refused = nullptr;
  d->notification_origins(&allowed, &refused);
  webkit_web_context_initialize_notification_permissions(context, allowed, refused);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
  g_list_free_full(refused, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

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
  p->decisions_ = std::make_unique<Decisions>();
  p->decisions_->file = *data_dir / kDecisionsFile;
  if (::fchmodat(AT_FDCWD, p->decisions_->file.c_str(), kPrivateFile, AT_SYMLINK_NOFOLLOW) != 0) {
    // None yet, or another user's: nothing to tighten.
  }
  p->decisions_->load();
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
  p->decisions_->context = p->context_;
  watch_downloads(p->context_, app);

  // Before the first web view, so that its web process loads the extension.
  g_signal_connect(p->context_, "initialize-web-extensions", G_CALLBACK(&Profile::on_initialize_extensions), p.get());
  g_signal_connect(p->context_, "initialize-notification-permissions", G_CALLBACK(on_initialize_notifications),
                   p->decisions_.get());

  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(p->context_, scheme.c_str(), serve_local, new SchemeData{app.core()},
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
  g_variant_builder_add(&b, "{sv}", ipc::kInitNotificationDecisions, p->decisions_->notification_decisions());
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

void Profile::clear_browsing_data() {
  webkit_website_data_manager_clear(data_, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  decisions_->clear();
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) forget_capture_grants(GTK_WIDGET(w->data), context_);
  g_list_free(windows);
}

// ---------------------------------------------------------------- permission requests

std::optional<bool> Profile::decision(const std::string& origin, const std::string& kind) const {
  return decisions_->get(origin, kind);
}

namespace {

// "use your microphone and camera", "show notifications", "know your location".
std::string describe(const std::vector<std::string>& kinds) {
  if (kinds.size() == 1 && kinds[0] == "notifications") return "show notifications";
  if (kinds.size() == 1 && kinds[0] == "location") return "know your location";
  std::string text = "use your ";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) text += i + 1 == kinds.size() ? " and " : ", ";
    text += kinds[i];
  }
  return text;
}

std::string asking_key(const std::string& origin, const std::vector<std::string>& kinds) {
  std::string key = origin;
  for (auto& k : kinds) key += "\n" + k;
  return key;
}

struct Ask {
  Profile* profile;  // outlives its windows and so their dialogs
  std::string origin;
  std::vector<std::string> kinds;
};

}  // namespace

void Profile::ask(GtkWindow* parent, const std::string& origin, std::vector<std::string> kinds,
                  std::function<void(std::optional<bool>)> answer) {
  bool all_known = true, all_allowed = true;
  for (auto& k : kinds) {
    auto d = decisions_->get(origin, k);
    if (!d) all_known = false;
    if (d && !*d) all_allowed = false;
  }
  if (!all_allowed) return answer(false);
  if (all_known) return answer(true);

  // One question per site and kinds: later askers wait for the dialog already shown.
  auto& waiting = asking_[asking_key(origin, kinds)];
  waiting.push_back(std::move(answer));
  if (waiting.size() > 1) return;

  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Allow %s to %s?", origin.c_str(),
                             describe(kinds).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Your answer is remembered for this site until you reset its permissions.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Block", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_title(GTK_WINDOW(dialog), "Permission request");
  auto* ask = new Ask{this, origin, std::move(kinds)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* a = static_cast<Ask*>(data);
                     std::optional<bool> given;
                     // Closing the dialog without an answer refuses this once and stores nothing.
                     if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
                       given = response == GTK_RESPONSE_ACCEPT;
                       a->profile->decisions_->set(a->origin, a->kinds, *given);
                     }
                     auto node = a->profile->asking_.extract(asking_key(a->origin, a->kinds));
                     delete a;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (node)
                       for (auto& fn : node.mapped()) fn(given);
                   }),
                   ask);
  gtk_widget_show_all(dialog);
}

gboolean Profile::handle_permission_request(WebKitWebView* view, WebKitPermissionRequest* request) {
  std::vector<std::string> kinds;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) kinds.emplace_back("screen");
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.emplace_back("microphone");
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.emplace_back("camera");
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kinds.emplace_back("notifications");
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.emplace_back("location");
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names follow an earlier grant of a microphone or camera; never asked alone.
    std::string origin = origin_of(webkit_web_view_get_uri(view));
    bool granted = decisions_->get(origin, "microphone").value_or(false) ||
                   decisions_->get(origin, "camera").value_or(false);
    if (granted) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  if (kinds.empty()) return FALSE;  // the engine's default: refused

  std::string origin = origin_of(webkit_web_view_get_uri(view));
  if (origin.empty()) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  auto* held = WEBKIT_PERMISSION_REQUEST(g_object_ref(request));
  ask(parent, origin, std::move(kinds), [held](std::optional<bool> allowed) {
    if (allowed.value_or(false)) {
      webkit_permission_request_allow(held);
    } else {
      webkit_permission_request_deny(held);
    }
    g_object_unref(held);
  });
  return TRUE;
}

}  // namespace shell::gtk
