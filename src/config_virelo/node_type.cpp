#include "config_virelo/node_type.h"

#include <cctype>

#include "base/format.h"

namespace merrow::config_virelo {

std::string ToString(VireloNodeType t) {
  switch (t) {
    case VireloNodeType::NDB_MGM: return "ndb_mgm";
    case VireloNodeType::NDB_NDBD: return "ndb_ndbd";
    case VireloNodeType::MYSQLD: return "mysqld";
    case VireloNodeType::NDB_API: return "ndb_api";
  }
  return "unkown integer; itoa: " + std::to_string(static_cast<unsigned>(t));
}

base::Result<VireloNodeType> convertStringToNodeType(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto t : {VireloNodeType::NDB_MGM, VireloNodeType::NDB_NDBD, VireloNodeType::MYSQLD, VireloNodeType::NDB_API}) {
    if (lower == ToString(t)) return t;
  }
  return base::Errorf("nodeType %s does not exist", s);
}

void WriteValue(base::json::Writer& w, const VireloNodeType& t) { w.String(ToString(t)); }

base::Status ReadValue(const base::json::Node& n, VireloNodeType& t, std::string_view what) {
  std::string text;
  if (!n.IsNull()) {
    if (!n.IsString()) return base::json::detail::TypeError(n, "string", what);
    text = n.GetString();
  }
  auto r = convertStringToNodeType(text);
  if (!r.ok()) return r.error();
  t = *r;
  return base::Ok();
}

}  // namespace merrow::config_virelo
