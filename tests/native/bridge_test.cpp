/*
 * Checks how a dispatcher turns a named call with JSON arguments into a reply. A call is looked up
 * by name, its arguments are checked against the table entry, and only then does the command run,
 * at once or through the executor. Most tests pair a small table of commands with an executor that
 * holds its tasks, so a refusal, answered inside dispatch, can be told from a queued command,
 * answered when the queue is run. The HostCommands tests use the host's own table and leave its
 * queue alone, so no network command runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"

namespace pennark::bridge {
namespace {

// Runs tasks when told, so a test sees what happens before and after.
class QueueExecutor final : public Executor {
 public:
  std::vector<std::function<void()>> queued;
  // Work and reply travel as one task, so the result reaches the caller only when that task is
  // run.
  void run_task(std::function<Result()> work, Reply done) override {
    queued.push_back([work = std::move(work), done = std::move(done)] { done(work()); });
  }
  // Takes the whole queue before running it: a task may cause another to be queued, and growing
  // the vector under the loop would invalidate its iterators. Tasks queued meanwhile stay for the
  // next drain.
  void drain() {
    auto now = std::move(queued);
    queued.clear();
    for (auto& task : now) task();
  }
};

// Keeps results in the order they arrive, which need not be the order of the calls. The reply
// holds a pointer to this object, so the recorder must outlive the queued tasks that carry it.
struct Recorder {
  std::vector<Result> results;
  Reply reply() {
    return [this](Result r) { results.push_back(std::move(r)); };
  }
};

// Echo returns the arguments as the command received them, which shows what the dispatcher made of
// them. It counts its runs in the caller's variable, which must therefore outlive the table. The
// failing and throwing commands leave the count alone.
std::vector<Command> test_table(int& runs) {
  auto echo = [&runs](const Json& args) -> Result {
    ++runs;
    return args;
  };
  return {
      {"sync_cmd", Runs::Synchronously, {}, echo},
      {"typed", Runs::AsTask, {{"url", ArgType::Text}, {"insecure", ArgType::Boolean}, {"req", ArgType::Object}}, echo},
      {"optional", Runs::AsTask, {{"url", ArgType::Text, false}}, echo},
      {"fails",
       Runs::Synchronously,
       {},
       [](const Json&) -> Result { return std::unexpected(std::string("下载失败：x")); }},
      {"throws", Runs::Synchronously, {}, [](const Json&) -> Result { throw std::runtime_error("boom"); }},
  };
}

TEST(Bridge, RefusesBadArgumentsBeforeTheCommandRuns) {
  int runs = 0;
  QueueExecutor executor;
  Dispatcher dispatcher(test_table(runs), executor);
  const Json good = {{"url", "https://nas"}, {"insecure", false}, {"req", Json::object()}};
  // Each row is refused, and the message names the first key at fault if there is one. Keys are
  // checked in table order, so a call with no arguments is reported for url. In the last row the
  // extra key URL does no harm, but Req does not count as req.
  struct Case {
    const char* what;
    Json args;
    const char* message;
  } cases[] = {
      {"missing key", {{"url", "u"}, {"insecure", true}}, "命令 typed 缺少参数 \"req\""},
      {"text given a number",
       {{"url", 5}, {"insecure", true}, {"req", Json::object()}},
       "命令 typed 的参数 \"url\" 应为文本"},
      {"boolean given text",
       {{"url", "u"}, {"insecure", "yes"}, {"req", Json::object()}},
       "命令 typed 的参数 \"insecure\" 应为布尔值"},
      {"object given an array",
       {{"url", "u"}, {"insecure", true}, {"req", Json::array()}},
       "命令 typed 的参数 \"req\" 应为对象"},
      {"required null",
       {{"url", nullptr}, {"insecure", true}, {"req", Json::object()}},
       "命令 typed 的参数 \"url\" 应为文本"},
      {"arguments not an object", Json::array({1, 2}), "命令 typed 的参数必须是对象"},
      {"no arguments at all", Json(), "命令 typed 缺少参数 \"url\""},
      {"key case matters",
       {{"URL", "u"}, {"url", "u"}, {"insecure", true}, {"Req", Json::object()}},
       "命令 typed 缺少参数 \"req\""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    dispatcher.dispatch("typed", c.args, rec.reply());
    // The reply is there although nothing was drained: refusals do not pass through the executor.
    ASSERT_EQ(rec.results.size(), 1u) << c.what;
    ASSERT_FALSE(rec.results[0].has_value()) << c.what;
    EXPECT_EQ(rec.results[0].error(), c.message) << c.what;
  }
  EXPECT_TRUE(executor.queued.empty());
  EXPECT_EQ(runs, 0);

  Recorder ok;
  dispatcher.dispatch("typed", good, ok.reply());
  // No answer before the drain shows that this command went to the executor.
  EXPECT_TRUE(ok.results.empty());
  executor.drain();
  ASSERT_EQ(ok.results.size(), 1u);
  EXPECT_EQ(ok.results[0].value(), good);
}

TEST(Bridge, OptionalKeysMayBeMissingOrNull) {
  int runs = 0;
  QueueExecutor executor;
  Dispatcher dispatcher(test_table(runs), executor);
  Recorder rec;
  dispatcher.dispatch("optional", Json::object(), rec.reply());
  dispatcher.dispatch("optional", {{"url", nullptr}}, rec.reply());
  dispatcher.dispatch("optional", Json(), rec.reply());
  // Optional lets the key be missing or null, not of another type. This refusal is answered at
  // once, so although sent last it becomes results[0]; the three accepted calls follow as
  // results[1] to results[3] when drained.
  dispatcher.dispatch("optional", {{"url", 3}}, rec.reply());
  ASSERT_EQ(rec.results.size(), 1u);
  EXPECT_EQ(rec.results[0].error(), "命令 optional 的参数 \"url\" 应为文本");
  executor.drain();
  ASSERT_EQ(rec.results.size(), 4u);
  EXPECT_EQ(rec.results[1].value(), Json::object());
  // A null value is passed on as it came, while the null argument object of the third call reaches
  // the command as an empty object.
  EXPECT_EQ(rec.results[2].value(), (Json{{"url", nullptr}}));
  EXPECT_EQ(rec.results[3].value(), Json::object());
  EXPECT_EQ(runs, 3);
}

TEST(Bridge, UnknownNamesAreRefusedAndNothingRuns) {
  int runs = 0;
  QueueExecutor executor;
  Dispatcher dispatcher(test_table(runs), executor);
  Recorder rec;
  // Names match exactly: a trailing space, other letter case or an empty name is as unknown as a
  // name that is in no table.
  for (const char* name : {"sync_cmd ", "SYNC_CMD", "", "eval"}) dispatcher.dispatch(name, Json::object(), rec.reply());
  ASSERT_EQ(rec.results.size(), 4u);
  EXPECT_EQ(rec.results[3].error(), "未知命令：eval");
  for (const auto& r : rec.results) EXPECT_FALSE(r.has_value());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(executor.queued.empty());
}

TEST(Bridge, SynchronousCommandsAnswerAtOnceAndErrorsStayTexts) {
  int runs = 0;
  QueueExecutor executor;
  Dispatcher dispatcher(test_table(runs), executor);
  Recorder rec;
  dispatcher.dispatch("sync_cmd", Json(), rec.reply());
  dispatcher.dispatch("fails", Json::object(), rec.reply());
  // An exception from a command stops inside dispatch and becomes an error text, its what() behind
  // a fixed prefix, so a throwing command still answers.
  dispatcher.dispatch("throws", Json::object(), rec.reply());
  ASSERT_EQ(rec.results.size(), 3u);
  EXPECT_EQ(rec.results[0].value(), Json::object());
  EXPECT_EQ(rec.results[1].error(), "下载失败：x");
  EXPECT_EQ(rec.results[2].error(), "命令出错：boom");
  EXPECT_TRUE(executor.queued.empty());
}

TEST(HostCommands, TableNamesEveryCommandWithItsArguments) {
  QueueExecutor executor;
  Dispatcher dispatcher(host_commands(), executor);
  std::vector<std::string> names;
  for (const auto& c : dispatcher.commands()) names.push_back(c.name);
  // Compares order as well as names, so adding, dropping or moving a command in the host's table
  // must be matched here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"dav_fetch", "dav_ping", "update_state", "update_check", "update_apply_web",
                                      "update_install_shell", "update_reset", "secret_protect", "secret_unprotect",
                                      "open_external", "take_opened_files"}));

  Recorder rec;
  dispatcher.dispatch("update_install_shell", {{"url", "https://example.invalid/setup.exe"}}, rec.reply());
  ASSERT_EQ(rec.results.size(), 1u);
  EXPECT_EQ(rec.results[0].error(), "命令 update_install_shell 缺少参数 \"sha256\"");
  EXPECT_TRUE(executor.queued.empty());

  // Null passes for this url. The task stays in the queue, so the test makes no network call.
  dispatcher.dispatch("update_check", {{"url", nullptr}}, rec.reply());
  EXPECT_EQ(executor.queued.size(), 1u);
  dispatcher.dispatch("update_state", Json(), rec.reply());
  EXPECT_EQ(rec.results.size(), 2u);  // synchronous: answered before returning
}

// NAS tasks run kNasTasks at a time in order of arrival; the others wait
// without being handed to the executor, and other tasks never wait on them.
TEST(Dispatcher, NasTasksRunAFewAtATimeInOrder) {
  std::vector<int> order;
  const std::vector<Command> table = {
      {"nas",
       Runs::AsNasTask,
       {{"n", ArgType::Text}},
       [&](const Json& args) -> Result {
         order.push_back(std::stoi(args.at("n").get<std::string>()));
         return Json(nullptr);
       }},
      {"other", Runs::AsTask, {}, [](const Json&) -> Result { return Json("other"); }},
  };
  QueueExecutor executor;
  Dispatcher dispatcher(table, executor);
  Recorder recorder;
  // Enough calls to fill the lane twice and leave a remainder: a limit of 4 would give 11 calls,
  // of which 4 are handed over and 7 wait.
  const int calls = static_cast<int>(kNasTasks) * 2 + 3;
  for (int i = 0; i < calls; ++i) dispatcher.dispatch("nas", Json{{"n", std::to_string(i)}}, recorder.reply());
  EXPECT_EQ(executor.queued.size(), kNasTasks);
  dispatcher.dispatch("other", Json::object(), recorder.reply());
  // The other command is handed over at once, past the NAS calls still waiting.
  EXPECT_EQ(executor.queued.size(), kNasTasks + 1);
  while (!executor.queued.empty()) {
    // One task ends; the next waiting one takes its place, no more.
    auto first = std::move(executor.queued.front());
    // Taken out before it runs, because the end of a NAS task makes the dispatcher queue the next
    // one in this same vector.
    executor.queued.erase(executor.queued.begin());
    first();
    EXPECT_LE(executor.queued.size(), kNasTasks + 1);
  }
  ASSERT_EQ(recorder.results.size(), static_cast<std::size_t>(calls) + 1);
  std::vector<int> expected(calls);
  for (int i = 0; i < calls; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(HostCommands, OpenExternalOpensOnlyWebAndMailAddresses) {
  QueueExecutor executor;
  std::vector<std::string> opened;
  // Records what it is given instead of opening it; the empty expected it returns means success.
  Dispatcher dispatcher(host_commands([&opened](const std::string& url) -> std::expected<void, std::string> {
                          opened.push_back(url);
                          return {};
                        }),
                        executor);
  const std::string refused = "只能打开 http、https 和 mailto 链接";
  // A web address needs http or https in any letter case, two slashes and a host; a mail address
  // needs something after mailto:. A space or line break is refused, as are local paths and other
  // schemes.
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://example.org/guide?a=1#b", true},
      {"HTTP://Example.org", true},
      {"mailto:editor@example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"\\\\server\\share\\run.exe", false},
      {"C:\\Windows\\notepad.exe", false},
      {"https:///no-host", false},
      {"https:example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"mailto:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    opened.clear();
    dispatcher.dispatch("open_external", {{"url", c.url}}, rec.reply());
    ASSERT_EQ(rec.results.size(), 1u) << c.url;  // answered at once, on the UI thread
    if (c.opens) {
      EXPECT_EQ(rec.results[0].value(), Json(nullptr)) << c.url;
      EXPECT_EQ(opened, std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(rec.results[0].error(), refused) << c.url;
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
  EXPECT_TRUE(executor.queued.empty());
}

TEST(HostCommands, OpenExternalReportsWhatTheSystemSaid) {
  QueueExecutor executor;
  // One dispatcher has an opener that fails, and its reason is put behind the fixed prefix. The
  // other is built without an opener and gives a reason of its own behind the same prefix.
  Dispatcher failing(host_commands([](const std::string&) -> std::expected<void, std::string> {
                       return std::unexpected(std::string("没有默认浏览器"));
                     }),
                     executor);
  Dispatcher without(host_commands(), executor);
  Recorder rec;
  failing.dispatch("open_external", {{"url", "https://example.org/"}}, rec.reply());
  without.dispatch("open_external", {{"url", "https://example.org/"}}, rec.reply());
  ASSERT_EQ(rec.results.size(), 2u);
  EXPECT_EQ(rec.results[0].error(), "没能打开链接：没有默认浏览器");
  EXPECT_EQ(rec.results[1].error(), "没能打开链接：这里无法打开浏览器");
}

}  // namespace
}  // namespace pennark::bridge
