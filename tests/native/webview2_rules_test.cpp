// The backends' navigation rules and the WebView2 backend's plain decisions; COM-free, so they run on Linux too.
#include "shell/webview2/rules.hpp"

#include <gtest/gtest.h>

namespace pennark::shell::webview2 {
namespace {

// Written with the closing slash because origin_of is expected to return that form, even for a URI
// that ends at the host.
constexpr const char* kApp = "pennark://localhost/";

TEST(WebView2Rules, OriginsAndRequestPaths) {
  EXPECT_EQ(origin_of("pennark://localhost/index.html?x#y"), kApp);
  EXPECT_EQ(origin_of("pennark://localhost"), kApp);
  EXPECT_EQ(origin_of("http://127.0.0.1:5173/src/main.tsx"), "http://127.0.0.1:5173/");
  // A look-alike host is another origin.
  EXPECT_EQ(origin_of("pennark://localhost.evil.example/"), "pennark://localhost.evil.example/");

  // The query and fragment are cut off, and a URI with no path gives "/", even when "?v=1" follows
  // the host directly. Percent escapes stay encoded, so "a%20b.js" keeps its "%20".
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"pennark://localhost/", "/"},
      {"pennark://localhost", "/"},
      {"pennark://localhost?v=1", "/"},
      {"pennark://localhost/assets/a%20b.js?v=2#top", "/assets/a%20b.js"},
      {"pennark://localhost/%E5%A2%A8.png", "/%E5%A2%A8.png"},
  };
  // EXPECT_EQ carries on after a mismatch, so the streamed URI tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
}

TEST(WebView2Rules, NavigationStaysOnTheAppAndItsDevelopmentServer) {
  EXPECT_TRUE(allowed_navigation("pennark://localhost/reader", kApp, ""));
  EXPECT_TRUE(allowed_navigation("about:blank", kApp, ""));
  EXPECT_FALSE(allowed_navigation("https://example.com/", kApp, ""));
  EXPECT_FALSE(allowed_navigation("file:///C:/Users/me/book.pdf", kApp, ""));
  EXPECT_FALSE(allowed_navigation("pennark://localhost.evil.example/", kApp, ""));
  // An empty third argument admits no development server; the next check passes the same origin
  // once it is given.
  EXPECT_FALSE(allowed_navigation("http://127.0.0.1:5173/", kApp, ""));
  EXPECT_TRUE(allowed_navigation("http://127.0.0.1:5173/shelf", kApp, "http://127.0.0.1:5173/"));
  // The port is part of the origin: 5174 is refused when 5173 is given.
  EXPECT_FALSE(allowed_navigation("http://127.0.0.1:5174/", kApp, "http://127.0.0.1:5173/"));
}

TEST(WebView2Rules, OnlyThePagesOwnFilesAreDownloaded) {
  // Both parts must match: the "blob:" prefix and, after it, the app's origin.
  EXPECT_TRUE(is_page_download("blob:pennark://localhost/6f1c2a9e-0d3b-4a57-9d7e-1b2c3d4e5f60", kApp));
  EXPECT_FALSE(is_page_download("blob:https://example.com/6f1c2a9e", kApp));
  EXPECT_FALSE(is_page_download("https://example.com/setup.exe", kApp));
  EXPECT_FALSE(is_page_download("pennark://localhost/index.html", kApp));
  EXPECT_FALSE(is_page_download("blob:pennark://localhost.evil.example/x", kApp));
}

TEST(WebView2Rules, ResponseHeadersAndMessagePage) {
  // CRLF separates the headers and does not follow the last one.
  EXPECT_EQ(header_block({{"Content-Type", "text/html"}, {"Cache-Control", "no-cache"}}),
            "Content-Type: text/html\r\nCache-Control: no-cache");
  EXPECT_EQ(header_block({}), "");
  EXPECT_STREQ(reason_phrase(404), "Not Found");

  const std::string page = message_page("网页进程又退出了 <b>&</b>");
  // Each character is escaped once: replacing "&" after "<" would turn "&lt;" into "&amp;lt;" and
  // fail here.
  EXPECT_NE(page.find("网页进程又退出了 &lt;b&gt;&amp;&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace pennark::shell::webview2
