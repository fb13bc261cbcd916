// The page shown for a failed load: what failed, in words, and nothing from the failing
// address or the engine's text that could change the page.
#include <gtest/gtest.h>

#include "shell/load_error.hpp"

namespace {

using shell::LoadFailure;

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell::load_failure_text(c.failure, c.host, c.detail), c.text);
  }
}

TEST(LoadErrorPage, OffersRetryOfTheAddressWithEverythingEscaped) {
  const std::string url = "https://lumoria.app/fr/rooms?a=1&b=\"><script>alert(1)</script>@DETAIL@";
  auto page = shell::load_error_html(LoadFailure::Other, url, "lumoria.app", "<b>bad</b> @URL@");
  EXPECT_NE(page.find("<title>This page could not be loaded</title>"), std::string::npos);
  const std::string escaped =
      "https://lumoria.app/fr/rooms?a=1&amp;b=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;@DETAIL@";
  EXPECT_NE(page.find("href=\"" + escaped + "\">Retry</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("The connection to lumoria.app failed: &lt;b&gt;bad&lt;/b&gt; @URL@."), std::string::npos)
      << "markers in the values stay as they are";
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
