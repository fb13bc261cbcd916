/*
 * Builds the page shown when a load fails, from an embedded HTML template whose @TITLE@, @DETAIL@
 * and @URL@ markers are filled in one pass. The title and detail text come from the failure kind,
 * and the host and URL are escaped as HTML. When the detail is pending it is left empty, and
 * load_error_detail_script later writes it into the page, but only while the error page itself is
 * shown.
 */
#include "shell/load_error.hpp"

#include <initializer_list>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/json.hpp"

extern const unsigned char shell_load_error_html[];
extern const std::size_t shell_load_error_html_size;

namespace shell {

namespace {

// All five characters are replaced, so a value can neither open a tag nor end a quoted attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One pass over the template, so that a value holding a marker stays as it is.
std::string fill(std::string_view page, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  out.reserve(page.size() + 256);
  size_t i = 0;
  while (i < page.size()) {
    bool replaced = false;
    if (page[i] == '@') {
      for (const auto& [key, value] : values) {
        // substr stops at the template's end, so a marker cut short there does not match. Keys are
        // tried in list order, and the first match wins.
        if (page.substr(i, key.size()) == key) {
          out += value;
          i += key.size();
          replaced = true;
          break;
        }
      }
    }
    // After a replacement i lies past the marker, so a value holding "@URL@" is copied and never
    // read again.
    if (!replaced) out += page[i++];
  }
  return out;
}

}  // namespace

std::string load_failure_text(LoadFailure failure, std::string_view host, std::string_view detail) {
  // An empty host reads as "The server" at a sentence's start.
  std::string h = host.empty() ? "The server" : std::string(host);
  switch (failure) {
    case LoadFailure::NoNetwork:
      return "There is no network connection. The page loads again by itself when the network is back.";
    case LoadFailure::NameNotFound:
      return "The address " + h + " could not be found.";
    case LoadFailure::Refused:
      return h + " refused the connection.";
    case LoadFailure::Tls:
      return "The secure connection to " + h + " could not be established: its certificate is not trusted.";
    case LoadFailure::TimedOut:
      return h + " did not answer in time.";
    case LoadFailure::ProxyUnreachable:
      return "The proxy server is not reachable.";
    case LoadFailure::TunnelRefused:
      // The host stands mid-sentence here, so the lowercase form is used.
      return "The proxy refused to connect to " + (host.empty() ? std::string("the server") : h) + ".";
    case LoadFailure::ProcessCrashed:
      return "The process that showed this page ended unexpectedly.";
    case LoadFailure::ProcessOutOfMemory:
      return "The process that showed this page used too much memory and was stopped.";
    case LoadFailure::Other:
      break;
  }
  std::string text = "The connection to " + h + " failed";
  if (!detail.empty()) text += ": " + std::string(detail);
  // The text is never empty, so back() is valid. A detail that already ends in a period gets no
  // second one.
  if (text.back() != '.') text += '.';
  return text;
}

std::string load_error_html(LoadFailure failure, std::string_view url, std::string_view host,
                            std::string_view detail, bool detail_pending) {
  std::string_view page(reinterpret_cast<const char*>(shell_load_error_html), shell_load_error_html_size);
  const bool stopped = failure == LoadFailure::ProcessCrashed || failure == LoadFailure::ProcessOutOfMemory;
  // A pending detail leaves an empty element for the detail script to fill.
  return fill(page, {{"@TITLE@", stopped ? "This page stopped working" : "This page could not be loaded"},
                     {"@DETAIL@", detail_pending ? std::string()
                                                 : escape_html(load_failure_text(failure, host, detail))},
                     {"@URL@", escape_html(url)}});
}

std::string load_error_detail_script(LoadFailure failure, std::string_view host, std::string_view detail) {
  // The error page's address is its base address, on the local origin no other page has.
  const std::string page_url =
      std::string(kLocalScheme) + "://" + std::string(kLocalHost) + std::string(kLoadErrorPath);
  // The text goes in as a JSON string literal and is set through textContent, so it is shown as
  // text and never parsed as HTML. On any other page the check makes the script return without
  // doing anything.
  return "(function () { if (location.href !== " + to_json_text(Json(page_url)) +
         ") return; var p = document.getElementById(\"detail\"); if (p) p.textContent = " +
         to_json_text(Json(load_failure_text(failure, host, detail))) + "; })();";
}

}  // namespace shell
