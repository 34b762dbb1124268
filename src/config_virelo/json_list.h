// JsonList<E>: a std::vector<E> that the JSON codec kit reads and writes like
// the vector itself (an array; null reads as empty). Named list types of the
// state model derive from it to carry their own operations.
#pragma once

#include <vector>

#include "base/json.h"

namespace merrow::config_virelo {

template <class E>
class JsonList : public std::vector<E> {
 public:
  using std::vector<E>::vector;
  JsonList() = default;
  explicit JsonList(std::vector<E> v) : std::vector<E>(std::move(v)) {}

  void WriteJson(base::json::Writer& w) const { base::json::WriteValue(w, AsVector()); }
  base::Status ReadJson(const base::json::Node& n) { return base::json::ReadValue(n, AsVector(), "list"); }

  const std::vector<E>& AsVector() const { return *this; }
  std::vector<E>& AsVector() { return *this; }
};

}  // namespace merrow::config_virelo
