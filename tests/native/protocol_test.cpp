/*
 * Proves the message format between page and host from both ends. Incoming text goes through
 * parse_message and comes out as a Call, a ReadyToClose or a Refused; outgoing replies and events
 * become scripts, whose argument the tests parse back to see what the page would get. Long
 * messages travel in marked pieces both ways: reply_script cuts them, and Pieces gathers incoming
 * ones. When a message passes the limit, Pieces hands back only a head, which too_long turns into
 * a Refused that still names page and id.
 */
#include "shell/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pennark::shell::protocol {
namespace {

using ::testing::HasSubstr;

// All the opening brackets come first, then as many closing ones: nested(2) is "[[]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Protocol, ReadsACallAndMovesItsArguments) {
  auto message = parse_message(R"({"page":"p1","id":7,"cmd":"dav_fetch","args":{"req":{"z":1,"a":[true,null,"x"]}}})");
  // get_if gives null when the message is another alternative, so the assertion has to come before
  // the first dereference.
  const auto* call = std::get_if<Call>(&message);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->page, "p1");
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "dav_fetch");
  // "z" stands before "a" in the input and must stay there: arguments keep the page's key order
  // and are not sorted.
  EXPECT_EQ(call->args.dump(), R"({"req":{"z":1,"a":[true,null,"x"]}})");

  auto bare = parse_message(R"({"page":"p","id":1,"cmd":"update_state"})");
  ASSERT_TRUE(std::holds_alternative<Call>(bare));
  // Arguments left out become an empty object, not null, so a command can look up keys without a
  // check of its own.
  EXPECT_EQ(std::get<Call>(bare).args, Json::object());
  EXPECT_TRUE(std::holds_alternative<ReadyToClose>(parse_message(R"({"page":"p","closing":true})")));
}

// The reader's values are JSON's: escapes, pairs, numbers of every kind.
TEST(Protocol, ReadsJsonValuesAsAnyParserWould) {
  // The number list sits on the edges: 18446744073709551615 is the largest unsigned 64-bit integer
  // and 18446744073709551616 no longer fits one. 1e-400 is too small for a double yet is read,
  // while 1e400 in the list further down is refused.
  const std::string cases[] = {
      R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e66", "\ud83d\ude00", "书😀"])",
      R"([0, -0, 12, -7, 18446744073709551615, -9223372036854775808, 1.5, -2.5e-3, 1E+2, 1e-400, 18446744073709551616])",
      R"({"x": {"y": [true, false, null, {}, []]}, "z": ""})",
      " \t\r\n[ 1 , 2 ] ",
  };
  for (const auto& args : cases) {
    // The case is spliced in as raw text, so parse_message reads exactly the characters that
    // Json::parse gets below.
    auto message = parse_message(R"({"page":"p","id":1,"cmd":"c","args":)" + args + "}");
    const auto* call = std::get_if<Call>(&message);
    ASSERT_TRUE(call) << args << ": " << std::get<Refused>(message).error;
    EXPECT_EQ(call->args, Json::parse(args)) << args;
  }
  // A lone surrogate cannot be UTF-8: it stays recognisably invalid.
  auto lone = parse_message(R"({"page":"p","id":1,"cmd":"c","args":["\ud800x"]})");
  ASSERT_TRUE(std::holds_alternative<Call>(lone));
  // These are the three bytes that would encode U+D800, a form UTF-8 forbids; the "x" after them
  // shows that reading went on.
  EXPECT_EQ(std::get<Call>(lone).args[0].get<std::string>(), "\xED\xA0\x80x");
  // One broken rule per entry. The second holds a real line break inside a string, because it is
  // an ordinary literal and not a raw one.
  for (const std::string bad : {R"(["\x"])", "[\"a\nb\"]", R"([01])", R"([1.])", R"([-])", R"([tru])", R"(["\u12"])",
                                R"([1,])", R"({"a" 1})", R"([1e400])", "[\"open"}) {
    auto refused = parse_message(R"({"page":"p","id":1,"cmd":"c","args":)" + bad + "}");
    ASSERT_TRUE(std::holds_alternative<Refused>(refused)) << bad;
    EXPECT_THAT(std::get<Refused>(refused).error, ::testing::StartsWith("无法识别的宿主消息")) << bad;
  }
}

// Refusals keep the page and id when they came before the fault, so the
// call can still be answered.
TEST(Protocol, RefusesWhatItCannotReadAndSaysWhy) {
  struct Case {
    std::string text;
    // True when both page and id must survive in the Refused. It is not looked at when error is
    // empty, which marks a text that must parse as a Call.
    bool answerable;
    std::string error;
  };
  // Left open on purpose: each case adds its arguments and the closing brace. Page and id come
  // first, so they are already read when the arguments go wrong.
  const std::string head = R"({"page":"p","id":3,"cmd":"c","args":)";
  // The arrays sit inside the envelope's object, so kMaxDepth - 1 of them pass and one more is
  // refused. An id of -3 leaves no usable id and a missing page leaves no page, so neither can be
  // answered; trailing text comes after both were read, so that one can.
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
      // Only the first 80 bytes are printed, or the case with 30'000 levels would flood the log.
      EXPECT_TRUE(std::holds_alternative<Call>(message)) << c.text.substr(0, 80);
      continue;
    }
    const auto* refused = std::get_if<Refused>(&message);
    ASSERT_TRUE(refused) << c.text.substr(0, 80);
    EXPECT_THAT(refused->error, ::testing::StartsWith(c.error)) << c.text.substr(0, 80);
    // An answer needs both values: {"id":3,"cmd":"c"} has an id but no page to address.
    EXPECT_EQ(refused->page.has_value() && refused->id.has_value(), c.answerable) << c.text.substr(0, 80);
  }
}

TEST(Protocol, RepliesAndEventsKeepTheValuesKeyOrder) {
  // The keys go in unsorted, with "status" before "b64", so a sorting map anywhere on the way
  // would change the dump below.
  Json value = Json::object();
  value["status"] = 200;
  value["ok"] = true;
  // Each special character here needs care somewhere: the quote and backslash could end or bend
  // the literal, \x01 must be escaped in JSON, and U+2028 and U+2029 counted as line ends in older
  // JavaScript strings.
  value["text"] = "a\"b\u2028\\\x01\u2029";
  value["b64"] = nullptr;
  value["length"] = 3;
  const Scripts scripts = reply_script("pg", 9, value);
  ASSERT_EQ(scripts.size(), 1u);
  const std::string& script = scripts[0];
  EXPECT_THAT(script, ::testing::StartsWith("window.__PENNARK_HOST_RECEIVE__&&window.__PENNARK_HOST_RECEIVE__(\""));
  // The argument is one JSON string holding the envelope's text.
  const std::string argument = script.substr(script.find('(') + 1, script.rfind(')') - script.find('(') - 1);
  // The inner parse undoes the script's string literal and the outer one reads the envelope inside
  // it.
  const Json envelope = Json::parse(Json::parse(argument).get<std::string>());
  EXPECT_EQ(envelope.dump(), R"({"page":"pg","id":9,"ok":true,"value":{"status":200,"ok":true,"text":"a\"b)"
                             "\u2028"
                             R"(\\\u0001)"
                             "\u2029"
                             R"(","b64":null,"length":3}})");

  const std::string refusal = reply_script("pg", 10, std::unexpected(std::string("未知命令：x"))).front();
  // The envelope is text inside a string literal, which is why its quotes appear with a backslash
  // in the script.
  EXPECT_THAT(refusal, HasSubstr(R"(\"ok\":false,\"error\":\"未知命令：x\")"));
  EXPECT_THAT(event_script("update:progress", Json{{"done", 1}}).front(),
              HasSubstr(R"({\"event\":\"update:progress\",\"payload\":{\"done\":1}})"));
  // Bytes that are no UTF-8 cannot break the script.
  EXPECT_NO_THROW(reply_script("pg", 11, Json(std::string("\xFF"))));
}

// A long reply goes in marked pieces, each its own script, cut at no
// character: joined again they are the envelope's text.
TEST(Protocol, LongRepliesGoInPiecesCutBetweenCharacters) {
  // Characters of 3, 3, 4 and 2 bytes around plain letters. 书 fills bytes 39 to 41 of the
  // envelope, so a blind cut every 8 bytes would split it at 40.
  const std::string text = "书\u2028😀" + std::string(40, 'a') + "é";
  // The envelope is a little over ninety bytes: 64 still needs two pieces, and 1000 holds it in
  // one without a mark.
  for (std::size_t piece : {7u, 8u, 9u, 10u, 64u, 1000u}) {
    const Scripts scripts = reply_script("pg", 3, Json(text), piece);
    std::string joined;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const std::string& script = scripts[i];
      const std::size_t open = script.find('(') + 1;
      // Each script's argument must parse by itself. A character cut in two would fail here or
      // spoil the joined value.
      const Json literal = Json::parse(script.substr(open, script.rfind(')') - open));
      std::string part = literal.get<std::string>();
      if (scripts.size() > 1) {
        // Three pieces are marked '<', '+', '='. A first piece is never also the last, since this
        // runs only for two or more.
        const char mark = i == 0 ? '<' : i + 1 == scripts.size() ? '=' : '+';
        ASSERT_EQ(part.front(), mark) << piece << " " << i;
        // The mark goes before the size check: the limit counts the envelope's bytes, not the
        // mark.
        part.erase(0, 1);
        EXPECT_LE(part.size(), piece);
      }
      joined += part;
    }
    EXPECT_EQ(scripts.size() > 1, piece < 1000) << piece;
    const Json envelope = Json::parse(joined);
    EXPECT_EQ(envelope["value"], text) << piece;
    EXPECT_EQ(envelope["id"], 3) << piece;
  }
}

// Pieces gather into the whole message; a new message drops an unfinished
// one, and pieces whose first was lost go too. Whole messages pass untouched.
TEST(Protocol, PiecesGatherIntoTheWholeMessage) {
  // The three lists run in step: entry i of out and dropped is what take and dropped give for
  // texts[i].
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> out;
    std::vector<bool> dropped;
  };
  const auto none = std::optional<std::string>();
  // An empty result differs from none: "<" then "=" completes a message of no characters. In the
  // fourth case "{}" is returned and at the same time reports the loss of "<lost"; the next take
  // clears that report.
  const Case cases[] = {
      {{"{\"a\":1}"}, {"{\"a\":1}"}, {false}},
      {{"<{\"a\"", "+:", "=1}"}, {none, none, "{\"a\":1}"}, {false, false, false}},
      {{"<", "="}, {none, ""}, {false, false}},
      {{"<lost", "{}", "<x", "=y"}, {none, "{}", none, "xy"}, {false, true, false, false}},
      {{"<lost", "<x", "+y", "=z"}, {none, none, none, "xyz"}, {false, true, false, false}},
      {{"+stray", "=stray", "<a", "=b"}, {none, none, none, "ab"}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    Pieces pieces;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      // take has to run first, as dropped tells about the latest take only.
      EXPECT_EQ(pieces.take(c.texts[i]), c.out[i]) << c.texts[i];
      EXPECT_EQ(pieces.dropped(), c.dropped[i]) << c.texts[i];
    }
  }
}

// Past the limit a message is not gathered: its head comes back, and the
// call it starts is refused by page and id with a text saying why.
TEST(Protocol, MessagesPastTheLimitAreRefusedFromTheirHead) {
  // 61 bytes that end inside an open string. Page and id stand at the front, so a shortened head
  // still holds them.
  const std::string head = R"({"page":"pg","id":9,"cmd":"dav_fetch","args":{"req":{"body":")";
  const std::string body(3000, 'b');
  struct Case {
    std::vector<std::string> texts;
    bool too_long;
  };
  // Against a limit of 1000, the second and third cases come to 6065 bytes, once in pieces and
  // once whole, so a single text is measured too. The last has 61 + 40 + 4 = 105 bytes: being in
  // pieces does not make it too long.
  const Case cases[] = {
      {{head + "x\"}}}"}, false},
      {{"<" + head, "+" + body, "=" + body + "\"}}}"}, true},
      {{head + body + body + "\"}}}"}, true},
      {{"<" + head, "=" + std::string(40, 'b') + "\"}}}"}, false},
  };
  for (const auto& c : cases) {
    Pieces pieces(1000);
    std::optional<std::string> out;
    // Only the last result is kept, so the head of an overlong message must come back with its
    // closing piece.
    for (const auto& text : c.texts) out = pieces.take(text);
    ASSERT_TRUE(out);
    EXPECT_EQ(pieces.too_long(), c.too_long) << c.texts.size();
    if (!c.too_long) continue;
    EXPECT_LE(out->size(), kKeptHead);
    const Refused refused = too_long(*out);
    EXPECT_EQ(refused.page, "pg");
    EXPECT_EQ(refused.id, 9u);
    // The text names 256 MiB although this Pieces stops at 1000 bytes: too_long is given the head
    // alone, not the limit.
    EXPECT_EQ(refused.error, "宿主消息太大（超过 256 MiB），没有执行");
    // The next message is taken as usual.
    EXPECT_EQ(pieces.take("{}"), "{}");
    EXPECT_FALSE(pieces.too_long());
  }
}

TEST(Protocol, PageScriptCarriesTheBackendsPostFunction) {
  const std::string script = page_script("(() => (text) => sendIt(text))()");
  // The backend's expression is wrapped in an arrow function, so it runs when the page script
  // calls for it and not while the argument is passed.
  EXPECT_THAT(script, HasSubstr(R"(})(() => (() => (text) => sendIt(text))());)"));
  EXPECT_THAT(script, HasSubstr("__PENNARK_HOST__"));
  // The page cuts its messages by the host's own constant, so the two sides cannot drift apart.
  EXPECT_THAT(script, HasSubstr("const PIECE = " + std::to_string(kPieceSize) + ";"));
}

}  // namespace
}  // namespace pennark::shell::protocol
