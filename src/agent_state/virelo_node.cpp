/*
 * Turns the slots of a config.ini into nodes and answers questions about lists of nodes. Active
 * slots are taken type by type, grouped by host and port, and appended to one list in which a
 * node's NumSlots is the size of its group. The filters share one copying helper, and the slot
 * total and the management connection string build on the filling and filtering methods, so a
 * change there also changes these results.
 */
#include "agent_state/virelo_node.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/format.h"

namespace merrow::agent_state {

namespace {

template <class Pred>
VireloNodes KeepNodes(const VireloNodes& nodes, Pred pred) {
  VireloNodes out;
  for (const auto& n : nodes) {
    if (pred(n)) out.push_back(n);
  }
  return out;
}

}  // namespace

VireloNodes VireloNodes::FillNumSlots(int64_t numMysqldSlotsPerVm, int64_t numApiSlotsPerVm) const {
  VireloNodes out = *this;
  for (auto& n : out) {
    switch (n.VireloType) {
      case VireloNodeType::NDB_MGM:
      case VireloNodeType::NDB_NDBD:
        // Replaces a count the node already had: a data node that comes in with 5 leaves with 1.
        n.NumSlots = 1;
        break;
      case VireloNodeType::MYSQLD:
        n.NumSlots = static_cast<int8_t>(n.GetNumberOfSlots(numMysqldSlotsPerVm));
        break;
      case VireloNodeType::NDB_API:
        n.NumSlots = static_cast<int8_t>(n.GetNumberOfSlots(numApiSlotsPerVm));
        break;
    }
  }
  return out;
}

int64_t VireloNodes::GetTotalNumberOfSlots(int64_t numMysqldSlotsPerVm, int64_t numApiSlotsPerVm) const {
  int64_t total = 0;
  // With 6 and 8 slots per host, a data node, a MYSQLD node with 0 and a MYSQLD node with 3 add up
  // to 1 + 6 + 3 = 10.
  for (const auto& n : FillNumSlots(numMysqldSlotsPerVm, numApiSlotsPerVm)) total += n.NumSlots;
  return total;
}

VireloNodes VireloNodes::FilterByIp(const std::string& ip) const {
  return KeepNodes(*this, [&](const VireloNode& n) { return n.Ip == ip; });
}

VireloNodes VireloNodes::FilterByPort(uint16_t port) const {
  return KeepNodes(*this, [&](const VireloNode& n) { return n.Port == port; });
}

VireloNodes VireloNodes::FilterByType(VireloNodeType type) const {
  return KeepNodes(*this, [&](const VireloNode& n) { return n.VireloType == type; });
}

std::vector<std::string> VireloNodes::GetUniqueIps(bool excludeEmpty) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : *this) {
    if (excludeEmpty && n.Ip.empty()) continue;
    // The set only answers whether an IP is new; the vector keeps the order of first appearance,
    // which the sorted set would lose.
    if (seen.insert(n.Ip).second) out.push_back(n.Ip);
  }
  return out;
}

std::string VireloNodes::GetMgmConnectionString() const {
  std::string out;
  for (const auto& n : FilterMgmds()) {
    // An entry holds at least its colon and port, so a non-empty string means an entry came
    // before, even if that node's IP is empty.
    if (!out.empty()) out.push_back(',');
    out += base::Sprintf("%s:%d", n.Ip, n.Port);
  }
  return out;
}

void VireloNodes::SortVireloNodes() {
  std::stable_sort(begin(), end(), [](const VireloNode& a, const VireloNode& b) {
    // HelperId is not a key, so nodes that differ only in it keep their relative order.
    return std::tie(a.VireloType, a.Ip, a.Port, a.NumSlots) < std::tie(b.VireloType, b.Ip, b.Port, b.NumSlots);
  });
}

VireloNodes slotsToVireloNodes(const config_virelo::Slots& slots, VireloNodeType type) {
  VireloNodes out;
  std::vector<std::pair<std::string, uint16_t>> keys;  // the (host, port) of out[i]
  std::vector<int64_t> counts;
  for (const auto& s : slots) {
    std::pair<std::string, uint16_t> key{s->GetHostname(), s->GetPort()};
    // The position found here also indexes `counts`, so both vectors must grow together. Slots
    // A:3306, B:3306, A:3306, A:3307 give the counts 2, 1, 1.
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      keys.push_back(key);
      counts.push_back(1);
    } else {
      ++counts[static_cast<size_t>(it - keys.begin())];
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    VireloNode n;
    n.Ip = keys[i].first;
    n.Port = keys[i].second;
    n.VireloType = type;
    n.NumSlots = static_cast<int8_t>(counts[i]);
    out.push_back(std::move(n));
  }
  return out;
}

VireloNodes getVireloNodesFromIni(const config_virelo::IniFile* file) {
  VireloNodes out;
  if (file == nullptr) return out;
  auto add = [&](const config_virelo::Slots& slots, VireloNodeType type) {
    // Filtering comes before grouping, so an inactive slot neither creates a node nor raises the
    // count of an active one on the same host and port.
    for (auto& n : slotsToVireloNodes(slots.FilterByActive(), type)) out.push_back(std::move(n));
  };
  add(file->MgmdSlots.ToIntf(), VireloNodeType::NDB_MGM);
  add(file->NdbdSlots.ToIntf(), VireloNodeType::NDB_NDBD);
  add(file->MysqldSlots.ToIntf(), VireloNodeType::MYSQLD);
  add(file->ApiSlots.ToIntf(), VireloNodeType::NDB_API);
  return out;
}

}  // namespace merrow::agent_state
