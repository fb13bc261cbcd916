// The page shown for a failed load: what failed, in words, and nothing from the failing
// address or the engine's text that could change the page.
#include <gtest/gtest.h>

#include "shell/load_error.hpp"

namespace {

using shell::LoadFailure;

// The detail is used only for Other: ProxyUnreachable leaves its "Connection refused" out. An
// empty host is replaced by a phrase for the server, and an Other with an empty detail ends with
// no colon.
TEST(LoadErrorPage, NamesWhatFailed) {
  struct Case {
    LoadFailure failure;
    const char* host;
    const char* detail;
    const char* text;
  };
  const Case cases[] = {
      {LoadFailure::NoNetwork, "lumoria.app", "",
       "There is no network connection. The page loads again by itself when the network is back."},
      {LoadFailure::NameNotFound, "lumoria.app", "", "The address lumoria.app could not be found."},
      {LoadFailure::Refused, "localhost", "", "localhost refused the connection."},
      {LoadFailure::Tls, "lumoria.app", "",
       "The secure connection to lumoria.app could not be established: its certificate is not trusted."},
      {LoadFailure::TimedOut, "lumoria.app", "", "lumoria.app did not answer in time."},
      {LoadFailure::ProxyUnreachable, "lumoria.app", "Connection refused", "The proxy server is not reachable."},
      {LoadFailure::TunnelRefused, "lumoria.app", "", "The proxy refused to connect to lumoria.app."},
      {LoadFailure::TunnelRefused, "", "", "The proxy refused to connect to the server."},
      {LoadFailure::Other, "lumoria.app", "Message corrupt", "The connection to lumoria.app failed: Message corrupt."},
      {LoadFailure::Other, "", "", "The connection to The server failed."},
      {LoadFailure::ProcessCrashed, "lumoria.app", "", "The process that showed this page ended unexpectedly."},
      {LoadFailure::ProcessOutOfMemory, "lumoria.app", "",
       "The process that showed this page used too much memory and was stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell::load_failure_text(c.failure, c.host, c.detail), c.text);
  }
}

// The URL and the detail contain markup and each other's markers. The page must escape &,
// quotation marks, < and >, and must not expand a marker found inside an inserted value.
TEST(LoadErrorPage, OffersRetryOfTheAddressWithEverythingEscaped) {
  const std::string url = "https://lumoria.app/fr/rooms?a=1&b=\"><script>alert(1)</script>@DETAIL@";
  auto page = shell::load_error_html(LoadFailure::Other, url, "lumoria.app", "<b>bad</b> @URL@");
  EXPECT_NE(page.find("<title>This page could not be loaded</title>"), std::string::npos);
  const std::string escaped =
      "https://lumoria.app/fr/rooms?a=1&amp;b=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;@DETAIL@";
  EXPECT_NE(page.find("href=\"" + escaped + "\">Retry</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("The connection to lumoria.app failed: &lt;b&gt;bad&lt;/b&gt; @URL@."), std::string::npos)
      << "markers in the values stay as they are";
  // No raw tag from the URL or the detail may appear anywhere in the page, not only in the places
  // checked above.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

// Process failures get their own title; network and other load failures share one.
TEST(LoadErrorPage, TitleSaysWhetherThePageFailedToLoadOrStopped) {
  struct Case {
    LoadFailure failure;
    const char* title;
  };
  for (const Case& c : {Case{LoadFailure::Refused, "This page could not be loaded"},
                        Case{LoadFailure::Other, "This page could not be loaded"},
                        Case{LoadFailure::ProcessCrashed, "This page stopped working"},
                        Case{LoadFailure::ProcessOutOfMemory, "This page stopped working"}}) {
    auto page = shell::load_error_html(c.failure, "https://lumoria.app/fr/rooms", "lumoria.app", "");
    EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.title;
  }
}

// Whether a proxy stood between is known only after the page is shown: the sentence
// follows, by a script that writes it as text into that page alone.
TEST(LoadErrorPage, ASentenceThatFollowsIsLeftOutAndFilledInAsText) {
  // With the last argument true, the detail paragraph is left empty and the failure sentence is
  // nowhere in the page.
  auto page = shell::load_error_html(LoadFailure::Refused, "http://localhost:3000/", "localhost", "", true);
  EXPECT_NE(page.find("<p id=\"detail\"></p>"), std::string::npos) << page;
  EXPECT_EQ(page.find("refused"), std::string::npos);

  // The script does nothing unless the current location is the error page's own address, so it
  // cannot write into another page. The sentence is escaped as a string literal (quotes,
  // backslashes, newline) and set through textContent, so its markup stays text.
  auto script = shell::load_error_detail_script(LoadFailure::Other, "lumoria.app", "\"</p><b>x\\\n");
  EXPECT_NE(script.find("if (location.href !== \"lumoria-shell://localhost/load-error\") return;"), std::string::npos)
      << script;
  EXPECT_NE(script.find(".textContent = \"The connection to lumoria.app failed: \\\"</p><b>x\\\\\\n.\";"),
            std::string::npos)
      << script;
  // The script follows load_failure_text, and this ProxyUnreachable sentence also leaves the
  // detail out.
  EXPECT_NE(shell::load_error_detail_script(LoadFailure::ProxyUnreachable, "localhost", "Connection refused")
                .find("\"The proxy server is not reachable.\""),
            std::string::npos);
}

}  // namespace
