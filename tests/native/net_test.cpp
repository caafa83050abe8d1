/*
 * Runs the HTTP client against small local servers and checks what each exchange yields: a
 * response, or a failure with its kind, cause and detail. Tests start from short timeouts, change
 * the settings they care about, and script the server's reply before sending the request. An
 * unfollowed redirect is a response, not a failure. Several tests send another request through the
 * same client after a failure, because one bad transfer must leave nothing behind for the next.
 */
#include "net/net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/dav_servers.hpp"

namespace pennark::net {
namespace {

using ::testing::HasSubstr;
using testing::RecordingServer;
using Kind = Failure::Kind;

// Short limits keep the tests that wait for a timeout from stalling the run: 800 ms to connect, 3
// s for a whole exchange.
Settings quick() {
  Settings settings;
  settings.connect_timeout = std::chrono::milliseconds(800);
  settings.total_timeout = std::chrono::milliseconds(3000);
  settings.user_agent = "net-test";
  return settings;
}

std::shared_ptr<Client> make(Settings settings = quick()) {
  auto client = Client::make(std::move(settings));
  EXPECT_TRUE(client) << client.error().detail;
  return *client;
}

Request get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

// Builds the reply byte for byte. Content-Length must stay equal to the length of "moved", which
// is 5, or the client would see a cut or incomplete body.
std::string raw_redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
}

// A body past the limit is refused with the limit named, declared or not;
// the client then serves the next request as if nothing happened.
TEST(NetClient, BodyPastTheLimitIsRefusedAndTheClientCarriesOn) {
  RecordingServer server;
  Settings settings = quick();
  settings.max_body = 1u << 20;
  auto client = make(settings);
  // With a declared length the excess is known from the headers; without one it shows only while
  // bytes arrive. Both ways must end in the same failure.
  for (const bool declared : {true, false}) {
    // One byte over: 1,048,577 against a limit of 1,048,576.
    server.reply_with({200, "OK", std::string((1u << 20) + 1, 'x'), declared});
    auto refused = client->perform(get(server.url("big")));
    ASSERT_FALSE(refused) << "declared " << declared;
    EXPECT_EQ(refused.error().kind, Kind::TooLarge);
    EXPECT_THAT(refused.error().detail, HasSubstr("1 MiB"));

    // Exactly the limit still passes, so the bound is inclusive.
    server.reply_with({200, "OK", std::string(1u << 20, 'y'), declared});
    auto fine = client->perform(get(server.url("exact")));
    ASSERT_TRUE(fine) << fine.error().detail;
    EXPECT_EQ(fine->body.size(), 1u << 20);
  }
  // Widened before the shift, as 2 << 30 is 2,147,483,648 and does not fit a 32-bit int.
  EXPECT_EQ(kDefaultMaxBody, std::uint64_t{2} << 30);
}

// An exception thrown while a body is taken in (running out of memory above
// all) stops that transfer only; it never unwinds through curl.
TEST(NetClient, ExceptionsInTheBodyPathStopOnlyThatTransfer) {
  RecordingServer server;
  auto client = make();
  struct Case {
    std::function<bool(std::string_view)> sink;
    Kind kind;
  };
  // Running out of memory is reported as a body too large; other exceptions, and a sink that
  // returns false, count as aborted.
  const Case cases[] = {
      {[](std::string_view) -> bool { throw std::bad_alloc(); }, Kind::TooLarge},
      {[](std::string_view) -> bool { throw std::runtime_error("disk full"); }, Kind::Aborted},
      {[](std::string_view) { return false; }, Kind::Aborted},
  };
  for (const auto& c : cases) {
    Request request = get(server.url());
    request.sink = c.sink;
    auto stopped = client->perform(std::move(request));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, c.kind) << stopped.error().detail;

    // Sent without a sink, so the body is gathered in the response again.
    auto next = client->perform(get(server.url()));
    ASSERT_TRUE(next) << next.error().detail;
    EXPECT_EQ(next->body, "fine");
  }
}

TEST(NetClient, SinkTakesTheBodyInChunks) {
  RecordingServer server;
  auto client = make();
  const std::string body(300'000, 'z');
  server.reply_with({200, "OK", body, false});
  std::string taken;
  Request request = get(server.url());
  // Returning true asks for more. With a sink set, the response's own body stays empty, so the
  // bytes are not held twice.
  request.sink = [&](std::string_view chunk) {
    taken.append(chunk);
    return true;
  };
  auto done = client->perform(std::move(request));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(taken, body);
  EXPECT_TRUE(done->body.empty());
  // The server was told not to declare a length, and the response says so by leaving this unset.
  EXPECT_FALSE(done->declared_length);
}

// Only handles whose transfer completed are pooled.
TEST(NetClient, FailedHandlesAreDroppedCompletedOnesKept) {
  RecordingServer server;
  auto client = make();
  ASSERT_TRUE(client->perform(get(server.url())));
  EXPECT_EQ(client->idle_handles(), 1u);
  // Promises 9 bytes but sends the 5 of "short", so the transfer fails partway. The count then
  // falls from 1 to 0: the request had taken the pooled handle, and it was not put back.
  server.reply_with({200, "OK", "", true, std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort")});
  ASSERT_FALSE(client->perform(get(server.url())));
  EXPECT_EQ(client->idle_handles(), 0u);
}

// The system error curl keeps from a timed-out connect must not turn a later
// name-resolution failure into a timeout.
TEST(NetClient, AnOldSystemErrorDoesNotColourALaterFailure) {
  testing::UnansweringHost host;
  Settings settings = quick();
  settings.connect_timeout = std::chrono::milliseconds(300);
  auto client = make(settings);
  auto timed_out = client->perform(get(host.url()));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Timeout);
  // The first round directly follows the timeout; the second shows that the answer stays the same
  // after a failed lookup too. Names under .invalid are reserved and never resolve.
  for (int i = 0; i < 2; ++i) {
    auto unknown = client->perform(get("http://no-such-host.invalid/"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Kind::Connect) << unknown.error().detail;
  }
}

// Each cause a person can act on has its own sentence, curl's detail after
// it; the causes are told from what the exchange did.
TEST(NetFailure, CausesHaveTheirSentenceWithTheDetailAfterIt) {
  using Cause = Failure::Cause;
  // Other has no sentence, and the detail is left out with it, so a caller gets an empty string
  // and needs words of its own.
  const std::pair<Cause, std::string> sentences[] = {
      {Cause::Resolve, "找不到这个地址上的设备，检查网络和地址是否写对（d）"},
      {Cause::Connect, "连不上这个地址，检查对方是否开着、地址和端口是否正确（d）"},
      {Cause::Timeout, "等了太久没有回应，网络可能太慢或对方正忙（d）"},
      {Cause::Certificate, "对方的安全证书不受信任（d）"},
      {Cause::Dropped, "连接中途断开了（d）"},
      {Cause::Other, ""},
  };
  // The kind is the same in each row, so the sentence differs by cause alone.
  for (const auto& [cause, sentence] : sentences) EXPECT_EQ(failure_sentence({Kind::Network, "d", cause}), sentence);

  auto client = make();
  EXPECT_EQ(client->perform(get("http://no-such-host.invalid/")).error().cause, Cause::Resolve);
  EXPECT_EQ(client->perform(get(testing::refusing_url())).error().cause, Cause::Connect);
  RecordingServer closing;
  closing.reply_with({200, "OK", "", true, ""});
  EXPECT_EQ(client->perform(get(closing.url())).error().cause, Cause::Dropped);
  testing::UnansweringHost host;
  Settings settings = quick();
  settings.connect_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(make(settings)->perform(get(host.url())).error().cause, Cause::Timeout);
}

TEST(NetClient, RedirectsAreLeftAloneUnlessFollowed) {
  RecordingServer server;
  server.reply_to("/a", {200, "OK", "", true, raw_redirect(302, "/b")});
  // Answers the paths that have no reply of their own, here /b.
  server.reply_with({200, "OK", "at b", true});

  auto plain = make()->perform(get(server.url("a")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->body, "moved");

  std::vector<std::string> checked;
  Settings settings = quick();
  settings.follow_redirects = true;
  // Called with the full address of the target, although the Location header held just "/b".
  // Returning no text lets the redirect go on. The address first asked for is not passed in, which
  // is why checked ends up with one entry.
  settings.check_redirect = [&](std::string_view url) -> std::optional<std::string> {
    checked.emplace_back(url);
    return std::nullopt;
  };
  auto followed = make(settings)->perform(get(server.url("a")));
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "at b");
  // The response carries the address that finally answered, not the one requested.
  EXPECT_EQ(followed->url, server.url("b"));
  EXPECT_EQ(checked, std::vector<std::string>{server.url("b")});
}

TEST(NetClient, RedirectTargetsAreCheckedAndCounted) {
  RecordingServer server;
  server.reply_to("/loop", {200, "OK", "", true, raw_redirect(307, "/loop")});
  server.reply_to("/away", {200, "OK", "", true, raw_redirect(301, "http://example.invalid/x")});
  server.reply_to("/file", {200, "OK", "", true, raw_redirect(302, "file:///etc/passwd")});
  Settings settings = quick();
  settings.follow_redirects = true;
  settings.max_redirects = 3;
  // The text returned here stops the redirect and becomes the failure's detail unchanged.
  settings.check_redirect = [&](std::string_view url) -> std::optional<std::string> {
    if (url.starts_with(server.url())) return std::nullopt;
    return "refused " + std::string(url);
  };
  auto client = make(settings);

  auto loop = client->perform(get(server.url("loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Kind::Redirect);
  // The first request and three followed redirects reach the server; the fourth redirect is over
  // the limit.
  EXPECT_THAT(loop.error().detail, HasSubstr("more than 3"));

  auto away = client->perform(get(server.url("away")));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, Kind::Redirect);
  EXPECT_EQ(away.error().detail, "refused http://example.invalid/x");

  auto file = client->perform(get(server.url("file")));
  ASSERT_FALSE(file);
  // Just the kind is pinned, so the test holds whether the check above or the client itself turns
  // the file address down.
  EXPECT_EQ(file.error().kind, Kind::Redirect);
  // Four requests for the loop, one each for /away and /file, six in all.
  EXPECT_EQ(server.requests().size(), 4u + 1u + 1u);
}

TEST(NetClient, UnsendableUrlsAreRefusedBeforeAnyConnection) {
  auto client = make();
  for (const std::string& url : {std::string("not a url"), std::string("ftp://127.0.0.1/"), std::string("http://"),
                                 std::string("http://a/\0b", 11)}) {
    auto refused = client->perform(get(url));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().kind, Kind::Unbuildable) << url;
    // The standalone check must agree with the client, so that an address can be judged without
    // sending anything.
    EXPECT_TRUE(url_fault(url)) << url;
  }
  // A port and percent-escapes are no fault.
  EXPECT_FALSE(url_fault("https://nas.local:5006/dav/%E4%B9%A6/"));
}

}  // namespace
}  // namespace pennark::net
