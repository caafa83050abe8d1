// The backends' navigation rules and the WebView2 backend's plain decisions; COM-free, so they run on Linux too.
#include "shell/webview2/rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fixtures/temp_dir.hpp"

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

// A window closing while the view is being made aborts that step: no failure
// is shown for it, whatever its result.
TEST(WebView2Rules, AClosingWindowIsNoStartFailure) {
  EXPECT_EQ(start_step(true, true), StartStep::Ignore);
  EXPECT_EQ(start_step(true, false), StartStep::Ignore);
  EXPECT_EQ(start_step(false, true), StartStep::Fail);
  EXPECT_EQ(start_step(false, false), StartStep::Continue);
}

// 1320×880 logical plus the frame fits 1080p at 100 % but not at 125 % or
// 150 %: then the window opens maximised, restored to what the area holds.
TEST(WebView2Rules, TheWindowFitsTheWorkArea) {
  const struct {
    long width, height;
    Area work;
    Placement placed;
  } cases[] = {
      {1336, 919, {0, 0, 1920, 1040}, {292, 60, 1336, 919, false}},
      {1670, 1149, {0, 0, 1920, 1032}, {125, 0, 1670, 1032, true}},
      {2004, 1379, {0, 0, 1920, 1040}, {0, 0, 1920, 1040, true}},
      {1336, 919, {-1920, 40, 0, 1080}, {-1628, 100, 1336, 919, false}},
  };
  for (const auto& c : cases) {
    const Placement got = place_window(c.width, c.height, c.work);
    EXPECT_EQ((std::vector<long>{got.x, got.y, got.width, got.height}),
              (std::vector<long>{c.placed.x, c.placed.y, c.placed.width, c.placed.height}))
        << c.width << "x" << c.height;
    EXPECT_EQ(got.maximise, c.placed.maximise) << c.width << "x" << c.height;
  }
}

// Minimised, the view is hidden instead of laid out at 0×0; restored, it is
// shown and sized to the window again.
TEST(WebView2Rules, MinimisingHidesTheViewInsteadOfShrinkingIt) {
  EXPECT_EQ(size_step(true, false), SizeStep::Hide);
  EXPECT_EQ(size_step(true, true), SizeStep::Hide);
  EXPECT_EQ(size_step(false, true), SizeStep::ShowAndResize);
  EXPECT_EQ(size_step(false, false), SizeStep::Resize);
}

TEST(WebView2Rules, ProcessFailuresAreToldApart) {
  const struct {
    Ended ended;
    int recreated;
    ProcessStep step;
  } cases[] = {
      {Ended::FrameRenderProcess, 0, ProcessStep::Ignore},   {Ended::Other, 0, ProcessStep::Ignore},
      {Ended::RenderProcess, 0, ProcessStep::PageGone},      {Ended::RenderUnresponsive, 3, ProcessStep::PageGone},
      {Ended::BrowserProcess, 0, ProcessStep::RecreateView}, {Ended::BrowserProcess, 1, ProcessStep::GiveUp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_step(c.ended, c.recreated), c.step) << static_cast<int>(c.ended) << " " << c.recreated;
  }
}

// Reports go by the name the page gave, not the runtime's free name.
TEST(WebView2Rules, DownloadsKeepThePagesName) {
  const std::set<std::filesystem::path> present = {std::filesystem::path(u8"D/x.pdf"),
                                                   std::filesystem::path(u8"D/备份 (2).pennark"),
                                                   std::filesystem::path(u8"D/备份.pennark")};
  const auto exists = [&](const std::filesystem::path& p) { return present.count(p) > 0; };
  const struct {
    const char8_t* proposed;
    const char8_t* name;
  } cases[] = {
      {u8"D/x (1).pdf", u8"x.pdf"},
      {u8"D/x.pdf", u8"x.pdf"},
      {u8"D/y (1).pdf", u8"y (1).pdf"},            // the page's own name has the number
      {u8"D/备份 (3).pennark", u8"备份.pennark"},  // "备份 (2)" is not the stem
      {u8"D/x (a).pdf", u8"x (a).pdf"},
      {u8"D/x ().pdf", u8"x ().pdf"},
      {u8"D/(1).pdf", u8"(1).pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_download_name(std::filesystem::path(c.proposed), exists), std::filesystem::path(c.name))
        << reinterpret_cast<const char*>(c.proposed);
  }
}

// One wake-up runs every task queued before the queue is drained.
TEST(WebView2Rules, OneWakeUpRunsTheWholeQueue) {
  PostedQueue queue;
  std::vector<int> ran;
  int wakes = 0;
  for (int i = 0; i < 5; ++i) wakes += queue.push([&, i] { ran.push_back(i); });
  EXPECT_EQ(wakes, 1);
  queue.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  // A task posted while the queue runs is run by the same pass.
  EXPECT_TRUE(queue.push([&] { queue.push([&] { ran.push_back(6); }) ? ran.push_back(-1) : ran.push_back(5); }));
  queue.run();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(queue.push([] {}));
  queue.rewake();
  EXPECT_TRUE(queue.push([] {}));
}

TEST(WebView2Rules, ThePaperColourOfEachTheme) {
  const Rgb light = paper_colour(false);
  const Rgb dark = paper_colour(true);
  EXPECT_EQ((std::vector<int>{light.r, light.g, light.b}), (std::vector<int>{0xf7, 0xf3, 0xea}));
  EXPECT_EQ((std::vector<int>{dark.r, dark.g, dark.b}), (std::vector<int>{0x1b, 0x19, 0x16}));
}

// The profile moves whole, once; a profile already in the new place is
// never replaced, and the old one stays where it was.
TEST(WebView2Rules, TheProfileMovesOnceAndWhole) {
  namespace fs = std::filesystem;
  testing::TempDir temp("pennark-profile");
  const fs::path roaming = temp.path() / "Roaming" / "webview";
  const fs::path local = temp.path() / "Local" / "webview";
  const auto write = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  };
  const auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Nothing to move: the new place.
  EXPECT_EQ(move_profile(roaming, local), local);
  EXPECT_FALSE(fs::exists(local));

  write(roaming / "EBWebView" / "Default" / "IndexedDB" / "db.leveldb" / "000003.log", "ink");
  fs::create_directories(local);  // an empty folder from an earlier try
  EXPECT_EQ(move_profile(roaming, local), local);
  EXPECT_EQ(read(local / "EBWebView" / "Default" / "IndexedDB" / "db.leveldb" / "000003.log"), "ink");
  EXPECT_FALSE(fs::exists(roaming));

  write(roaming / "EBWebView" / "old.txt", "old");
  EXPECT_EQ(move_profile(roaming, local), local);
  EXPECT_EQ(read(local / "EBWebView" / "Default" / "IndexedDB" / "db.leveldb" / "000003.log"), "ink");
  EXPECT_FALSE(fs::exists(local / "EBWebView" / "old.txt"));
  EXPECT_EQ(read(roaming / "EBWebView" / "old.txt"), "old");
}

}  // namespace
}  // namespace pennark::shell::webview2
