/*
 * Builds errors as shared nodes: copying an Error shares its node, and a cause hangs off it.
 */
#include "base/error.h"

namespace merrow::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace merrow::base
