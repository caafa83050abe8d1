/*
 * Runs dav_fetch and dav_ping against real WebDAV servers, a recording server with scripted
 * answers, and hosts that refuse, stall or cannot be found. Requests take the path of the bridge:
 * argument checks first, then the command on a shared DavClients, whose connections are reused
 * between calls. An HTTP status of any kind is a result, while a request that cannot be built,
 * sent or read to its end becomes an error text, and much of the code is about which text. The
 * last tests go through the dispatcher and show that a stalled NAS does not hold up other
 * commands.
 */
#include "dav/dav.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>
#include <random>
#include <thread>

#include "bridge/commands.hpp"
#include "dav/codec.hpp"
#include "fixtures/dav_servers.hpp"
#include "shell/task_pool.hpp"

namespace pennark::dav {
namespace {

using nlohmann::json;
using testing::ApacheDav;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RecordedRequest;
using testing::RecordingServer;
using ::testing::StartsWith;

// The prefixes end in an opening bracket, and the technical detail follows inside it. Tests match
// the fixed part and leave the detail open, asking at most that there is some.
const std::string kConnectPrefix = "连不上这个地址，检查对方是否开着、地址和端口是否正确（";
const std::string kConnectSuffix = "）";
const std::string kResolvePrefix = "找不到这个地址上的设备，检查网络和地址是否写对（";
const std::string kTimeoutPrefix = "等了太久没有回应，网络可能太慢或对方正忙（";
const std::string kCertificatePrefix = "对方的安全证书不受信任（";

// dav_fetch as the bridge runs it: its table entry's argument checks, then the command.
bridge::Result dav_fetch_command(DavClients& clients, bridge::Json args) {
  // The table entry is made anew for each call, but the clients belong to the caller, so
  // connections and settings carry over from one call to the next. The command runs only on
  // arguments that passed the check.
  const auto entry = bridge::dav_fetch_entry(clients);
  if (auto refusal = bridge::check_args(entry, args)) return std::unexpected(*refusal);
  return entry.run(std::move(args));
}
using bridge::to_json;

// Short timeouts so that failure paths finish quickly.
ClientSettings quick() { return ClientSettings{std::chrono::milliseconds(800), std::chrono::milliseconds(1500)}; }

// An error becomes an object with the single key error, so a test that expected a status can print
// the text with dump().
json fetch(DavClients& clients, const json& req) {
  auto result = dav_fetch_command(clients, json{{"req", req}});
  if (!result) return json{{"error", result.error()}};
  return *result;
}

// Gives empty text when the request succeeds, so a check for a prefix fails then too.
std::string fetch_error(DavClients& clients, const json& req) {
  auto result = dav_fetch_command(clients, json{{"req", req}});
  return result ? std::string() : result.error();
}

// googletest builds a new fixture for each test, so each starts with its own server, an empty
// access log and clients without open connections. The tests that count connections depend on
// that.
class DavApacheTest : public ::testing::Test {
 protected:
  json req(const std::string& method, const std::string& path) {
    return json{
        {"method", method}, {"url", apache.url(path)}, {"user", ApacheDav::kUser}, {"password", ApacheDav::kPassword}};
  }

  // Declared before the clients, so it is destroyed after them and is still there when they close
  // their connections.
  ApacheDav apache;
  DavClients clients{quick()};
};

TEST_F(DavApacheTest, PropfindDepthZeroAndOneAnswerMultistatus) {
  std::filesystem::create_directories(apache.dav_root() / "books");
  testing::write_file(apache.dav_root() / "books" / "a.json", "{}");

  auto zero = req("PROPFIND", "books/");
  zero["depth"] = "0";
  zero["body"] = std::string(kPingBody);
  zero["content_type"] = "application/xml; charset=utf-8";
  // Same request with another depth, sent before the depth 0 one. Depth 1 lists the children as
  // well, depth 0 the folder alone, so a.json may appear in only one of the two answers.
  const json one_level = [&] {
    auto r = zero;
    r["depth"] = "1";
    return fetch(clients, r);
  }();
  const json own = fetch(clients, zero);

  EXPECT_EQ(own["status"], 207);
  EXPECT_EQ(own["ok"], true);
  EXPECT_THAT(own["text"].get<std::string>(), HasSubstr("multistatus"));
  EXPECT_THAT(own["text"].get<std::string>(), ::testing::Not(HasSubstr("a.json")));
  EXPECT_EQ(one_level["status"], 207);
  EXPECT_THAT(one_level["text"].get<std::string>(), HasSubstr("/books/a.json"));
}

TEST_F(DavApacheTest, PutThenGetRoundTripsTextAndBinary) {
  auto put_text = req("PUT", "note.json");
  put_text["body"] = "{\"title\":\"书\"}";
  put_text["content_type"] = "application/json; charset=utf-8";
  EXPECT_EQ(fetch(clients, put_text)["status"], 201);

  const json got_text = fetch(clients, req("GET", "note.json"));
  EXPECT_EQ(got_text["status"], 200);
  EXPECT_EQ(got_text["ok"], true);
  EXPECT_EQ(got_text["text"], "{\"title\":\"书\"}");
  EXPECT_EQ(got_text["b64"], nullptr);
  // Counts bytes, not characters: the twelve ASCII characters and the three bytes of 书.
  EXPECT_EQ(got_text["length"], 15);

  std::string binary;
  // Holds every byte value once, then four more bytes that are not valid UTF-8 and include a NUL,
  // hence their explicit length. Going through text at any point would change them.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += std::string("\xFF\xFE\x00\x80", 4);
  auto put_binary = req("PUT", "blob.bin");
  put_binary["body_b64"] = base64_encode(binary);
  EXPECT_EQ(fetch(clients, put_binary)["status"], 201);
  EXPECT_EQ(testing::read_file(apache.dav_root() / "blob.bin"), binary);

  auto get_binary = req("GET", "blob.bin");
  get_binary["mode"] = "bytes";
  const json got_binary = fetch(clients, get_binary);
  EXPECT_EQ(got_binary["status"], 200);
  // The mode decides which of text and b64 is filled; the other is null. The length is that of the
  // raw 260 bytes, not of their base64 form.
  EXPECT_EQ(got_binary["text"], nullptr);
  EXPECT_EQ(got_binary["b64"], base64_encode(binary));
  EXPECT_EQ(got_binary["length"], binary.size());
}

TEST_F(DavApacheTest, MkcolTwiceThenDeleteThenMissing) {
  EXPECT_EQ(fetch(clients, req("MKCOL", "deleted"))["status"], 201);
  // The folder exists by now, so the server answers 405. The lower-case method shows that it is
  // turned into MKCOL before it goes out.
  EXPECT_EQ(fetch(clients, req("mkcol", "deleted"))["status"], 405);
  EXPECT_EQ(fetch(clients, req("DELETE", "deleted"))["status"], 204);

  const json missing = fetch(clients, req("GET", "deleted"));
  // A 404 is an answer, not an error: ok is false, but the server's own page still comes back as
  // text with its length.
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_THAT(missing["text"].get<std::string>(), HasSubstr("Not Found"));
  EXPECT_EQ(missing["b64"], nullptr);
  EXPECT_EQ(missing["length"], missing["text"].get<std::string>().size());
}

TEST_F(DavApacheTest, WrongPasswordAnswers401) {
  auto wrong = req("PROPFIND", "");
  wrong["password"] = "not it";
  wrong["depth"] = "0";
  const json answer = fetch(clients, wrong);
  EXPECT_EQ(answer["status"], 401);
  EXPECT_EQ(answer["ok"], false);

  // An empty user means that no login is sent at all, whatever the password, and the server asks
  // for one with the same 401.
  auto anonymous = req("GET", "");
  anonymous["user"] = "";
  EXPECT_EQ(fetch(clients, anonymous)["status"], 401);
}

TEST_F(DavApacheTest, PingReportsTimeOrStatus) {
  auto fine = dav_ping(clients, apache.url(), ApacheDav::kUser, ApacheDav::kPassword, false);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_THAT(*fine, MatchesRegex("连接正常，[0-9]+ 毫秒"));

  // Unlike a fetch, a ping treats a status outside the good range as a failure, because it has
  // only a text to report.
  auto refused = dav_ping(clients, apache.url(), ApacheDav::kUser, "wrong", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "NAS 返回了 401");

  const auto log = apache.access_log(2);
  // Two pings leave two log lines, so a refused ping is not tried a second time.
  ASSERT_EQ(log.size(), 2u);
  const auto line = log.back();
  EXPECT_THAT(line, HasSubstr(" PROPFIND / 401"));
}

// Apache's mod_dir answers a folder address without its final slash with a redirect. The ping adds
// the slash itself, so lib is asked for as /lib/ and gets its 207.
TEST(DavModDirTest, PingOfAFolderTypedWithoutSlashPasses) {
  ApacheDav apache(true);
  DavClients clients{quick()};
  std::filesystem::create_directories(apache.dav_root() / "lib");
  auto fine = dav_ping(clients, apache.url("lib"), ApacheDav::kUser, ApacheDav::kPassword, false);
  EXPECT_TRUE(fine) << fine.error();
  const auto log = apache.access_log(1);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), HasSubstr(" PROPFIND /lib/ 207"));
}

TEST_F(DavApacheTest, SelfSignedCertificateNeedsInsecure) {
  auto verified = req("PROPFIND", "");
  verified["url"] = apache.https_url();
  verified["depth"] = "0";
  const std::string refused = fetch_error(clients, verified);
  EXPECT_THAT(refused, StartsWith(kCertificatePrefix));
  // The text ends with a hint at the setting for self-signed certificates, which is the flag
  // turned on in the next request.
  EXPECT_THAT(refused, ::testing::EndsWith("）。内网 NAS 的自签证书可以勾选“允许自签证书”"));

  auto trusting = verified;
  trusting["insecure"] = true;
  const json answer = fetch(clients, trusting);
  EXPECT_EQ(answer["status"], 207) << answer.dump();

  // The last argument is the same insecure flag, which a ping takes directly and not as a field.
  auto pinged = dav_ping(clients, apache.https_url(), ApacheDav::kUser, ApacheDav::kPassword, true);
  EXPECT_TRUE(pinged) << pinged.error();
}

TEST_F(DavApacheTest, SequentialRequestsReuseOneConnection) {
  // The 404 is expected, as the root is asked for with GET; what counts is that 20 full answers
  // were read over one connection.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(fetch(clients, req("GET", ""))["status"], 404);
  EXPECT_EQ(apache.connections(20), 1u);
}

TEST_F(DavApacheTest, OverlappingRequestsShareOneClient) {
  auto put = req("PUT", "shared.txt");
  put["body"] = "shared";
  ASSERT_EQ(fetch(clients, put)["status"], 201);

  std::vector<std::thread> threads;
  std::atomic<int> fine{0};
  for (int t = 0; t < 8; ++t) {
    // Threads count their successes in an atomic, and the check is made once after the join: 8
    // threads with 10 requests each make 80. The PUT before them is the 81st request in the log.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (fetch(clients, req("GET", "shared.txt"))["text"] == "shared") ++fine;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fine.load(), 80);
  // Eight overlapping tasks need at most eight connections, and the pool
  // keeps them: far fewer than the 81 requests.
  EXPECT_LE(apache.connections(81), 9u);
}

TEST_F(DavApacheTest, SequentialHttpsRequestsReuseOneConnection) {
  auto get = req("GET", "");
  get["url"] = apache.https_url();
  get["insecure"] = true;
  // Reuse saves more here, since each new connection would need another TLS handshake.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fetch(clients, get)["status"], 404);
  EXPECT_EQ(apache.connections(10), 1u);
}

// More overlapping tasks than the pool keeps, over both clients at once:
// every answer is whole and right, and the connections kept afterwards serve
// the next requests without new ones.
TEST_F(DavApacheTest, ManyOverlappingTasksOverBothClients) {
  std::string content;
  // The letters run in a cycle, so an answer cut short or mixed with another does not compare
  // equal.
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  testing::write_file(apache.dav_root() / "big.txt", content);

  std::vector<std::thread> threads;
  std::atomic<int> fine{0};
  for (int t = 0; t < 48; ++t) {
    threads.emplace_back([&, t] {
      auto get = req("GET", "big.txt");
      // Odd threads use HTTPS with the insecure flag and even ones plain HTTP, so the two clients
      // are under load together with 24 threads each.
      if (t % 2) {
        get["url"] = apache.https_url("big.txt");
        get["insecure"] = true;
      }
      for (int i = 0; i < 5; ++i) {
        if (fetch(clients, get)["text"] == content) ++fine;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fine.load(), 48 * 5);

  // Counted once the 240 requests are done. Ten more in a row must leave the number as it is, so
  // they ran on connections kept from the burst.
  const std::size_t after_burst = apache.connections(48 * 5);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fetch(clients, req("GET", "big.txt"))["text"], content);
  EXPECT_EQ(apache.connections(48 * 5 + 10), after_burst);
}

TEST_F(DavApacheTest, HugeValidHeaderIsSentAndAnsweredNotCrashed) {
  auto huge = req("PROPFIND", "");
  // The value has no forbidden character, only an extreme length. Either a 400 from the server or
  // an error text will do; the point is that the command returns one of them.
  huge["depth"] = std::string(200'000, '1');
  const json answer = fetch(clients, huge);
  ASSERT_TRUE(answer.contains("status") || answer.contains("error")) << answer.dump();
  if (answer.contains("status")) EXPECT_EQ(answer["status"], 400);
}

// The same exchanges against a second server implementation.
TEST(DavRcloneTest, CollectionsFilesAndAuthOnASecondServer) {
  testing::RcloneDav rclone;
  DavClients clients{quick()};
  const auto req = [&](const std::string& method, const std::string& path) {
    return json{{"method", method},
                {"url", rclone.url(path)},
                {"user", testing::RcloneDav::kUser},
                {"password", testing::RcloneDav::kPassword}};
  };
  EXPECT_EQ(fetch(clients, req("MKCOL", "books"))["status"], 201);
  auto put_text = req("PUT", "books/a.json");
  put_text["body"] = "{\"title\":\"书\"}";
  put_text["content_type"] = "application/json; charset=utf-8";
  EXPECT_EQ(fetch(clients, put_text)["status"], 201);
  std::string binary;
  // All byte values in falling order, so the file holds a NUL and invalid UTF-8 here as well.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
  auto put_binary = req("PUT", "books/b.bin");
  put_binary["body_b64"] = base64_encode(binary);
  EXPECT_EQ(fetch(clients, put_binary)["status"], 201);
  EXPECT_EQ(testing::read_file(rclone.dav_root() / "books" / "b.bin"), binary);

  auto list = req("PROPFIND", "books/");
  list["depth"] = "1";
  list["body"] = std::string(kPingBody);
  list["content_type"] = "application/xml; charset=utf-8";
  const json listed = fetch(clients, list);
  EXPECT_EQ(listed["status"], 207);
  EXPECT_THAT(listed["text"].get<std::string>(), HasSubstr("a.json"));
  EXPECT_THAT(listed["text"].get<std::string>(), HasSubstr("b.bin"));

  EXPECT_EQ(fetch(clients, req("GET", "books/a.json"))["text"], "{\"title\":\"书\"}");
  auto get_binary = req("GET", "books/b.bin");
  get_binary["mode"] = "bytes";
  EXPECT_EQ(fetch(clients, get_binary)["b64"], base64_encode(binary));
  EXPECT_EQ(fetch(clients, req("DELETE", "books/a.json"))["status"], 204);
  EXPECT_EQ(fetch(clients, req("GET", "books/a.json"))["status"], 404);

  // This server too must answer a wrong password with a status that reaches the caller as a
  // result.
  auto wrong = req("PROPFIND", "");
  wrong["password"] = "not it";
  EXPECT_EQ(fetch(clients, wrong)["status"], 401);
  auto pinged = dav_ping(clients, rclone.url(), testing::RcloneDav::kUser, testing::RcloneDav::kPassword, false);
  EXPECT_TRUE(pinged) << pinged.error();
}

TEST(DavClientsTest, KeepsOneClientPerFlag) {
  DavClients clients(quick());
  auto verified = clients.client_for(false);
  auto again = clients.client_for(false);
  auto insecure = clients.client_for(true);
  ASSERT_TRUE(verified && again && insecure);
  // Compares addresses: asking twice with the same flag gives the same client, while the other
  // flag has its own, as one client cannot both check certificates and skip the check.
  EXPECT_EQ(verified->get(), again->get());
  EXPECT_NE(verified->get(), insecure->get());
}

class DavRecordingTest : public ::testing::Test {
 protected:
  // Carries no login, body or depth, so whatever else turns up in a recorded request was added by
  // the test or by the code under test.
  json req(const std::string& method) { return json{{"method", method}, {"url", server.url("dir/file")}}; }

  RecordedRequest only_request() {
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  // Outlives the clients, which are declared after it and so destroyed first.
  RecordingServer server;
  DavClients clients{quick()};
};

TEST_F(DavRecordingTest, MethodsAreUpperCasedAndAnyTokenGoesOut) {
  struct Case {
    std::string given;
    std::string sent;
  };
  // Upper-casing follows Unicode and comes before the check for a valid method name: ß becomes SS,
  // so straße goes out as STRASSE and passes as plain ASCII.
  const Case cases[] = {
      {"propfind", "PROPFIND"},
      {"Move", "MOVE"},
      {"COPY", "COPY"},
      {"x-custom_1", "X-CUSTOM_1"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"Get", "GET"},
  };
  for (const auto& c : cases) {
    const json answer = fetch(clients, req(c.given));
    EXPECT_EQ(answer["status"], 200) << c.given << ": " << answer.dump();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // Requests were made one after another, so the record is in the order of the cases.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, cases[i].sent);
    EXPECT_EQ(requests[i].target, "/dir/file");
    EXPECT_EQ(requests[i].header("user-agent"), "Pennark/0.1 (Windows)");
  }
}

TEST_F(DavRecordingTest, MethodsThatAreNoTokenAreRefusedBeforeSending) {
  // Spaces, slashes, line breaks and non-ASCII letters do not belong in a method name, and neither
  // does an empty one. The last is the Kelvin sign, which looks like K but stays outside ASCII
  // when upper-cased. The text repeats the method as it was given, not upper-cased.
  for (const std::string method : {"GE T", "", "GET\r\nX: y", "PUT/1", "读取", "\xE2\x84\xAA"}) {
    EXPECT_EQ(fetch_error(clients, req(method)), "不支持的请求方法：" + method) << method;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DavRecordingTest, BasicAuthOnlyWithAUser) {
  struct Case {
    std::string user;
    std::string password;
    std::string authorization;  // empty: no header expected
  };
  // The user decides: without one the password is ignored, and with one an empty password still
  // sends the colon. Colons in the password need no escape, since a reader splits at the first.
  const Case cases[] = {
      {"", "ignored", ""},
      {"user", "", "Basic " + base64_encode("user:")},
      {"alice", "pa:ss", "Basic " + base64_encode("alice:pa:ss")},
      {"张三", "密码", "Basic " + base64_encode("张三:密码")},
  };
  for (const auto& c : cases) {
    auto r = req("GET");
    r["user"] = c.user;
    r["password"] = c.password;
    fetch(clients, r);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // An absent header also reads as empty text, so its presence is checked on its own.
    EXPECT_EQ(requests[i].has("authorization"), !cases[i].authorization.empty()) << cases[i].user;
    EXPECT_EQ(requests[i].header("authorization"), cases[i].authorization) << cases[i].user;
  }
}

TEST_F(DavRecordingTest, BodyChoiceAndContentType) {
  struct Case {
    const char* what;
    json fields;
    bool body_sent;
    std::string body;
    std::string content_type;
  };
  // A base64 body that is not null wins over the text even when it is empty, so the row with text
  // and an empty body_b64 sends nothing. An empty body counts as none, and its content type is
  // dropped with it. A body without a type goes out as application/octet-stream.
  const Case cases[] = {
      {"empty body with a content type", {{"body", ""}, {"content_type", "text/plain"}}, false, "", ""},
      {"no body with a content type", {{"content_type", "text/plain"}}, false, "", ""},
      {"null body", {{"body", nullptr}, {"content_type", nullptr}}, false, "", ""},
      {"empty base64", {{"body_b64", ""}, {"content_type", "text/plain"}}, false, "", ""},
      {"text body", {{"body", "héllo"}, {"content_type", "text/plain"}}, true, "héllo", "text/plain"},
      {"default content type", {{"body", "x"}}, true, "x", "application/octet-stream"},
      {"base64 wins",
       {{"body", "text"}, {"body_b64", base64_encode("bin\x01")}},
       true,
       "bin\x01",
       "application/octet-stream"},
      {"base64 wins over an empty one", {{"body", "text"}, {"body_b64", ""}}, false, "", ""},
      {"null base64 leaves the text",
       {{"body", "text"}, {"body_b64", nullptr}},
       true,
       "text",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = req("PUT");
    // Merges the row into the request, overwriting fields of the same name; null values are put in
    // as null and not left out.
    r.update(c.fields);
    const json answer = fetch(clients, r);
    EXPECT_EQ(answer["status"], 200) << c.what << ": " << answer.dump();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& got = requests[i];
    EXPECT_EQ(got.body, cases[i].body) << cases[i].what;
    EXPECT_EQ(got.has("content-type"), cases[i].body_sent) << cases[i].what;
    EXPECT_EQ(got.header("content-type"), cases[i].content_type) << cases[i].what;
    if (cases[i].body_sent) EXPECT_EQ(got.header("content-length"), std::to_string(cases[i].body.size()));
    // With an Expect header the client would hold the body back until the server agrees or a wait
    // runs out.
    EXPECT_FALSE(got.has("expect")) << cases[i].what;
  }
}

TEST_F(DavRecordingTest, DepthIsSentUnchanged) {
  // The value is not checked against the three known depths, so an empty one goes out as an empty
  // header. That differs from the request after the loop, which has no depth field and sends no
  // header.
  for (const std::string depth : {"0", "1", "infinity", ""}) {
    auto r = req("PROPFIND");
    r["depth"] = depth;
    fetch(clients, r);
  }
  fetch(clients, req("PROPFIND"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("depth"), "0");
  EXPECT_EQ(requests[1].header("depth"), "1");
  EXPECT_EQ(requests[2].header("depth"), "infinity");
  EXPECT_TRUE(requests[3].has("depth"));
  EXPECT_EQ(requests[3].header("depth"), "");
  EXPECT_FALSE(requests[4].has("depth"));
}

TEST_F(DavRecordingTest, BadBase64IsRefusedWithTheDecodersFault) {
  // Variations on the base64 of hello: a line break, missing padding, a space, a symbol of the URL
  // alphabet, too much padding, stray bits in the last symbol, and padding in the middle.
  for (const std::string bad : {"aGVs\nbG8=", "aGVsbG8", "aGVs bG8=", "aGVsbG8-", "a===", "aGVsbG9=", "aGV=sbG8"}) {
    auto r = req("PUT");
    r["body_b64"] = bad;
    const std::string error = fetch_error(clients, r);
    EXPECT_THAT(error, StartsWith("上传内容编码有误：")) << bad;
    // Longer than the prefix alone, so the decoder's own fault was added behind it.
    EXPECT_GT(error.size(), std::string("上传内容编码有误：").size()) << bad;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DavRecordingTest, UnbuildableRequestsFailAsNetworkErrorsAfterTheBodyCheck) {
  // A line break in a header value would begin a header of its own, so such a depth or content
  // type is refused, as are addresses without a host and schemes other than http and https. The
  // text with the NUL is built with a length of 6, or it would end at its first character.
  const json cases[] = {
      {{"method", "GET"}, {"url", "not a url"}},
      {{"method", "GET"}, {"url", "http://"}},
      {{"method", "GET"}, {"url", "/relative/path"}},
      {{"method", "GET"}, {"url", "file:///etc/passwd"}},
      {{"method", "GET"}, {"url", server.url()}, {"depth", "1\r\nX-Injected: yes"}},
      {{"method", "PUT"}, {"url", server.url()}, {"body", "x"}, {"content_type", "text/plain\nX-Injected: yes"}},
      {{"method", "GET"}, {"url", "ftp://127.0.0.1/x"}},
      // Read up to the NUL the URL would name another resource.
      {{"method", "DELETE"}, {"url", server.url("dir/") + std::string("\0/file", 6)}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(fetch_error(clients, c), StartsWith("网络错误：")) << c.dump();
  }
  // The body's encoding is checked before the URL is found unusable.
  EXPECT_THAT(fetch_error(clients, {{"method", "PUT"}, {"url", "not a url"}, {"body_b64", "@@@@"}}),
              StartsWith("上传内容编码有误："));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DavRecordingTest, ResponsesOfEveryKind) {
  // The fourth value says whether the server declares a Content-Length, and length in the answer
  // follows it: 12 when declared here, null for the chunked body further down.
  server.reply_with({404, "Not Found", "no such file", true});
  const json missing = fetch(clients, req("GET"));
  EXPECT_EQ(missing, json::parse(R"({"status":404,"ok":false,"text":"no such file","b64":null,"length":12})"));

  server.reply_with({200, "OK", "", true});
  auto bytes = req("GET");
  bytes["mode"] = "bytes";
  // An empty body in bytes mode is empty text in b64, not null, so the page can tell empty from
  // not asked for.
  EXPECT_EQ(fetch(clients, bytes), json::parse(R"({"status":200,"ok":true,"text":null,"b64":"","length":0})"));

  server.reply_with({200, "OK", "chunked body", false});
  EXPECT_EQ(fetch(clients, req("GET")),
            json::parse(R"({"status":200,"ok":true,"text":"chunked body","b64":null,"length":null})"));

  // Invalid UTF-8 turns into U+FFFD; anything but "bytes" means text.
  server.reply_with({500, "Oops",
                     "a\xFF"
                     "b\xE4\xB9",
                     true});
  auto texty = req("GET");
  // The mode is compared in its exact letter case, so this asks for text and not for bytes.
  texty["mode"] = "BYTES";
  const json broken = fetch(clients, texty);
  EXPECT_EQ(broken["status"], 500);
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["text"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The five bytes that the server sent. The repaired text is longer, 8 bytes, since both invalid
  // runs became marks of three bytes.
  EXPECT_EQ(broken["length"], 5);

  // The edges of ok: 299 is the last status that counts as good, and 300 the first that does not.
  server.reply_with({299, "Fine", "", true});
  EXPECT_EQ(fetch(clients, req("GET"))["ok"], true);
  server.reply_with({300, "Choices", "", true});
  EXPECT_EQ(fetch(clients, req("GET"))["ok"], false);
}

// A failure before the final response head means the request did not go
// through; once the head is in, a failure is one of reading the body.
TEST_F(DavRecordingTest, FailuresAreToldApartByWhenTheyHappen) {
  struct Case {
    const char* what;
    std::string raw;
    std::string prefix;
  };
  const std::string not_sent = "请求没发出去：";
  const std::string network = "网络错误：";
  const std::string dropped = "连接中途断开了（";
  // Losing the connection has its own text before the head as well as in the body, so only the
  // other failures show the stage: an unreadable head means not sent, a broken chunk in the body a
  // network error. A 100 Continue is not a final head, so a close after it counts as a dropped
  // connection.
  const Case cases[] = {
      {"closed without an answer", "", dropped},
      {"no HTTP answer", "NOT HTTP AT ALL\r\n\r\n", not_sent},
      {"an unknown HTTP version", "HTTP/1.5 200 OK\r\n\r\n", not_sent},
      {"only an interim head", "HTTP/1.1 100 Continue\r\n\r\n", dropped},
      {"body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", dropped},
      {"broken chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", network},
      {"an error status with a short body", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nno", dropped},
  };
  for (const auto& c : cases) {
    // The fifth value is sent as it stands in place of a built answer, so the four before it do
    // not matter.
    server.reply_with({200, "OK", "", true, c.raw});
    const std::string error = fetch_error(clients, req("GET"));
    EXPECT_THAT(error, StartsWith(c.prefix)) << c.what;
    EXPECT_GT(error.size(), c.prefix.size()) << c.what;
    // The detail comes from the library or the system; a line break in it would tear the text
    // apart where it is shown.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
  }
  // One request for each row: a failed request is not quietly sent again, even when the server
  // closed without an answer.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// Request handles are reused; nothing of one request may reach the next.
TEST_F(DavRecordingTest, ReusedHandlesCarryNothingIntoTheNextRequest) {
  auto put = req("PUT");
  // Sets everything that a later request could inherit: login, body, content type and depth.
  put.update({{"user", "u"}, {"password", "p"}, {"body", "payload"}, {"content_type", "text/plain"}, {"depth", "1"}});
  ASSERT_EQ(fetch(clients, put)["status"], 200);
  const json plain_get = fetch(clients, req("GET"));
  // HEAD has no body in its answer. Coming between two GETs, it also shows that reading without a
  // body does not stick to the handle, as the next GET gets its text again.
  const json head = fetch(clients, req("HEAD"));
  auto bytes = req("GET");
  bytes["mode"] = "bytes";
  const json bytes_get = fetch(clients, bytes);
  fetch(clients, req("PROPFIND"));

  EXPECT_EQ(plain_get["text"], "fine");
  EXPECT_EQ(head["text"], "");
  EXPECT_EQ(bytes_get["b64"], base64_encode("fine"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_TRUE(requests[0].has("authorization"));
  const std::string methods[] = {"PUT", "GET", "HEAD", "GET", "PROPFIND"};
  // Starts at 1, because the first request is the PUT that is meant to carry all this.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, methods[i]);
    EXPECT_EQ(requests[i].body, "") << methods[i];
    for (const char* header : {"authorization", "content-type", "content-length", "depth"}) {
      EXPECT_FALSE(requests[i].has(header)) << methods[i] << " " << header;
    }
    EXPECT_EQ(requests[i].header("user-agent"), "Pennark/0.1 (Windows)");
  }
}

TEST(DavResponseTest, KeysAreWrittenInOrder) {
  // A made-up mix of 207 and ok false shows that the values are written as they stand and not
  // worked out again. The order matters because nlohmann's plain json sorts its keys, which would
  // put b64 first.
  DavResponse response{207, false, "x", std::nullopt, 1};
  EXPECT_EQ(to_json(response).dump(), R"({"status":207,"ok":false,"text":"x","b64":null,"length":1})");
}

TEST_F(DavRecordingTest, PingSendsTheFixedBodyAndJudgesTheStatus) {
  server.reply_with({207, "Multi-Status", "<multistatus/>", true});
  auto fine = dav_ping(clients, server.url("lib"), "u", "p", false);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_THAT(*fine, MatchesRegex("连接正常，[0-9]+ 毫秒"));

  server.reply_with({204, "No Content", "", true});
  // A 204 is enough for a ping: the status decides, and the body is not looked at for a
  // multistatus.
  EXPECT_TRUE(dav_ping(clients, server.url("lib"), "", "", false));
  server.reply_with({404, "Not Found", "", true});
  EXPECT_EQ(dav_ping(clients, server.url("lib"), "", "", false).error(), "NAS 返回了 404");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  // Asked for as lib. With three pings and three requests recorded, the slash was added before
  // sending and not learnt from a redirect.
  EXPECT_EQ(requests[0].target, "/lib/");
  EXPECT_EQ(requests[0].header("depth"), "0");
  EXPECT_EQ(requests[0].header("content-type"), "application/xml; charset=utf-8");
  EXPECT_EQ(requests[0].body, kPingBody);
  // Fixes the size as well, so a change to the constant shows up here although the line above
  // compares it with itself.
  EXPECT_EQ(requests[0].body.size(), 112u);
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode("u:p"));
  EXPECT_FALSE(requests[1].has("authorization"));
}

TEST(DavFailureTest, RefusedPortFailsAtOnceWithTheConnectText) {
  DavClients clients(quick());
  const auto started = std::chrono::steady_clock::now();
  const std::string error = fetch_error(clients, {{"method", "GET"}, {"url", testing::refusing_url()}});
  // Less than the connect limit of 800 ms, so the refusal itself was reported and no time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  EXPECT_THAT(error, StartsWith(kConnectPrefix));
  EXPECT_THAT(error, ::testing::EndsWith(kConnectSuffix));
  EXPECT_GT(error.size(), kConnectPrefix.size() + kConnectSuffix.size());
  EXPECT_EQ(error.find('\n'), std::string::npos);

  auto pinged = dav_ping(clients, testing::refusing_url(), "u", "p", false);
  ASSERT_FALSE(pinged);
  EXPECT_THAT(pinged.error(), StartsWith(kConnectPrefix));
}

TEST(DavFailureTest, UnknownHostNameSaysTheNameDoesNotResolve) {
  DavClients clients(quick());
  // Names under .invalid are reserved and do not exist, so the lookup has to fail on any network.
  // This gets its own text, because the remedy is another one than for a device that is switched
  // off.
  EXPECT_THAT(fetch_error(clients, {{"method", "GET"}, {"url", "http://no-such-host.invalid/"}}),
              StartsWith(kResolvePrefix));
}

TEST(DavFailureTest, ServerThatNeverAnswersTimesOut) {
  testing::SilentServer silent;
  DavClients clients(quick());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(fetch_error(clients, {{"method", "GET"}, {"url", silent.url()}}), StartsWith(kTimeoutPrefix));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The second limit of quick() is 1500 ms. The 100 ms below it allow for clock and timer
  // differences, while the upper bound is wide enough for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(DavFailureTest, HostThatNeverCompletesTheConnectionTimesOut) {
  testing::UnansweringHost host;
  // Only the first limit is short. Ending within 5 seconds therefore shows that the connect limit
  // of 400 ms applied and not the 20 seconds for the rest.
  DavClients clients(ClientSettings{std::chrono::milliseconds(400), std::chrono::seconds(20)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(fetch_error(clients, {{"method", "GET"}, {"url", host.url()}}), StartsWith(kTimeoutPrefix));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A timed-out connect leaves a system error behind in curl; a later unknown
// host on the same clients still reads as a connect failure.
// Running out of memory while a body comes in (here: a child process whose
// address space is capped below the body) fails that request with a text;
// the exception never unwinds through curl, and the same clients serve the
// next request.
TEST(DavFailureTest, OutOfMemoryForABodyFailsThatRequestOnly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space cap does not fit AddressSanitizer's shadow memory";
#else
  RecordingServer big;
  // 96 MiB sent without a declared length, so the client learns the size only as the body grows
  // and memory runs out in the middle of reading.
  big.reply_with({200, "OK", std::string(std::size_t{96} << 20, 'x'), false});
  RecordingServer server;
  server.reply_with({200, "OK", "small", true});
  // The cap holds for a whole process, so it is set in a child and does not touch the other tests.
  // The servers keep answering from outside the child.
  const pid_t child = ::fork();
  if (child == 0) {
    DavClients clients(ClientSettings{std::chrono::milliseconds(800), std::chrono::seconds(20)});
    const json small = {{"method", "GET"}, {"url", server.url("small")}};
    // Done before the cap, so that what a first request sets up is already in memory and only the
    // large body meets the limit. Each step has its own exit code, from 10 to 13, which the parent
    // can report. _exit skips destructors and exit handlers, so the child does not take down what
    // it inherited from the parent.
    if (fetch(clients, small)["text"] != "small") ::_exit(10);
    std::size_t mapped_kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // The line gives the mapped size in kB; substr skips the seven characters of the label and
      // stoul the blanks after it.
      if (line.starts_with("VmSize:")) mapped_kb = std::stoul(line.substr(7));
    }
    // Present size in bytes plus 48 MiB, half of what the body needs. With 200000 kB mapped, the
    // cap is 204800000 + 50331648 = 255131648 bytes.
    const rlimit cap{(mapped_kb << 10) + (std::size_t{48} << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(11);
    const std::string refused = fetch_error(clients, {{"method", "GET"}, {"url", big.url("big")}});
    if (refused.rfind("网络错误：", 0) != 0) ::_exit(12);
    // The same clients again, still under the cap: the failed request must have given its memory
    // back and left the client usable.
    if (fetch(clients, small)["text"] != "small") ::_exit(13);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exception that escaped would end the child by a signal, which this tells apart from a step
  // that failed with an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(DavFailureTest, TimeoutThenUnknownHostSaysTheNameDoesNotResolve) {
  testing::UnansweringHost host;
  DavClients clients(ClientSettings{std::chrono::milliseconds(300), std::chrono::seconds(5)});
  // Both requests use the same clients, so the second text shows that a failure is judged by
  // itself and not by what the timeout left behind.
  EXPECT_THAT(fetch_error(clients, {{"method", "GET"}, {"url", host.url()}}), StartsWith(kTimeoutPrefix));
  EXPECT_THAT(fetch_error(clients, {{"method", "GET"}, {"url", "http://no-such-host.invalid/"}}),
              StartsWith(kResolvePrefix));
}

// A body past the limit is a network error naming the limit, and the next
// request on the same client works.
TEST(DavFailureTest, ResponseBodyPastTheLimitIsRefusedAndTheClientRecovers) {
  RecordingServer server;
  DavClients clients(ClientSettings{std::chrono::milliseconds(800), std::chrono::seconds(5), 64 * 1024});
  // One byte over the limit of 65536 and sent without a length, so the excess is noticed while
  // reading and not from a header.
  server.reply_with({200, "OK", std::string(64 * 1024 + 1, 'x'), false});
  EXPECT_EQ(fetch_error(clients, {{"method", "GET"}, {"url", server.url()}}),
            "网络错误：the response body is larger than the limit of 65536 bytes");
  server.reply_with({200, "OK", "after", true});
  EXPECT_EQ(fetch(clients, {{"method", "GET"}, {"url", server.url()}})["text"], "after");
  // The default is 2147483648 bytes, that is 2 GiB.
  EXPECT_EQ(ClientSettings{}.max_body, std::uint64_t{2} << 30);
}

// Malformed argument objects of many shapes: each is refused with a text and
// nothing reaches the server.
TEST(DavFuzzTest, MalformedRequestsAreRefusedWithTexts) {
  RecordingServer server;
  DavClients clients(quick());
  // Would be accepted as it stands, so each refusal comes from the fault put in. It has a body
  // because a content type is sent only with one, and a bad content type would otherwise go
  // unnoticed.
  const json valid = {{"method", "PUT"}, {"url", server.url("x")}, {"user", "u"},   {"password", "p"},
                      {"body", "b"},     {"depth", "1"},           {"mode", "text"}};
  // Wrong types, a null, and three strings that are not valid UTF-8: a broken two-byte character,
  // a surrogate and a five-byte form.
  const std::vector<json> odd_values = {json(42),
                                        json(-1.5),
                                        json(true),
                                        json::array({"GET"}),
                                        json::object({{"a", 1}}),
                                        json(nullptr),
                                        json(std::string("\xC3\x28")),
                                        json(std::string("\xED\xA0\x80")),
                                        json(std::string("\xF8\x88\x80\x80\x80"))};
  const std::vector<std::string> keys = {"method", "url",      "user",         "password", "insecure",
                                         "body",   "body_b64", "content_type", "depth",    "mode"};
  // Fixed seed, so a failing round number leads to the same request on the next run.
  std::mt19937 random(20240611);
  std::vector<std::function<json()>> faults = {
      [&] {  // a field of the wrong type or with invalid UTF-8
        json r = valid;
        const auto& key = keys[random() % keys.size()];
        json value = odd_values[random() % odd_values.size()];
        // Some fields may be null, and true is a proper value for insecure. Both would leave the
        // request valid, so they are swapped for a number and a text that are wrong there.
        const bool nullable =
            key != "method" && key != "url" && key != "user" && key != "password" && key != "insecure";
        if (value.is_null() && nullable) value = json(7);
        if (value.is_boolean() && key == "insecure") value = json("yes");
        r[key] = value;
        return r;
      },
      [&] {  // a required field missing
        json r = valid;
        r.erase(random() % 2 ? "method" : "url");
        return r;
      },
      [&] {  // an absurd method
        json r = valid;
        const std::string pieces[] = {" ",  "\t", "\r\n", "(", ")", "<", ">", "@", ",",    ";",    ":", "\\",
                                      "\"", "/",  "[",    "]", "?", "=", "{", "}", "\x7F", "\x01", "é", "中"};
        // Up to 4999 letters with one forbidden piece at any place, the ends included, so a check
        // that stops early or looks only at the start would be found out.
        std::string method(random() % 5000, 'A');
        method.insert(random() % (method.size() + 1), pieces[random() % std::size(pieces)]);
        r["method"] = method;
        return r;
      },
      [&] {  // a huge header value broken by a control character
        json r = valid;
        std::string value(50'000 + random() % 200'000, 'v');
        // Picks one of five control characters, the third being NUL. The replaced character can be
        // anywhere in a value of at least 50000.
        value[random() % value.size()] = "\r\n\x00\x1F\x7F"[random() % 5];
        r[random() % 2 ? "depth" : "content_type"] = value;
        return r;
      },
      [&] {  // base64 that is not strict
        json r = valid;
        std::string text = base64_encode(std::string(random() % 300 + 1, 'z'));
        const std::string junk[] = {"\n", "\r\n", " ", "-", "_", "*", "=", "==="};
        // Adds one to three characters to a text whose length is a multiple of 4, so the result is
        // invalid wherever they land, even when they are padding signs: 4 symbols become 5, 6 or
        // 7.
        text.insert(random() % (text.size() + 1), junk[random() % std::size(junk)]);
        r["body_b64"] = text;
        return r;
      },
      [&] {  // not an object at all
        return odd_values[random() % odd_values.size()];
      },
  };
  for (int round = 0; round < 600; ++round) {
    // Takes the six kinds in turn, which gives each of them 100 of the 600 rounds.
    const json r = faults[round % faults.size()]();
    auto result = dav_fetch_command(clients, json{{"req", r}});
    // The request may hold invalid UTF-8, on which a plain dump() throws; the replace handler and
    // ASCII output let the message be written.
    ASSERT_FALSE(result) << "round " << round << ": " << r.dump(-1, ' ', true, json::error_handler_t::replace);
    EXPECT_FALSE(result.error().empty());
    // The text may quote parts of the bad request, and it has to go back to the page as JSON,
    // which cannot carry invalid UTF-8.
    EXPECT_TRUE(is_valid_utf8(result.error())) << "round " << round;
  }
  EXPECT_TRUE(server.requests().empty());
}

// The same refusals seen through the bridge's dispatch, as the page sees them.
TEST(DavBridgeTest, CommandsAreRegisteredAndRefuseBadArguments) {
  struct Inline : bridge::Executor {
    // Runs the work on the spot, so all results are there when dispatch returns and stand in the
    // order of the calls.
    void run_task(std::function<bridge::Result()> work, bridge::Reply done) override { done(work()); }
  } executor;
  bridge::Dispatcher dispatcher(bridge::host_commands(), executor);
  std::vector<bridge::Result> results;
  const auto keep = [&](bridge::Result r) { results.push_back(std::move(r)); };

  // All four are turned down by the argument checks, so nothing connects to the addresses: text in
  // place of an object, no method, a number for depth, and a ping without its insecure flag.
  dispatcher.dispatch("dav_fetch", json{{"req", "GET /"}}, keep);
  dispatcher.dispatch("dav_fetch", json{{"req", {{"url", "http://127.0.0.1:1/"}}}}, keep);
  dispatcher.dispatch("dav_fetch", json{{"req", {{"method", "GET"}, {"url", "http://127.0.0.1:1/"}, {"depth", 0}}}},
                      keep);
  dispatcher.dispatch("dav_ping", json{{"url", "http://127.0.0.1:1/"}, {"user", ""}, {"password", ""}}, keep);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) ASSERT_FALSE(r);
  // Faults inside the request object are named by their path, so req.method and not just method.
  EXPECT_EQ(results[1].error(), "命令 dav_fetch 缺少参数 \"req.method\"");
  EXPECT_EQ(results[2].error(), "命令 dav_fetch 的参数 \"req.depth\" 应为文本");
  EXPECT_THAT(results[3].error(), HasSubstr("insecure"));
}

// 600 calls to a NAS that accepts and never answers hold the NAS lane's 16
// threads, not one each: a call of another kind is answered at once, and
// the stalled ones all end once the server goes.
TEST(DavBridgeTest, AStallingNasLeavesOtherCommandsAThread) {
  // Held by a pointer so that the test can end the server at a moment of its choosing, while the
  // calls are still waiting.
  auto silent = std::make_unique<testing::SilentServer>();
  shell::TaskPool pool(4);
  struct Pooled : bridge::Executor {
    shell::TaskPool* pool = nullptr;
    void run_task(std::function<bridge::Result()> work, bridge::Reply done) override {
      // Runs work and reply on a pool thread, so the callbacks below come from several threads at
      // once. That is why they use an atomic and promises.
      pool->submit([work = std::move(work), done = std::move(done)]() mutable { done(work()); });
    }
  } executor;
  executor.pool = &pool;
  bridge::Dispatcher dispatcher(bridge::host_commands(), executor);

  std::atomic<int> stalled_answered{0};
  std::promise<void> all_answered;
  for (int i = 0; i < 600; ++i) {
    dispatcher.dispatch("dav_fetch", json{{"req", {{"method", "GET"}, {"url", silent->url("f" + std::to_string(i))}}}},
                        [&](bridge::Result) {
                          // The increment is atomic, so exactly one callback sees 600 and the
                          // promise is set once; setting it again would throw.
                          if (++stalled_answered == 600) all_answered.set_value();
                        });
  }
  // Started after all 600 calls were handed in, so it measures only what the other command has to
  // wait.
  const auto started = std::chrono::steady_clock::now();
  std::promise<bridge::Result> other;
  dispatcher.dispatch("update_check", json{{"url", "http://127.0.0.1:1/latest.json"}},
                      [&](bridge::Result result) { other.set_value(std::move(result)); });
  auto answer = other.get_future();
  // The long wait is there to report a failure and not hang for good; the limit that matters is
  // the one second checked next.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_FALSE(answer.get());  // nothing listens there: a quick, plain failure
  // None of the stalled calls had ended, so the quick answer was not due to a thread that one of
  // them gave back.
  EXPECT_EQ(stalled_answered.load(), 0);
  // Bounded by the lane's limit plus 4, however many calls are waiting: 600 calls do not bring 600
  // threads.
  EXPECT_LE(pool.threads(), bridge::kNasTasks + 4);

  // Closes the waiting connections, which ends the running calls with a failure. Each end lets the
  // next waiting call start, and that one finds no server, so the whole queue runs dry.
  silent.reset();
  EXPECT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(stalled_answered.load(), 600);
}

}  // namespace
}  // namespace pennark::dav
