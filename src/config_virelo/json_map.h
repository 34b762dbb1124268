// JsonMap<K, V>: a std::map<K, V> that the JSON codec kit reads and writes like
// the map itself (an object with text keys in ascending byte order; null
// reads as empty). Named map types of the state model derive from it to carry
// their own operations; declare them std::optional<...> where absent and empty
// differ in JSON.
#pragma once

#include <map>

#include "base/json.h"

namespace merrow::config_virelo {

template <class K, class V>
class JsonMap : public std::map<K, V> {
 public:
  using std::map<K, V>::map;
  JsonMap() = default;
  explicit JsonMap(std::map<K, V> m) : std::map<K, V>(std::move(m)) {}

  void WriteJson(base::json::Writer& w) const { base::json::WriteValue(w, AsMap()); }
  base::Status ReadJson(const base::json::Node& n) { return base::json::ReadValue(n, AsMap(), "map"); }

  const std::map<K, V>& AsMap() const { return *this; }
  std::map<K, V>& AsMap() { return *this; }
};

}  // namespace merrow::config_virelo
