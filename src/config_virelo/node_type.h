// The node types of the NDB cluster configuration and the node-id ranges that
// each type owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace merrow::config_virelo {

// The kind of an NDB node. 0 names no type. Every sort by node type puts
// management servers first and API nodes last, in the order of the values.
enum class VireloNodeType : uint8_t {
  NDB_MGM = 1,   // "ndb_mgm"
  NDB_NDBD = 2,  // "ndb_ndbd"
  MYSQLD = 3,    // "mysqld"
  NDB_API = 4,   // "ndb_api"
};

// The text of the type; any other value gives "unkown integer; itoa: <n>".
std::string ToString(VireloNodeType t);
// Whether `t` is one of the four types (and so can be read back from JSON).
constexpr bool IsKnown(VireloNodeType t) {
  return static_cast<uint8_t>(t) >= 1 && static_cast<uint8_t>(t) <= 4;
}

// Compares `s` with the four texts without regard to case; fails with
// "nodeType <s> does not exist" (s as given) when none matches.
base::Result<VireloNodeType> convertStringToNodeType(std::string_view s);

// JSON form (through the codec kit): the text of ToString, read back with
// ParseEnum, i.e. convertStringToNodeType (null reads as the empty text and
// so fails).
base::Status ParseEnum(std::string_view text, VireloNodeType& out);

// The first node id of each type: data nodes 1, management servers 65, MySQL
// servers 67, API nodes 195. The n-th slot of a type (from 0) in the first
// config.ini gets start + n; 0 for a value that names no type.
struct NodeIdStartMapping {
  constexpr int64_t operator[](VireloNodeType t) const {
    switch (t) {
      case VireloNodeType::NDB_NDBD: return 1;
      case VireloNodeType::NDB_MGM: return 65;
      case VireloNodeType::MYSQLD: return 67;
      case VireloNodeType::NDB_API: return 195;
    }
    return 0;
  }
};
inline constexpr NodeIdStartMapping NODE_ID_START_MAPPING{};

// Most slots per type; the ranges start + [0, limit) stay apart and below
// NDB's highest node id 255.
inline constexpr int64_t MAX_NDBDS = 64;    // 1 to 64
inline constexpr int64_t MAX_MGMDS = 2;     // 65 and 66
inline constexpr int64_t NUM_TOTAL_MGMD_SLOTS = 2;  // a file always has exactly 2
inline constexpr int64_t MAX_MYSQLDS = 128;  // 67 to 194
inline constexpr int64_t MAX_APIs = 60;      // 195 to 254
// Per host.
inline constexpr int64_t MAX_NUM_MYSQLD_SLOTS_PER_VM = 20;
inline constexpr int64_t MAX_NUM_API_SLOTS_PER_VM = 30;

}  // namespace merrow::config_virelo
