/*
 * Builds the scripts that the host runs in the page and turns the page's texts into a Call,
 * ReadyToClose or Refused. Incoming text goes through a SAX parse into Builder, which assembles
 * one JSON tree in place and stops at the first rule broken; parse_message then sorts the tree by
 * its keys. Outgoing replies and events are built as JSON text and wrapped by receive_call for the
 * page script's receive function, which matches replies to pending calls by page token and id. No
 * state outlives a call here.
 */
#include "shell/protocol.hpp"

#include <utility>
#include <vector>

namespace pennark::shell::protocol {
namespace {

// The page side of the bridge. Calls are answered through the pending table
// by id; a reply for another page load (the token differs) is ignored.
// Rejections are plain texts.
constexpr std::string_view kPageScript = R"JS(((makePost) => {
  if (window.__PENNARK_HOST__) return;
  let post;
  try { post = makePost(); } catch (error) { return; }
  if (typeof post !== "function") return;
  const page = (() => {
    const bytes = new Uint8Array(12);
    if (window.crypto && crypto.getRandomValues) crypto.getRandomValues(bytes);
    else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  })();
  const pending = new Map();
  const listeners = new Map();
  let lastId = 0;
  const textOf = (failure) =>
    typeof failure === "string" ? failure : failure && failure.message ? String(failure.message) : String(failure);
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry(payload); } catch (error) { console.error(error); }
    }
  };
  const receive = (text) => {
    let message;
    try { message = JSON.parse(text); } catch (error) { console.error(error); return; }
    if (!message || typeof message !== "object") return;
    if (typeof message.event === "string") { deliver(message.event, message.payload); return; }
    if (message.page !== page) return;
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok === true) call.resolve(message.value ?? null);
    else call.reject(typeof message.error === "string" ? message.error : "未知错误");
  };
  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = ++lastId;
        let text;
        try { text = JSON.stringify({ page, id, cmd: String(cmd), args: args ?? {} }); }
        catch (error) { reject(textOf(error)); return; }
        pending.set(id, { resolve, reject });
        try { post(text); } catch (error) { pending.delete(id); reject(textOf(error)); }
      });
    },
    listen(name, callback) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => callback(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
  const close = async () => {
    try {
      const settle = window.__pennarkBeforeClose;
      if (typeof settle === "function") await settle();
    } catch (error) { console.error(error); }
    post(JSON.stringify({ page, closing: true }));
  };
  Object.defineProperty(window, "__PENNARK_HOST__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__PENNARK_HOST_RECEIVE__", { value: receive });
  Object.defineProperty(window, "__PENNARK_HOST_CLOSE__", { value: close });
})(() => )JS";

// Invalid UTF-8 in a string becomes the replacement character here; the default handler would
// throw instead. Indent -1 keeps the text on one line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Hands a JSON text to the page script; the text travels as a string literal
// (JSON's string syntax is JavaScript's) and is parsed there.
std::string receive_call(const std::string& text) {
  // Encoded twice on purpose: {"a":1} goes out as "{\"a\":1}" and the page's JSON.parse undoes the
  // inner layer. The && makes the script do nothing in a document where the receiver is not
  // defined.
  return "window.__PENNARK_HOST_RECEIVE__&&window.__PENNARK_HOST_RECEIVE__(" + dump(Json(text)) + ");";
}

// Builds the message while reading it. Strings are moved out of the
// parser's buffer; nesting and duplicate keys are refused as they come.
class Builder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  bool binary(binary_t&) { return fail("二进制数据"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // Keys arrive only inside an object, so the stack's top is that object. The name waits in key_
  // until insert() uses it for the value that follows.
  bool key(string_t& name) {
    Json& object = *stack_.back();
    if (object.contains(name)) return fail("重复的键 \"" + name + "\"");
    key_ = std::move(name);
    return true;
  }
  // An error that a handler has already recorded is kept, as it says more than a position.
  bool parse_error(std::size_t position, const std::string&, const Json::exception&) {
    if (error_.empty()) error_ = "无法识别的宿主消息（第 " + std::to_string(position) + " 个字符处）";
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Returning false from a handler makes sax_parse stop and return false.
  bool fail(std::string why) {
    error_ = "无法识别的宿主消息：" + why;
    return false;
  }
  // Puts a value where the parse currently stands and returns its final address, which open()
  // needs to fill a container in place.
  Json* insert(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // key() has refused duplicates, so this adds a new slot, after the earlier keys.
    Json& slot = parent[std::move(key_)];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json&& value) {
    insert(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    // Checked before inserting: the message's own object opens at size 0, the 64th level at size
    // 63, and a 65th is refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = "命令参数嵌套太深（最多 " + std::to_string(kMaxDepth) + " 层）";
      return false;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  // Open containers, outermost first, pointing into root_. A parent gains no element while a child
  // of it is open, so growth cannot move a container that is still on the stack.
  std::vector<Json*> stack_;
  string_t key_;
  std::string error_;
};

std::optional<std::string> text_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Accepts 7 but not -1, 7.0 or "7"; an integer too large for 64 bits is parsed as a float and so
// gives nothing too.
std::optional<std::uint64_t> id_at(const Json& object) {
  const auto found = object.find("id");
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

// kPageScript ends in an open "(() => ", so the expression becomes the body of makePost: "f" gives
// "(() => f);". It is evaluated inside the page script's try block.
std::string page_script(std::string_view post_function) {
  std::string script(kPageScript);
  script += post_function;
  script += ");";
  return script;
}

Message parse_message(std::string_view text) {
  Builder builder;
  // The final true also refuses text after the JSON value.
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  Json& root = builder.root();
  if (!root.is_object()) {
    return Refused{std::nullopt, std::nullopt, parsed ? "无法识别的宿主消息" : builder.error()};
  }
  // Read before looking at `parsed`, because a failed parse leaves what it had built so far. With
  // {"page":"ab","id":7,"args":{"a":1,"a":2}} the duplicate key is refused, yet page "ab" and id 7
  // are known and the call can be answered.
  Refused refused{text_at(root, "page"), id_at(root), parsed ? std::string() : builder.error()};
  if (!parsed) return refused;
  // Tested before cmd and id, which a closing message does not carry. Only a literal true counts.
  if (const auto closing = root.find("closing"); closing != root.end() && closing->is_boolean() && closing->get<bool>()) {
    return ReadyToClose{};
  }
  const auto cmd = root.find("cmd");
  if (!refused.page || !refused.id || cmd == root.end() || !cmd->is_string()) {
    refused.error = "无法识别的宿主消息";
    return refused;
  }
  Call call;
  call.page = std::move(*refused.page);
  call.id = *refused.id;
  call.cmd = std::move(cmd->get_ref<std::string&>());
  // Any JSON type passes, null included; handlers must check the shape themselves.
  if (const auto args = root.find("args"); args != root.end()) {
    call.args = std::move(*args);
  } else {
    call.args = Json::object();
  }
  return call;
}

// For page "ab", id 7 and value 3 the text is {"page":"ab","id":7,"ok":true,"value":3}.
std::string reply_script(std::string_view page, std::uint64_t id, const std::expected<Json, std::string>& result) {
  // Written out by hand so a large value is not copied into an envelope first.
  std::string text = "{\"page\":" + dump(Json(std::string(page))) + ",\"id\":" + std::to_string(id);
  if (result) {
    text += ",\"ok\":true,\"value\":";
    text += dump(*result);
  } else {
    text += ",\"ok\":false,\"error\":";
    text += dump(Json(result.error()));
  }
  text += '}';
  return receive_call(text);
}

// Carries no page token, so whichever page load runs the script delivers it to its listeners.
std::string event_script(std::string_view name, const Json& payload) {
  std::string text = "{\"event\":" + dump(Json(std::string(name))) + ",\"payload\":" + dump(payload) + "}";
  return receive_call(text);
}

// The page awaits its own close hook, then posts the closing message that parse_message reports as
// ReadyToClose. Without the page script nothing comes back, so a caller needs its own time limit.
std::string close_script() { return "window.__PENNARK_HOST_CLOSE__&&window.__PENNARK_HOST_CLOSE__();"; }

}  // namespace pennark::shell::protocol
