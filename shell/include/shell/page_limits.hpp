#pragma once
// What a page may start that the user did not ask for: downloads and windows. One that
// no user gesture started, from a document of another origin than its window's main
// document (a foreign frame), is refused, as browsers refuse it. The web engine does not
// always say which document started one, so the rest is bounded: downloads at once,
// downloads a document starts by itself before the user is asked, windows open.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell {

// Downloads running at once, in all windows.
inline constexpr std::size_t kMaxRunningDownloads = 8;
// A main document may start this many downloads without a user gesture; the next one
// asks the user whether it may go on, and at most kMaxDownloadsWaiting wait for that
// answer (more are refused).
inline constexpr std::size_t kAutomaticDownloadsBeforeAsking = 5;
inline constexpr std::size_t kMaxDownloadsWaiting = 8;
// Windows a shell window's pages may have open at once: those they opened and those
// that these opened.
inline constexpr std::size_t kMaxPageWindows = 8;

// Where a download or a window comes from, as far as the web engine says.
struct PageStart {
  std::string window_label;  // the shell window whose pages started it
  // The serialized origin of the main document of the view it came from.
  std::string page_origin = "null";
  // The origin of the document that started it; none when the engine does not say.
  std::optional<std::string> initiator_origin;
  bool user_gesture = false;  // false also when the engine does not say
};

// The origin of the document that made a request, as the request shows it: its Referer
// (which a document may leave out, never set to another origin's), else a blob URL's own
// origin. None for anything else (a data URL, a request without a Referer).
std::optional<std::string> request_initiator_origin(std::string_view url, std::string_view referer);

// Held as long as what it admitted lives (a running download, an open window); dropping
// it frees the place.
using PageTicket = std::shared_ptr<void>;

struct DownloadAdmission {
  PageTicket ticket;  // null: refused
  // Why it was refused, when the user asked for it (a gesture) and so needs to hear;
  // empty for a refusal the user need not hear of.
  std::string tell_user;
};

// Loop thread. `answer` runs on it, maybe at once, maybe after asking the user.
void admit_download(const AppHandle& app, PageStart start, std::function<void(DownloadAdmission)> answer);

// Loop thread: a page's request for a new window. Null: refused.
PageTicket admit_page_window(const AppHandle& app, const PageStart& start);

}  // namespace shell
