#include "leader_actions/base_actor/action_output.h"

#include "base/regex.h"

namespace merrow::base_actor {

namespace {

// A "." or ";", blanks, one of the reason words and a colon with blanks; a
// match keeps only what came before the connector.
const base::Regex& ErrorSuffix() {
  static const base::Regex re = base::Regex::MustCompile(R"((.*)(\.|\;)(\s*)([rR]eason|[eE]rr|[eE]rror)(\:\s*))");
  return re;
}

void RemoveAll(std::string& text, const std::string& part) {
  if (part.empty()) return;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

}  // namespace

std::string ActionOutput::GetUserMessage() const {
  if (!UserMessage.empty()) return UserMessage;
  if (!DeveloperError) return "";
  std::string text = DeveloperError->Text();
  const base::Error* cause = DeveloperError->Cause();
  if (cause == nullptr) return text;
  RemoveAll(text, cause->Text());
  return ErrorSuffix().ReplaceAll(text, "${1}");
}

}  // namespace merrow::base_actor
