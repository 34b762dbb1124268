/*
 * Implements the queries, conversions and default values of the NDB slots. The typed lists hold
 * slots by value and become a mixed `Slots` list through ToIntf, while GetMgmds and its siblings
 * go the other way; both directions copy the slots. The filters on `Slots` copy just the pointers,
 * so a filtered list shares its slots with the input and an edit made through one shows in the
 * other. Code that wants to change a slot on its own takes it through DeepCloneSlot first.
 */
#include "config_virelo/slots.h"

#include <algorithm>
#include <stdexcept>

#include "base/format.h"
#include "base/path.h"
#include "configuration/configuration.h"

namespace merrow::config_virelo {

std::string BaseSlot::String() const { return base::json::Encode(*this); }
std::string MgmdSlot::String() const { return "<MGMd slot> " + base::json::Encode(*this); }
std::string NdbdSlot::String() const { return "<ndbd slot> " + base::json::Encode(*this); }
// ClientSlot declares String without a body, so each kind made from the template needs a
// specialization of its own, here and for ApiSlot below.
template <>
std::string MysqldSlot::String() const { return "<MySQLd slot> " + base::json::Encode(*this); }
template <>
std::string ApiSlot::String() const { return "<api slot> " + base::json::Encode(*this); }

namespace {

// Copies each element into a new shared slot of its own kind, so later edits through the result
// leave `list` as it was.
template <class List>
Slots ListToIntf(const List& list) {
  Slots out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(std::make_shared<typename List::value_type>(s));
  return out;
}

// The slot kinds are final, so the cast matches exactly one kind and skips the rest. What is
// pushed is a copy of the slot, not the shared pointer.
template <class Kind, class List>
List SlotsOfKind(const Slots& slots) {
  List out;
  for (const auto& s : slots) {
    if (const auto* k = dynamic_cast<const Kind*>(s.get())) out.push_back(*k);
  }
  return out;
}

// Calls `pred` once per slot in list order. FilterByUniqueIpsPerType depends on this, because its
// predicate remembers what it has seen.
template <class Pred>
Slots FilterSlots(const Slots& slots, Pred pred) {
  Slots out;
  for (const auto& s : slots) {
    if (pred(*s)) out.push_back(s);
  }
  return out;
}

}  // namespace

Slots MgmdSlots::ToIntf() const { return ListToIntf(*this); }
Slots NdbdSlots::ToIntf() const { return ListToIntf(*this); }
Slots MysqldSlots::ToIntf() const { return ListToIntf(*this); }
Slots ApiSlots::ToIntf() const { return ListToIntf(*this); }

std::vector<std::string> MgmdSlots::GetSliceOfActiveAddresses() const {
  std::vector<std::string> out;
  for (const auto& s : *this) {
    if (s.GetNodeActive() != 1) continue;
    std::string host = s.GetHostname();
    if (host.empty()) continue;
    if (s.GetPort() != 0) {
      out.push_back(base::Sprintf("%s:%d", host, s.GetPort()));
    } else {
      out.push_back(host);
    }
  }
  return out;
}

std::string MgmdSlots::GetMgmConnectionString() const {
  std::string out;
  for (const auto& a : GetSliceOfActiveAddresses()) {
    // No address is empty, since slots without host were skipped, so `out` is empty only before
    // the first one and no comma leads the string.
    if (!out.empty()) out.push_back(',');
    out += a;
  }
  return out;
}

NdbdSlots NdbdSlots::FilterByNodeGroup(int64_t nodeGroup) const {
  NdbdSlots out;
  for (const auto& s : *this) {
    // Presence is tested first because 0 is a real node group and must not be confused with an
    // absent one.
    if (s.NodeGroup && *s.NodeGroup == nodeGroup) out.push_back(s);
  }
  return out;
}

std::map<int64_t, int64_t> NdbdSlots::GetActiveReplicationFactorPerNodeGroup() const {
  std::map<int64_t, int64_t> out;
  for (const auto& s : *this) {
    // A new map entry starts at 0, so the first active slot of a group makes it 1. Two active
    // slots in group 0 and one active plus one inactive in group 1 give {0: 2, 1: 1}.
    if (s.GetNodeActive() == 1 && s.NodeGroup) ++out[*s.NodeGroup];
  }
  return out;
}

int64_t NdbdSlots::GetNumberNodeGroups() const {
  // Counts distinct values and not the highest number: groups 0, 0, 2, 2 give 2.
  std::set<int64_t> groups;
  for (const auto& s : *this) {
    if (s.NodeGroup) groups.insert(*s.NodeGroup);
  }
  return static_cast<int64_t>(groups.size());
}

base::Status NdbdSlots::CheckNoDuplicateIps() const {
  std::set<std::string> seen;
  for (const auto& s : *this) {
    if (s.GetNodeActive() != 1) continue;
    // An absent host takes part as "", so two active slots without host also count as duplicates.
    if (!seen.insert(s.GetHostname()).second) return base::Errorf("ip '%s' is duplicated", s.GetHostname());
  }
  return base::Ok();
}

Slots Slots::FilterByNodeId(int64_t nodeId) const {
  return FilterSlots(*this, [&](const SlotIntf& s) { return s.GetNodeId() == nodeId; });
}
Slots Slots::FilterByIp(const std::string& ip) const {
  return FilterSlots(*this, [&](const SlotIntf& s) { return s.GetHostname() == ip; });
}
Slots Slots::FilterByPort(uint16_t port) const {
  // A slot without a port reports 0, so asking for port 0 selects the slots that have none.
  return FilterSlots(*this, [&](const SlotIntf& s) { return s.GetPort() == port; });
}
Slots Slots::FilterByActive() const {
  return FilterSlots(*this, [](const SlotIntf& s) { return s.GetNodeActive() == 1; });
}
Slots Slots::FilterByInactive() const {
  // This is not the complement of FilterByActive: a slot with NodeActive 2 is in neither result.
  return FilterSlots(*this, [](const SlotIntf& s) { return s.GetNodeActive() == 0; });
}
Slots Slots::FilterByType(VireloNodeType type) const {
  return FilterSlots(*this, [&](const SlotIntf& s) { return s.GetVireloType() == type; });
}
Slots Slots::ExcludeType(VireloNodeType type) const {
  return FilterSlots(*this, [&](const SlotIntf& s) { return s.GetVireloType() != type; });
}

Slots Slots::FilterByUniqueIpsPerType() const {
  // The lambda holds `seen` by reference, so the set outlives the copy of the predicate that
  // FilterSlots takes. The host is tested before the insert, which keeps "" out of the set.
  std::set<std::pair<VireloNodeType, std::string>> seen;
  return FilterSlots(*this, [&](const SlotIntf& s) {
    std::string host = s.GetHostname();
    return !host.empty() && seen.emplace(s.GetVireloType(), std::move(host)).second;
  });
}

std::vector<std::string> Slots::GetUniqueIps() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : *this) {
    std::string host = s->GetHostname();
    // The set gets a copy and the move comes after it; moving into the set would leave nothing to
    // put in `out`.
    if (!host.empty() && seen.insert(host).second) out.push_back(std::move(host));
  }
  return out;
}

std::set<int64_t> Slots::GetMapIds() const {
  std::set<int64_t> out;
  for (const auto& s : *this) out.insert(s->GetNodeId());
  return out;
}

std::set<std::string> Slots::GetMapIps() const {
  std::set<std::string> out;
  for (const auto& s : *this) out.insert(s->GetHostname());
  return out;
}

std::vector<int64_t> Slots::GetNodeIds() const {
  std::vector<int64_t> out;
  out.reserve(size());
  for (const auto& s : *this) out.push_back(s->GetNodeId());
  return out;
}

void Slots::SortByType() {
  // The order comes from the numeric values of VireloNodeType, so renumbering the enum changes it.
  // Slots of equal type keep their relative order.
  std::stable_sort(begin(), end(), [](const SlotPtr& a, const SlotPtr& b) {
    return static_cast<int>(a->GetVireloType()) < static_cast<int>(b->GetVireloType());
  });
}

MgmdSlots Slots::GetMgmds() const { return SlotsOfKind<MgmdSlot, MgmdSlots>(*this); }
NdbdSlots Slots::GetNdbds() const { return SlotsOfKind<NdbdSlot, NdbdSlots>(*this); }
MysqldSlots Slots::GetMysqlds() const { return SlotsOfKind<MysqldSlot, MysqldSlots>(*this); }
ApiSlots Slots::GetApis() const { return SlotsOfKind<ApiSlot, ApiSlots>(*this); }

MgmdSlot NewMgmdSlotWithDefaults() {
  // Read at each call, so a changed setting affects new slots but not those already made. Node id,
  // host, port and active state stay absent for the caller to fill in.
  const std::string dataDir = configuration::GetString(configuration::VIRELO_DATA_DIR);
  MgmdSlot s;
  s.LocationDomainId = 0;
  s.DataDir = base::path::Join(dataDir, "log");
  s.LogDestination = base::Sprintf("FILE:filename=%s,maxsize=10000000,maxfiles=6",
                                   base::path::Join(dataDir, "log", "cluster.log"));
  return s;
}

NdbdSlot NewNdbdSlotWithDefaults(int64_t nodeId) {
  const std::string dataDir = configuration::GetString(configuration::VIRELO_DATA_DIR);
  NdbdSlot s;
  s.NodeId = nodeId;
  s.LocationDomainId = 0;
  s.DataDir = base::path::Join(dataDir, "log");
  s.FileSystemPath = base::path::Join(dataDir, "ndb_data");
  s.FileSystemPathDD = base::path::Join(dataDir, "ndb_disk_columns");
  s.BackupDataDir = base::path::Join(dataDir, "ndb", "backups");
  return s;
}

SlotPtr DeepCloneSlot(const SlotIntf& slot) {
  // Each Clone returns a value of the concrete kind, which keeps the members that SlotIntf does
  // not expose. A new slot kind needs its own branch here, or cloning it ends in the throw below.
  if (const auto* s = dynamic_cast<const MgmdSlot*>(&slot)) return std::make_shared<MgmdSlot>(s->Clone());
  if (const auto* s = dynamic_cast<const NdbdSlot*>(&slot)) return std::make_shared<NdbdSlot>(s->Clone());
  if (const auto* s = dynamic_cast<const MysqldSlot*>(&slot)) return std::make_shared<MysqldSlot>(s->Clone());
  if (const auto* s = dynamic_cast<const ApiSlot*>(&slot)) return std::make_shared<ApiSlot>(s->Clone());
  throw std::logic_error("slot cannot be type cast into an existing type");
}

}  // namespace merrow::config_virelo
