/*
 * Converts node types to text and back, with ParseEnum as a Status-returning layer over the lookup
 * that yields a Result.
 */
#include "config_virelo/node_type.h"

#include "base/format.h"

namespace merrow::config_virelo {

std::string ToString(VireloNodeType t) {
  switch (t) {
    case VireloNodeType::NDB_MGM: return "ndb_mgm";
    case VireloNodeType::NDB_NDBD: return "ndb_ndbd";
    case VireloNodeType::MYSQLD: return "mysqld";
    case VireloNodeType::NDB_API: return "ndb_api";
  }
  // Reached by values outside the enumerators: 0 gives "unkown integer; itoa: 0".
  return "unkown integer; itoa: " + std::to_string(static_cast<unsigned>(t));
}

base::Result<VireloNodeType> convertStringToNodeType(std::string_view s) {
  std::optional<VireloNodeType> t = base::json::LookupEnum(
      s, {VireloNodeType::NDB_MGM, VireloNodeType::NDB_NDBD, VireloNodeType::MYSQLD, VireloNodeType::NDB_API});
  if (!t) return base::Errorf("nodeType %s does not exist", s);
  return *t;
}

base::Status ParseEnum(std::string_view text, VireloNodeType& out) {
  auto t = convertStringToNodeType(text);
  // Returns before the assignment, so a text that matches no type leaves `out` as it was.
  if (!t.ok()) return t.error();
  out = *t;
  return base::Ok();
}

}  // namespace merrow::config_virelo
