/*
 * Answers the page's byte requests by running WebDAV transfers and streaming the bodies both ways,
 * so neither is gathered whole here. serve_bytes checks who asks, parses the Pennark headers into
 * a DavRequest, and lets the client pull the upload through BodyReader and push the answer into
 * the reply. An upload sent in pieces takes several calls: the piece calls write into a pipe that
 * the upload call reads, joined by the transfer name in PartBook. When a transfer breaks after its
 * head was sent, the reason is kept in FailureBook for a later call to fetch.
 */
#include "dav/bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "dav/codec.hpp"
#include "net/pipe.hpp"

namespace pennark::dav {
namespace {

constexpr std::size_t kKeptFailures = 32;

// Messages of bodies cut off after their head, until the page asks for them.
class FailureBook {
 public:
  // Without a transfer name there would be nothing to ask by, so nothing is kept. The 33rd message
  // pushes out the oldest.
  void note(const std::string& transfer, const std::string& message) {
    if (transfer.empty()) return;
    std::lock_guard guard(lock_);
    if (entries_.size() >= kKeptFailures) entries_.pop_front();
    entries_.emplace_back(transfer, message);
  }
  // Removes what it returns, so a message is given out once. If a name was noted twice, the older
  // message comes first.
  std::optional<std::string> take(std::string_view transfer) {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == transfer) {
        std::string message = std::move(it->second);
        entries_.erase(it);
        return message;
      }
    }
    return std::nullopt;
  }

 private:
  std::mutex lock_;
  std::deque<std::pair<std::string, std::string>> entries_;
};

FailureBook& failures() {
  // Never deleted, so calls still running while the program exits do not find it destroyed.
  static FailureBook* book = new FailureBook;
  return *book;
}

// Uploads whose body arrives in pieces: the pipe from the piece requests to
// the upload's own, made by whichever comes first. Finished transfers are
// remembered a while so a late piece is refused at once.
class PartBook {
 public:
  // A null result means the transfer is over. Otherwise the first caller, piece or upload, creates
  // the pipe and the next one gets the same.
  std::shared_ptr<net::BytePipe> open(const std::string& transfer) {
    std::lock_guard guard(lock_);
    if (std::find(finished_.begin(), finished_.end(), transfer) != finished_.end()) return nullptr;
    auto& pipe = open_[transfer];
    if (!pipe) pipe = std::make_shared<net::BytePipe>();
    return pipe;
  }
  void close(const std::string& transfer) {
    std::shared_ptr<net::BytePipe> pipe;
    {
      std::lock_guard guard(lock_);
      if (auto found = open_.find(transfer); found != open_.end()) {
        pipe = std::move(found->second);
        open_.erase(found);
      }
      if (finished_.size() >= kKeptFailures * 2) finished_.pop_front();
      finished_.push_back(transfer);
    }
    if (pipe) pipe->close_reader();
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<net::BytePipe>> open_;
  std::deque<std::string> finished_;
};

PartBook& parts() {
  static PartBook* book = new PartBook;
  return *book;
}

// Header names compare without regard to case. Only A to Z are folded, so the result does not
// depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match wins. The pointer leads into the caller's fields and is good only while they are
// unchanged.
const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A percent sign without two hex digits after it fails the whole text: "%4" and "%zz" give
    // nothing, while "%41" gives 4 * 16 + 1 = 65, an "A".
    const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

struct Failure {
  int status;
  std::string message;
};

void answer_failure(ByteReply& reply, const Failure& failure) {
  // Pennark-Failure marks an answer as made here: the head that serve_bytes builds from a server's
  // answer does not carry it, so a server's 404 can be told from this code's own.
  reply.head(failure.status,
             {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}, {"Pennark-Failure", "1"}});
  reply.write(failure.message);
  reply.end(std::nullopt);
}

std::string incomplete(std::string_view name) { return "文件传输的请求不完整：缺少 " + std::string(name); }
std::string malformed(std::string_view name) {
  return "文件传输的请求有误：" + std::string(name) + " 不是有效的 UTF-8 文本";
}

// A header value as text: nothing when absent; an error when it does not decode.
std::expected<std::optional<std::string>, std::string> text_field(const Fields& fields, std::string_view name) {
  const std::string* raw = field(fields, name);
  if (!raw) return std::optional<std::string>{};
  auto decoded = percent_decoded(*raw);
  if (!decoded || !is_valid_utf8(*decoded)) return std::unexpected(malformed(name));
  return decoded;
}

std::string size_text(std::uint64_t bytes) {
  // The larger unit is used only when it divides evenly: 2147483648 is "2 GiB", 1610612736 is
  // "1536 MiB", and 1000 stays in bytes.
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " 字节";
}

std::string too_large(std::uint64_t limit) { return "上传内容太大：超过了 " + size_text(limit) + " 的上限"; }

struct Parsed {
  DavRequest request;
  std::optional<std::uint64_t> length;
  std::string transfer;
  bool in_parts = false;
};

// The web view names the origin of a cross-origin request, and only the
// referring page of a same-origin one; the Pennark headers make any other
// origin's request ask first, which is never granted.
std::optional<Failure> refusal(const ByteCall& call, std::string_view app_origin) {
  const std::string* origin = field(call.fields, "Origin");
  const std::string* referer = field(call.fields, "Referer");
  // Origin decides alone when present. A Referer must go on with a slash after the app's origin: a
  // bare prefix test would also accept a longer host name that begins the same way.
  const bool own = origin ? *origin == app_origin
                          : referer && referer->starts_with(app_origin) && referer->size() > app_origin.size() &&
                                (*referer)[app_origin.size()] == '/';
  if (!own) return Failure{403, "只有墨舟自己的页面能用这个地址"};
  if (call.method != "POST") return Failure{405, "文件传输只收 POST 请求"};
  return std::nullopt;
}

std::expected<Parsed, Failure> parse(const ByteCall& call, std::string_view app_origin, const ByteLimits& limits) {
  if (auto refused = refusal(call, app_origin)) return std::unexpected(*refused);

  Parsed out;
  const auto take = [&](std::string_view name, bool required) -> std::expected<std::optional<std::string>, Failure> {
    auto value = text_field(call.fields, name);
    if (!value) return std::unexpected(Failure{400, value.error()});
    if (required && !*value) return std::unexpected(Failure{400, incomplete(name)});
    return std::move(*value);
  };
  // Each row sets one of the two targets: plain for a field that keeps its default when the header
  // is absent, optional where absence must stay visible.
  struct Text {
    std::string_view name;
    bool required;
    std::string* plain;
    std::optional<std::string>* optional;
  };
  std::optional<std::string> insecure;
  std::optional<std::string> length;
  std::optional<std::string> transfer;
  std::optional<std::string> body;
  const Text texts[] = {
      {"Pennark-Method", true, &out.request.method, nullptr},
      {"Pennark-Url", true, &out.request.url, nullptr},
      {"Pennark-User", false, &out.request.user, nullptr},
      {"Pennark-Password", false, &out.request.password, nullptr},
      {"Pennark-Content-Type", false, nullptr, &out.request.content_type},
      {"Pennark-Depth", false, nullptr, &out.request.depth},
      {"Pennark-Insecure", false, nullptr, &insecure},
      {"Pennark-Length", false, nullptr, &length},
      {"Pennark-Transfer", false, nullptr, &transfer},
      {"Pennark-Body", false, nullptr, &body},
  };
  for (const auto& text : texts) {
    auto value = take(text.name, text.required);
    if (!value) return std::unexpected(value.error());
    if (text.plain) {
      if (*value) *text.plain = std::move(**value);
    } else {
      *text.optional = std::move(*value);
    }
  }
  if (insecure && *insecure != "0" && *insecure != "1") {
    return std::unexpected(Failure{400, "文件传输的请求有误：Pennark-Insecure 应为 0 或 1"});
  }
  out.request.insecure = insecure == "1";
  if (length) {
    std::uint64_t value = 0;
    // Nineteen digits reach 9999999999999999999 at most, below the 64-bit maximum of
    // 18446744073709551615, so the sum built in the loop below cannot overflow.
    const bool digits =
        !length->empty() && length->size() <= 19 && length->find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return std::unexpected(Failure{400, "文件传输的请求有误：Pennark-Length 不是字节数"});
    for (const char c : *length) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limits.max_upload) return std::unexpected(Failure{413, too_large(limits.max_upload)});
    out.length = value;
  }
  out.transfer = transfer.value_or("");
  if (body && *body != "parts") return std::unexpected(Failure{400, "文件传输的请求有误：Pennark-Body 只能是 parts"});
  out.in_parts = body.has_value();
  // Pieces need a name to meet their upload and a length to tell when it is complete, because the
  // end of one piece says nothing about the next.
  if (out.in_parts && (out.transfer.empty() || !out.length)) {
    return std::unexpected(Failure{400, incomplete(out.transfer.empty() ? "Pennark-Transfer" : "Pennark-Length")});
  }
  return out;
}

// Reads the page's body for curl: no more than it declared, and no more than the limit.
struct BodyReader {
  std::function<std::optional<std::size_t>(char*, std::size_t)> body;
  std::optional<std::uint64_t> length;
  std::uint64_t limit;
  // Whether the body must be seen to end where it said: pieces have no end of their own.
  bool exact_end;
  std::uint64_t read = 0;
  std::optional<std::string> fault;

  // Answers as its source does: a count, 0 for the end, or nothing for a failure, with the reason
  // left in fault for serve_bytes.
  std::optional<std::size_t> operator()(char* buffer, std::size_t size) {
    if (!body) return std::size_t{0};
    if (length && read >= *length) return std::size_t{0};
    // Never asks past the declared end: with 10 bytes declared and 8 read, a 64-byte buffer gets 2
    // at most.
    if (length) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *length - read));
    const auto got = body(buffer, size);
    if (!got) {
      fault = "读不出要上传的内容";
      return std::nullopt;
    }
    read += *got;
    // Matters for a body without a declared length; a declared one was already held to the limit
    // in parse.
    if (read > limit) {
      fault = too_large(limit);
      return std::nullopt;
    }
    if (*got == 0 && length && read < *length) {
      fault = "上传内容比它说的长度短";
      return std::nullopt;
    }
    if (exact_end && length && read == *length) {
      // The declared end, before curl sends the last bytes: the page's body must end here too.
      char extra = 0;
      // One more byte is asked for to see whether the body goes on. If it does, the bytes just
      // read are not handed over, so a body that is too long fails before its last declared bytes
      // are sent.
      const auto more = body(&extra, 1);
      if (!more || *more != 0) {
        fault = "上传内容比它说的长度长";
        return std::nullopt;
      }
    }
    return got;
  }
};

}  // namespace

void serve_bytes(DavClients& clients, std::string_view app_origin, ByteCall call, ByteReply& reply, ByteLimits limits) {
  if (call.path.starts_with(kFailurePath)) {
    if (auto refused = refusal(call, app_origin)) {
      answer_failure(reply, *refused);
      return;
    }
    auto message = failures().take(std::string_view(call.path).substr(kFailurePath.size()));
    answer_failure(reply, message ? Failure{200, *message} : Failure{404, "没有这次传输的记录"});
    return;
  }
  if (call.path.starts_with(kPartPath)) {
    if (auto refused = refusal(call, app_origin)) {
      answer_failure(reply, *refused);
      return;
    }
    const std::string transfer = call.path.substr(kPartPath.size());
    auto pipe = parts().open(transfer);
    if (!pipe) {
      answer_failure(reply, Failure{409, "这次上传已经结束了"});
      return;
    }
    std::string chunk(std::size_t{1} << 20, '\0');
    while (call.body) {
      const auto got = call.body(chunk.data(), chunk.size());
      if (!got) {
        pipe->end(std::string("读不出要上传的内容"));
        answer_failure(reply, Failure{400, "读不出要上传的内容"});
        return;
      }
      // The end of one piece does not end the pipe, since further pieces may follow; the upload
      // stops at its declared length.
      if (*got == 0) break;
      if (!pipe->write(std::string_view(chunk.data(), *got), limits.part_wait)) {
        answer_failure(reply, Failure{409, "这次上传已经结束了"});
        return;
      }
    }
    reply.head(204, {{"Cache-Control", "no-store"}});
    reply.end(std::nullopt);
    return;
  }
  if (call.path != kBytePath) {
    answer_failure(reply, Failure{404, "not found"});
    return;
  }

  auto parsed = parse(call, app_origin, limits);
  if (!parsed) {
    answer_failure(reply, parsed.error());
    return;
  }
  const auto cleanse = [](std::string& text) { OPENSSL_cleanse(text.data(), text.size()); };
  auto prepared = outgoing(clients, parsed->request);
  // Wiped as soon as outgoing has returned and before its result is tested, so the refusal below
  // also leaves with this copy cleared.
  cleanse(parsed->request.password);
  if (!prepared) {
    answer_failure(reply, Failure{502, prepared.error()});
    return;
  }
  std::shared_ptr<net::BytePipe> pieces;
  if (parsed->in_parts) {
    pieces = parts().open(parsed->transfer);
    if (!pieces) {
      answer_failure(reply, Failure{409, "这次上传已经结束了"});
      return;
    }
    // Replaces whatever body this call had. The lambda holds the pipe by shared_ptr, so the pipe
    // stays alive even after PartBook has dropped it.
    call.body = [pieces, wait = limits.part_wait](char* buffer, std::size_t size) -> std::optional<std::size_t> {
      std::string failure;
      const std::ptrdiff_t got = pieces->read(buffer, size, failure, {}, wait);
      if (got < 0) return std::nullopt;
      return static_cast<std::size_t>(got);
    };
  }
  // The pieces of an upload stop being taken once it has ended, however it ended.
  struct ClosePieces {
    // Points into parsed, which was declared earlier and so outlives this guard. Null, for an
    // upload not in pieces, closes nothing.
    const std::string* transfer;
    ~ClosePieces() {
      if (transfer) parts().close(*transfer);
    }
  } close_pieces{pieces ? &parsed->transfer : nullptr};
  // A declared length of 0 counts as no body, even if there is a source to read from.
  const bool has_body = static_cast<bool>(call.body) && (!parsed->length || *parsed->length > 0);
  auto request = prepared->finish(has_body, parsed->request.content_type);
  if (!request) {
    answer_failure(reply, Failure{502, request.error()});
    return;
  }

  BodyReader reader{call.body, parsed->length, limits.max_upload, !parsed->in_parts, 0, std::nullopt};
  if (has_body) {
    // reader is held by reference, so it must stay in scope until perform returns; its fault is
    // read after that.
    request->source = [&reader](char* buffer, std::size_t size) { return reader(buffer, size); };
    request->source_length = parsed->length;
  }
  bool headed = false;
  request->on_head = [&](const net::Head& head) {
    // Besides the status, only the type and length of the server's answer are passed on; its other
    // headers stop here.
    Fields fields;
    const auto type = std::find_if(head.fields.begin(), head.fields.end(),
                                   [](const auto& f) { return same_name(f.first, "Content-Type"); });
    fields.emplace_back("Content-Type", type != head.fields.end() ? type->second : "application/octet-stream");
    fields.emplace_back("Cache-Control", "no-store");
    if (head.declared_length) {
      fields.emplace_back("Content-Length", std::to_string(*head.declared_length));
      fields.emplace_back("Pennark-Length", std::to_string(*head.declared_length));
    }
    reply.head(static_cast<int>(head.status), std::move(fields));
    headed = true;
    return true;
  };
  request->sink = [&reply](std::string_view chunk) { return reply.write(chunk); };

  auto performed = prepared->client->perform(std::move(*request));
  if (performed) {
    reply.end(std::nullopt);
    return;
  }
  // A fault of the reader is the cause and the transport error merely its result, so the reader's
  // text is preferred.
  std::string message = reader.fault ? *reader.fault : dav_error_text(performed.error());
  if (!headed) {
    answer_failure(reply, Failure{502, message});
    return;
  }
  // Noted before the reply is ended, so a page that asks for the reason as soon as the body breaks
  // off finds it. The next line moves message away, which also requires this order.
  failures().note(parsed->transfer, message);
  reply.end(std::move(message));
}

}  // namespace pennark::dav
