// A small reader for INI text as config.ini uses it.
//
// - Lines are split at line feeds and trimmed of blanks (spaces, tabs,
//   carriage returns). Empty lines and lines starting with "#" or ";" are
//   comments.
// - "[name]" opens a section (the name trimmed). Sections of the same name
//   may repeat; each stays separate, in file order.
// - Any other line is a key and a value split at the first "="; both are
//   trimmed. An inline comment starts only at a space followed by "#", or,
//   when the value holds no " #", at a space followed by ";": a "#" or ";"
//   without a space before it belongs to the value (the value is trimmed
//   before this look, so "Key = #x" has the value "#x").
// - Keys before the first section belong to a section with the empty name.
//
// A line that is neither a comment, a section nor holds "=" fails the read,
// and so does a section line without its "]".
//
// Pure functions over text; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace merrow::mgmds {

struct IniSection {
  std::string name;
  // Keys and values in file order; a key may repeat.
  std::vector<std::pair<std::string, std::string>> entries;

  // The value of the last entry named `key`, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
};

struct IniDocument {
  std::vector<IniSection> sections;

  // Every section called `name`, in file order.
  std::vector<const IniSection*> SectionsNamed(std::string_view name) const;
};

base::Result<IniDocument> ReadIni(std::string_view text);

}  // namespace merrow::mgmds
