#include "base/regex.h"

#include <re2/re2.h>

#include <stdexcept>

namespace merrow::base {

struct Regex::Impl {
  explicit Impl(std::string_view pattern) : re(re2::StringPiece(pattern.data(), pattern.size()), Options()) {}
  static RE2::Options Options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
};

namespace {

// The text of an RE2 parse error in Go's words ("missing closing )", ...).
const char* RegexErrorText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "regexp/syntax: internal error";
  }
}

// The width of the UTF-8 sequence at the start of s: 1 for an invalid one,
// 0 at the end (as Go's utf8.DecodeRuneInString).
size_t RegexRuneWidth(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 1;
  for (size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 1;
  }
  return n;
}

// Offsets of a match and its groups: [2*i, 2*i+1], -1 for a group that did not
// take part.
using RegexSpans = std::vector<ptrdiff_t>;

// The leftmost match starting the search at `pos` (the whole text stays the
// context for ^, $ and \b).
bool RegexExec(const RE2& re, std::string_view text, size_t pos, int groups, RegexSpans& spans) {
  static const char kEmpty[] = "";
  const char* base = text.data() != nullptr ? text.data() : kEmpty;
  re2::StringPiece piece(base, text.size());
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re.Match(piece, pos, text.size(), RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size()))) return false;
  spans.assign(sub.size() * 2, -1);
  for (size_t i = 0; i < sub.size(); ++i) {
    if (sub[i].data() == nullptr) continue;
    spans[2 * i] = sub[i].data() - base;
    spans[2 * i + 1] = spans[2 * i] + static_cast<ptrdiff_t>(sub[i].size());
  }
  if (spans[0] < 0) spans[0] = spans[1] = static_cast<ptrdiff_t>(pos);  // empty match in an empty text
  return true;
}

// Every match as Go's Regexp.allMatches finds them: no empty match right
// after a previous match.
template <class F>
void RegexEachMatch(const RE2& re, std::string_view text, int groups, F&& deliver) {
  RegexSpans spans;
  ptrdiff_t prev_end = -1;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!RegexExec(re, text, pos, groups, spans)) break;
    bool accept = true;
    if (spans[1] == static_cast<ptrdiff_t>(pos)) {
      if (spans[0] == prev_end) accept = false;
      const size_t w = RegexRuneWidth(text.substr(pos));
      pos += w > 0 ? w : 1;
    } else {
      pos = static_cast<size_t>(spans[1]);
    }
    prev_end = spans[1];
    if (accept) deliver(spans);
  }
}

std::string_view RegexSpan(std::string_view text, const RegexSpans& spans, size_t group) {
  if (2 * group + 1 >= spans.size() || spans[2 * group] < 0) return {};
  return text.substr(static_cast<size_t>(spans[2 * group]),
                     static_cast<size_t>(spans[2 * group + 1] - spans[2 * group]));
}

std::vector<std::string> RegexGroups(std::string_view text, const RegexSpans& spans) {
  std::vector<std::string> out(spans.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::string(RegexSpan(text, spans, i));
  return out;
}

// Go's Regexp.Expand: appends `tmpl` to `out` with $name, ${name}, $n and $$
// replaced.
void RegexExpand(const RE2& re, std::string& out, std::string_view tmpl, std::string_view text,
                 const RegexSpans& spans) {
  // A name is the longest run of letters, digits and underscores.
  static const RE2* const kName = new RE2("^([\\p{L}\\p{Nd}_]+)");  // never destroyed
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view rest = tmpl;
    const bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    re2::StringPiece name_match;
    bool ok = RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), *kName, &name_match);
    std::string_view name;
    if (ok) {
      name = std::string_view(name_match.data(), name_match.size());
      rest.remove_prefix(name.size());
      if (brace) {
        if (rest.empty() || rest[0] != '}') {
          ok = false;
        } else {
          rest.remove_prefix(1);
        }
      }
    }
    if (!ok) {
      out.push_back('$');  // malformed: the $ stays as it is
      continue;
    }
    tmpl = rest;
    // A number without a leading zero names a group by index.
    long num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      out.append(RegexSpan(text, spans, static_cast<size_t>(num)));
      continue;
    }
    for (const auto& [index, group_name] : re.CapturingGroupNames()) {
      if (group_name == name) {
        out.append(RegexSpan(text, spans, static_cast<size_t>(index)));
        break;
      }
    }
  }
  out.append(tmpl);
}

// Go's Regexp.replaceAll: `repl` appends the replacement of one match.
template <class F>
std::string RegexReplace(const RE2& re, std::string_view text, int groups, F&& repl) {
  std::string out;
  RegexSpans spans;
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!RegexExec(re, text, pos, groups, spans)) break;
    const auto start = static_cast<size_t>(spans[0]);
    const auto end = static_cast<size_t>(spans[1]);
    out.append(text.substr(last_end, start - last_end));
    // No replacement for an empty match right after another match.
    if (end > last_end || start == 0) repl(out, spans);
    last_end = end;
    const size_t w = RegexRuneWidth(text.substr(pos));
    if (pos + w > end) {
      pos += w;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>(pattern);
  if (!impl->re.ok()) {
    std::string text = "error parsing regexp: ";
    text.append(RegexErrorText(impl->re.error_code()));
    text.append(": `").append(impl->re.error_arg()).append("`");
    return Error(std::move(text));
  }
  Regex r;
  r.impl_ = std::move(impl);
  r.pattern_ = std::string(pattern);
  return r;
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto r = Compile(pattern);
  if (!r.ok()) throw std::invalid_argument("regexp: Compile(" + std::string(pattern) + "): " + r.error().Text());
  return std::move(r).value();
}

int Regex::NumGroups() const { return impl_->re.NumberOfCapturingGroups(); }

bool Regex::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->re);
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view text) const {
  RegexSpans spans;
  if (!RegexExec(impl_->re, text, 0, NumGroups(), spans)) return std::nullopt;
  return RegexGroups(text, spans);
}

std::vector<std::vector<std::string>> Regex::FindAllSubmatch(std::string_view text) const {
  std::vector<std::vector<std::string>> out;
  RegexEachMatch(impl_->re, text, NumGroups(), [&](const RegexSpans& spans) { out.push_back(RegexGroups(text, spans)); });
  return out;
}

std::optional<std::string> Regex::Find(std::string_view text) const {
  RegexSpans spans;
  if (!RegexExec(impl_->re, text, 0, 0, spans)) return std::nullopt;
  return std::string(RegexSpan(text, spans, 0));
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view repl) const {
  const int groups = repl.find('$') == std::string_view::npos ? 0 : NumGroups();
  return RegexReplace(impl_->re, text, groups, [&](std::string& out, const RegexSpans& spans) {
    RegexExpand(impl_->re, out, repl, text, spans);
  });
}

std::string Regex::ReplaceAllLiteral(std::string_view text, std::string_view repl) const {
  return RegexReplace(impl_->re, text, 0, [&](std::string& out, const RegexSpans&) { out.append(repl); });
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace merrow::base
