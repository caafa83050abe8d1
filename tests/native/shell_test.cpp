#include "shell/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <latch>
#include <thread>

#include "shell/navigation.hpp"
#include "shell/protocol.hpp"

namespace pennark::shell {
namespace {

using ::testing::HasSubstr;

// A backend without a window: it records what the shell asks of it and
// runs posted work when told.
class FakeBackend final : public Backend {
 public:
  BackendOptions options;
  BackendEvents events;
  std::vector<std::string> scripts;
  std::vector<std::string> calls;
  // Guards posted alone, because post() may be called from the thread a command finishes on. The
  // other records are touched by the test's thread.
  std::mutex lock;
  std::vector<std::function<void()>> posted;

  std::string post_function() const override { return "(() => sendToHost)()"; }
  std::expected<int, std::string> run(const BackendOptions& given, BackendEvents handed) override {
    options = given;
    events = std::move(handed);
    return 0;
  }
  // Scripts longer than this fail, as a web view's limit would.
  std::size_t script_limit = std::string::npos;
  void evaluate(const std::string& script, std::function<void(const std::string&)> failed) override {
    if (script.size() > script_limit) {
      if (failed) failed("too large");
      return;
    }
    scripts.push_back(script);
  }
  void post(std::function<void()> work) override {
    std::lock_guard guard(lock);
    posted.push_back(std::move(work));
  }
  void reload() override { calls.push_back("reload"); }
  void show_message(const std::string& text) override { calls.push_back("message " + text); }
  void close() override { calls.push_back("close"); }
  std::expected<void, std::string> open_external(const std::string& url) override {
    calls.push_back("open " + url);
    return {};
  }

  void drain() {
    // The queue is swapped out under the lock and run after it is released, so work that calls
    // post() again does not deadlock. Such new work waits for the next drain().
    std::vector<std::function<void()>> now;
    {
      std::lock_guard guard(lock);
      now.swap(posted);
    }
    for (auto& work : now) work();
  }
};

struct Harness {
  // Ownership passes to the Shell in the constructor below. This raw pointer stays only for
  // looking at the records and is valid as long as the shell lives.
  FakeBackend* backend = new FakeBackend;
  std::unique_ptr<Shell> shell;
  // Goes before the shell: an unanswered reply answers through it.
  std::vector<std::pair<std::string, Reply>> received;

  explicit Harness(std::function<bool()> on_page_failed = {}) {
    AppOptions options;
    options.window.title = "墨舟";
    options.on_page_failed = std::move(on_page_failed);
    options.scheme_handler = [](const SchemeRequest&) { return SchemeResponse{}; };
    options.on_message = [this](std::string cmd, Json args, Reply reply) {
      received.emplace_back(cmd + " " + args.dump(), std::move(reply));
    };
    shell = std::make_unique<Shell>(std::move(options), std::unique_ptr<Backend>(backend));
    EXPECT_EQ(shell->run(), 0);
  }
  void send(const std::string& text) {
    backend->events.message(text);
    backend->drain();
  }
};

TEST(Shell, GivesTheBackendTheStartPageAndThePageScript) {
  Harness h;
  EXPECT_EQ(h.backend->options.start_url, "pennark://localhost/");
  EXPECT_EQ(h.backend->options.window.title, "墨舟");
  EXPECT_THAT(h.backend->options.page_script, HasSubstr("(() => sendToHost)()"));
}

// Every app response carries the policy, in place of one the handler set.
TEST(Shell, SendsTheContentSecurityPolicyWithEveryResponse) {
  AppOptions options;
  options.scheme_handler = [](const SchemeRequest& request) {
    SchemeResponse response{request.path == "/" ? 200 : 404, {{"Content-Type", "text/html"}}, "x"};
    if (request.path == "/own") response.headers.emplace_back("content-security-policy", "default-src *");
    return response;
  };
  auto* backend = new FakeBackend;
  Shell shell(std::move(options), std::unique_ptr<Backend>(backend));
  ASSERT_EQ(shell.run(), 0);
  for (const char* path : {"/", "/missing", "/own"}) {
    const SchemeResponse response = backend->events.scheme_request(SchemeRequest{path});
    std::vector<std::string> policies;
    for (const auto& [name, value] : response.headers) {
      if (name.size() == 23 && strncasecmp(name.c_str(), "Content-Security-Policy", 23) == 0) policies.push_back(value);
    }
    EXPECT_EQ(policies, std::vector<std::string>{kContentSecurityPolicy}) << path;
    EXPECT_EQ(response.headers.front().first, "Content-Type") << path;
  }
}

// Each call is answered once, by id and page, from whatever thread the
// command finishes on; a reply dropped unanswered still answers.
TEST(Shell, MatchesRepliesToCalls) {
  Harness h;
  h.send(R"({"page":"A","id":1,"cmd":"first","args":{"x":1}})");
  // Has no "args", and the handler is expected to see an empty object for it.
  h.send(R"({"page":"A","id":2,"cmd":"second"})");
  h.send(R"({"page":"A","id":3,"cmd":"dropped"})");
  ASSERT_EQ(h.received.size(), 3u);
  EXPECT_EQ(h.received[0].first, R"(first {"x":1})");
  EXPECT_EQ(h.received[1].first, "second {}");
  EXPECT_EQ(h.shell->calls_in_flight(), 3u);

  // Call 2 is answered first and from another thread, so its script is expected at index 0:
  // scripts follow the order of the replies, not of the calls. The keys b and a are out of
  // alphabetical order to show that their order is kept.
  std::thread([reply = h.received[1].second] { reply(Json{{"b", 1}, {"a", 2}}); }).join();
  h.received[0].second(std::unexpected(std::string("下载失败：x")));
  // A second answer to the same call must be dropped; the count of three scripts below proves it.
  h.received[0].second(Json("too late"));
  // Destroys the last copy of the reply for call 3 without calling it, which is what triggers the
  // answer saying that the command gave no result.
  h.received[2].second = nullptr;
  h.backend->drain();

  ASSERT_EQ(h.backend->scripts.size(), 3u);
  // The quotes are expected with backslashes because the JSON travels inside a string literal of
  // the script.
  EXPECT_THAT(h.backend->scripts[0], HasSubstr(R"(\"page\":\"A\",\"id\":2,\"ok\":true,\"value\":{\"b\":1,\"a\":2})"));
  EXPECT_THAT(h.backend->scripts[1], HasSubstr(R"(\"id\":1,\"ok\":false,\"error\":\"下载失败：x\")"));
  EXPECT_THAT(h.backend->scripts[2], HasSubstr(R"(\"id\":3,\"ok\":false,\"error\":\"命令没有给出结果\")"));
  EXPECT_EQ(h.shell->calls_in_flight(), 0u);
}

// A reply the web view refuses (too large for it) still ends the call, with why.
TEST(Shell, AReplyThatCannotBeDeliveredRejectsTheCall) {
  Harness h;
  h.backend->script_limit = 1000;
  h.send(R"({"page":"A","id":6,"cmd":"big"})");
  h.received[0].second(Json(std::string(2000, 'x')));
  h.backend->drain();
  h.backend->drain();
  ASSERT_EQ(h.backend->scripts.size(), 1u);
  EXPECT_THAT(h.backend->scripts[0], HasSubstr(R"(\"id\":6,\"ok\":false,\"error\":\"结果没能交给界面：too large\")"));
}

TEST(Shell, AnswersMessagesItCannotRead) {
  Harness h;
  // A hundred nested arrays exceed the allowed depth, yet the id must still be found, so that the
  // page's pending call 5 gets an error.
  h.send(R"({"page":"A","id":5,"cmd":"x","args":)" + std::string(100, '[') + std::string(100, ']') + "}");
  // No id can be read from this, so there is no call to answer, and only one script is expected in
  // all.
  h.send("not json at all");
  h.backend->drain();
  EXPECT_TRUE(h.received.empty());
  ASSERT_EQ(h.backend->scripts.size(), 1u);
  EXPECT_THAT(h.backend->scripts[0], HasSubstr("\\\"id\\\":5,\\\"ok\\\":false,\\\"error\\\":\\\"命令参数嵌套太深"));
}

// A long message comes in pieces, as the page script sends it, and reaches
// the command whole; pieces cut short by the page's process ending are gone.
TEST(Shell, TakesAMessageInPieces) {
  Harness h;
  const std::string body(3 * protocol::kPieceSize + 5, 'b');
  const std::string text = R"({"page":"A","id":1,"cmd":"put","args":{"body":")" + body + R"("}})";
  for (std::size_t at = 0; at < text.size(); at += protocol::kPieceSize) {
    const bool last = at + protocol::kPieceSize >= text.size();
    h.backend->events.message((last ? "=" : at == 0 ? "<" : "+") + text.substr(at, protocol::kPieceSize));
  }
  h.backend->drain();
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0].first, R"(put {"body":")" + body + R"("})");

  h.backend->events.message("<" + text.substr(0, 100));
  h.backend->events.page_gone();
  h.send("=" + text.substr(100));
  EXPECT_EQ(h.received.size(), 1u);
}

// 512 pieces of 1 MiB make no 512 MiB call: the page hears why at once,
// and the host never holds more than a piece of it.
TEST(Shell, RefusesAMessagePastTheLimit) {
  Harness h;
  const std::string piece(protocol::kPieceSize, 'b');
  h.backend->events.message(R"(<{"page":"A","id":4,"cmd":"put","args":{"body":")");
  for (std::size_t sent = 0; sent <= protocol::kMaxMessage; sent += piece.size())
    h.backend->events.message("+" + piece);
  h.send(R"(="}})");
  EXPECT_TRUE(h.received.empty());
  h.backend->drain();
  ASSERT_EQ(h.backend->scripts.size(), 1u);
  EXPECT_THAT(h.backend->scripts[0], HasSubstr(R"(\"id\":4,\"ok\":false,\"error\":\"宿主消息太大)"));
  h.send(R"({"page":"A","id":5,"cmd":"next"})");
  EXPECT_EQ(h.received.size(), 1u);
}

TEST(Shell, ReloadsOnceAfterThePageDiesThenShowsAMessage) {
  Harness h;
  h.backend->events.page_gone();
  EXPECT_EQ(h.backend->calls, std::vector<std::string>{"reload"});
  // The second loss of the page must not reload again, or a page that dies on every load would
  // loop forever.
  h.backend->events.page_gone();
  ASSERT_EQ(h.backend->calls.size(), 2u);
  EXPECT_THAT(h.backend->calls[1], ::testing::StartsWith("message 墨舟的界面意外停止了"));
}

// The host may load another UI (the built-in one) when the page ends a
// second time; that UI then has two tries of its own.
TEST(Shell, ASecondPageEndCanLoadAnotherUiInstead) {
  int asked = 0;
  Harness* harness = nullptr;
  Harness h([&] {
    ++asked;
    if (asked > 1) return false;
    harness->backend->calls.push_back("built-in");
    return true;
  });
  harness = &h;
  for (int i = 0; i < 4; ++i) h.backend->events.page_gone();
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(h.backend->calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(h.backend->calls.begin(), h.backend->calls.begin() + 3),
            (std::vector<std::string>{"reload", "built-in", "reload"}));
  EXPECT_THAT(h.backend->calls[3], ::testing::StartsWith("message 墨舟的界面意外停止了"));
}

TEST(Shell, ClosesWhenThePageHasSettled) {
  Harness h;
  h.send(R"({"page":"A","closing":true})");
  EXPECT_TRUE(h.backend->calls.empty());  // nobody asked to close
  h.backend->events.close_requested();
  // The second request arrives while the page is still settling and must not send the close script
  // again. The script is checked without drain(), so it has to be evaluated directly.
  h.backend->events.close_requested();
  ASSERT_EQ(h.backend->scripts.size(), 1u);
  EXPECT_EQ(h.backend->scripts[0], protocol::close_script());
  h.send(R"({"page":"A","closing":true})");
  EXPECT_EQ(h.backend->calls, std::vector<std::string>{"close"});
  // After the close nothing more is sent to the page.
  h.shell->emit("update:progress", Json::object());
  h.backend->drain();
  EXPECT_EQ(h.backend->scripts.size(), 1u);
}

TEST(Shell, EventsGoToThePage) {
  Harness h;
  h.shell->emit("update:progress", Json{{"done", 3}, {"total", 9}});
  h.backend->drain();
  ASSERT_EQ(h.backend->scripts.size(), 1u);
  EXPECT_THAT(h.backend->scripts[0],
              HasSubstr(R"({\"event\":\"update:progress\",\"payload\":{\"done\":3,\"total\":9}})"));
}

// Tasks that block do not hold back the ones queued after them.
TEST(TaskPool, BlockingTasksDoNotStarveOthers) {
  // Both latch and counter live outside the block, so they are still there while the pool's
  // destructor finishes its tasks.
  std::latch release(1);
  std::atomic<int> done{0};
  {
    TaskPool pool(2, std::chrono::milliseconds(100));
    // Forty blocked tasks are far more than the two threads the pool keeps, so the quick task
    // below can run only if the pool adds threads.
    for (int i = 0; i < 40; ++i) pool.submit([&] { release.wait(); });
    std::latch quick(1);
    pool.submit([&] { quick.count_down(); });
    const auto started = std::chrono::steady_clock::now();
    while (!quick.try_wait() && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(quick.try_wait()) << "a quick task waited behind blocked ones";
    // Releases the blocked tasks, without which their threads could never end.
    release.count_down();
    // Idle threads beyond the kept two end on their own.
    const auto settle = std::chrono::steady_clock::now();
    while (pool.threads() > 2 && std::chrono::steady_clock::now() - settle < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pool.threads(), 2u);
    // Submitted just before the pool is destroyed; the count of 1 after the block shows that the
    // destructor runs queued work and waits for it.
    pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace pennark::shell
