#include "updater/manifest.hpp"

#include <cstddef>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

namespace pennark::updater {
namespace {

using OJson = nlohmann::ordered_json;

// Far deeper than any record needs (a manifest is four levels deep), and
// shallow enough that the tree is built and freed without deep recursion.
constexpr std::size_t kMaxDepth = 512;

// A parsed JSON value that remembers where it stood in the text, so that
// type errors found after parsing can still name a line and column.
struct Member;

struct Node {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, Text, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Meaningful for Unsigned alone. Negative and floating-point numbers keep just their kind, since
  // no field accepts them and the kind is enough for the refusal.
  std::uint64_t unsigned_value = 0;
  std::string text;
  std::vector<Member> members;
  std::vector<Node> items;
  std::size_t at = 0;   // offset of the value (its first character for containers)
  std::size_t end = 0;  // offset of a container's closing bracket
};

// A named member of an object; a struct of its own because a pair would need
// Node complete inside Node.
struct Member {
  std::string key;
  Node value;
};

const char* kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return "a boolean";
    case Node::Kind::Integer:
      return "a negative integer";
    case Node::Kind::Unsigned:
      return "an unsigned integer";
    case Node::Kind::Float:
      return "a floating-point number";
    case Node::Kind::Text:
      return "a string";
    case Node::Kind::Object:
      return "an object";
    case Node::Kind::Array:
      return "an array";
  }
  return "a value";
}

std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// An input iterator over the text that publishes how far the parser has
// read, which is where the event being reported ends.
class TrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The cursor may be null, for an end iterator that is compared against but not advanced.
  TrackedChars(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  TrackedChars& operator++() {
    ++at_;
    // Copies of the iterator share this one cursor, so progress is seen however the parser passes
    // its iterator around. The published pointer is one past the last character read.
    if (cursor_) *cursor_ = at_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  // The cursor takes no part in equality, so the reading iterator can meet an end iterator that
  // has none.
  bool operator==(const TrackedChars& other) const { return at_ == other.at_; }
  bool operator!=(const TrackedChars& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

// Builds the Node tree and refuses a key given twice in one object.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(const char* begin, const char** cursor) : begin_(begin), cursor_(cursor) {}

  bool null() { return value(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = v;
    return value(std::move(n));
  }
  // The sign decides the kind, not the callback, so "-0" arrives here as zero and is stored as
  // Unsigned 0.
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = v < 0 ? Node::Kind::Integer : Node::Kind::Unsigned;
    n.unsigned_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return value(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return value(std::move(n));
  }
  // The value is dropped because no field takes a fraction. An integer above 18446744073709551615
  // also arrives here, as the library falls back to floating point, and is then refused by type
  // instead of being rounded.
  bool number_float(number_float_t, const string_t&) {
    Node n;
    n.kind = Node::Kind::Float;
    return value(std::move(n));
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::Text;
    n.text = std::move(v);
    return value(std::move(n));
  }
  // The library's event interface demands this callback, but JSON text has no binary values to
  // trigger it.
  bool binary(binary_t&) { return value(Node{}); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& frame = stack_.back();
    // The set belongs to the innermost open object, so {"a":{"a":1}} passes while {"a":1,"a":2} is
    // refused at the second key. The insert copies k, which has to happen before k is moved into
    // frame.key below.
    if (!frame.keys.insert(k).second) {
      error_ = "duplicate key \"" + k + "\"";
      error_at_ = last();
      return false;
    }
    frame.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // The library's own text without its "[json.exception.parse_error.101] " tag.
    if (const auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    error_ = what;
    // Syntax errors name their place; others (a number too large) do not.
    positioned_ = what.find(" at line ") != std::string::npos;
    // The library counts characters read, so position 7 means offset 6. Zero is kept as it is
    // because subtracting from it would wrap round.
    error_at_ = position == 0 ? 0 : position - 1;
    return false;
  }

  // The refusal text, or empty when the text was read.
  std::string error(std::string_view text) const {
    // Text that already names its place is returned unchanged; adding position_of would give the
    // position twice.
    if (error_.empty()) return {};
    return positioned_ ? error_ : error_ + position_of(text, error_at_);
  }
  // Moves the tree out, so call it once, and after a successful parse.
  Node take_root() { return std::move(root_); }

 private:
  // A container whose closing bracket has not been read yet. key holds the name announced by key()
  // until place() attaches the value that follows it; keys serves the duplicate check and goes
  // away with the frame.
  struct Frame {
    Node node;
    std::string key;
    std::set<std::string> keys;
  };

  // Offset of the last character the parser read.
  std::size_t last() const {
    // The cursor points one past the last character read, hence the step back by one; before
    // anything is read the result stays 0.
    const std::size_t read = static_cast<std::size_t>(*cursor_ - begin_);
    return read == 0 ? 0 : read - 1;
  }

  // Stamps a scalar with the parser's current place, which for a string is its closing quote. A
  // number ends where the parser meets a character that is not part of it, so its offset is
  // usually that following character.
  bool value(Node n) {
    n.at = last();
    return place(std::move(n));
  }
  // Scalars and finished containers both end up here. With no container open the value is the
  // root; otherwise it joins the innermost one, under the pending key if that is an object.
  bool place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.node.kind == Node::Kind::Object) {
      frame.node.members.push_back(Member{std::move(frame.key), std::move(n)});
    } else {
      frame.node.items.push_back(std::move(n));
    }
    return true;
  }
  bool open(Node::Kind kind) {
    // Checked before the push, so 512 open containers are allowed and the 513th is refused.
    // Returning false stops the parser, which leaves this error text in place.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      error_at_ = last();
      return false;
    }
    Frame frame;
    frame.node.kind = kind;
    frame.node.at = last();
    stack_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    // The node has to leave the frame before the pop destroys it, and the pop has to come before
    // place(), which would otherwise put the container inside itself instead of its parent.
    Node n = std::move(stack_.back().node);
    n.end = last();
    stack_.pop_back();
    return place(std::move(n));
  }

  const char* begin_;
  const char** cursor_;
  // Open containers from the outermost to the innermost. Empty before the root opens and again
  // once it has closed.
  std::vector<Frame> stack_;
  Node root_;
  std::string error_;
  std::size_t error_at_ = 0;
  // True when error_ already contains a line and column from the library.
  bool positioned_ = false;
};

// A refusal found while reading the tree: its text and where it points.
struct Refusal {
  std::string what;
  std::size_t at;
};

// Offsets stay raw in this pass, so the readers need no access to the text.
template <typename T>
using Read = std::expected<T, Refusal>;

Refusal wrong_type(const std::string& key, const char* expected, const Node& n) {
  return {"invalid type for \"" + key + "\": expected " + expected + ", found " + kind_name(n.kind), n.at};
}

Read<std::string> read_text(const std::string& key, const Node& n) {
  if (n.kind != Node::Kind::Text) return std::unexpected(wrong_type(key, "a string", n));
  return n.text;
}

// Refuses -1 and also 1.0, since a number written with a fraction or exponent is a Float whatever
// its value.
Read<std::uint64_t> read_unsigned(const std::string& key, const Node& n) {
  if (n.kind != Node::Kind::Unsigned) return std::unexpected(wrong_type(key, "an unsigned 64-bit integer", n));
  return n.unsigned_value;
}

Read<bool> read_boolean(const std::string& key, const Node& n) {
  if (n.kind != Node::Kind::Boolean) return std::unexpected(wrong_type(key, "a boolean", n));
  return n.boolean;
}

Read<std::string> read_sha(const std::string& key, const Node& n) {
  auto text = read_text(key, n);
  // A wrong type is refused by read_text first and passes through unchanged, so the form is
  // checked just for real strings.
  if (text && !is_blob_name(*text)) {
    return std::unexpected(Refusal{"\"" + key + "\" must be 64 lowercase hexadecimal digits", n.at});
  }
  return text;
}

// One key of a record and how to read its value into the record.
template <typename T>
struct Field {
  const char* key;
  // Applies to both forms of a record: a missing key in an object, or an array too short to reach
  // this field.
  bool required;
  // Fills the record in place and returns nothing on success, or the refusal that ends the
  // reading.
  std::function<std::optional<Refusal>(const Node&, T&)> read;
};

// Stores a read value, or passes its refusal on.
template <typename V, typename Target>
std::optional<Refusal> store(Read<V> value, Target& target) {
  if (!value) return value.error();
  target = std::move(*value);
  return std::nullopt;
}

// A record given as an object (unknown keys ignored) or as an array of its
// values in field order.
template <typename T>
Read<T> read_record(const char* name, const Node& n, const std::vector<Field<T>>& fields) {
  T record;
  std::vector<bool> seen(fields.size(), false);
  if (n.kind == Node::Kind::Object) {
    for (const auto& [key, value] : n.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        if (auto refused = fields[i].read(value, record)) return std::unexpected(*refused);
        seen[i] = true;
      }
    }
  } else if (n.kind == Node::Kind::Array) {
    if (n.items.size() > fields.size()) {
      return std::unexpected(Refusal{"invalid length " + std::to_string(n.items.size()) + ", expected " + name +
                                         " with at most " + std::to_string(fields.size()) + " values",
                                     n.end});
    }
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (auto refused = fields[i].read(n.items[i], record)) return std::unexpected(*refused);
      seen[i] = true;
    }
  } else {
    return std::unexpected(
        Refusal{std::string("invalid type: expected ") + name + ", found " + kind_name(n.kind), n.at});
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(Refusal{std::string("missing key \"") + fields[i].key + "\" in " + name, n.end});
    }
  }
  return record;
}

// Built on the first call and shared afterwards. The order of the entries is part of the format,
// because a record given as an array is matched by position; inserting or moving an entry changes
// what such arrays mean. The same holds for the other field tables below.
const std::vector<Field<WebFile>>& web_file_fields() {
  static const std::vector<Field<WebFile>> fields = {
      {"path", true, [](const Node& n, WebFile& f) { return store(read_text("path", n), f.path); }},
      {"sha", true, [](const Node& n, WebFile& f) { return store(read_sha("sha", n), f.sha); }},
      {"size", false, [](const Node& n, WebFile& f) { return store(read_unsigned("size", n), f.size); }},
  };
  return fields;
}

std::optional<Refusal> read_files(const Node& n, std::vector<WebFile>& files) {
  if (n.kind != Node::Kind::Array) return wrong_type("files", "an array", n);
  for (const Node& item : n.items) {
    auto file = read_record("a file", item, web_file_fields());
    // Files read so far may remain in the vector, but read_record then drops the whole record, so
    // no partial list gets out.
    if (!file) return file.error();
    files.push_back(std::move(*file));
  }
  return std::nullopt;
}

// Nothing here is required, so an empty object gives a web part filled with defaults, which
// differs from null, where there is no web part at all.
const std::vector<Field<WebManifest>>& web_fields() {
  static const std::vector<Field<WebManifest>> fields = {
      {"code", false, [](const Node& n, WebManifest& w) { return store(read_unsigned("code", n), w.code); }},
      {"version", false, [](const Node& n, WebManifest& w) { return store(read_text("version", n), w.version); }},
      {"base", false, [](const Node& n, WebManifest& w) { return store(read_text("base", n), w.base); }},
      {"files", false, [](const Node& n, WebManifest& w) { return read_files(n, w.files); }},
  };
  return fields;
}

const std::vector<Field<ShellManifest>>& shell_fields() {
  static const std::vector<Field<ShellManifest>> fields = {
      {"version", false, [](const Node& n, ShellManifest& s) { return store(read_text("version", n), s.version); }},
      {"url", false, [](const Node& n, ShellManifest& s) { return store(read_text("url", n), s.url); }},
      {"size", false, [](const Node& n, ShellManifest& s) { return store(read_unsigned("size", n), s.size); }},
      {"sha256", false, [](const Node& n, ShellManifest& s) { return store(read_text("sha256", n), s.sha256); }},
      {"notes", false, [](const Node& n, ShellManifest& s) { return store(read_text("notes", n), s.notes); }},
      {"force", false, [](const Node& n, ShellManifest& s) { return store(read_boolean("force", n), s.force); }},
  };
  return fields;
}

// "web" and "shell" may be null, which is the same as absent.
template <typename T>
std::optional<Refusal> read_optional(const char* name, const Node& n, const std::vector<Field<T>>& fields,
                                     std::optional<T>& target) {
  if (n.kind == Node::Kind::Null) {
    target.reset();
    return std::nullopt;
  }
  auto record = read_record(name, n, fields);
  if (!record) return record.error();
  target = std::move(*record);
  return std::nullopt;
}

// An empty object is a valid manifest with neither part. In array form a part can be skipped with
// null, as in [null, null, "x"], which sets just the publication text.
const std::vector<Field<Manifest>>& manifest_fields() {
  static const std::vector<Field<Manifest>> fields = {
      {"web", false, [](const Node& n, Manifest& m) { return read_optional("the web part", n, web_fields(), m.web); }},
      {"shell", false,
       [](const Node& n, Manifest& m) { return read_optional("the shell part", n, shell_fields(), m.shell); }},
      {"publishedAt", false,
       [](const Node& n, Manifest& m) { return store(read_text("publishedAt", n), m.published_at); }},
  };
  return fields;
}

// The keys are data here, not field names, so there is no field table and no array form. The path
// is passed on as the key, so a bad sha is reported under the file it belongs to.
std::optional<Refusal> read_installed_files(const Node& n, std::map<std::string, std::string>& files) {
  if (n.kind != Node::Kind::Object) return wrong_type("files", "an object", n);
  for (const auto& [path, value] : n.members) {
    auto sha = read_sha(path, value);
    if (!sha) return sha.error();
    files[path] = std::move(*sha);
  }
  return std::nullopt;
}

const std::vector<Field<Installed>>& installed_fields() {
  static const std::vector<Field<Installed>> fields = {
      {"code", false, [](const Node& n, Installed& r) { return store(read_unsigned("code", n), r.code); }},
      {"version", false, [](const Node& n, Installed& r) { return store(read_text("version", n), r.version); }},
      {"files", false, [](const Node& n, Installed& r) { return read_installed_files(n, r.files); }},
      {"shell", false, [](const Node& n, Installed& r) { return store(read_text("shell", n), r.shell); }},
  };
  return fields;
}

std::expected<Node, std::string> parse_tree(std::string_view text) {
  // The builder and the reading iterator share this variable, so it has to outlive the parse. The
  // end iterator gets a null cursor because it is not advanced.
  const char* cursor = text.data();
  TreeBuilder builder(text.data(), &cursor);
  const TrackedChars first(text.data(), &cursor);
  const TrackedChars last(text.data() + text.size(), nullptr);
  // Strict by default: anything but whitespace after the first value is an error, as is empty
  // text.
  const bool parsed = nlohmann::json::sax_parse(first, last, &builder);
  if (!parsed) {
    std::string refusal = builder.error(text);
    return std::unexpected(refusal.empty() ? std::string("unreadable JSON") : refusal);
  }
  return builder.take_root();
}

template <typename T>
std::expected<T, std::string> parse_record(std::string_view text, const char* name,
                                           const std::vector<Field<T>>& fields) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(tree.error());
  auto record = read_record(name, *tree, fields);
  if (!record) return std::unexpected(record.error().what + position_of(text, record.error().at));
  return std::move(*record);
}

}  // namespace

// Uppercase digits are refused, so one hash has a single spelling as a name.
bool is_blob_name(std::string_view sha) {
  if (sha.size() != 64) return false;
  for (const char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  return parse_record(text, "the manifest", manifest_fields());
}

std::expected<Installed, std::string> parse_installed(std::string_view text) {
  return parse_record(text, "the installed record", installed_fields());
}

// ordered_json keeps keys in the order they are added, so the assignments below set the output
// order. An absent part is written as an explicit null, which parse_manifest reads back as absent.
nlohmann::ordered_json to_json(const Manifest& manifest) {
  OJson out = OJson::object();
  if (manifest.web) {
    // Made an array explicitly so that an empty list is written as [] and not as null.
    OJson files = OJson::array();
    for (const auto& f : manifest.web->files) files.push_back({{"path", f.path}, {"sha", f.sha}, {"size", f.size}});
    out["web"] = {{"code", manifest.web->code},
                  {"version", manifest.web->version},
                  {"base", manifest.web->base},
                  {"files", std::move(files)}};
  } else {
    out["web"] = nullptr;
  }
  if (manifest.shell) {
    const auto& s = *manifest.shell;
    out["shell"] = {{"version", s.version}, {"url", s.url},     {"size", s.size},
                    {"sha256", s.sha256},   {"notes", s.notes}, {"force", s.force}};
  } else {
    out["shell"] = nullptr;
  }
  out["publishedAt"] = manifest.published_at;
  return out;
}

std::string serialise_installed(const Installed& installed) {
  // Made an object explicitly: with no files a default value would be written as null, which
  // read_installed_files refuses.
  OJson files = OJson::object();
  for (const auto& [path, sha] : installed.files) files[path] = sha;
  const OJson record = {{"code", installed.code},
                        {"version", installed.version},
                        {"files", std::move(files)},
                        {"shell", installed.shell}};
  // Invalid UTF-8 in a string is written as the replacement character; the library's default
  // handler would throw instead. Other non-ASCII text is written as it stands, not escaped.
  return record.dump(2, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace pennark::updater
