#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/format.h"
#include "base/strconv.h"

namespace merrow::base::json {
namespace json_internal {

constexpr size_t kMaxDepth = 10000;  // as Go's decoder; also bounds recursion here

// One parsed value. Numbers keep their literal text, so that integers are told
// from "1.0" and "1e2" and errors quote the value as it was written.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  bool integer = false;  // a number written without fraction or exponent
  double number = 0;
  std::string text;               // a string's value, or a number's literal
  std::vector<Value> items;       // array elements, object member values
  std::vector<std::string> keys;  // object member keys (parallel to items)
};

const Value& V(const void* p) { return *static_cast<const Value*>(p); }

// Builds a Value tree from nlohmann's SAX events.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(Value& root) : root_(root) {}

  bool null() {
    Add(Value{});
    return true;
  }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    Add(std::move(v));
    return true;
  }
  bool number_integer(number_integer_t n) {
    Value v = Number(static_cast<double>(n), std::to_string(n));
    v.integer = true;
    Add(std::move(v));
    return true;
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v = Number(static_cast<double>(n), std::to_string(n));
    v.integer = true;
    Add(std::move(v));
    return true;
  }
  bool number_float(number_float_t d, const string_t& literal) {
    Value v = Number(d, literal);
    // Integers too large for 64 bits arrive here; they are still integers.
    v.integer = literal.find_first_of(".eE") == std::string::npos;
    Add(std::move(v));
    return true;
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    Add(std::move(v));
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Value::Kind::kObject); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    last_token_ = last_token;
    message_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  size_t error_position() const { return error_position_; }
  const std::string& message() const { return message_; }

 private:
  static Value Number(double d, std::string literal) {
    Value v;
    v.kind = Value::Kind::kNumber;
    v.number = d;
    v.text = std::move(literal);
    return v;
  }
  Value* Add(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::kObject) parent->keys.push_back(std::move(key_));
    parent->items.push_back(std::move(v));
    return &parent->items.back();
  }
  bool Open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(Add(std::move(v)));
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool too_deep_ = false;
  size_t error_position_ = 0;
  std::string last_token_;
  std::string message_;
};

// Appends s as a JSON string the way Go's encoding/json writes it.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    // Multi-byte: validate; invalid bytes become U+FFFD, U+2028/2029 are escaped.
    size_t n = 0;
    char32_t r = 0;
    auto cont = [&](size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      n = 2;
      r = ((b & 0x1F) << 6) | at(1);
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      r = ((b & 0x0F) << 12) | (at(1) << 6) | at(2);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) n = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      r = ((b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      if (r >= 0x10000 && r <= 0x10FFFF) n = 4;
    }
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

void WriteTree(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: w.Null(); return;
    case Value::Kind::kBool: w.Bool(v.boolean); return;
    case Value::Kind::kNumber: w.Raw(v.text); return;
    case Value::Kind::kString: w.String(v.text); return;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const auto& e : v.items) WriteTree(w, e);
      w.EndArray();
      return;
    case Value::Kind::kObject:
      w.BeginObject();
      for (size_t i = 0; i < v.items.size(); ++i) {
        w.Key(v.keys[i]);
        WriteTree(w, v.items[i]);
      }
      w.EndObject();
      return;
  }
}

std::string IntTypeName(int64_t min, int64_t max) {
  if (min == INT64_MIN && max == INT64_MAX) return "int64";
  if (min == INT32_MIN && max == INT32_MAX) return "int32";
  if (min == INT16_MIN && max == INT16_MAX) return "int16";
  if (min == INT8_MIN && max == INT8_MAX) return "int8";
  return "integer in [" + std::to_string(min) + ", " + std::to_string(max) + "]";
}

std::string UintTypeName(uint64_t max) {
  if (max == UINT64_MAX) return "uint64";
  if (max == UINT32_MAX) return "uint32";
  if (max == UINT16_MAX) return "uint16";
  if (max == UINT8_MAX) return "uint8";
  return "integer in [0, " + std::to_string(max) + "]";
}

std::string Destination(std::string_view type, std::string_view what) {
  std::string out = " into Go ";
  if (what.empty() || what == "value") {
    out.append("value");
  } else {
    out.append("struct field ").append(what);
  }
  out.append(" of type ").append(type);
  return out;
}

Error NumberError(std::string_view literal, std::string_view type, std::string_view what) {
  return Error("json: cannot unmarshal number " + std::string(literal) + Destination(type, what));
}

Error KeyError(std::string_view key, std::string_view type, std::string_view what) {
  return Error("json: cannot unmarshal number " + std::string(key) + Destination(type, what) + " (map key)");
}

}  // namespace json_internal

// ---- Writer ---------------------------------------------------------------

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr - buf);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr - buf);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    // JSON has no form for these; null keeps the document readable.
    out_.append("null");
    return;
  }
  const double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = FormatFloat(v, fmt, -1);
  if (fmt == 'e') {
    // "1e-07" -> "1e-7"
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out_.append(s);
}

void Writer::String(std::string_view v) {
  Separate();
  json_internal::AppendString(out_, v);
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json.empty() ? std::string_view("null") : json);
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::Key(std::string_view key) {
  Separate();
  json_internal::AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

// ---- Node -----------------------------------------------------------------

using json_internal::V;
using VKind = json_internal::Value::Kind;

bool Node::IsNull() const { return V(p_).kind == VKind::kNull; }
bool Node::IsBool() const { return V(p_).kind == VKind::kBool; }
bool Node::IsNumber() const { return V(p_).kind == VKind::kNumber; }
bool Node::IsInteger() const { return V(p_).kind == VKind::kNumber && V(p_).integer; }
bool Node::IsString() const { return V(p_).kind == VKind::kString; }
bool Node::IsArray() const { return V(p_).kind == VKind::kArray; }
bool Node::IsObject() const { return V(p_).kind == VKind::kObject; }

const char* Node::Kind() const {
  switch (V(p_).kind) {
    case VKind::kNull: return "null";
    case VKind::kBool: return "bool";
    case VKind::kNumber: return "number";
    case VKind::kString: return "string";
    case VKind::kArray: return "array";
    case VKind::kObject: return "object";
  }
  return "null";
}

bool Node::GetBool() const { return V(p_).boolean; }
double Node::GetDouble() const { return V(p_).number; }
const std::string& Node::GetString() const { return V(p_).text; }

Result<int64_t> Node::GetInt(int64_t min, int64_t max, std::string_view what) const {
  const auto& v = V(p_);
  const std::string type = json_internal::IntTypeName(min, max);
  if (v.kind != VKind::kNumber) return detail::TypeError(*this, type, what);
  if (v.integer) {
    int64_t x = 0;
    const char* end = v.text.data() + v.text.size();
    auto res = std::from_chars(v.text.data(), end, x);
    if (res.ec == std::errc() && res.ptr == end && x >= min && x <= max) return x;
  }
  return json_internal::NumberError(v.text, type, what);
}

Result<uint64_t> Node::GetUint(uint64_t max, std::string_view what) const {
  const auto& v = V(p_);
  const std::string type = json_internal::UintTypeName(max);
  if (v.kind != VKind::kNumber) return detail::TypeError(*this, type, what);
  if (v.integer && !v.text.empty() && v.text[0] != '-') {
    uint64_t x = 0;
    const char* end = v.text.data() + v.text.size();
    auto res = std::from_chars(v.text.data(), end, x);
    if (res.ec == std::errc() && res.ptr == end && x <= max) return x;
  }
  return json_internal::NumberError(v.text, type, what);
}

size_t Node::Size() const { return V(p_).items.size(); }

Node Node::At(size_t i) const { return Node(&V(p_).items.at(i)); }

std::optional<Node> Node::Find(std::string_view key) const {
  const auto& v = V(p_);
  if (v.kind != VKind::kObject) return std::nullopt;
  // Of duplicate keys the later one wins, as when a decoder fills the field
  // key by key.
  for (size_t i = v.keys.size(); i-- > 0;) {
    if (v.keys[i] == key) return Node(&v.items[i]);
  }
  for (size_t i = v.keys.size(); i-- > 0;) {
    if (EqualFold(v.keys[i], key)) return Node(&v.items[i]);
  }
  return std::nullopt;
}

const std::string& Node::MemberKey(size_t i) const { return V(p_).keys.at(i); }

Node Node::MemberValue(size_t i) const { return Node(&V(p_).items.at(i)); }

std::string Node::Dump() const {
  Writer w;
  json_internal::WriteTree(w, V(p_));
  return w.Take();
}

// ---- Document -------------------------------------------------------------

Result<Document> Document::Parse(std::string_view text) {
  auto root = std::make_shared<json_internal::Value>();
  json_internal::Builder builder(*root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error(std::string("json: invalid JSON: ") + e.what());
  }
  if (!ok) {
    if (builder.too_deep()) return Error("json: exceeded max depth");
    if (builder.error_position() >= text.size() ||
        builder.message().find("unexpected end of input") != std::string::npos) {
      return Error("unexpected end of JSON input");
    }
    std::string detail = builder.message();
    if (auto p = detail.find("parse error at "); p != std::string::npos) {
      detail = detail.substr(p + 15);
    } else if (detail.rfind("[json.exception.", 0) == 0) {
      if (auto q = detail.find("] "); q != std::string::npos) detail = detail.substr(q + 2);
    }
    return Error("json: invalid JSON: " + detail);
  }
  Document doc;
  doc.tree_ = std::move(root);
  return doc;
}

Node Document::Root() const { return Node(tree_.get()); }

// ---- detail ---------------------------------------------------------------

namespace detail {

Error TypeError(const Node& n, std::string_view type, std::string_view what) {
  std::string kind = n.Kind();
  if (n.IsNumber()) kind = "number " + n.Dump();
  return Error("json: cannot unmarshal " + kind + json_internal::Destination(type, what));
}

std::string KeyText(int64_t k) { return std::to_string(k); }
std::string KeyText(uint64_t k) { return std::to_string(k); }

Result<int64_t> ParseIntKey(std::string_view key, int64_t min, int64_t max, std::string_view what) {
  int64_t x = 0;
  const char* end = key.data() + key.size();
  auto res = std::from_chars(key.data(), end, x);
  if (key.empty() || res.ec != std::errc() || res.ptr != end || x < min || x > max) {
    return json_internal::KeyError(key, json_internal::IntTypeName(min, max), what);
  }
  return x;
}

Result<uint64_t> ParseUintKey(std::string_view key, uint64_t max, std::string_view what) {
  uint64_t x = 0;
  const char* end = key.data() + key.size();
  auto res = std::from_chars(key.data(), end, x);
  if (key.empty() || key[0] == '-' || res.ec != std::errc() || res.ptr != end || x > max) {
    return json_internal::KeyError(key, json_internal::UintTypeName(max), what);
  }
  return x;
}

}  // namespace detail
}  // namespace merrow::base::json
