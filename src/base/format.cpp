/*
 * Turns a printf-style format and a list of typed arguments into text by Go's fmt rules, and holds
 * the float and duration conversions that go with it. Run splits the format into literal text and
 * directives; ParseDirective reads one directive into a FmtSpec, and PrintArg lets the argument
 * write itself through a Printer into a scratch string, which AppendPadded fits to the width. The
 * Printer methods choose a rendering by verb and fall back to BadVerb. Mistakes in a format become
 * %!... markers in the result instead of failing the call. Run also serves FindWrapped, which
 * needs the argument behind %w but no text.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace merrow::base {
namespace format_internal {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr int kMaxWidth = 1000000;  // as Go: larger widths and precisions are refused

struct Rune {
  char32_t r;
  int size;  // bytes; 1 with r == 0xFFFD for an invalid byte
};

// i must be below s.size(), since the first byte is read unchecked. A bad or cut-off sequence
// gives U+FFFD with size 1, so callers step one byte and can pick up at the next good character. A
// real U+FFFD in the text has size 3, which is why callers test both fields.
Rune DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1};
  const size_t n = s.size() - i;
  // The bound is tested before the byte is read, so a sequence cut off by the end of s counts as
  // invalid.
  auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through as invalid.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((c0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      // Below 0x800 the three-byte form is overlong, and surrogates are not legal in UTF-8.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((c0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

bool ValidRune(char32_t r) { return r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  // Replacing bad values first keeps the appended bytes valid UTF-8 for whatever r is passed.
  if (!ValidRune(r)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes 0xC3 0xA9: the top bits (3) go in the lead byte, the low six (0x29) in the
    // next.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// An invalid byte counts as one rune, in step with how TruncateRunes cuts.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

// The first `runes` runes of s.
std::string_view TruncateRunes(std::string_view s, int runes) {
  // A negative count means no precision was given, so nothing is cut.
  if (runes < 0) return s;
  size_t i = 0;
  for (int k = 0; k < runes && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

// Go's unicode.IsPrint, closely approximated: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Controls, format characters,
// separators other than U+0020, surrogates and private use are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  struct Range {
    char32_t lo, hi;
  };
  // Keep the ranges sorted and apart: the loop below stops at the first one that starts above r.
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHexByte(std::string& out, unsigned char b, const char* digits) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0xF]);
}

// Go's strconv appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // This has to come before the printable test, because the quote and the backslash are printable
  // and would go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  // Controls without a short escape land here, such as 0x01, written as \x01.
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHexByte(out, static_cast<unsigned char>(r), kLowerHex);
    return;
  }
  if (!ValidRune(r)) r = 0xFFFD;
  if (r < 0x10000) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out.append("\\U");
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // The raw byte is shown as \xNN, so the reader sees which byte was bad rather than a U+FFFD.
    if (r.size == 1 && r.r == 0xFFFD) {
      out.append("\\x");
      AppendHexByte(out, static_cast<unsigned char>(s[i]), kLowerHex);
    } else {
      AppendEscapedRune(out, r.r, quote, ascii_only);
    }
    i += r.size;
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.size == 1 && r.r == 0xFFFD) return false;
    // Nothing can be escaped between backquotes, so text holding a backquote must take the
    // double-quoted form. So must text with control characters other than tab.
    if (r.r == 0xFEFF || r.r == '`') return false;
    if (r.r < 0x20 && r.r != '\t') return false;
    if (r.r == 0x7F) return false;
    i += r.size;
  }
  return true;
}

// ---- floats ---------------------------------------------------------------

// Decimal digits of a non-negative double: value = 0.d[0]d[1]... * 10^dp.
struct Digits {
  std::string d;  // no trailing zeros; empty for zero
  int dp = 0;
};

// Parses the output of std::to_chars in scientific form ("d.ddde+XX").
Digits FromScientific(std::string_view sci) {
  // "1.25e+02" gives the digits "125" and exponent 2, so dp becomes 3: 0.125 * 10^3.
  Digits out;
  size_t e = sci.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') out.d.push_back(sci[i]);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// Shortest digits that read back as v (v >= 0, finite).
Digits ShortestDigits(double v) {
  if (v == 0) return {};
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, res.ptr - buf));
}

// v rounded to n significant digits (v >= 0, finite, n >= 1).
Digits FixedDigits(double v, int n) {
  if (v == 0) return {};
  char buf[1100];
  // to_chars counts the digits after the point, one fewer than the significant digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, n - 1);
  if (res.ec != std::errc()) return ShortestDigits(v);
  return FromScientific(std::string_view(buf, res.ptr - buf));
}

// %e: -d.ddddde±dd
void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  // With digits "125", dp 3 and prec 2 this writes 1, then .25, then e+02.
  const int nd = static_cast<int>(d.d.size());
  out.push_back(nd == 0 ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, i, m - i);
      i = m;
    }
    // Digits can run out before prec does, since trailing zeros were stripped; they are put back
    // here.
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  // d reads as 0.125 * 10^3 but is printed as 1.25 * 10^2, hence one less. Zero has no digits and
  // gets exponent 0.
  int exp = nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits, and three only when it needs them.
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

// %f: -ddddddd.ddddd
void FmtF(std::string& out, const Digits& d, int prec) {
  // Digits "125" with dp 3 and prec 2 give 125.00; digits "5" with dp -1 give 0.05.
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, m);
    for (; m < d.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // j is the place in d of the i-th decimal. It is negative for zeros between the point and
      // the first digit, and past nd for zeros at the end.
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

void FormatDigits(std::string& out, const Digits& d, bool shortest, int prec, char fmt) {
  const int nd = static_cast<int>(d.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, d, prec, fmt);
      return;
    case 'f':
      FmtF(out, d, prec);
      return;
    default: {  // 'g', 'G'
      int eprec = prec;
      // The nd >= dp test matters for round numbers: 100 at precision 3 has the one digit "1" and
      // dp 3. Lowering eprec to 1 there would print 1e+02 instead of 100.
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // As Go: the shortest form switches to an exponent at 1e+06 and below 1e-04.
      if (shortest) eprec = 6;
      // In shortest form 1000000 has exponent 6 and prints as 1e+06, while 123456 has exponent 5
      // and stays as it is.
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        // prec counts significant digits up to here, while FmtE wants the digits after the point.
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // Drops padding zeros: 1.5 at precision 4 has two digits and prints as 1.5, not 1.500. For
      // 100 at precision 4 the result falls below dp, so the next line clamps it to 0.
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
    }
  }
}

// ---- integers -------------------------------------------------------------

void FmtInteger(std::string& out, const FmtSpec& s, uint64_t u, bool neg) {
  int base = 10;
  const char* digits = kLowerHex;
  switch (s.verb) {
    case 'b': base = 2; break;
    case 'o':
    case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; digits = kUpperHex; break;
    default: break;
  }
  // %#v must not add a base prefix.
  const bool sharp = s.sharp && s.verb != 'v';
  char buf[72];
  int n = 0;
  // An explicit precision of 0 prints the value 0 as no digits at all.
  if (!(s.precision == 0 && u == 0)) {
    do {
      // Digits come out lowest first and are written back in reverse at the end. Base 2 needs up
      // to 64 of them, which fit in buf.
      buf[n++] = digits[u % base];
      u /= base;
    } while (u != 0);
  }
  // The sign comes before any base prefix, giving -0x1f; AppendPadded counts on that order. In %+v
  // the plus does not ask for a sign.
  if (neg) {
    out.push_back('-');
  } else if (s.plus && s.verb != 'v') {
    out.push_back('+');
  } else if (s.space) {
    out.push_back(' ');
  }
  if (sharp) {
    if (base == 2) out.append("0b");
    if (base == 16) out.append(s.verb == 'X' ? "0X" : "0x");
    if (base == 8 && s.verb == 'o' && (n == 0 || buf[n - 1] != '0')) out.push_back('0');
  }
  if (s.verb == 'O') out.append("0o");
  for (int i = n; i < s.precision && i < kMaxWidth; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void FmtUnicode(std::string& out, const FmtSpec& s, uint64_t u) {
  char buf[32];
  // At least four hex digits, so 0x41 prints as U+0041.
  std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
  out.append(buf);
  if (s.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
    out.append(" '");
    AppendRune(out, static_cast<char32_t>(u));
    out.push_back('\'');
  }
}

// ---- directives -----------------------------------------------------------

struct Directive {
  FmtSpec opts;
  std::string_view verb;  // the verb's bytes; empty when the text ended first
};

// Parses a directive whose '%' ends before format[i]; advances i and, for '*'
// widths and precisions, arg. Width and precision complaints go to `out`.
void ParseDirective(std::string_view f, size_t& i, const FmtArg* args, size_t count, size_t& arg, Directive& d,
                    std::string* out) {
  d = Directive{};
  FmtSpec& s = d.opts;
  s.verb = 0;
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == '#') {
      s.sharp = true;
    } else if (c == '0') {
      // A minus wins over a zero in either order: %-05d and %0-5d both pad with spaces on the
      // right.
      s.zero = !s.minus;
    } else if (c == '+') {
      s.plus = true;
    } else if (c == '-') {
      s.minus = true;
      s.zero = false;
    } else if (c == ' ') {
      s.space = true;
    } else {
      break;
    }
  }
  // An argument that is not an integer, or is out of range, is still used up. The verb after it
  // then takes the next argument, not the rejected width.
  auto int_arg = [&](int& value) {
    bool ok = false;
    if (arg < count) {
      if (args[arg].has_int() && args[arg].int_value() >= -kMaxWidth && args[arg].int_value() <= kMaxWidth) {
        value = static_cast<int>(args[arg].int_value());
        ok = true;
      }
      ++arg;
    }
    return ok;
  };
  auto parse_num = [&](int& value) {
    bool any = false;
    int v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // Tested before the multiply, so v stays at or below 10000009 and can't overflow int. Moving
      // i to the end leaves the verb empty, which Run reports as NOVERB.
      if (v > kMaxWidth) {
        i = f.size();  // as Go: an absurd number ends the directive
        return false;
      }
      v = v * 10 + (f[i] - '0');
      any = true;
      ++i;
    }
    if (any) value = v;
    return any;
  };
  // width
  if (i < f.size() && f[i] == '*') {
    ++i;
    int w = 0;
    if (!int_arg(w)) {
      if (out) out->append("%!(BADWIDTH)");
    } else {
      // A negative * width means left alignment: -5 with the value 42 gives 42 and three spaces.
      if (w < 0) {
        w = -w;
        s.minus = true;
        s.zero = false;
      }
      s.width = w;
    }
  } else {
    int w = 0;
    if (parse_num(w)) s.width = w;
  }
  // precision
  if (i + 1 < f.size() && f[i] == '.') {
    ++i;
    if (f[i] == '*') {
      ++i;
      int p = 0;
      bool ok = int_arg(p);
      // A negative * precision is rejected, unlike a negative width, and the precision stays
      // unset.
      if (ok && p >= 0) {
        s.precision = p;
      } else if (out) {
        out->append("%!(BADPREC)");
      }
    } else {
      int p = 0;
      // A point without digits, as in %.f, means precision 0.
      s.precision = parse_num(p) ? p : 0;
    }
  }
  if (i >= f.size()) return;
  Rune r = DecodeRune(f, i);
  d.verb = f.substr(i, r.size);
  // A FmtSpec verb is a single char, so anything outside ASCII becomes '?' here. Run still has the
  // real bytes in d.verb.
  s.verb = r.size == 1 && r.r < 0x80 ? static_cast<char>(r.r) : '?';
  i += r.size;
}

// Decides by type name whether the 0 flag may pad with zeros. A new numeric type name has to be
// added here or it gets spaces.
bool IsNumericArg(const FmtArg& a) {
  return a.type_name() == "int" || a.type_name() == "uint" || a.type_name() == "float64";
}

// Pads `text` to the opts's width (counted in runes).
void AppendPadded(std::string& out, std::string_view text, const FmtSpec& s, bool numeric) {
  if (s.width < 0) {
    out.append(text);
    return;
  }
  // Runes, not bytes: a two-byte "é" at width 3 gets two spaces.
  size_t runes = RuneCount(text);
  if (runes >= static_cast<size_t>(s.width)) {
    out.append(text);
    return;
  }
  size_t pad = static_cast<size_t>(s.width) - runes;
  if (s.minus) {
    out.append(text);
    out.append(pad, ' ');
    return;
  }
  // As Go: zero padding is for numbers only, and not for Inf and NaN.
  if (!s.zero || !numeric || text.find("Inf") != std::string_view::npos ||
      text.find("NaN") != std::string_view::npos) {
    out.append(pad, ' ');
    out.append(text);
    return;
  }
  {
    // Zeros go after the sign and a base prefix.
    size_t head = 0;
    // "-42" at width 6 becomes -00042: head is 1, and the three zeros go in after it.
    if (head < text.size() && (text[head] == '-' || text[head] == '+' || text[head] == ' ')) ++head;
    // With the sharp flag, "0x2a" at width 8 becomes 0x00002a; zeros in front of the prefix would
    // break the number.
    if (s.sharp && head + 1 < text.size() && text[head] == '0' &&
        (text[head + 1] == 'x' || text[head + 1] == 'X' || text[head + 1] == 'b')) {
      head += 2;
    }
    out.append(text.substr(0, head));
    out.append(pad, '0');
    out.append(text.substr(head));
  }
}

void PrintArg(std::string& out, const FmtArg& a, FmtSpec opts) {
  // The argument is rendered on its own first, because the padding depends on the finished length.
  std::string tmp;
  Printer p(tmp, opts);
  a.Print(p);
  AppendPadded(out, tmp, opts, IsNumericArg(a));
}

// Runs the format. With out == nullptr only walks the arguments and reports
// the index of the Error that the first %w consumes (-1 when none).
long Run(std::string_view f, const FmtArg* args, size_t count, std::string* out) {
  // arg has to move the same way with and without out, or the index returned for %w would point at
  // the wrong argument.
  size_t arg = 0;
  long wrapped = -1;
  Directive d;
  for (size_t i = 0; i < f.size();) {
    size_t start = i;
    while (i < f.size() && f[i] != '%') ++i;
    // Copies the literal text up to the next '%'.
    if (out && i > start) out->append(f.substr(start, i - start));
    if (i >= f.size()) break;
    ++i;  // '%'
    ParseDirective(f, i, args, count, arg, d, out);
    if (d.verb.empty()) {
      if (out) out->append("%!(NOVERB)");
      // Leaving the loop here still runs the check for extra arguments below.
      break;
    }
    // %% takes no argument, so it is handled before the missing-argument test.
    if (d.verb == "%") {
      if (out) out->push_back('%');
      continue;
    }
    if (arg >= count) {
      if (out) out->append("%!").append(d.verb).append("(MISSING)");
      continue;
    }
    const FmtArg& a = args[arg];
    // %w on an error prints like %v, and only the first one is remembered. On anything else the
    // verb stays w and goes to the argument as it is.
    if (d.verb == "w" && a.error() != nullptr) {
      if (wrapped < 0) wrapped = static_cast<long>(arg);
      d.opts.verb = 'v';
    }
    ++arg;
    // The argument is already counted, so the walk without output can skip the printing.
    if (!out) continue;
    if (d.verb.size() > 1) {  // a verb outside ASCII is never valid
      out->append("%!").append(d.verb).append("(").append(a.type_name()).push_back('=');
      PrintArg(*out, a, FmtSpec{});
      out->push_back(')');
      continue;
    }
    PrintArg(*out, a, d.opts);
  }
  // Arguments left over are listed at the end: "%d" with the ints 1 and 2 gives 1%!(EXTRA int=2).
  if (out && arg < count) {
    out->append("%!(EXTRA ");
    for (size_t k = arg; k < count; ++k) {
      if (k > arg) out->append(", ");
      out->append(args[k].type_name()).push_back('=');
      PrintArg(*out, args[k], FmtSpec{});
    }
    out->push_back(')');
  }
  return wrapped;
}

}  // namespace format_internal

// ---- Printer scalars ------------------------------------------------------

void Printer::Bool(bool v) {
  if (opts_.verb == 'v' || opts_.verb == 't') {
    out_.append(v ? "true" : "false");
  } else {
    BadVerb("bool", v ? "true" : "false");
  }
}

void Printer::Int(int64_t v) {
  bool neg = v < 0;
  // Negating as unsigned also works for the lowest int64_t, whose magnitude 2^63 has no signed
  // form.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (opts_.verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      format_internal::FmtInteger(out_, opts_, u, neg);
      return;
    case 'c':
      // Values that can't be a code point turn into U+FFFD.
      format_internal::AppendRune(out_, neg || u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u));
      return;
    case 'q':
      out_.append(format_internal::QuoteRune(neg || u > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(u), opts_.plus));
      return;
    case 'U':
      // There is no U+ form for a negative number, so it ends in BadVerb.
      if (neg) break;
      format_internal::FmtUnicode(out_, opts_, u);
      return;
    default:
      break;
  }
  BadVerb("int", std::to_string(v));
}

void Printer::Uint(uint64_t v) {
  switch (opts_.verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
      format_internal::FmtInteger(out_, opts_, v, false);
      return;
    case 'c':
      format_internal::AppendRune(out_, v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v));
      return;
    case 'q':
      out_.append(format_internal::QuoteRune(v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v), opts_.plus));
      return;
    case 'U':
      format_internal::FmtUnicode(out_, opts_, v);
      return;
    default:
      break;
  }
  BadVerb("uint", std::to_string(v));
}

void Printer::Float(double v) {
  char fmt;
  // A negative precision means none was given: %v and %g then use the shortest digits, %e and %f
  // use 6.
  int prec = opts_.precision;
  switch (opts_.verb) {
    case 'v':
    case 'g':
      fmt = 'g';
      break;
    case 'G':
      fmt = 'G';
      break;
    case 'e':
    case 'E':
      fmt = opts_.verb;
      if (prec < 0) prec = 6;
      break;
    case 'f':
    case 'F':
      fmt = 'f';
      if (prec < 0) prec = 6;
      break;
    default:
      BadVerb("float64", FormatFloat(v, 'g', -1));
      return;
  }
  std::string num = FormatFloat(v, fmt, prec);
  const bool plus = opts_.plus && opts_.verb != 'v';
  if (std::isnan(v)) {
    if (plus) out_.push_back('+');
    else if (opts_.space) out_.push_back(' ');
    out_.append(num);
    return;
  }
  // FormatFloat puts a plus only on +Inf. With the space flag it prints as " Inf", and no second
  // sign is added.
  if (num[0] == '-' || num[0] == '+') {
    // "+Inf" keeps its sign, as in Go.
    if (num[0] == '+' && !plus && opts_.space) num[0] = ' ';
    out_.append(num);
    return;
  }
  if (plus) out_.push_back('+');
  else if (opts_.space) out_.push_back(' ');
  out_.append(num);
}

void Printer::Text(std::string_view v) {
  switch (opts_.verb) {
    case 'v':
    case 's':
      out_.append(format_internal::TruncateRunes(v, opts_.precision));
      return;
    case 'q': {
      // Cut before quoting, so the precision counts runes of the text and not quotes or escapes.
      std::string_view s = format_internal::TruncateRunes(v, opts_.precision);
      if (opts_.sharp && format_internal::CanBackquote(s)) {
        out_.push_back('`');
        out_.append(s);
        out_.push_back('`');
      } else {
        out_.append(format_internal::QuoteWith(s, '"', opts_.plus));
      }
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = opts_.verb == 'x' ? format_internal::kLowerHex : format_internal::kUpperHex;
      std::string_view s = v;
      // In hex the precision counts bytes, not runes, since each byte is printed on its own.
      if (opts_.precision >= 0 && static_cast<size_t>(opts_.precision) < s.size()) s = s.substr(0, opts_.precision);
      const char* prefix = opts_.verb == 'x' ? "0x" : "0X";
      // "hi" gives 6869 for %x, 0x6869 for %#x, 68 69 for % x and 0x68 0x69 for %# x.
      if (opts_.sharp && !opts_.space && !s.empty()) out_.append(prefix);
      for (size_t i = 0; i < s.size(); ++i) {
        if (opts_.space) {
          if (i > 0) out_.push_back(' ');
          if (opts_.sharp) out_.append(prefix);
        }
        format_internal::AppendHexByte(out_, static_cast<unsigned char>(s[i]), digits);
      }
      return;
    }
    default:
      BadVerb("string", std::string(v));
  }
}

void Printer::Duration(std::chrono::nanoseconds v) {
  switch (opts_.verb) {
    case 'd':
      Int(v.count());
      return;
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      // Going through Text gives these verbs their string meaning, with precision and quoting
      // included.
      Text(FormatDuration(v));
      return;
    default:
      BadVerb("time.Duration", FormatDuration(v));
  }
}

void Printer::Nil() { out_.append("<nil>"); }

// Writes the marker for a verb that does not fit the type: %z on the int 5 gives %!z(int=5). plain
// has to be rendered already, since the current verb can't do it.
void Printer::BadVerb(std::string_view type_name, const std::string& plain) {
  out_.append("%!");
  out_.push_back(opts_.verb);
  out_.push_back('(');
  out_.append(type_name);
  out_.push_back('=');
  out_.append(plain);
  out_.push_back(')');
}

// ---- free functions -------------------------------------------------------

std::string VSprintf(std::string_view format, const FmtArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  format_internal::Run(format, args, count, &out);
  return out;
}

const Error* FindWrapped(std::string_view format, const FmtArg* args, size_t count) {
  // Run returns an index only for an argument whose error() was not null, so the result is null
  // just when no %w matched.
  long k = format_internal::Run(format, args, count, nullptr);
  return k < 0 ? nullptr : args[k].error();
}

std::string Quote(std::string_view s) { return format_internal::QuoteWith(s, '"', false); }

std::string FormatFloat(double v, char fmt, int prec) {
  using namespace format_internal;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which prints as -0. The rest works on the magnitude.
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  Digits d;
  if (shortest) {
    d = ShortestDigits(a);
    const int nd = static_cast<int>(d.d.size());
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(nd - 1, 0); break;
      // Enough decimals to show each digit: 0.05 has one digit and dp -1, so 2; 1500 has two
      // digits and dp 4, so 0.
      case 'f': prec = std::max(nd - d.dp, 0); break;
      default: prec = nd; break;
    }
  } else {
    switch (fmt) {
      case 'f': {
        // A double has at most 309 digits before the point; with the point and 800 decimals that
        // is 1110 characters, within buf.
        char buf[1200];
        auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, std::min(prec, 800));
        out.append(buf, res.ptr - buf);
        return out;
      }
      case 'e':
      case 'E':
        // The cap loses no digits, as a double has at most 767 significant ones. FmtE gets the
        // full prec and fills up with zeros.
        d = FixedDigits(a, std::min(prec, 800) + 1);
        break;
      default:
        // %g counts significant digits and needs at least one; 0 would hand to_chars a precision
        // of -1.
        if (prec == 0) prec = 1;
        d = FixedDigits(a, std::min(prec, 800));
        break;
    }
  }
  FormatDigits(out, d, shortest, prec, fmt);
  return out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Magnitudes may reach 2^63, one more than the largest int64_t, because the lowest negative
  // duration needs it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  // Each round takes one number and its unit, so "1h30m" adds 3600 and 1800 seconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return std::nullopt;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Tested before the multiply, so v can't wrap around.
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Digits too fine to hold are dropped rather than refused, but the loop still has to step
        // over them to reach the unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::nullopt;
    // Unit.
    size_t k = 0;
    // The unit runs up to the next digit or point, so a space or a sign inside the text becomes
    // part of it and matches no unit.
    for (; k < s.size() && !(s[k] == '.' || is_digit(s[k])); ++k) {
    }
    if (k == 0) return std::nullopt;
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {  // "µs" (micro sign or Greek mu)
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000 * 1000;
    } else if (u == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (u == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (u == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return std::nullopt;
    }
    // Dividing the limit avoids an overflow in the multiply below.
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // "1.5h" has f 5 and scale 10, which adds half an hour in nanoseconds. Parts of a nanosecond
      // are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // Subtracting as unsigned lets a total of 2^63 become the lowest int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // As Go's time.Duration.String.
  char buf[32];
  // The text is built from the back of buf, so units are written before their numbers. The longest
  // result, -2562047h47m16.854775808s, takes 25 bytes.
  int w = sizeof buf;
  const int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = 0 - u;
  // Writes the fraction of v/10^prec (e.g. ".12345") into buf[..w), without
  // trailing zeros and without the point when the fraction is 0.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Going from the last digit up, zeros are skipped until the first other digit, which drops
      // the trailing ones. What is left of v is the whole part.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last one first, because buf fills backwards.
      buf[--w] = static_cast<char>(0xB5);  // U+00B5 'µ'
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    // 5400 seconds writes 0s, then 30m, then 1h, and reads 1h30m0s. Smaller units stay even when
    // zero; larger ones appear only when needed.
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace merrow::base
