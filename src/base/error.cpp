#include "base/error.h"

namespace merrow::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::Wrap(std::string_view what, const Error& cause) {
  std::string text;
  text.reserve(what.size() + 10 + cause.Text().size());
  text.append(what).append("; reason: ").append(cause.Text());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace merrow::base
