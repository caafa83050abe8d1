/*
 * Drives serve_bytes, which carries file bytes between the page and a WebDAV server, without a web
 * view. A call is a POST whose Pennark- fields give the method, address and login; the answer
 * comes back as a head, body chunks and an end. An upload brings its body with the call itself or
 * as separate pieces joined by a transfer name. A download that breaks off after its head leaves a
 * reason, which a further call can fetch by the same kind of name.
 */
#include "dav/bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fixtures/dav_servers.hpp"

namespace pennark::dav {
namespace {

using testing::ApacheDav;
using ::testing::HasSubstr;
using testing::RecordingServer;

// The page's own origin, against which the Origin or Referer of a call is judged.
constexpr std::string_view kOrigin = "pennark://localhost";

// What the page would receive.
struct Answer : ByteReply {
  // Stays 0 until a head arrives, so a call that was never answered fails its status check.
  int status = 0;
  Fields fields;
  std::string body;
  bool ended = false;
  std::optional<std::string> failure;

  void head(int s, Fields f) override {
    status = s;
    fields = std::move(f);
  }
  bool write(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  // A failure here belongs to an answer whose head has already gone out. A refusal known earlier
  // is an ordinary answer that ends without one.
  void end(std::optional<std::string> f) override {
    ended = true;
    failure = std::move(f);
  }
  // Names are compared in their exact letter case and the first match wins. A missing field reads
  // as empty text, just like a field with an empty value.
  std::string field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return {};
  }
};

// A request body read from a text in small steps, as the web view's stream gives it.
std::function<std::optional<std::size_t>(char*, std::size_t)> body_of(std::string text) {
  // Text and position are shared because std::function copies its callable: copies of one call
  // read on from the same place, so a body can be read only once.
  auto rest = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [rest, at](char* buffer, std::size_t size) -> std::optional<std::size_t> {
    // At most 7000 bytes a read, whatever the buffer holds, so the reader has to loop: 100003
    // bytes come as fourteen full steps and one of 2003. After that a read gives 0, the end of the
    // body.
    const std::size_t step = std::min({size, rest->size() - *at, std::size_t{7000}});
    std::memcpy(buffer, rest->data() + *at, step);
    *at += step;
    return step;
  };
}

std::string encoded(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte above 0x7F prints as two digits and not as a sign-extended number. A
  // piece is three characters and the closing NUL; 书 becomes %E4%B9%A6.
  for (const unsigned char c : text) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%%%02X", c);
    out += piece;
  }
  return out;
}

// A call as the page makes it: each value percent-encoded.
ByteCall call(const std::string& method, const std::string& url, Fields extra = {}) {
  // Referer has to stay the first field, since the refusal test removes or rewrites it by
  // position. The method goes out as it is, and values in extra must already be encoded.
  ByteCall out{"POST",
               std::string(kBytePath),
               {{"Referer", "pennark://localhost/reader/1"}, {"Pennark-Method", method}, {"Pennark-Url", encoded(url)}},
               {}};
  for (auto& field : extra) out.fields.push_back(std::move(field));
  return out;
}

ClientSettings quick() { return ClientSettings{std::chrono::milliseconds(800), std::chrono::milliseconds(3000)}; }

TEST(DavBytesTest, RefusesWhatIsNotThePagesOwnOrCannotBeSent) {
  DavClients clients(quick());
  const std::string url = "http://127.0.0.1:1/x";
  struct Case {
    std::string name;
    ByteCall call;
    int status;
    std::string text;
  };
  // Built from a good call, so the Referer is still the page's own: a foreign Origin is enough for
  // a refusal.
  auto foreign = call("GET", url);
  foreign.fields.push_back({"Origin", "http://evil.example"});
  auto no_referer = call("GET", url);
  no_referer.fields.erase(no_referer.fields.begin());
  // The real origin is only the beginning of this host name, so a plain prefix comparison would
  // let it pass.
  auto lookalike = call("GET", url);
  lookalike.fields[0].second = "pennark://localhost.evil/";
  auto as_get = call("GET", url);
  as_get.method = "GET";
  auto elsewhere = call("GET", url);
  elsewhere.path = "/_host/other";
  // Statuses tell the stages apart: 403, 405 and 404 for a call from elsewhere, of another kind or
  // to another path, 400 and 413 for unusable fields, 502 for a request that cannot be made to the
  // server. 2147483649 is one byte over 2 GiB, and %E4%B9 is two bytes of a three-byte character.
  // The row without a URL carries an Origin and no Referer, so either one can vouch for the page.
  const Case cases[] = {
      {"foreign origin", foreign, 403, "只有墨舟自己的页面能用这个地址"},
      {"no origin, no referer", no_referer, 403, "只有墨舟自己的页面能用这个地址"},
      {"referer of another host", lookalike, 403, "只有墨舟自己的页面能用这个地址"},
      {"not a POST", as_get, 405, "文件传输只收 POST 请求"},
      {"other path", elsewhere, 404, "not found"},
      {"no URL",
       ByteCall{"POST", std::string(kBytePath), {{"Origin", "pennark://localhost"}, {"Pennark-Method", "GET"}}, {}},
       400, "文件传输的请求不完整：缺少 Pennark-Url"},
      {"bad escape", call("GET", url, {{"Pennark-User", "%E4%B9"}}), 400,
       "文件传输的请求有误：Pennark-User 不是有效的 UTF-8 文本"},
      {"insecure flag", call("GET", url, {{"Pennark-Insecure", "yes"}}), 400,
       "文件传输的请求有误：Pennark-Insecure 应为 0 或 1"},
      {"length", call("PUT", url, {{"Pennark-Length", "-3"}}), 400, "文件传输的请求有误：Pennark-Length 不是字节数"},
      {"too large", call("PUT", url, {{"Pennark-Length", "2147483649"}}), 413, "上传内容太大：超过了 2 GiB 的上限"},
      {"pieces without a length", call("PUT", url, {{"Pennark-Body", "parts"}, {"Pennark-Transfer", "t"}}), 400,
       "文件传输的请求不完整：缺少 Pennark-Length"},
      {"method token", call("GE T", url), 502, "不支持的请求方法：GE T"},
      {"scheme", call("GET", "file:///etc/passwd"), 502, "网络错误：invalid URL: unsupported scheme \"file\""},
      {"Depth with a line break", call("GET", url, {{"Pennark-Depth", "1%0D%0AX: y"}}), 502,
       "网络错误：invalid value for header Depth"},
  };
  for (const auto& c : cases) {
    Answer answer;
    serve_bytes(clients, kOrigin, c.call, answer);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.text) << c.name;
    // Marks a text written by the host and not by the server, since a status such as 404 could
    // come from either.
    EXPECT_EQ(answer.field("Pennark-Failure"), "1") << c.name;
    // A refusal is still a complete answer: it ends, and without a failure.
    EXPECT_TRUE(answer.ended && !answer.failure) << c.name;
  }
}

TEST(DavBytesTest, SendsTheBodyAsDavFetchWouldAndPassesTheAnswerOn) {
  RecordingServer server;
  server.reply_with({.status = 201, .reason = "Created", .body = "made"});
  DavClients clients(quick());
  const std::string body(100'003, 'x');
  // The address is already percent-encoded and call() encodes it once more. One decoding on the
  // way gives back a%20b.pdf, as the recorded target confirms.
  auto put = call("pUt", server.url("a%20b.pdf"),
                  {{"Pennark-User", encoded("书")},
                   {"Pennark-Password", "p%3Aw"},
                   {"Pennark-Content-Type", "application%2Fpdf"},
                   {"Pennark-Length", std::to_string(body.size())}});
  put.body = body_of(body);
  Answer answer;
  serve_bytes(clients, kOrigin, put, answer);

  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "made");
  EXPECT_EQ(answer.field("Pennark-Length"), "4");
  EXPECT_EQ(answer.field("Pennark-Failure"), "");
  EXPECT_TRUE(answer.ended && !answer.failure);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/a%20b.pdf");
  // Base64 of 书:p:w, so the user name goes out as UTF-8 and the %3A in the password was decoded to
  // a colon.
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + std::string("5LmmOnA6dw=="));
  EXPECT_EQ(requests[0].header("content-type"), "application/pdf");
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(requests[0].body, body);
}

TEST(DavBytesTest, ABodyThatDoesNotKeepToItsLengthIsNotSentAsIfWhole) {
  DavClients clients(quick());
  // The call declares 10 bytes: 12 are too many and 8 too few. Both end in 502 with a text that
  // says which it was.
  for (const auto& [given, text] : {std::pair{std::string(12, 'y'), "上传内容比它说的长度长"},
                                    std::pair{std::string(8, 'y'), "上传内容比它说的长度短"}}) {
    RecordingServer server;
    auto put = call("PUT", server.url("f"), {{"Pennark-Length", "10"}});
    put.body = body_of(given);
    Answer answer;
    serve_bytes(clients, kOrigin, put, answer);
    EXPECT_EQ(answer.status, 502) << text;
    EXPECT_EQ(answer.body, text);
  }
}

TEST(DavBytesTest, AnAnswerPastTheLimitIsRefusedWithTheProxysText) {
  const std::string text = "网络错误：the response body is larger than the limit of 4096 bytes";
  ClientSettings settings = quick();
  settings.max_body = 4096;
  DavClients clients(settings);

  // Declared: refused before anything reaches the page.
  RecordingServer declared;
  declared.reply_with({.status = 200, .reason = "OK", .body = std::string(5000, 'z')});
  Answer refused;
  serve_bytes(clients, kOrigin, call("GET", declared.url("big")), refused);
  EXPECT_EQ(std::pair(refused.status, refused.body), std::pair(502, text));

  // Chunked: the body ends in the failure, which the page can ask for once.
  RecordingServer chunked;
  chunked.reply_with({.status = 200, .reason = "OK", .body = std::string(5000, 'z'), .declare_length = false});
  Answer cut;
  // The 200 has been passed on by the time the limit is crossed, so the failure can only come with
  // the end. The transfer name given here is the one the failure is asked for by.
  serve_bytes(clients, kOrigin, call("GET", chunked.url("big"), {{"Pennark-Transfer", "big-1"}}), cut);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.failure, std::optional(text));
  // Asking uses the stored failure up: the first ask gets the text, the second a 404.
  const auto ask = [&] {
    Answer told;
    serve_bytes(clients, kOrigin,
                ByteCall{"POST", std::string(kFailurePath) + "big-1", {{"Referer", "pennark://localhost/"}}, {}}, told);
    return std::pair{told.status, told.body};
  };
  EXPECT_EQ(ask(), std::pair(200, text));
  EXPECT_EQ(ask().first, 404);
}

// A call made of pieces, as the page sends a file: the upload and its pieces at once.
Answer upload_in_pieces(DavClients& clients, const std::string& url, Fields fields, const std::string& transfer,
                        const std::string& content, std::size_t piece_size) {
  Answer answer;
  fields.insert(
      fields.end(),
      {{"Pennark-Body", "parts"}, {"Pennark-Transfer", transfer}, {"Pennark-Length", std::to_string(content.size())}});
  // The upload has its own thread because its pieces are posted from this one while its call is
  // under way. It works on locals by reference, so it must be joined before the function returns.
  std::thread upload([&] { serve_bytes(clients, kOrigin, call("PUT", url, fields), answer); });
  // Each piece is posted after the one before was answered, which keeps them in order. substr
  // shortens the last: 9 MiB and 17 bytes in steps of 4 MiB give two full pieces and one of 1 MiB
  // and 17 bytes.
  for (std::size_t at = 0; at < content.size(); at += piece_size) {
    Answer piece;
    serve_bytes(clients, kOrigin,
                ByteCall{"POST",
                         std::string(kPartPath) + transfer,
                         {{"Referer", "pennark://localhost/"}},
                         body_of(content.substr(at, piece_size))},
                piece);
    // A check that does not leave the function: destroying the unjoined thread would end the whole
    // process.
    EXPECT_EQ(piece.status, 204);
  }
  upload.join();
  return answer;
}

TEST(DavBytesTest, AFileInPiecesGoesUpWholeAndComesBackTheSame) {
  ApacheDav apache;
  DavClients clients(quick());
  std::string content(9 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Fields login{{"Pennark-User", ApacheDav::kUser}, {"Pennark-Password", "s3cret%3Apass"}};
  const std::string url = apache.url("big.pdf");

  const Answer put = upload_in_pieces(clients, url, login, "up-1", content, 4 << 20);
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(testing::read_file(apache.dav_root() / "big.pdf"), content);

  // The transfer name is still known as finished, so a late piece is told so and not taken for a
  // new upload.
  Answer late;
  serve_bytes(clients, kOrigin,
              ByteCall{"POST", std::string(kPartPath) + "up-1", {{"Referer", "pennark://localhost/"}}, body_of("x")},
              late);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "这次上传已经结束了");

  auto down = call("GET", url, login);
  Answer got;
  serve_bytes(clients, kOrigin, down, got);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.field("Pennark-Length"), std::to_string(content.size()));
  // Compared as a bool, so a mismatch does not print two texts of 9 MiB.
  EXPECT_TRUE(got.body == content);
  EXPECT_TRUE(got.ended && !got.failure);
}

}  // namespace
}  // namespace pennark::dav
