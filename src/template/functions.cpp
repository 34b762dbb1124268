// The built-in functions of the template language: comparisons, print,
// printf and the escapes.
#include "template/tree.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "base/format.h"

namespace merrow::templating::internal {

namespace {


constexpr FunctionInfo kFunctions[] = {
    {"eq", 2, SIZE_MAX},    {"ne", 2, 2},           {"lt", 2, 2},         {"le", 2, 2},
    {"gt", 2, 2},           {"ge", 2, 2},           {"not", 1, 1},        {"and", 1, SIZE_MAX},
    {"or", 1, SIZE_MAX},    {"len", 1, 1},          {"index", 1, SIZE_MAX}, {"print", 0, SIZE_MAX},
    {"println", 0, SIZE_MAX}, {"printf", 1, SIZE_MAX}, {"urlquery", 0, SIZE_MAX}, {"html", 0, SIZE_MAX},
    {"js", 0, SIZE_MAX},
};

}  // namespace

const FunctionInfo* FindFunction(std::string_view name) {
  for (const auto& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Equality of two basic values; nullopt with `why` set when they cannot be compared.
std::optional<bool> Equal(const Value& a, const Value& b, std::string& why) {
  using K = Value::Kind;
  for (const Value* v : {&a, &b}) {
    if (v->kind() == K::List || v->kind() == K::Record) {
      why = base::Sprintf("can't compare a %s", v->KindName());
      return std::nullopt;
    }
  }
  if (a.kind() == K::Null || b.kind() == K::Null) return a.kind() == b.kind();
  const bool a_int = a.kind() == K::Int || a.kind() == K::Uint;
  const bool b_int = b.kind() == K::Int || b.kind() == K::Uint;
  if (a_int && b_int) {
    if (a.kind() == b.kind()) return a.kind() == K::Int ? a.AsInt() == b.AsInt() : a.AsUint() == b.AsUint();
    const Value& s = a.kind() == K::Int ? a : b;
    const Value& u = a.kind() == K::Int ? b : a;
    return s.AsInt() >= 0 && static_cast<uint64_t>(s.AsInt()) == u.AsUint();
  }
  if (a.kind() != b.kind()) {
    why = base::Sprintf("incompatible types for comparison: %s and %s", a.KindName(), b.KindName());
    return std::nullopt;
  }
  switch (a.kind()) {
    case K::Bool: return a.AsBool() == b.AsBool();
    case K::Float: return a.AsFloat() == b.AsFloat();
    case K::String: return a.AsString() == b.AsString();
    default: return false;
  }
}

// The order of two basic values (-1, 0, 1); nullopt with `why` set when
// they have none.
std::optional<int> Order(const Value& a, const Value& b, std::string& why) {
  using K = Value::Kind;
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  for (const Value* v : {&a, &b}) {
    if (v->kind() != K::Int && v->kind() != K::Uint && v->kind() != K::Float && v->kind() != K::String) {
      why = base::Sprintf("invalid type for comparison: %s", v->KindName());
      return std::nullopt;
    }
  }
  const bool a_int = a.kind() == K::Int || a.kind() == K::Uint;
  const bool b_int = b.kind() == K::Int || b.kind() == K::Uint;
  if (a_int && b_int) {
    if (a.kind() == b.kind()) return a.kind() == K::Int ? sign(a.AsInt(), b.AsInt()) : sign(a.AsUint(), b.AsUint());
    if (a.kind() == K::Int) return a.AsInt() < 0 ? -1 : sign(static_cast<uint64_t>(a.AsInt()), b.AsUint());
    return b.AsInt() < 0 ? 1 : sign(a.AsUint(), static_cast<uint64_t>(b.AsInt()));
  }
  if (a.kind() != b.kind()) {
    why = base::Sprintf("incompatible types for comparison: %s and %s", a.KindName(), b.KindName());
    return std::nullopt;
  }
  if (a.kind() == K::Float) return sign(a.AsFloat(), b.AsFloat());
  return sign(a.AsString(), b.AsString());
}

// print's text: the values' texts, with a blank between two values when
// neither is a text; println puts a blank between every two and a line break
// at the end.
std::string PrintText(const std::vector<Value>& args, bool line) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (line || (args[k - 1].kind() != Value::Kind::String && args[k].kind() != Value::Kind::String))) {
      out += ' ';
    }
    out += args[k].Text();
  }
  if (line) out += '\n';
  return out;
}

// The text that urlquery, html and js escape: a single text as it is, else
// print's text of all arguments.
std::string EscapeInput(const std::vector<Value>& args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::String) return args[0].AsString();
  return PrintText(args, false);
}

std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\uFFFD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsEscape(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("\\u%04X", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

// The name printf gives a value's type in its complaints.
std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return "int";
    case Value::Kind::Uint: return "uint";
    case Value::Kind::Float: return "float64";
    case Value::Kind::String: return "string";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::List: return "list";
    case Value::Kind::Record: return "record";
    case Value::Kind::Null: break;
  }
  return "<nil>";
}

std::string Complaint(char verb, const Value& v) {
  if (v.kind() == Value::Kind::Null) return base::Sprintf("%%!%c(<nil>)", verb);
  return base::Sprintf("%%!%c(%s=%s)", verb, TypeName(v), v.Text());
}

struct VerbFlags {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, precision = -1;
};

std::string Pad(std::string text, const VerbFlags& flags, bool numeric) {
  const size_t w = flags.width < 0 ? 0 : static_cast<size_t>(flags.width);
  if (text.size() >= w) return text;
  const size_t fill = w - text.size();
  if (flags.minus) return text + std::string(fill, ' ');
  if (flags.zero && numeric) {
    const size_t at = !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0;
    return text.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + text;
}

std::string Integer(bool negative, uint64_t magnitude, char verb, const VerbFlags& flags) {
  const int base = verb == 'x' || verb == 'X' ? 16 : verb == 'o' ? 8 : verb == 'b' ? 2 : 10;
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude > 0);
  if (flags.precision >= 0 && out.size() < static_cast<size_t>(flags.precision)) {
    out.insert(0, static_cast<size_t>(flags.precision) - out.size(), '0');
  }
  if (flags.sharp) out.insert(0, base == 16 ? (verb == 'X' ? "0X" : "0x") : base == 8 ? "0" : base == 2 ? "0b" : "");
  if (negative) {
    out.insert(0, "-");
  } else if (flags.plus) {
    out.insert(0, "+");
  } else if (flags.space) {
    out.insert(0, " ");
  }
  return out;
}

// One verb applied to one value.
std::string FormatOne(char verb, const Value& v, const VerbFlags& flags) {
  using K = Value::Kind;
  const bool is_int = v.kind() == K::Int || v.kind() == K::Uint;
  auto magnitude = [&]() -> std::pair<bool, uint64_t> {
    if (v.kind() == K::Uint) return {false, v.AsUint()};
    const int64_t i = v.AsInt();
    return {i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i)};
  };
  switch (verb) {
    case 'v':
      if (is_int) {
        auto [neg, mag] = magnitude();
        return Pad(Integer(neg, mag, 'd', flags), flags, true);
      }
      return Pad(v.Text(), flags, false);
    case 's':
      if (v.kind() == K::String || v.kind() == K::List || v.kind() == K::Record) {
        std::string text = v.Text();
        if (flags.precision >= 0 && text.size() > static_cast<size_t>(flags.precision)) text.resize(flags.precision);
        return Pad(text, flags, false);
      }
      break;
    case 'q':
      if (v.kind() == K::String) return Pad(base::Quote(v.AsString()), flags, false);
      break;
    case 't':
      if (v.kind() == K::Bool) return Pad(v.Text(), flags, false);
      break;
    case 'd':
    case 'o':
    case 'b':
      if (is_int) {
        auto [neg, mag] = magnitude();
        return Pad(Integer(neg, mag, verb, flags), flags, true);
      }
      break;
    case 'x':
    case 'X':
      if (is_int) {
        auto [neg, mag] = magnitude();
        return Pad(Integer(neg, mag, verb, flags), flags, true);
      }
      if (v.kind() == K::String) {
        const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string out;
        for (unsigned char c : v.AsString()) {
          out += digits[c >> 4];
          out += digits[c & 15];
        }
        return Pad(out, flags, false);
      }
      break;
    case 'c':
      if (is_int) {
        auto [neg, mag] = magnitude();
        if (neg || mag > 0x10FFFF) return Pad("\uFFFD", flags, false);
        std::string out;
        const auto cp = static_cast<uint32_t>(mag);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return Pad(out, flags, false);
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (v.kind() == K::Float) {
        const double d = v.AsFloat();
        if ((verb == 'g' || verb == 'G') && flags.precision < 0 && !flags.plus && !flags.space) {
          return Pad(v.Text(), flags, true);
        }
        std::string format = "%";
        if (flags.plus) format += '+';
        if (flags.space) format += ' ';
        if (flags.sharp) format += '#';
        format += '.';
        format += std::to_string(flags.precision >= 0 ? flags.precision : 6);
        format += verb;
        char buf[512];
        const int n = std::snprintf(buf, sizeof buf, format.c_str(), d);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return Complaint(verb, v);
        return Pad(std::string(buf, static_cast<size_t>(n)), flags, std::isfinite(d));
      }
      break;
    default:
      return Complaint(verb, v);
  }
  return Complaint(verb, v);
}

}  // namespace

// printf's text: the format with each verb replaced by the next argument.
// Verbs: %v %s %q %t %d %o %b %x %X %c %e %E %f %F %g %G and %%; flags
// "-+ 0#", a width and a precision. A verb that does not fit its value
// writes %!verb(type=value), a missing value %!verb(MISSING), and unused
// values are listed at the end as %!(EXTRA type=value, ...).
std::string FormatText(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    VerbFlags flags;
    size_t p = i + 1;
    for (; p < format.size(); ++p) {
      const char f = format[p];
      if (f == '-') {
        flags.minus = true;
      } else if (f == '+') {
        flags.plus = true;
      } else if (f == ' ') {
        flags.space = true;
      } else if (f == '0') {
        flags.zero = true;
      } else if (f == '#') {
        flags.sharp = true;
      } else {
        break;
      }
    }
    auto number = [&](int& into) {
      if (p >= format.size() || !IsDigit(format[p])) return;
      into = 0;
      while (p < format.size() && IsDigit(format[p])) {
        if (into < 100000) into = into * 10 + (format[p] - '0');
        ++p;
      }
    };
    number(flags.width);
    if (p < format.size() && format[p] == '.') {
      ++p;
      flags.precision = 0;
      number(flags.precision);
    }
    if (p >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[p];
    i = p;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += base::Sprintf("%%!%c(MISSING)", verb);
      continue;
    }
    out += FormatOne(verb, args[next++], flags);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].kind() == Value::Kind::Null ? "<nil>" : std::string(TypeName(args[k])) + "=" + args[k].Text();
    }
    out += ")";
  }
  return out;
}


}  // namespace merrow::templating::internal
