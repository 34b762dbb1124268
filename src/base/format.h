// Go-style printf formatting. These texts reach users, logs and the management
// service, so one formatter serves every message.
//
// Verbs: %v (plain value), %+v (records with member names), %s, %q (quoted
// text, Go's strconv.Quote), %d, %t, %f/%g/%e, %x, %w (an Error's text; with
// Errorf it also becomes the cause), %%; with Go's flags (-, +, #, 0, space),
// width and precision. Missing and surplus arguments and wrong verbs are
// written as Go writes them ("%!d(MISSING)", "%!(EXTRA ...)", "%!d(string=x)").
//
// %v of a value:
//   bool -> true/false; integers -> decimal; floats -> Go's %g shortest form;
//   text -> as is; Error -> its text; std::chrono::duration -> Go's Duration
//   text ("1m30s", "1.5s", "0s"); a type with a member `std::string String() const`
//   or a free `std::string ToString(const T&)` found by lookup -> that text
//   (an enum's %d gives its number); std::optional / smart pointers -> the value
//   or "<nil>" (an absent optional list or map is Go's nil slice or map: "[]",
//   "map[]"); sequences -> "[a b]"; maps -> "map[k:v k2:v2]" sorted by key;
//   records with MERROW_FIELDS -> "{a b}", with %+v "{Name:a Other:b}"
//   (nested records keep the + flag, as in Go).
//
// Thread-safe; no global state.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/traits.h"

namespace merrow::base {

// The state of one verb while a value is printed; passed to formatting hooks.
struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Writes values into a text under one FmtSpec. Formatting hooks receive it.
class Printer {
 public:
  explicit Printer(std::string& out, FmtSpec opts) : out_(out), opts_(opts) {}
  std::string& out() { return out_; }
  const FmtSpec& options() const { return opts_; }

  // Scalars (implemented in format.cpp). Padding is applied by the caller.
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Text(std::string_view v);
  void Duration(std::chrono::nanoseconds v);
  void Nil();  // "<nil>"
  void BadVerb(std::string_view type_name, const std::string& plain);

  // Any value: dispatches on its type as documented above.
  template <class T>
  void Value(const T& v);

 private:
  template <class T>
  void Sequence(const T& seq);
  template <class M>
  void Map(const M& map);
  template <class T>
  void Record(const T& rec);

  std::string& out_;
  FmtSpec opts_;
};

namespace fmt_detail {

template <class T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string>;
};

}  // namespace fmt_detail

template <class T>
void Printer::Value(const T& v) {
  using namespace fmt_detail;
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (HasToString<T>) {
      if (opts_.verb == 'd' || opts_.verb == 'x') {
        Int(static_cast<int64_t>(v));
      } else {
        Text(ToString(v));
      }
    } else {
      Int(static_cast<int64_t>(v));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) Int(v); else Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    Text(v.Text());
  } else if constexpr (IsDuration<T>::value) {
    Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (HasStringMember<T>) {
    Text(v.String());
  } else if constexpr (HasToString<T>) {
    Text(ToString(v));
  } else if constexpr (TextLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        Nil();
        return;
      }
    }
    Text(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    // An absent list or map is Go's nil slice or map: "[]" and "map[]".
    using U = typename T::value_type;
    if (v) {
      Value(*v);
    } else if constexpr (MapLike<U>) {
      out_.append("map[]");
    } else if constexpr (SequenceLike<U>) {
      out_.append("[]");
    } else {
      Nil();
    }
  } else if constexpr (IsPointerLike<T>::value) {
    if (v) Value(*v); else Nil();
  } else if constexpr (std::is_pointer_v<T>) {
    if (v) Value(*v); else Nil();
  } else if constexpr (MapLike<T>) {
    Map(v);
  } else if constexpr (SequenceLike<T>) {
    Sequence(v);
  } else if constexpr (HasFields<T>) {
    Record(v);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it String(), ToString() or MERROW_FIELDS");
  }
}

template <class T>
void Printer::Sequence(const T& seq) {
  out_.push_back('[');
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out_.push_back(' ');
    first = false;
    Value(e);
  }
  out_.push_back(']');
}

template <class M>
void Printer::Map(const M& map) {
  using K = typename M::key_type;
  std::vector<std::pair<const K*, const typename M::mapped_type*>> items;
  items.reserve(map.size());
  for (const auto& [k, val] : map) items.emplace_back(&k, &val);
  if constexpr (!std::is_same_v<M, std::map<K, typename M::mapped_type>>) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }
  out_.append("map[");
  bool first = true;
  for (const auto& [k, val] : items) {
    if (!first) out_.push_back(' ');
    first = false;
    Value(*k);
    out_.push_back(':');
    Value(*val);
  }
  out_.push_back(']');
}

template <class T>
void Printer::Record(const T& rec) {
  out_.push_back('{');
  bool first = true;
  T::Fields(rec, [&](std::string_view name, const auto& member) {
    if (!first) out_.push_back(' ');
    first = false;
    if (opts_.plus) {
      out_.append(name);
      out_.push_back(':');
    }
    Value(member);
  });
  out_.push_back('}');
}

// One argument of Sprintf, type-erased.
class FmtArg {
 public:
  template <class T>
  FmtArg(const T& v)  // NOLINT
      : ptr_(&v), print_([](Printer& p, const void* x) { p.Value(*static_cast<const T*>(x)); }),
        error_(ErrorOf(v)), type_name_(TypeName<T>()) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if constexpr (std::is_signed_v<T>) {
        has_int_ = true;
        int_ = static_cast<int64_t>(v);
      } else if (static_cast<uint64_t>(v) <= static_cast<uint64_t>(INT64_MAX)) {
        has_int_ = true;
        int_ = static_cast<int64_t>(v);
      }
    }
  }

  void Print(Printer& p) const { print_(p, ptr_); }
  const Error* error() const { return error_; }
  // Go's name of the argument's kind, for "%!d(string=x)" texts.
  std::string_view type_name() const { return type_name_; }
  // The value of an integer argument (for '*' widths and precisions).
  bool has_int() const { return has_int_; }
  int64_t int_value() const { return int_; }

 private:
  template <class T>
  static const Error* ErrorOf(const T& v) {
    if constexpr (std::is_same_v<T, Error>) return &v; else return nullptr;
  }
  template <class T>
  static constexpr std::string_view TypeName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int";
    else if constexpr (std::is_integral_v<T>) return "uint";
    else if constexpr (std::is_floating_point_v<T>) return "float64";
    else if constexpr (TextLike<T>) return "string";
    else if constexpr (std::is_same_v<T, Error>) return "*errors.errorString";
    else return "value";
  }
  const void* ptr_;
  void (*print_)(Printer&, const void*);
  const Error* error_;
  std::string_view type_name_;
  bool has_int_ = false;
  int64_t int_ = 0;
};

// Formats `format` with `args` (non-template core, in format.cpp).
std::string VSprintf(std::string_view format, const FmtArg* args, size_t count);
// The Error argument that the first %w of `format` consumes, or nullptr.
const Error* FindWrapped(std::string_view format, const FmtArg* args, size_t count);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return VSprintf(format, list, sizeof...(Args));
  }
}

// An Error with the formatted text; the first %w argument becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error(VSprintf(format, nullptr, 0));
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    std::string text = VSprintf(format, list, sizeof...(Args));
    const Error* cause = FindWrapped(format, list, sizeof...(Args));
    return cause ? Error::WithCause(std::move(text), *cause) : Error(std::move(text));
  }
}
// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Go's strconv.FormatFloat(v, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g', 'G';
// prec -1 gives the fewest digits that read back as `v`.
std::string FormatFloat(double v, char fmt, int prec);
// Go's time.Duration.String().
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: "1h30m", "1.5s", "-2ms", "0"; units ns, us (µs),
// ms, s, m, h. Nullopt for any other text and for values beyond ±2^63 ns.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace merrow::base
