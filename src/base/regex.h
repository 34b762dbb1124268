// Regular expressions in RE2 syntax. Replacement texts follow Go's
// Regexp.Expand: $1, ${1}, ${name} and $$; "$name" takes the longest run of
// letters, digits and underscores; an unknown group expands to "".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merrow::base {

class Regex {
 public:
  static Result<Regex> Compile(std::string_view pattern);
  // Compile or throw std::invalid_argument (for patterns fixed in the code).
  static Regex MustCompile(std::string_view pattern);

  bool Match(std::string_view text) const;  // anywhere in text
  // The leftmost match and its groups ([0] whole match); nullopt when none.
  // A group that did not take part is "".
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view text) const;
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view text) const;
  std::optional<std::string> Find(std::string_view text) const;
  // Every non-overlapping match replaced by the expansion of `repl`.
  std::string ReplaceAll(std::string_view text, std::string_view repl) const;
  // Every match replaced by `repl` taken literally.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view repl) const;
  const std::string& pattern() const { return pattern_; }
  int NumGroups() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::string pattern_;
};

// Escapes every regex meta character of `s`.
std::string QuoteMeta(std::string_view s);

}  // namespace merrow::base
