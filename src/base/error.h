// Errors are values. An Error carries a text and an optional cause. There is
// one way to wrap: Errorf("<what failed>; reason: %w", cause) (base/format.h),
// which writes the cause's text in place of %w and keeps the cause. The chain
// stays inspectable: kinds (a validation error, a gRPC status, ...) are told apart by
// the type of an attached payload, never by text.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace merrow::base {

class Error {
 public:
  // An error with the given text and no cause.
  explicit Error(std::string text);
  // An error with the given text and payload (a kind marker or data, see As<K>).
  template <class K>
  static Error WithKind(std::string text, K kind) {
    Error e(std::move(text));
    e.node_->payload = std::move(kind);
    return e;
  }
  // An error whose full text is `text` but whose cause is `cause`. This is
  // what Errorf's %w builds; wrap with Errorf, not with this.
  static Error WithCause(std::string text, const Error& cause);

  // The full text, causes included.
  const std::string& Text() const { return node_->text; }
  // The direct cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // The first payload of type K in this error's chain (this one first), or nullptr.
  template <class K>
  const K* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const K* k = std::any_cast<K>(&e->node_->payload)) return k;
    }
    return nullptr;
  }
  template <class K>
  bool Is() const { return As<K>() != nullptr; }

  // Text form used by the formatter's %v / %s / %w.
  std::string String() const { return node_->text; }

 private:
  struct Node {
    std::string text;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;
};

inline bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text(); }

}  // namespace merrow::base
