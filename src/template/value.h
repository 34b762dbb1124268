// The data a template is rendered with: a tree of plain values built from the
// object being rendered.
//
// ToValue turns a record that lists its members with MERROW_FIELDS into a
// Record whose members the template reaches by name ({{.HeadNode.Ip}});
// booleans, integers, floating-point numbers and texts become scalars, lists
// become Lists, and an empty std::optional becomes Null. Other member types
// are refused when the program is compiled.
//
// A Value is immutable and cheap to copy (lists and records are shared);
// any number of threads may read one at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/fields.h"
#include "base/format.h"
#include "base/traits.h"

namespace merrow::templating {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Record };
  using List = std::vector<Value>;
  using Members = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // Null
  static Value Bool(bool v) { return Value(Data(std::in_place_index<1>, v)); }
  static Value Int(int64_t v) { return Value(Data(std::in_place_index<2>, v)); }
  static Value Uint(uint64_t v) { return Value(Data(std::in_place_index<3>, v)); }
  static Value Float(double v) { return Value(Data(std::in_place_index<4>, v)); }
  static Value String(std::string v) { return Value(Data(std::in_place_index<5>, std::move(v))); }
  static Value MakeList(List items) {
    return Value(Data(std::in_place_index<6>, std::make_shared<const List>(std::move(items))));
  }
  static Value MakeRecord(Members members) {
    return Value(Data(std::in_place_index<7>, std::make_shared<const Members>(std::move(members))));
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool AsBool() const { return std::get<1>(data_); }
  int64_t AsInt() const { return std::get<2>(data_); }
  uint64_t AsUint() const { return std::get<3>(data_); }
  double AsFloat() const { return std::get<4>(data_); }
  const std::string& AsString() const { return std::get<5>(data_); }
  const List& AsList() const { return *std::get<6>(data_); }
  const Members& AsRecord() const { return *std::get<7>(data_); }

  // The member called `name` of a Record, or nullptr.
  const Value* Member(std::string_view name) const;

  // Whether the value counts as true in a condition: false, zero, the empty
  // text, an empty list and Null are false; every record is true.
  bool Truth() const;

  // The text a template writes for the value: texts as they are, numbers in
  // decimal (floating point in its shortest form), true/false, "<nil>" for
  // Null, lists as "[a b]" and records as "{a b}".
  std::string Text() const;

  // "null", "bool", "int", "uint", "float", "string", "list", "record".
  std::string_view KindName() const;

 private:
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                            std::shared_ptr<const List>, std::shared_ptr<const Members>>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

template <class T>
Value ToValue(const T& v);

namespace value_detail {
template <class T>
inline constexpr bool kUnsupported = false;
}  // namespace value_detail

template <class T>
Value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value::Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Float(static_cast<double>(v));
  } else if constexpr (base::TextLike<T>) {
    return Value::String(std::string(std::string_view(v)));
  } else if constexpr (base::IsOptional<T>::value) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (base::HasFields<T>) {
    Value::Members members;
    T::Fields(v, [&](const char* name, const auto& member) { members.emplace_back(name, ToValue(member)); });
    return Value::MakeRecord(std::move(members));
  } else if constexpr (base::SequenceLike<T>) {
    Value::List items;
    for (const auto& item : v) items.push_back(ToValue(item));
    return Value::MakeList(std::move(items));
  } else {
    static_assert(value_detail::kUnsupported<T>, "no template value for this type");
  }
}

}  // namespace merrow::templating
