/*
 * Checks the text exchanged between page and host in both directions. Incoming JSON goes through
 * parse_message, which yields a Call, a ReadyToClose or a Refused, and the tests pick the
 * alternative apart. Outgoing values go through reply_script and event_script, which wrap a JSON
 * envelope in a JavaScript call, so the tests search that script or decode it back to the
 * envelope.
 */
#include "shell/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pennark::shell::protocol {
namespace {

using ::testing::HasSubstr;

// The brackets are balanced, so nested(2) gives [[]] and depth is the only thing that can be wrong
// with it.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Protocol, ReadsACallAndMovesItsArguments) {
  auto message = parse_message(R"({"page":"p1","id":7,"cmd":"dav_fetch","args":{"req":{"z":1,"a":[true,null,"x"]}}})");
  const auto* call = std::get_if<Call>(&message);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->page, "p1");
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "dav_fetch");
  // z stays ahead of a: arguments keep the order in which the page wrote them.
  EXPECT_EQ(call->args.dump(), R"({"req":{"z":1,"a":[true,null,"x"]}})");

  auto bare = parse_message(R"({"page":"p","id":1,"cmd":"update_state"})");
  ASSERT_TRUE(std::holds_alternative<Call>(bare));
  // A call without args gets an empty object rather than null.
  EXPECT_EQ(std::get<Call>(bare).args, Json::object());
  EXPECT_TRUE(std::holds_alternative<ReadyToClose>(parse_message(R"({"page":"p","closing":true})")));
}

// Refusals keep the page and id when they came before the fault, so the
// call can still be answered.
TEST(Protocol, RefusesWhatItCannotReadAndSaysWhy) {
  // An empty error marks a text that must be read as a Call; answerable is then not looked at.
  struct Case {
    std::string text;
    bool answerable;
    std::string error;
  };
  const std::string head = R"({"page":"p","id":3,"cmd":"c","args":)";
  // The message object takes one level itself, so kMaxDepth - 1 arrays inside it still fit and
  // kMaxDepth do not. What can be answered depends on what was read before the fault: a numeric
  // cmd comes after a good id, while -3 is no usable id.
  const Case cases[] = {
      {head + nested(kMaxDepth - 1) + "}", false, ""},  // the deepest that is read
      {head + nested(kMaxDepth) + "}", true, "命令参数嵌套太深（最多 64 层）"},
      {head + nested(30'000) + "}", true, "命令参数嵌套太深（最多 64 层）"},
      {head + R"({"a":1,"a":2}})", true, "无法识别的宿主消息：重复的键 \"a\""},
      {head + "{]}", true, "无法识别的宿主消息（第"},
      {R"({"page":"p","id":3,"cmd":5})", true, "无法识别的宿主消息"},
      {R"({"page":"p","id":-3,"cmd":"c"})", false, "无法识别的宿主消息"},
      {R"({"id":3,"cmd":"c"})", false, "无法识别的宿主消息"},
      {R"("just text")", false, "无法识别的宿主消息"},
      {"", false, "无法识别的宿主消息"},
      {"{\"page\":\"p\",\"id\":1,\"cmd\":\"c\"} trailing", true, "无法识别的宿主消息（第"},
  };
  for (const auto& c : cases) {
    auto message = parse_message(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Call>(message)) << c.text.substr(0, 80);
      continue;
    }
    const auto* refused = std::get_if<Refused>(&message);
    ASSERT_TRUE(refused) << c.text.substr(0, 80);
    EXPECT_THAT(refused->error, ::testing::StartsWith(c.error)) << c.text.substr(0, 80);
    // Both parts are needed for an answer, so a refusal that has only the page counts as not
    // answerable.
    EXPECT_EQ(refused->page.has_value() && refused->id.has_value(), c.answerable) << c.text.substr(0, 80);
  }
}

TEST(Protocol, RepliesAndEventsKeepTheValuesKeyOrder) {
  // The keys are added out of alphabetical order, so a sorting container would show up in the dump
  // below.
  Json value = Json::object();
  value["status"] = 200;
  value["ok"] = true;
  value["text"] = "a\"b\u2028";
  value["b64"] = nullptr;
  value["length"] = 3;
  const std::string script = reply_script("pg", 9, value);
  EXPECT_THAT(script, ::testing::StartsWith("window.__PENNARK_HOST_RECEIVE__&&window.__PENNARK_HOST_RECEIVE__(\""));
  // The argument is one JSON string holding the envelope's text.
  const std::string argument = script.substr(script.find('(') + 1, script.rfind(')') - script.find('(') - 1);
  // Decoding takes two steps: the argument is a JSON string, and the text inside it is the
  // envelope.
  const Json envelope = Json::parse(Json::parse(argument).get<std::string>());
  EXPECT_EQ(envelope.dump(),
            R"({"page":"pg","id":9,"ok":true,"value":{"status":200,"ok":true,"text":"a\"b)" "\u2028"
            R"(","b64":null,"length":3}})");

  // An unexpected value turns into ok false with an error text. The quotes appear with backslashes
  // because the envelope sits inside a string.
  const std::string refusal = reply_script("pg", 10, std::unexpected(std::string("未知命令：x")));
  EXPECT_THAT(refusal, HasSubstr(R"(\"ok\":false,\"error\":\"未知命令：x\")"));
  EXPECT_THAT(event_script("update:progress", Json{{"done", 1}}),
              HasSubstr(R"({\"event\":\"update:progress\",\"payload\":{\"done\":1}})"));
  // Bytes that are no UTF-8 cannot break the script.
  EXPECT_NO_THROW(reply_script("pg", 11, Json(std::string("\xFF"))));
}

TEST(Protocol, PageScriptCarriesTheBackendsPostFunction) {
  const std::string script = page_script("(() => (text) => sendIt(text))()");
  // The backend's expression is wrapped in an arrow function, so it is evaluated when the page
  // script calls it and not while the argument is passed.
  EXPECT_THAT(script, HasSubstr(R"(})(() => (() => (text) => sendIt(text))());)"));
  EXPECT_THAT(script, HasSubstr("__PENNARK_HOST__"));
}

}  // namespace
}  // namespace pennark::shell::protocol
