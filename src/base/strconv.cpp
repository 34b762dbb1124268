#include "base/strconv.h"

#include <limits>

#include "base/format.h"

namespace merrow::base {

std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// The length of the longest prefix of `value` of at most `limit` bytes that
// ends on a UTF-8 character boundary.
size_t clipLength(std::string_view value, size_t limit) {
  if (value.size() <= limit) return value.size();
  size_t n = limit;
  // Back off over continuation bytes (10xxxxxx), at most three.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}
}  // namespace

std::string Clip(std::string_view value, size_t limit) {
  if (value.size() <= limit) return std::string(value);
  return Sprintf("%s... (%d bytes)", value.substr(0, clipLength(value, limit)), value.size());
}

std::string QuoteClipped(std::string_view value, size_t limit) {
  if (value.size() <= limit) return Sprintf("%q", value);
  return Sprintf("%q... (%d bytes)", value.substr(0, clipLength(value, limit)), value.size());
}

std::string_view Trim(std::string_view text, std::string_view cutset) {
  const size_t begin = text.find_first_not_of(cutset);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(cutset) - begin + 1);
}

Result<int64_t> Atoi(std::string_view text) {
  auto fail = [&](const char* why) {
    return Errorf("strconv.Atoi: parsing %q: %s", text, why);
  };
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return fail("invalid syntax");
  // Accumulate as a negative number so that the lowest value fits.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    const int digit = c - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 - digit;
    }
  }
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) return fail("value out of range");
  return negative ? value : -value;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) { return Errorf("address %s: %s", hostport, why); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return hostport[end + 1] == ':' ? fail("too many colons in address") : fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

}  // namespace merrow::base
