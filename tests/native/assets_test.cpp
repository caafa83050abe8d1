/*
 * Drives the asset handler from a request path to a finished response, with two in-memory tables
 * in place of the built-in and the installed files. handle() is given both tables on each call, so
 * a test sets up a situation by editing a map and then compares body, status and headers. The
 * built-in map has keys with a leading slash, the installed one has keys without it. The last
 * tests leave the handler aside and check the content type choice, the header check and the
 * Brotli-packed table directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "assets/builtin.hpp"
#include "assets/content_type.hpp"
#include "assets/handler.hpp"

namespace pennark::assets {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class MapTable final : public FileTable {
 public:
  // std::less<> lets find() take the string_view as it is, without building a std::string for each
  // lookup.
  std::map<std::string, std::string, std::less<>> files;
  // Mutable because read() is const in the interface. Misses are recorded too, in order, so a test
  // can see each key that was tried.
  mutable std::vector<std::string> lookups;
  std::optional<std::string> read(std::string_view key) const override {
    lookups.emplace_back(key);
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// Left empty, it stands for a host with nothing installed: each read misses and the built-in table
// answers.
class MapInstalled final : public InstalledFiles {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> read(std::string_view served) override {
    auto it = files.find(served);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// Returned by value, so a test may add or erase entries without touching the others. The key
// "/assets/a b.js" holds a real space and is reached only through a decoded "%20".
MapTable shipped() {
  MapTable table;
  table.files = {
      {"/index.html", "<!doctype html><title>built-in</title>"},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/assets/index-AbCd_-12.js", "export {}"},
      {"/assets/index-AbCd_-12.css", "body{}"},
      {"/assets/pdf.worker.min-Zz9_Yy8-.mjs", "self.onmessage=()=>{}"},
      {"/help.html", "<p>help</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/assets/a b.js", "spaced"},
  };
  return table;
}

// Compares names exactly, case included, and returns the first match. The marker "<absent>" keeps
// a missing header apart from one with an empty value.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// The dot must be in the last segment: "/a.b/c" has one only in its folder, so it counts as a
// route. Extra leading slashes are dropped, while "%20" stays encoded at this stage.
TEST(ServedPath, RoutesWithoutDotServeTheEntryDocument) {
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"///", "index.html"},
      {"/index.html", "index.html"},
      {"/reader/42", "index.html"},
      {"/assets/", "index.html"},
      {"/a.b/c", "index.html"},
      {"//assets/index-AbCd_-12.js", "assets/index-AbCd_-12.js"},
      {"/assets/x%20y.js", "assets/x%20y.js"},
      {"/icon.svg", "icon.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(served_path_of(c.request), c.served) << c.request;
}

TEST(Handler, ServesBuiltInFilesWithTypeAndCaching) {
  MapTable table = shipped();
  MapInstalled none;
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    const char* cache;
  } cases[] = {
      {"/", "<!doctype html><title>built-in</title>", "text/html", "no-cache"},
      {"/index.html", "<!doctype html><title>built-in</title>", "text/html", "no-cache"},
      {"/reader/42", "<!doctype html><title>built-in</title>", "text/html", "no-cache"},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", "no-cache"},
      {"/assets/index-AbCd_-12.js", "export {}", "text/javascript", "public, max-age=31536000, immutable"},
      {"/assets/index-AbCd_-12.css", "body{}", "text/css", "public, max-age=31536000, immutable"},
      {"/assets/pdf.worker.min-Zz9_Yy8-.mjs", "self.onmessage=()=>{}", "text/javascript",
       "public, max-age=31536000, immutable"},
      {"/assets/a%20b.js", "spaced", "text/javascript", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    Response r = handle({c.path}, table, none);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // Compares whole vectors, so an extra header or a changed order fails as well. The rows show
    // that the folder decides the caching: "a b.js" under assets/ may be kept for 31536000 seconds
    // (365 days), while icon.svg at the root is "no-cache".
    EXPECT_EQ(r.headers,
              (Headers{{"Content-Type", c.type}, {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", c.cache}}))
        << c.path;
  }
}

TEST(Handler, FallbackChainEndsInEntryDocument) {
  MapTable table = shipped();
  MapInstalled none;
  EXPECT_EQ(handle({"/help"}, table, none).body, "<!doctype html><title>built-in</title>");  // no dot: route
  EXPECT_EQ(handle({"/missing.png"}, table, none).body, "<!doctype html><title>built-in</title>");

  // The two requests above have already filled the record; without this the exact list below would
  // not match.
  table.lookups.clear();
  Response dotted = handle({"/guide.v2"}, table, none);
  // ElementsAre fixes both order and number: the path itself, then with ".html", then with
  // "/index.html", and the entry document last.
  EXPECT_THAT(table.lookups,
              testing::ElementsAre("/guide.v2", "/guide.v2.html", "/guide.v2/index.html", "/index.html"));
  EXPECT_EQ(dotted.status, 200);

  // These keys match the second and the third candidate, so each request ends before the entry
  // document is reached.
  table.files["/x.y.html"] = "x.y page";
  table.files["/v1.0/index.html"] = "v1 index";
  EXPECT_EQ(handle({"/x.y"}, table, none).body, "x.y page");
  EXPECT_EQ(handle({"/v1.0"}, table, none).body, "v1 index");
}

TEST(Handler, NotFoundOnlyWithoutEntryDocument) {
  MapTable table = shipped();
  MapInstalled none;
  // With the last candidate of the chain gone, a miss has nothing left to serve.
  table.files.erase("/index.html");
  Response r = handle({"/nothing.js"}, table, none);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}}));
  // A file found under its own name does not depend on the entry document.
  EXPECT_EQ(handle({"/assets/index-AbCd_-12.js"}, table, none).status, 200);
}

TEST(Handler, InstalledFilesWinOverBuiltInOnesPathByPath) {
  MapTable table = shipped();
  MapInstalled installed;
  installed.files["index.html"] = "<!doctype html><title>installed</title>";
  installed.files["assets/index-New12345.js"] = "export const v = 2";
  // "/" becomes "index.html" before the installed map is asked, which is why the key has no slash.
  EXPECT_EQ(handle({"/"}, table, installed).body, "<!doctype html><title>installed</title>");
  Response js = handle({"/assets/index-New12345.js"}, table, installed);
  EXPECT_EQ(js.body, "export const v = 2");
  EXPECT_EQ(header(js, "Cache-Control"), "public, max-age=31536000, immutable");
  // A file the installed map does not hold still comes from the built-in table.
  EXPECT_EQ(handle({"/assets/index-AbCd_-12.css"}, table, installed).body, "body{}");
  // The installed map is not percent-decoded; only the built-in lookup is.
  installed.files["assets/a b.js"] = "installed spaced";
  EXPECT_EQ(handle({"/assets/a%20b.js"}, table, installed).body, "spaced");
}

TEST(ContentType, SignaturesWinOverExtensionsExceptForSvg) {
  // Bodies with NUL bytes need an explicit length: the WebP text below would otherwise end after
  // "RIFF" and one more byte, 5 instead of 16.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string pdf = "%PDF-1.7 ...";
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct Case {
    std::string path;
    std::string body;
    const char* type;
  } cases[] = {
      {"assets/x.js", png, "image/png"},
      {"assets/x.css", pdf, "application/pdf"},
      {"assets/x.bin", webp, "image/webp"},
      {"logo.svg", png, "image/svg+xml"},
      {"assets/x.mjs", "export{}", "text/javascript"},
      {"a.less", "", "text/css"},
      {"a.sass", "", "text/css"},
      {"a.styl", "", "text/css"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"favicon.ico", "text", "image/vnd.microsoft.icon"},
      {"a.csv", "1,2", "text/csv"},
      {"a.txt", "hi", "text/plain"},
      {"a.rtf", "{\\rtf", "application/rtf"},
      {"a.mp4", "not really", "video/mp4"},
      {"a.bin", "raw", "application/octet-stream"},
      {"assets/pdf-data-x/wasm/openjpeg.wasm", "not wasm", "application/wasm"},
      {"assets/pdf-data-x/wasm/jbig2.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"assets/pdf-data-x/cmaps/UniGB-UCS2-H.bcmap", "\xe0\x01", "application/octet-stream"},
      {"assets/pdf-data-x/standard_fonts/FoxitSymbol.pfb", "\x80\x01", "application/x-font-type1"},
      {"assets/pdf-data-x/standard_fonts/LiberationSans-Regular.ttf", "odd", "font/ttf"},
      {"assets/pdf-data-x/iccs/CGATS001Compat-v2-micro.icc", "profile", "application/vnd.iccprofile"},
      {"a.woff3", "??", "text/html"},
      {"index.html", "<html>", "text/html"},
  };
  // An extension the lookup does not know, such as "woff3", gives text/html, whereas "bin" is
  // known and gives application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.body), c.type) << c.path;
}

TEST(Assemble, InvalidHeaderBecomesAssetError) {
  // A line break inside a value would start a second header, so the whole response is replaced,
  // its body and headers included. The space in "Bad Name" below is refused likewise.
  Response bad = assemble(200, {{"Content-Type", "text/html\r\nX-Injected: 1"}}, "body");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "asset error");
  EXPECT_EQ(bad.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(assemble(200, {{"Bad Name", "v"}}, "b").status, 500);
  EXPECT_EQ(assemble(200, {{"Content-Type", "text/html"}}, "b").status, 200);
}

TEST(CompressedTable, DecompressesEachRead) {
  const std::string text(5000, 'x');
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the room available and comes back as the compressed length.
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  // Cuts off the unused zero bytes, which would otherwise count as part of the stream.
  packed.resize(size);
  // The entries only point into `packed`, so it must stay alive and unchanged while the table is
  // read. "/broken.js" is the same stream cut in half.
  const CompressedEntry entries[] = {
      {"/index.html", {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()}, text.size()},
      {"/broken.js", {reinterpret_cast<const unsigned char*>(packed.data()), packed.size() / 2}, text.size()},
  };
  CompressedTable table(entries);
  EXPECT_EQ(table.read("/index.html"), text);
  // A second read gives the full text again, so reading uses nothing up.
  EXPECT_EQ(table.read("/index.html"), text);
  EXPECT_EQ(table.read("/missing"), std::nullopt);
  // A stream that ends early gives no value instead of the part that could be unpacked.
  EXPECT_EQ(table.read("/broken.js"), std::nullopt);
}

}  // namespace
}  // namespace pennark::assets
