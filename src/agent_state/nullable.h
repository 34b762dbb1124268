// Members of the state documents that may be absent (written as null) are
// std::optional. These two helpers read an absent one as empty and make one
// present before a write.
#pragma once

#include <optional>

namespace merrow::agent_state {

// The held value, or a shared empty one when absent.
template <class T>
const T& OrEmpty(const std::optional<T>& o) {
  static const T empty{};
  return o ? *o : empty;
}

// The held value, created empty first when absent.
template <class T>
T& Created(std::optional<T>& o) {
  if (!o) o.emplace();
  return *o;
}

}  // namespace merrow::agent_state
