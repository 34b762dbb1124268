/*
 * Compares two JSON texts and returns one "path: left != right" line per difference, or an empty
 * string when they match. Diff parses both texts, Walk descends the two trees in step and collects
 * lines, and Cap trims the joined result. The recursion shares one path buffer, so a branch that
 * appends to it must cut it back before the next key or index.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"

namespace merrow::base::json {
namespace json_diff_internal {

constexpr std::string_view kMissing = "<missing>";

struct DiffLine {
  std::string path;
  std::string text;
};

// Numbers match when their text is equal, or when both are of the same kind and equal as doubles:
// 1.50 and 1.5 match, while 1 and 1.0 do not, since only the first is an integer.
bool SameValue(const Node& a, const Node& b) {
  if (a.IsNumber() && b.IsNumber()) {
    return a.Dump() == b.Dump() || (a.IsInteger() == b.IsInteger() && a.GetDouble() == b.GetDouble());
  }
  return a.Dump() == b.Dump();
}

void Walk(const Node& a, const Node& b, std::string& path, std::vector<DiffLine>& out) {
  auto add = [&](std::string_view left, std::string_view right) {
    DiffLine line;
    line.path = path.empty() ? "." : path;
    line.text = line.path + ": " + std::string(left) + " != " + std::string(right);
    out.push_back(std::move(line));
  };
  const size_t mark = path.size();
  if (a.IsObject() && b.IsObject()) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < a.Size(); ++i) keys.push_back(a.MemberKey(i));
    for (size_t i = 0; i < b.Size(); ++i) keys.push_back(b.MemberKey(i));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& k : keys) {
      // Exact keys only: a diff shows what is written, not how it would be read.
      std::optional<Node> va, vb;
      // Scanning from the back makes the last of a repeated key count: {"a":1,"a":2} is compared
      // as a = 2.
      for (size_t i = a.Size(); i-- > 0;) {
        if (a.MemberKey(i) == k) { va = a.MemberValue(i); break; }
      }
      for (size_t i = b.Size(); i-- > 0;) {
        if (b.MemberKey(i) == k) { vb = b.MemberValue(i); break; }
      }
      path.append(".").append(k);
      if (va && vb) {
        Walk(*va, *vb, path, out);
      } else if (va) {
        add(va->Dump(), kMissing);
      } else {
        add(kMissing, vb->Dump());
      }
      path.resize(mark);
    }
    return;
  }
  if (a.IsArray() && b.IsArray()) {
    const size_t n = std::max(a.Size(), b.Size());
    for (size_t i = 0; i < n; ++i) {
      path.append("[").append(std::to_string(i)).append("]");
      if (i < a.Size() && i < b.Size()) {
        Walk(a.At(i), b.At(i), path, out);
      } else if (i < a.Size()) {
        add(a.At(i).Dump(), kMissing);
      } else {
        add(kMissing, b.At(i).Dump());
      }
      path.resize(mark);
    }
    return;
  }
  if (!SameValue(a, b)) add(a.Dump(), b.Dump());
}

// Cuts s to at most max_len bytes ending in "...", on a UTF-8 boundary.
std::string Cap(std::string s, size_t max_len) {
  if (s.size() <= max_len) return s;
  if (max_len < 3) return std::string("...").substr(0, max_len);
  // s[keep] is the first byte to be dropped. If it continues a character, keep moves back to that
  // character's start: "aébcd" is 6 bytes, so max_len 5 gives keep 2, which falls inside é, then
  // 1, and the result is "a...".
  size_t keep = max_len - 3;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  s.resize(keep);
  s.append("...");
  return s;
}

}  // namespace json_diff_internal

std::string Diff(std::string_view a, std::string_view b, size_t max_len) {
  using namespace json_diff_internal;
  auto da = Document::Parse(a);
  auto db = Document::Parse(b);
  // One unparsable text is enough to fall back to raw comparison, where spacing and key order
  // count as differences.
  if (!da.ok() || !db.ok()) {
    if (a == b) return "";
    return Cap(".: " + std::string(a) + " != " + std::string(b), max_len);
  }
  std::vector<DiffLine> lines;
  std::string path;
  Walk(da->Root(), db->Root(), path, lines);
  // Objects are walked in key order and arrays in index order, so the lines
  // already come sorted by path, element indexes in numeric order.
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out.append(line.text);
    // Cap drops what lies past max_len, so joining more lines would be wasted.
    if (out.size() > max_len) break;
  }
  return Cap(std::move(out), max_len);
}

}  // namespace merrow::base::json
