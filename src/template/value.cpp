#include "template/value.h"

namespace merrow::templating {

const Value* Value::Member(std::string_view name) const {
  if (kind() != Kind::Record) return nullptr;
  for (const auto& [n, v] : AsRecord()) {
    if (n == name) return &v;
  }
  return nullptr;
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return AsBool();
    case Kind::Int: return AsInt() != 0;
    case Kind::Uint: return AsUint() != 0;
    case Kind::Float: return AsFloat() != 0;
    case Kind::String: return !AsString().empty();
    case Kind::List: return !AsList().empty();
    case Kind::Record: return true;
  }
  return false;
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(AsInt());
    case Kind::Uint: return std::to_string(AsUint());
    case Kind::Float: return base::FormatFloat(AsFloat(), 'g', -1);
    case Kind::String: return AsString();
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < AsList().size(); ++i) {
        if (i > 0) out += ' ';
        out += AsList()[i].Text();
      }
      return out + "]";
    }
    case Kind::Record: {
      std::string out = "{";
      for (size_t i = 0; i < AsRecord().size(); ++i) {
        if (i > 0) out += ' ';
        out += AsRecord()[i].second.Text();
      }
      return out + "}";
    }
  }
  return "";
}

std::string_view Value::KindName() const {
  static constexpr std::string_view kNames[] = {"null", "bool", "int", "uint", "float", "string", "list", "record"};
  return kNames[static_cast<size_t>(kind())];
}

}  // namespace merrow::templating
