// What a page may start that the user did not ask for: the rules and their counts.
#include "shell/page_limits.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "shell/prompts.hpp"
#include "shell/url.hpp"

namespace shell {

namespace {

// A URL's origin as the engine serializes a document's, the shell's own scheme included;
// none for an opaque one.
std::optional<std::string> origin_of(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  std::string origin = url->origin();
  if (origin == "null" && url->scheme() == kLocalScheme && url->has_host() && !url->host().empty()) {
    origin = url->scheme() + "://" + url->host();
    if (url->port()) origin += ":" + std::to_string(*url->port());
  }
  if (origin == "null") return std::nullopt;
  return origin;
}

bool from_foreign_document(const PageStart& s) {
  return s.initiator_origin && *s.initiator_origin != s.page_origin;
}

}  // namespace

std::optional<std::string> request_initiator_origin(std::string_view url, std::string_view referer) {
  if (!referer.empty()) return origin_of(referer);
  // "blob:https://host/uuid": made by a document of that origin, and only by one.
  constexpr std::string_view kBlob = "blob:";
  if (url.size() > kBlob.size() && url.substr(0, kBlob.size()) == kBlob) return origin_of(url.substr(kBlob.size()));
  return std::nullopt;
}

struct PageLimitsState {
  // One shell window's main document (its count begins anew with each one) and what its
  // pages have open.
  struct Page {
    std::uint64_t document = 0;
    std::size_t automatic = 0;
    enum class Asked { NotYet, Asking, Allowed, Refused } asked = Asked::NotYet;
    std::vector<std::function<void(DownloadAdmission)>> waiting;  // for the user's answer
    std::size_t open_windows = 0;
  };

  std::mutex mutex;  // guards everything below
  std::size_t running = 0;
  std::map<std::string, Page, std::less<>> pages;
};

namespace {

std::shared_ptr<PageLimitsState> limits(AppCore& core) {
  std::call_once(core.page_limits_once, [&] { core.page_limits = std::make_shared<PageLimitsState>(); });
  return core.page_limits;
}

// Runs its function when the last holder of the ticket lets it go.
struct Release {
  explicit Release(std::function<void()> f) : fn(std::move(f)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { fn(); }
  std::function<void()> fn;
};

PageTicket ticket(std::function<void()> release) { return std::make_shared<Release>(std::move(release)); }

// Caller holds the lock.
PageTicket running_ticket(const std::shared_ptr<PageLimitsState>& state) {
  ++state->running;
  return ticket([weak = std::weak_ptr<PageLimitsState>(state)] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      --s->running;
    }
  });
}

std::string too_many_running() {
  return "too many downloads at once: the client runs " + std::to_string(kMaxRunningDownloads) + " at most";
}

// Caller holds the lock. The admission for one that may start now, as far as the count
// of running ones goes.
DownloadAdmission start_if_room(const std::shared_ptr<PageLimitsState>& state, bool user_gesture) {
  if (state->running >= kMaxRunningDownloads) return {nullptr, user_gesture ? too_many_running() : std::string()};
  return {running_ticket(state), {}};
}

std::string question_for(const AppHandle& app, const std::string& origin) {
  std::string who = origin;
  if (auto url = Url::parse(origin); url && is_local_page(*url))
    who = app.config().product_name.value_or(app.config().identifier);
  return "The page of " + who + " wants to download several files without being asked.\n\nLet it go on downloading?";
}

void answer_question(const std::weak_ptr<AppCore>& weak, const std::string& label, std::uint64_t document, bool yes) {
  auto core = weak.lock();
  if (!core) return;
  auto state = limits(*core);
  std::vector<std::pair<std::function<void(DownloadAdmission)>, DownloadAdmission>> answers;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->pages.find(label);
    // A new document ended the question's: its downloads were refused then.
    if (it == state->pages.end() || it->second.document != document) return;
    auto& page = it->second;
    page.asked = yes ? PageLimitsState::Page::Asked::Allowed : PageLimitsState::Page::Asked::Refused;
    for (auto& w : page.waiting)
      answers.emplace_back(std::move(w), yes ? start_if_room(state, false) : DownloadAdmission{});
    page.waiting.clear();
  }
  for (auto& [answer, admission] : answers) answer(std::move(admission));
}

}  // namespace

void page_limits_document_committed(AppCore& core, std::string_view label) {
  auto state = limits(core);
  std::vector<std::function<void(DownloadAdmission)>> refused;
  {
    std::lock_guard lock(state->mutex);
    auto& page = state->pages[std::string(label)];
    ++page.document;
    page.automatic = 0;
    page.asked = PageLimitsState::Page::Asked::NotYet;
    for (auto& w : page.waiting) refused.push_back(std::move(w));
    page.waiting.clear();
  }
  for (auto& answer : refused) answer({});
}

void admit_download(const AppHandle& app, PageStart start, std::function<void(DownloadAdmission)> answer) {
  // Browsers refuse a download that a foreign frame starts by itself.
  if (!start.user_gesture && from_foreign_document(start)) return answer({});
  auto state = limits(*app.core());
  DownloadAdmission now;
  bool waits = false;
  std::optional<std::uint64_t> ask;
  {
    std::lock_guard lock(state->mutex);
    auto& page = state->pages[start.window_label];
    using Asked = PageLimitsState::Page::Asked;
    if (start.user_gesture || page.asked == Asked::Allowed) {
      now = start_if_room(state, start.user_gesture);
    } else if (page.asked == Asked::Refused) {
      // refused, and the user heard the question already
    } else if (page.automatic < kAutomaticDownloadsBeforeAsking) {
      now = start_if_room(state, false);
      if (now.ticket) ++page.automatic;
    } else if (page.waiting.size() < kMaxDownloadsWaiting) {
      page.waiting.push_back(std::move(answer));
      waits = true;
      if (page.asked == Asked::NotYet) {
        page.asked = Asked::Asking;
        ask = page.document;
      }
    }
  }
  if (!waits) answer(std::move(now));
  if (!ask) return;
  MessageDialog question;
  question.window_label = start.window_label;
  question.title = "Downloads";
  question.message = question_for(app, start.page_origin);
  question.kind = MessageDialog::Kind::Warning;
  question.buttons = MessageDialog::Buttons::YesNo;
  question.enter_answers_yes = false;
  app.backend().show_message(std::move(question),
                             [weak = std::weak_ptr<AppCore>(app.core()), label = start.window_label,
                              document = *ask](bool yes) { answer_question(weak, label, document, yes); });
}

PageTicket admit_page_window(const AppHandle& app, const PageStart& start) {
  // Pop-ups need a gesture in a foreign frame; the main document's own windows are
  // the web view's default course, with or without one.
  if (!start.user_gesture && from_foreign_document(start)) return nullptr;
  auto state = limits(*app.core());
  std::lock_guard lock(state->mutex);
  auto& page = state->pages[start.window_label];
  if (page.open_windows >= kMaxPageWindows) return nullptr;
  ++page.open_windows;
  return ticket([weak = std::weak_ptr<PageLimitsState>(state), label = start.window_label] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    if (auto it = s->pages.find(label); it != s->pages.end()) --it->second.open_windows;
  });
}

}  // namespace shell
