// Small conversions of texts shared across packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace merrow::base {

// `text` with the ASCII letters A to Z in lower case; every other byte stays.
std::string Lower(std::string_view text);
// `text` with the ASCII letters a to z in upper case; every other byte stays.
std::string Upper(std::string_view text);
// True when the two texts are equal but for the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `text` without the leading and trailing bytes found in `cutset`, by default
// ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view Trim(std::string_view text, std::string_view cutset = " \t\n\v\f\r");

// Bytes as hexadecimal digits, two per byte, lower case or upper case.
std::string HexEncode(std::string_view bytes, bool upper = false);
inline std::string HexEncode(const unsigned char* p, size_t n, bool upper = false) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(p), n), upper);
}

// Go's strconv.Atoi: a decimal integer with an optional sign; failures read
// `strconv.Atoi: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<int64_t> Atoi(std::string_view text);

// Go's net.SplitHostPort: "host:port", "[v6]:port" into host and port (the
// port is not checked); failures read "address <text>: missing port in
// address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Outside values quoted in error texts are cut to this many bytes, so that a
// huge value cannot hide the reason (a gRPC status message has a size limit).
inline constexpr size_t kQuotedValueLimit = 256;

// `value` when it has at most `limit` bytes; else its first bytes (at most
// `limit`, never splitting a UTF-8 sequence), then "... (<N> bytes)" with the
// whole length.
std::string Clip(std::string_view value, size_t limit = kQuotedValueLimit);
// As %q prints `value`, cut like Clip: the quoted first bytes, then
// "... (<N> bytes)" after the closing quote.
std::string QuoteClipped(std::string_view value, size_t limit = kQuotedValueLimit);

}  // namespace merrow::base
