// JSON codec kit. The wire rules of the system's documents:
//  - records (MERROW_FIELDS) are objects whose keys are written in declared order;
//  - std::optional<T> empty, and null smart pointers, are written as null; a list
//    or map that may be absent is declared std::optional<std::vector<..>> /
//    std::optional<std::map<..>> and written as null when absent, [] / {} when
//    present and empty; a plain std::vector / std::map is always written as [] / {};
//  - map keys are written as text in ascending byte order of that text (so int
//    keys give "10" before "2");
//  - text is escaped as Go's encoding/json does: <, >, & as \u003c, \u003e, \u0026,
//    U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD;
//  - reading matches a key exactly, else without regard to case, and ignores
//    unknown keys; a missing key leaves the member as it was; null leaves a
//    plain member as it was and empties an optional/pointer;
//  - integer members reject floats ("1.0", "1e2") and out-of-range values;
//  - enumerations travel as text: an enum type E provides, found by lookup,
//    `std::string ToString(E)` and `bool ParseEnum(std::string_view, E&)`
//    (ParseEnum decides about case; the system's enums ignore it). ParseEnum may
//    instead return base::Status, whose error is then the reading error. null
//    for an enum that is not optional is read as the empty text.
// A type may take full control with members
//    void WriteJson(json::Writer&) const;   base::Status ReadJson(const json::Node&);
//
// nlohmann::json stays in json.cpp; this header is cheap to include.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "base/result.h"
#include "base/traits.h"

namespace merrow::base::json {

// Writes compact JSON text.
class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // Go's float64 text form
  void String(std::string_view v);
  void Raw(std::string_view json);  // an already-encoded value, written as it is
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

// A read-only view of one value inside a parsed Document. Valid while the
// Document lives.
class Node {
 public:
  bool IsNull() const;
  bool IsBool() const;
  bool IsNumber() const;
  bool IsInteger() const;  // a number written without fraction or exponent
  bool IsString() const;
  bool IsArray() const;
  bool IsObject() const;
  // "null", "bool", "number", "string", "array", "object"
  const char* Kind() const;

  bool GetBool() const;          // precondition: IsBool()
  double GetDouble() const;      // precondition: IsNumber()
  const std::string& GetString() const;  // precondition: IsString()
  // Integer value in range [min, max]; errors name the value and `what`.
  Result<int64_t> GetInt(int64_t min, int64_t max, std::string_view what) const;
  Result<uint64_t> GetUint(uint64_t max, std::string_view what) const;

  size_t Size() const;  // elements of an array or members of an object
  Node At(size_t i) const;  // array element
  // Object member: exact key first, else a key equal without regard to (ASCII)
  // case. Of several such keys the last one counts, as a decoder filling a
  // field key by key would leave it.
  std::optional<Node> Find(std::string_view key) const;
  // Object members in document order.
  template <class F>
  void ForEachMember(F&& f) const {
    for (size_t i = 0, n = Size(); i < n; ++i) f(MemberKey(i), MemberValue(i));
  }
  const std::string& MemberKey(size_t i) const;
  Node MemberValue(size_t i) const;

  // Compact text of this value (Go escaping, object keys in document order).
  std::string Dump() const;

 private:
  friend class Document;
  explicit Node(const void* p) : p_(p) {}
  const void* p_;
};

// A parsed JSON text.
class Document {
 public:
  static Result<Document> Parse(std::string_view text);
  Node Root() const;

 private:
  std::shared_ptr<const void> tree_;
};

// A JSON value kept as its text (written verbatim, read as the compact text).
struct RawJson {
  std::string text = "null";
};

// The value among `values` whose ToString equals `text` without regard to
// (ASCII) case; nullopt when none does. The readers of enumeration texts
// (ParseEnum) are built on it.
template <class E>
std::optional<E> LookupEnum(std::string_view text, std::initializer_list<E> values) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (E v : values) {
    const std::string name = ToString(v);
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

// ---- codec dispatch -------------------------------------------------------

template <class T>
void WriteValue(Writer& w, const T& v);
template <class T>
Status ReadValue(const Node& n, T& v, std::string_view what);

namespace detail {
template <class T>
concept Custom = requires(const T& c, T& m, Writer& w, const Node& n) {
  c.WriteJson(w);
  { m.ReadJson(n) } -> std::same_as<Status>;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T e, std::string_view s) {
  { ToString(e) } -> std::convertible_to<std::string>;
  requires std::same_as<decltype(ParseEnum(s, e)), bool> || std::same_as<decltype(ParseEnum(s, e)), Status>;
};

// Reads an enumeration from its text with the type's ParseEnum.
template <class E>
Status ParseEnumText(std::string_view text, E& out, std::string_view what) {
  if constexpr (std::is_same_v<decltype(ParseEnum(text, out)), bool>) {
    if (!ParseEnum(text, out)) {
      return Error("json: invalid value \"" + std::string(text) + "\" for " + std::string(what));
    }
    return Ok();
  } else {
    return ParseEnum(text, out);
  }
}

Error TypeError(const Node& n, std::string_view type, std::string_view what);
std::string KeyText(int64_t k);
std::string KeyText(uint64_t k);
Result<int64_t> ParseIntKey(std::string_view key, int64_t min, int64_t max, std::string_view what);
Result<uint64_t> ParseUintKey(std::string_view key, uint64_t max, std::string_view what);

template <class K>
std::string MapKey(const K& k) {
  if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) return KeyText(static_cast<int64_t>(k));
  else if constexpr (std::is_integral_v<K>) return KeyText(static_cast<uint64_t>(k));
  else if constexpr (JsonEnum<K>) return ToString(k);
  else return std::string(k);
}
template <class K>
Status ReadMapKey(std::string_view key, K& out, std::string_view what) {
  if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) {
    auto r = ParseIntKey(key, std::numeric_limits<K>::min(), std::numeric_limits<K>::max(), what);
    if (!r.ok()) return r.error();
    out = static_cast<K>(*r);
  } else if constexpr (std::is_integral_v<K>) {
    auto r = ParseUintKey(key, std::numeric_limits<K>::max(), what);
    if (!r.ok()) return r.error();
    out = static_cast<K>(*r);
  } else if constexpr (JsonEnum<K>) {
    return ParseEnumText(key, out, what);
  } else {
    out = K(key);
  }
  return Ok();
}
}  // namespace detail

template <class T>
void WriteValue(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    v.WriteJson(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (JsonEnum<T>) {
    w.String(ToString(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) WriteValue(w, *v); else w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (IsStdMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(MapKey(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, val] : items) {
      w.Key(k);
      WriteValue(w, *val);
    }
    w.EndObject();
  } else if constexpr (HasFields<T>) {
    w.BeginObject();
    T::Fields(v, [&](std::string_view key, const auto& member) {
      w.Key(key);
      WriteValue(w, member);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
Status ReadValue(const Node& n, T& v, std::string_view what) {
  using namespace detail;
  if constexpr (Custom<T>) {
    return v.ReadJson(n);
  } else if constexpr (IsOptional<T>::value) {
    if (n.IsNull()) { v.reset(); return Ok(); }
    typename T::value_type inner{};
    MERROW_RETURN_IF_ERROR(ReadValue(n, inner, what));
    v = std::move(inner);
    return Ok();
  } else if constexpr (IsSharedPtr<T>::value) {
    if (n.IsNull()) { v.reset(); return Ok(); }
    auto inner = std::make_shared<typename T::element_type>();
    MERROW_RETURN_IF_ERROR(ReadValue(n, *inner, what));
    v = std::move(inner);
    return Ok();
  } else {
    if (n.IsNull()) {
      if constexpr (IsVector<T>::value || IsStdMap<T>::value) v.clear();
      if constexpr (JsonEnum<T>) return ParseEnumText("", v, what);
      return Ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!n.IsBool()) return TypeError(n, "bool", what);
      v = n.GetBool();
    } else if constexpr (JsonEnum<T>) {
      if (!n.IsString()) return TypeError(n, "string", what);
      MERROW_RETURN_IF_ERROR(ParseEnumText(n.GetString(), v, what));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto r = n.GetInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), what);
      if (!r.ok()) return r.error();
      v = static_cast<T>(*r);
    } else if constexpr (std::is_integral_v<T>) {
      auto r = n.GetUint(std::numeric_limits<T>::max(), what);
      if (!r.ok()) return r.error();
      v = static_cast<T>(*r);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!n.IsNumber() || !std::isfinite(n.GetDouble())) {
        return TypeError(n, sizeof(T) == sizeof(float) ? "float32" : "float64", what);
      }
      v = static_cast<T>(n.GetDouble());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!n.IsString()) return TypeError(n, "string", what);
      v = n.GetString();
    } else if constexpr (std::is_same_v<T, RawJson>) {
      v.text = n.Dump();
    } else if constexpr (IsVector<T>::value) {
      if (!n.IsArray()) return TypeError(n, "array", what);
      v.clear();
      v.reserve(n.Size());
      for (size_t i = 0, size = n.Size(); i < size; ++i) {
        typename T::value_type e{};
        MERROW_RETURN_IF_ERROR(ReadValue(n.At(i), e, what));
        v.push_back(std::move(e));
      }
    } else if constexpr (IsStdMap<T>::value) {
      if (!n.IsObject()) return TypeError(n, "object", what);
      v.clear();
      Status st;
      n.ForEachMember([&](const std::string& key, Node val) {
        if (!st.ok()) return;
        typename T::key_type k{};
        st = ReadMapKey(key, k, what);
        if (!st.ok()) return;
        typename T::mapped_type e{};
        st = ReadValue(val, e, what);
        if (st.ok()) v.insert_or_assign(std::move(k), std::move(e));
      });
      return st;
    } else if constexpr (HasFields<T>) {
      if (!n.IsObject()) return TypeError(n, "object", what);
      Status st;
      T::Fields(v, [&](std::string_view key, auto& member) {
        if (!st.ok()) return;
        if (auto m = n.Find(key)) st = ReadValue(*m, member, key);
      });
      return st;
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
    return Ok();
  }
}

template <class T>
std::string Encode(const T& v) {
  Writer w;
  WriteValue(w, v);
  return w.Take();
}

template <class T>
Status DecodeInto(std::string_view text, T& out) {
  auto doc = Document::Parse(text);
  if (!doc.ok()) return doc.error();
  return ReadValue(doc->Root(), out, "value");
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  auto st = DecodeInto(text, out);
  if (!st.ok()) return st.error();
  return out;
}

// Readable difference of two JSON texts: one line per differing path
// ("<path>: <a> != <b>", paths like .Key[2].Sub), sorted by path, the whole
// capped at `max_len` characters (then ending in "..."). Empty when equal.
std::string Diff(std::string_view a, std::string_view b, size_t max_len = 4000);

}  // namespace merrow::base::json
