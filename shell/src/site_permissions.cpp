/*
 * Keeps per-origin, per-kind yes/no answers in by_origin_ under mutex_. They are loaded from a
 * JSON store when constructed, and the whole map is rewritten on each set(), which undoes the
 * change in memory if the write fails. ask() answers from stored decisions where it can. Otherwise
 * it queues callers under one key per origin and kind list, so only the first one reaches the
 * backend, and the user's answer goes to all of them. Changes that touch notifications are pushed
 * back to the backend through changed().
 */
#include "shell/site_permissions.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "shell/backend.hpp"
#include "shell/json.hpp"
#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotifications = "notifications";

// The kinds' order is part of the key: ["camera","microphone"] and ["microphone","camera"] are
// asked separately.
std::string asking_key(const std::string& origin, const std::vector<std::string>& kinds) {
  std::string key = origin;
  for (auto& k : kinds) key += "\n" + k;
  return key;
}

// "use your microphone and camera", "show notifications", "know your location".
std::string describe(const std::vector<std::string>& kinds) {
  // For ["microphone","camera","location"] the loop below gives "use your microphone, camera and
  // location"; a lone "camera" gives "use your camera".
  if (kinds.size() == 1 && kinds[0] == kNotifications) return "show notifications";
  if (kinds.size() == 1 && kinds[0] == "location") return "know your location";
  std::string text = "use your ";
  for (size_t i = 0; i < kinds.size(); ++i) {
    // The separator before item i is " and " only for the last one: with three kinds, i=1 gets ",
    // " and i=2 gets " and ".
    if (i) text += i + 1 == kinds.size() ? " and " : ", ";
    text += kinds[i];
  }
  return text;
}

}  // namespace

SitePermissions::SitePermissions(Backend& backend, fs::path file) : backend_(backend), file_(std::move(file)) {
  load();
}

std::string SitePermissions::question_text(const std::string& origin, const std::vector<std::string>& kinds) {
  return "Allow " + origin + " to " + describe(kinds) + "?";
}

void SitePermissions::load() {
  // An empty path means no store: nothing is loaded, and save() writes nothing.
  if (file_.empty()) return;
  // The store says which sites may use the camera: an older, wider file is made private.
  std::error_code ec;
  // Errors are kept in ec and ignored; nofollow changes a symlink itself rather than what it
  // points to.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  auto text = read_file(file_, kMaxStoreBytes);
  if (!text) return;
  auto doc = parse_json_bounded(*text);
  if (!doc || !doc->is_object()) return;
  // Non-object entries and non-boolean values are skipped, so a partly malformed file keeps its
  // well-formed answers.
  for (auto& [origin, kinds] : doc->items()) {
    if (!kinds.is_object()) continue;
    for (auto& [kind, allowed] : kinds.items())
      if (allowed.is_boolean()) by_origin_[origin][kind] = allowed.get<bool>();
  }
}

// Reads by_origin_ without locking: set() calls it with mutex_ already held.
Status SitePermissions::save() const {
  if (file_.empty()) return {};
  Json doc = Json::object();
  for (auto& [origin, kinds] : by_origin_)
    for (auto& [kind, allowed] : kinds) doc[origin][kind] = allowed;
  std::error_code ec;
  // A folder that cannot be made is not reported here; it shows up as write_private_file's error.
  fs::create_directories(file_.parent_path(), ec);
  return write_private_file(file_, to_json_text(doc));
}

// Absent origin or absent kind both give no answer, which ask() treats as still to be asked.
std::optional<bool> SitePermissions::get(const std::string& origin, const std::string& kind) const {
  std::lock_guard lock(mutex_);
  auto o = by_origin_.find(origin);
  if (o == by_origin_.end()) return std::nullopt;
  auto k = o->second.find(kind);
  if (k == o->second.end()) return std::nullopt;
  return k->second;
}

std::map<std::string, std::map<std::string, bool>> SitePermissions::all() const {
  std::lock_guard lock(mutex_);
  return by_origin_;
}

std::map<std::string, bool> SitePermissions::of_kind(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, bool> out;
  for (auto& [origin, kinds] : by_origin_)
    if (auto it = kinds.find(kind); it != kinds.end()) out[origin] = it->second;
  return out;
}

Status SitePermissions::set(const std::string& origin, const std::vector<std::string>& kinds, bool allowed) {
  {
    std::lock_guard lock(mutex_);
    // The copy lets the map go back to what the file holds when the save fails.
    const auto before = by_origin_;
    for (auto& k : kinds) by_origin_[origin][k] = allowed;
    if (auto saved = save(); !saved) {
      by_origin_ = before;
      return fail("the site permission answer could not be saved: " + saved.error());
    }
  }
  // Called after the lock is released: changed() reaches of_kind(), which locks mutex_ again, and
  // a std::mutex is not recursive.
  changed(kinds);
  return {};
}

Status SitePermissions::clear() {
  Status status;
  {
    std::lock_guard lock(mutex_);
    by_origin_.clear();
    std::error_code ec;
    // remove() returns false with ec clear when there is no file, which is no failure; only a set
    // ec falls back to writing "{}".
    if (!file_.empty() && !fs::remove(file_, ec) && ec) {
      // A folder that cannot be written to: the answers go from the file itself.
      auto replaced = write_private_file(file_, "{}");
      if (!replaced) replaced = overwrite_existing_file(file_, "{}");
      if (!replaced)
        status = fail("the stored site permissions could not be removed: " + os_error_text(ec.value()) + " at path " +
                      file_.string());
    }
  }
  // Every notification answer is gone, so the backend is always told.
  changed({kNotifications});
  return status;
}

void SitePermissions::changed(const std::vector<std::string>& kinds) {
  // The engine's pages read their origin's notification answer as they start.
  if (std::find(kinds.begin(), kinds.end(), kNotifications) != kinds.end())
    backend_.notification_decisions_changed(of_kind(kNotifications));
}

void SitePermissions::ask(SitePermissionRequest request, Answer answer) {
  // A single stored refusal answers false at once, even if other kinds are unknown; an empty kind
  // list counts as all known and allowed, answering true.
  bool all_known = true, all_allowed = true;
  for (auto& k : request.kinds) {
    auto d = get(request.origin, k);
    if (!d) all_known = false;
    if (d && !*d) all_allowed = false;
  }
  if (!all_allowed) return answer(false);
  if (all_known) return answer(true);

  const std::string key = asking_key(request.origin, request.kinds);
  {
    std::lock_guard lock(mutex_);
    auto& waiting = asking_[key];
    waiting.push_back(std::move(answer));
    // A request with the same key while a question is open only waits for its answer.
    if (waiting.size() > 1) return;
  }
  request.question = question_text(request.origin, request.kinds);
  auto origin = request.origin;
  auto kinds = request.kinds;
  // The backend may answer at once, on this thread: no lock is held here.
  backend_.ask_permission(std::move(request), [weak = weak_from_this(), key, origin, kinds](std::optional<bool> given) {
    // If the object is gone by the time the user answers, the waiting callbacks are never called.
    auto self = weak.lock();
    if (!self) return;
    // No answer (nullopt) is not stored; the waiters still receive it.
    if (given) {
      // The user's answer holds for the requests waiting on it; one that could not be
      // kept is asked again next time.
      if (auto saved = self->set(origin, kinds, *given); !saved) write_to_stderr(saved.error() + "\n");
    }
    std::vector<Answer> waiting;
    {
      std::lock_guard lock(self->mutex_);
      // Extracting removes the key, so a later request with the same key asks anew.
      auto node = self->asking_.extract(key);
      if (node) waiting = std::move(node.mapped());
    }
    // Callers run outside the lock, so they may call back into this object.
    for (auto& fn : waiting) fn(given);
  });
}

}  // namespace shell
