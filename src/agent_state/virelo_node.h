// Nodes: one database process type at one address, with the number of node-id
// slots it uses there (a MySQL server or API host uses several, a management
// server or data node one). Desired nodes come from the desired state (its
// externally managed nodes and the nodes that planning places on managed
// hosts); observed nodes are derived from the active slots of a config.ini.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config_virelo/ini_file.h"
#include "config_virelo/json_list.h"
#include "config_virelo/node_type.h"
#include "config_virelo/slots.h"

namespace merrow::agent_state {

using config_virelo::VireloNodeType;

struct VireloNode {
  // Working number that planning gives each desired node (its position); 0
  // elsewhere. Never written to JSON.
  int64_t HelperId = 0;
  std::string Ip;  // empty while a managed host has no address yet
  uint16_t Port = 0;  // management, data-node server or MySQL port; 0 for API nodes
  VireloNodeType VireloType{};
  int8_t NumSlots = 0;  // 0 or below: the default of the type

  // NumSlots when above 0, else `defaultSlots`.
  int64_t GetNumberOfSlots(int64_t defaultSlots) const { return NumSlots > 0 ? NumSlots : defaultSlots; }

  bool operator==(const VireloNode&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Ip", self.Ip);
    v("Port", self.Port);
    v("VireloType", self.VireloType);
    v("NumSlots", self.NumSlots);
  }
};

// An ordered list of nodes. Every operation but SortVireloNodes gives a new
// list (or value) and keeps the order of the input.
class VireloNodes : public config_virelo::JsonList<VireloNode> {
 public:
  using config_virelo::JsonList<VireloNode>::JsonList;

  // Each node with NumSlots 1 for management servers and data nodes; for
  // MySQL servers and API nodes its own NumSlots when above 0, else the given
  // per-host number (stored in 8 bits). Nodes of no known type are copied.
  VireloNodes FillNumSlots(int64_t numMysqldSlotsPerVm, int64_t numApiSlotsPerVm) const;
  // The sum of NumSlots over FillNumSlots.
  int64_t GetTotalNumberOfSlots(int64_t numMysqldSlotsPerVm, int64_t numApiSlotsPerVm) const;

  VireloNodes FilterByIp(const std::string& ip) const;
  VireloNodes FilterByPort(uint16_t port) const;
  VireloNodes FilterByType(VireloNodeType type) const;
  VireloNodes FilterMgmds() const { return FilterByType(VireloNodeType::NDB_MGM); }
  VireloNodes FilterNdbds() const { return FilterByType(VireloNodeType::NDB_NDBD); }
  VireloNodes FilterMysqlds() const { return FilterByType(VireloNodeType::MYSQLD); }
  VireloNodes FilterApis() const { return FilterByType(VireloNodeType::NDB_API); }

  // The distinct IPs in order of first appearance; the empty IP is left out
  // with `excludeEmpty` and counts as an IP otherwise.
  std::vector<std::string> GetUniqueIps(bool excludeEmpty) const;
  // The management nodes as "ip:port" (a port of 0 written as 0) joined with
  // ",", in list order.
  std::string GetMgmConnectionString() const;
  // Sorts in place by node type (management first), IP bytewise, port and
  // NumSlots, all ascending. Stable.
  void SortVireloNodes();
};

// Groups `slots` by host and port into nodes of `type`, one node per pair, in
// order of the pair's first slot; NumSlots is the group's size (stored in 8
// bits), HelperId 0. The slots' own types are not looked at.
VireloNodes slotsToVireloNodes(const config_virelo::Slots& slots, VireloNodeType type);

// The observed nodes of a config.ini: for management servers, data nodes,
// MySQL servers and API nodes in turn, slotsToVireloNodes of that type's
// active slots (NodeActive absent or 1). Inactive slots give no node; an
// absent file (null) gives none.
VireloNodes getVireloNodesFromIni(const config_virelo::IniFile* file);
inline VireloNodes getVireloNodesFromIni(const std::optional<config_virelo::IniFile>& file) {
  return getVireloNodesFromIni(file ? &*file : nullptr);
}

}  // namespace merrow::agent_state
