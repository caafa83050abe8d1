/*
 * Builds the scripts the host runs in the page and turns the page's texts into typed messages.
 * Inbound, Pieces::take joins marked pieces, then parse_message runs the text through Reader and
 * yields a Call, ReadyToClose or Refused; a text past the limit goes to too_long, which parses
 * just its head to find whom to answer. Outbound, reply_script and event_script write a JSON
 * envelope, receive_scripts cuts it when long, and receive_call wraps each piece as a call into
 * the page. The script and the C++ must agree on the marks and envelope keys. Pieces keeps state
 * between texts, so they must arrive in order.
 */
#include "shell/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace pennark::shell::protocol {
namespace {

// The page side of the bridge, in the top frame only. Calls are answered through the pending table
// by id; a reply for another page load (the token differs) is ignored.
// Rejections are plain texts.
constexpr std::string_view kPageScript = R"JS(((makePost) => {
  if (window.__PENNARK_HOST__ || window.top !== window) return;
  // What the content security policy stopped goes to the log, where tests look.
  document.addEventListener("securitypolicyviolation", (event) => {
    console.error("pennark: refused by the content security policy: " + event.effectiveDirective + " " + event.blockedURI);
  });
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
  // A long reply comes in pieces, marked as the host's own: "<" first, "+"
  // further, "=" last; a whole message ("{") drops an unfinished one.
  let gathered = null;
  const receive = (text) => {
    const mark = text.charAt(0);
    if (mark === "<") { gathered = [text.slice(1)]; return; }
    if (mark === "+") { if (gathered) gathered.push(text.slice(1)); return; }
    if (mark === "=") {
      if (!gathered) return;
      gathered.push(text.slice(1));
      text = gathered.join("");
    }
    gathered = null;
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
  // A long text goes in pieces, so the web view never holds more than one
  // piece of it in flight: "<" starts the first piece, "+" each further one,
  // "=" the last. A pair of UTF-16 units is never cut.
  const PIECE = @PIECE@;
  const send = (text) => {
    if (text.length <= PIECE) { post(text); return; }
    for (let at = 0; at < text.length; ) {
      let end = Math.min(at + PIECE, text.length);
      const unit = text.charCodeAt(end - 1);
      if (end < text.length && unit >= 0xd800 && unit <= 0xdbff) end--;
      post((end === text.length ? "=" : at === 0 ? "<" : "+") + text.slice(at, end));
      at = end;
    }
  };
  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = ++lastId;
        let text;
        try { text = JSON.stringify({ page, id, cmd: String(cmd), args: args ?? {} }); }
        catch (error) { reject(textOf(error)); return; }
        pending.set(id, { resolve, reject });
        try { send(text); } catch (error) { pending.delete(id); reject(textOf(error)); }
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

// Compact output. Bytes that are not valid UTF-8 become U+FFFD, where the library's default
// handler would throw. Other non-ASCII text stays raw, so U+2028 can reach receive_call.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Hands a JSON text (or one marked piece of it) to the page script; the
// text travels as a string literal and is parsed there. The literal is
// written straight into the script: a download's reply is large, and each
// copy of it counts.
std::string receive_call(std::string_view mark, std::string_view text) {
  // The && guard makes the script do nothing in a page where the receiver was not set up.
  static constexpr std::string_view kHead = "window.__PENNARK_HOST_RECEIVE__&&window.__PENNARK_HOST_RECEIVE__(\"";
  static constexpr std::string_view kTail = "\");";
  std::size_t size = kHead.size() + mark.size() + text.size() + kTail.size();
  // Quotes and backslashes fill any JSON text, so their extra byte is counted; the rarer escapes
  // below are not, and the string may still grow for them.
  for (const char c : text) {
    if (c == '"' || c == '\\') ++size;
  }
  std::string script;
  script.reserve(size);
  script += kHead;
  script += mark;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char every byte from 0x80 up would be negative and pass the
    // c < 0x20 test.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      script += '\\';
      script += static_cast<char>(c);
    } else if (c < 0x20) {
      script += "\\u00";
      script += kHex[c >> 4];
      script += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in older JavaScript.
      script += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes the escape already covers; the loop's own step passes the
      // lead byte.
      i += 2;
    } else {
      script += static_cast<char>(c);
    }
  }
  script += kTail;
  return script;
}

// A UTF-8 text cut into marked pieces of at most `piece` bytes, never inside
// a character (nor inside U+2028/U+2029, which the literal escapes whole).
Scripts receive_scripts(const std::string& text, std::size_t piece) {
  // A text of exactly `piece` bytes still goes whole and unmarked; its leading "{" tells the page
  // so.
  if (text.size() <= piece) return {receive_call("", text)};
  Scripts scripts;
  for (std::size_t at = 0; at < text.size();) {
    // With piece 4 and "abcéd", byte 4 is the second half of é, so end steps back to 3 and the
    // pieces are "abc" and "éd". `piece` must have room for a whole character, up to 4 bytes, for
    // this to hold.
    std::size_t end = std::min(at + piece, text.size());
    while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The text is longer than one piece here, so the first piece is never also the last, and "<"
    // precedes "=" every time.
    const char* mark = end == text.size() ? "=" : at == 0 ? "<" : "+";
    scripts.push_back(receive_call(mark, std::string_view(text).substr(at, end - at)));
    at = end;
  }
  return scripts;
}

// A strict JSON reader for page messages. Unlike a general parser it keeps
// no second copy of a long string while reading it (an upload's base64 is
// most of the message), stops at kMaxDepth levels and refuses duplicate
// keys. A lone surrogate escape becomes its three-byte form, which no UTF-8
// check accepts, so a command refuses it with its own text. What was read
// before a fault stays in `root`, so the call can still be answered.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool read() {
    skip_space();
    // The outermost value counts as level 1, so depth is the number of containers open, this one
    // included.
    if (!value(root_, 1)) return false;
    skip_space();
    if (at_ != text_.size()) return fault_at("多余的内容");
    return true;
  }
  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool fault(std::string why) {
    // The first fault wins: it is the one nearest the cause.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool fault_at(const char* what) {
    return fault("无法识别的宿主消息（第 " + std::to_string(at_) + " 个字符处" + what + "）");
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off "tru" simply fails to match.
    if (text_.substr(at_, word.size()) != word) return fault_at("不是 JSON");
    at_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (at_ >= text_.size()) return fault_at("内容不完整");
    switch (text_[at_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        // Moved, so a large upload is held once as decoded text.
        out = Json(std::move(text));
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        // Anything else lands here, stray letters too; number() refuses whatever does not begin
        // like a number.
        return number(out);
    }
  }

  bool open(std::size_t depth) {
    // Checked before descending, which bounds the recursion of value(), object() and array(): 64
    // nested containers pass, the 65th is refused.
    if (depth > kMaxDepth) return fault("命令参数嵌套太深（最多 " + std::to_string(kMaxDepth) + " 层）");
    ++at_;
    skip_space();
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    // Set before anything can fail, so a fault further in still leaves an object from which
    // parse_message can take the page and id.
    out = Json::object();
    if (!open(depth)) return false;
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      if (at_ >= text_.size() || text_[at_] != '"') return fault_at("应为键");
      std::string key;
      if (!string(key)) return false;
      // Has to come before operator[], which would hand back the existing slot and let the second
      // value overwrite the first.
      if (out.contains(key)) return fault("无法识别的宿主消息：重复的键 \"" + key + "\"");
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':') return fault_at("应为冒号");
      ++at_;
      skip_space();
      // The reference stays good because the value is read completely before another key is added
      // to this object; a later insertion may move the entries.
      Json& slot = out[std::move(key)];
      if (!value(slot, depth + 1)) return false;
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        // The loop now demands another key, so a comma before the closing brace is refused.
        skip_space();
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return fault_at("应为逗号或右花括号");
    }
  }

  bool array(Json& out, std::size_t depth) {
    out = Json::array();
    if (!open(depth)) return false;
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      // A null placeholder is added first and then filled in place, so no finished element has to
      // be moved in. A comma before "]" fails in value().
      out.push_back(nullptr);
      if (!value(out.back(), depth + 1)) return false;
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        skip_space();
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      return fault_at("应为逗号或右方括号");
    }
  }

  bool hex4(std::uint32_t& unit) {
    if (at_ + 4 > text_.size()) return fault_at("转义不完整");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fault_at("转义有误");
    }
    at_ += 4;
    return true;
  }

  // Expects a code of at most 0x10FFFF. Surrogates are not filtered out and take the three-byte
  // branch.
  static void put_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // At the opening quote. The string is sized once from its raw length.
  bool string(std::string& out) {
    ++at_;
    // Finds the closing quote first. Stepping two bytes over a backslash keeps an escaped quote
    // from ending the string; a backslash at the very end pushes `end` past the text and is
    // reported as unfinished.
    std::size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size()) return fault_at("文本没有结束");
    out.reserve(end - at_);
    while (at_ < end) {
      // Runs without escapes are appended in one go, so base64 text costs a single append.
      const std::size_t plain = at_;
      while (at_ < end && text_[at_] != '\\' && static_cast<unsigned char>(text_[at_]) >= 0x20) ++at_;
      out.append(text_.data() + plain, at_ - plain);
      if (at_ == end) break;
      if (text_[at_] != '\\') return fault_at("文本里有控制字符");
      ++at_;
      // In range: the scan above stepped over each backslash together with the byte after it.
      const char escape = text_[at_++];
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && at_ + 6 <= end && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
            const std::size_t back = at_;
            at_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            // Not a pair: go back, so the second escape is decoded on its own in the next round.
            at_ = back;
          }
          put_utf8(out, unit);
          break;
        }
        default:
          // Steps back so the reported position is that of the unknown escape letter.
          --at_;
          return fault_at("转义有误");
      }
    }
    at_ = end + 1;
    return true;
  }

  bool number(Json& out) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t first = at_;
    const std::size_t whole = digits();
    // At least one digit, and no leading zero: "0" and "0.5" pass, "01" and "-" do not.
    if (whole == 0 || (whole > 1 && text_[first] == '0')) return fault_at("不是 JSON");
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      integral = false;
      if (digits() == 0) return fault_at("数字有误");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      integral = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return fault_at("数字有误");
    }
    const char* from = text_.data() + start;
    const char* to = text_.data() + at_;
    if (integral) {
      // Values without a minus sign are stored as unsigned, the type id_at() insists on.
      if (*from != '-') {
        std::uint64_t unsigned_value = 0;
        // from_chars fails on overflow without throwing: 18446744073709551615 fits, one more falls
        // through to the double below.
        if (std::from_chars(from, to, unsigned_value).ec == std::errc()) {
          out = unsigned_value;
          return true;
        }
      } else {
        std::int64_t signed_value = 0;
        if (std::from_chars(from, to, signed_value).ec == std::errc()) {
          out = signed_value;
          return true;
        }
      }
    }
    // Fractions, exponents and integers past 64 bits: read as any JSON
    // parser does; a number past the range of a double is refused.
    Json real = Json::parse(std::string_view(from, static_cast<std::size_t>(to - from)), nullptr, false);
    // Exceptions are turned off in the parse, so a number such as 1e400 shows up as a discarded
    // value.
    if (real.is_discarded()) return fault_at("数字有误");
    out = std::move(real);
    return true;
  }

  // A view, not a copy: the text must outlive the reader.
  std::string_view text_;
  // Byte offset of the next unread byte, never past the end of text_.
  std::size_t at_ = 0;
  Json root_;
  std::string error_;
};

std::optional<std::string> text_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An id that is negative, written as 3.0 or beyond 64 bits is not stored as unsigned and counts as
// absent.
std::optional<std::uint64_t> id_at(const Json& object) {
  const auto found = object.find("id");
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::string page_script(std::string_view post_function) {
  std::string script(kPageScript);
  const std::string marker = "@PIECE@";
  // The marker must stay in the script: replace() throws when find() returns npos.
  script.replace(script.find(marker), marker.size(), std::to_string(kPieceSize));
  // The script ends in "(() => ", so the backend's expression becomes the body of makePost and is
  // evaluated inside the page's try block.
  script += post_function;
  script += ");";
  return script;
}

Message parse_message(std::string_view text) {
  Reader reader(text);
  const bool parsed = reader.read();
  Json& root = reader.root();
  // Without an object there is no page or id, so nobody can be answered. A text that parsed but
  // is, say, an array has no reader error and gets the general one.
  if (!root.is_object()) {
    return Refused{std::nullopt, std::nullopt, parsed ? "无法识别的宿主消息" : reader.error()};
  }
  // Filled in even after a fault. The page writes page and id ahead of cmd and args, so a fault in
  // the arguments still leaves both readable.
  Refused refused{text_at(root, "page"), id_at(root), parsed ? std::string() : reader.error()};
  if (!parsed) return refused;
  // Tested before page, id and cmd, because the page's closing message carries no id or cmd. Only
  // a literal true counts.
  if (const auto closing = root.find("closing");
      closing != root.end() && closing->is_boolean() && closing->get<bool>()) {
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
  // cmd and args are moved out of the reader's tree, which is discarded on return; large arguments
  // are not copied.
  call.cmd = std::move(cmd->get_ref<std::string&>());
  if (const auto args = root.find("args"); args != root.end()) {
    call.args = std::move(*args);
  } else {
    call.args = Json::object();
  }
  return call;
}

std::optional<std::string> Pieces::take(std::string_view text) {
  // Both flags describe this call alone, so the caller has to read them before the next take().
  dropped_ = false;
  too_long_ = false;
  // An empty text counts as a whole message: it drops an unfinished one and is returned as it is.
  const char mark = text.empty() ? '\0' : text.front();
  if (mark != '<' && mark != '+' && mark != '=') {
    // Read before clear(), which resets started_.
    dropped_ = started_;
    clear();
    too_long_ = text.size() > max_;
    return std::string(too_long_ ? text.substr(0, kKeptHead) : text);
  }
  if (mark == '<') {
    dropped_ = started_;
    clear();
    started_ = true;
    // clear() leaves total_ alone, so each first piece has to restart the count.
    total_ = 0;
  } else if (!started_) {
    // The rest of a message whose start was lost: nothing to add it to.
    dropped_ = true;
    return std::nullopt;
  }
  const std::string_view piece = text.substr(1);
  // The mark is not counted. A total of exactly max_ is still accepted.
  total_ += piece.size();
  if (!overflowed_ && total_ > max_) {
    // What came so far goes; the head stays for the answer.
    overflowed_ = true;
    // Frees the large buffer at once. If less than kKeptHead had been gathered, the append below
    // tops it up: 3000 bytes held take 1096 more from this piece.
    gathered_.resize(std::min(gathered_.size(), kKeptHead));
    gathered_.shrink_to_fit();
  }
  if (!overflowed_)
    gathered_.append(piece);
  else if (gathered_.size() < kKeptHead)
    gathered_.append(piece.substr(0, kKeptHead - gathered_.size()));
  if (mark != '=') return std::nullopt;
  // Copied before overflowed_ is reset for the next message.
  too_long_ = overflowed_;
  started_ = false;
  overflowed_ = false;
  return std::exchange(gathered_, std::string());
}

Refused too_long(std::string_view head) {
  // The head usually breaks off inside the arguments, so this is expected to fail; the page and id
  // read before the break are what matter.
  Message read = parse_message(head);
  Refused refused;
  // A head can also parse completely, for instance when blanks made up the excess. It is refused
  // all the same, and the command is not run.
  if (auto* call = std::get_if<Call>(&read)) {
    refused.page = std::move(call->page);
    refused.id = call->id;
  } else if (auto* partial = std::get_if<Refused>(&read)) {
    refused.page = std::move(partial->page);
    refused.id = partial->id;
  }
  refused.error = "宿主消息太大（超过 " + std::to_string(kMaxMessage >> 20) + " MiB），没有执行";
  return refused;
}

Scripts reply_script(std::string_view page, std::uint64_t id, const std::expected<Json, std::string>& result,
                     std::size_t piece_size) {
  // Written out by hand so a large value is not copied into an envelope first.
  std::string text = "{\"page\":" + dump(Json(std::string(page))) + ",\"id\":" + std::to_string(id);
  // For page "a1" and id 7 a null result gives {"page":"a1","id":7,"ok":true,"value":null}. The
  // page matches both page and id before settling its promise.
  if (result) {
    text += ",\"ok\":true,\"value\":";
    text += dump(*result);
  } else {
    text += ",\"ok\":false,\"error\":";
    text += dump(Json(result.error()));
  }
  text += '}';
  return receive_scripts(text, piece_size);
}

Scripts event_script(std::string_view name, const Json& payload) {
  // Carries no page token: the receiver looks for "event" first and passes the payload to the
  // listeners of that name.
  std::string text = "{\"event\":" + dump(Json(std::string(name))) + ",\"payload\":" + dump(payload) + "}";
  return receive_scripts(text, kReplyPieceSize);
}

// The page function waits for its pending work and then posts closing: true, which parse_message
// returns as ReadyToClose.
std::string close_script() { return "window.__PENNARK_HOST_CLOSE__&&window.__PENNARK_HOST_CLOSE__();"; }

}  // namespace pennark::shell::protocol
