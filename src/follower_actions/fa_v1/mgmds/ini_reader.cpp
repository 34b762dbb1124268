#include "follower_actions/fa_v1/mgmds/ini_reader.h"

#include "base/format.h"
#include "base/strconv.h"

namespace merrow::mgmds {

namespace {

// The blanks around a line, a section name, a key and a value.
constexpr std::string_view kBlanks = " \t\r";

// The value without its inline comment.
std::string_view CutInlineComment(std::string_view value) {
  size_t at = value.find(" #");
  if (at == std::string_view::npos) at = value.find(" ;");
  return at == std::string_view::npos ? value : value.substr(0, at);
}

}  // namespace

std::optional<std::string> IniSection::Get(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

std::vector<const IniSection*> IniDocument::SectionsNamed(std::string_view name) const {
  std::vector<const IniSection*> out;
  for (const IniSection& s : sections) {
    if (s.name == name) out.push_back(&s);
  }
  return out;
}

base::Result<IniDocument> ReadIni(std::string_view text) {
  IniDocument doc;
  doc.sections.push_back(IniSection{});  // keys before the first section
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;

    const std::string_view line = base::Trim(raw, kBlanks);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos) return base::Errorf("unclosed section on line %d: %s", lineNo, line);
      doc.sections.push_back(IniSection{std::string(base::Trim(line.substr(1, close - 1), kBlanks)), {}});
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Errorf("key-value delimiter not found on line %d: %s", lineNo, line);
    const std::string_view key = base::Trim(line.substr(0, eq), kBlanks);
    if (key.empty()) return base::Errorf("empty key name on line %d: %s", lineNo, line);
    const std::string_view value = base::Trim(CutInlineComment(base::Trim(line.substr(eq + 1), kBlanks)), kBlanks);
    doc.sections.back().entries.emplace_back(std::string(key), std::string(value));
  }
  return doc;
}

}  // namespace merrow::mgmds
