/*
 * Resolves planned changes against the slots of an IniFile by node id, then filters, sorts,
 * applies or checks them. The filters build new lists and leave the receiver alone, while
 * SortByTypeAscending reorders it in place. ApplySlotChanges edits clones of the named slots and
 * merges them back by node id. The assertions only read the file: they estimate from its present
 * state which node groups or hosts would be down or doubly used while the changes run, and report
 * the first kind of conflict as an error Status.
 */
#include "config_virelo/slot_changes.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "base/format.h"

namespace merrow::config_virelo {

namespace {

// The first slot of the file with the change's node id, or null.
const SlotCommon* SlotOfChange(const IniFile& file, const SlotChange& c) {
  return c.NodeId ? file.FindSlot(*c.NodeId) : nullptr;
}

// Searching one typed list gives the concrete slot type, so callers reach members such as
// NodeGroup without a cast. A change that names a slot of another type yields null here and is
// skipped by the callers.
template <class List>
const typename List::value_type* SlotOfChangeIn(const List& list, const SlotChange& c) {
  if (!c.NodeId) return nullptr;
  for (const auto& s : list) {
    if (s.GetNodeId() == *c.NodeId) return &s;
  }
  return nullptr;
}

// Activation and deactivation are tested separately because an absent value is neither, and so is
// a number other than 0 or 1, such as 2.
bool Activates(const SlotChange& c) { return c.ChangeNodeActiveTo && *c.ChangeNodeActiveTo == 1; }
bool Deactivates(const SlotChange& c) { return c.ChangeNodeActiveTo && *c.ChangeNodeActiveTo == 0; }

// A set of hosts in the form the messages print: map[host:true ...].
using HostSet = std::map<std::string, bool>;

}  // namespace

std::string SlotChange::String() const { return base::json::Encode(*this); }

std::vector<int64_t> SlotChanges::GetNodeIds() const {
  std::set<int64_t> ids;
  for (const auto& c : *this) {
    if (c.NodeId) ids.insert(*c.NodeId);
  }
  return {ids.begin(), ids.end()};
}

void SlotChanges::SortByTypeAscending(const IniFile& file) {
  // The enum's underlying type is uint8_t, so no type value can reach 256.
  constexpr int kNoSlot = 256;  // after every type
  std::vector<std::pair<int, SlotChange>> keyed;
  keyed.reserve(size());
  for (auto& c : *this) {
    const SlotIntf* s = SlotOfChange(file, c);
    // The slot is looked up before the change is moved out, because the lookup reads its NodeId.
    // The list then holds moved-from elements until the last loop refills it in sorted order.
    keyed.emplace_back(s ? static_cast<int>(s->GetVireloType()) : kNoSlot, std::move(c));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) (*this)[i] = std::move(keyed[i].second);
}

SlotChanges SlotChanges::FilterActivationChanges() const {
  SlotChanges out;
  for (const auto& c : *this) {
    if (Activates(c)) out.push_back(c);
  }
  return out;
}

SlotChanges SlotChanges::FilterDeactivationChanges() const {
  SlotChanges out;
  for (const auto& c : *this) {
    if (Deactivates(c)) out.push_back(c);
  }
  return out;
}

SlotChanges SlotChanges::FilterChangeIpOnlyChanges() const {
  SlotChanges out;
  for (const auto& c : *this) {
    if (c.ChangeIpTo && !c.ChangeNodeActiveTo) out.push_back(c);
  }
  return out;
}

SlotChanges SlotChanges::FilterByNodeIds(const std::vector<int64_t>& ids) const {
  SlotChanges out;
  for (int64_t id : ids) {
    for (const auto& c : *this) {
      if (c.NodeId && *c.NodeId == id) out.push_back(c);
    }
  }
  return out;
}

SlotChanges SlotChanges::FilterByVireloType(VireloNodeType type, const IniFile& file, bool include) const {
  SlotChanges out;
  for (const auto& c : *this) {
    const SlotIntf* s = SlotOfChange(file, c);
    if (s == nullptr) continue;
    // Comparing two booleans covers both modes: with `include` false, a slot is kept exactly when
    // its type differs.
    if ((s->GetVireloType() == type) == include) out.push_back(c);
  }
  return out;
}

IniFile IniFile::ApplySlotChanges(const SlotChanges& changes) const {
  IniFile result = DeepCopy();
  const Slots all = GetAllSlots();
  Slots changed;
  for (const auto& c : changes) {
    // Each change starts from the file's own slot; the last one for a node id wins.
    const SlotCommon* s = SlotOfChange(*this, c);
    if (s == nullptr) continue;
    // The edits go to a clone, so the slot found in this file keeps its host and active state.
    SlotPtr copy = DeepCloneSlot(*s);
    if (c.ChangeIpTo) copy->SetHostname(*c.ChangeIpTo);
    if (c.ChangeNodeActiveTo) copy->SetNodeActive(*c.ChangeNodeActiveTo);
    changed.push_back(std::move(copy));
  }
  // The merge works on all types at once and keeps the file's order, so the typed lists taken from
  // it keep their order too.
  const Slots merged = MergeSlots(all, changed);
  result.MgmdSlots = merged.GetMgmds();
  result.NdbdSlots = merged.GetNdbds();
  result.MysqldSlots = merged.GetMysqlds();
  result.ApiSlots = merged.GetApis();
  return result;
}

Slots MergeSlots(const Slots& all, const Slots& changed) {
  std::map<int64_t, SlotPtr> byId;
  for (const auto& s : changed) byId[s->GetNodeId()] = s;
  Slots out;
  out.reserve(all.size());
  for (const auto& s : all) {
    auto it = byId.find(s->GetNodeId());
    // Pointers are copied, not slots: the result shares its slots with `all` and `changed`, and an
    // edit through one is seen through the other.
    out.push_back(it != byId.end() ? it->second : s);
  }
  return out;
}

base::Status SlotChanges::AssertNoNdbdDowntime(const IniFile& file) const {
  std::map<int64_t, int64_t> perGroup = file.GetActiveReplicationFactorPerNodeGroup();
  for (const auto& c : *this) {
    const NdbdSlot* s = SlotOfChangeIn(file.NdbdSlots, c);
    if (s == nullptr || !s->NodeGroup) continue;
    const int64_t group = *s->NodeGroup;
    // The counts are judged only after the loop, so an activation makes up for a host change
    // wherever it stands in the list. With one active slot in a group, moving it and activating
    // another gives 1 - 1 + 1 = 1, which passes.
    if (Activates(c)) ++perGroup[group];
    // A host change stops the node on its old host before it starts on the new one.
    if (c.ChangeIpTo && s->GetNodeActive() == 1) --perGroup[group];
  }
  for (const auto& [group, count] : perGroup) {
    if (count <= 0) {
      return base::Errorf(
          "the slot changes require at least one node group to go down intermediately; intermediate active "
          "replication factor per node group: %v; slot changes: %v",
          perGroup, *this);
    }
  }
  return base::Ok();
}

base::Status SlotChanges::AssertNoMysqldDowntime(base::Logger& log, const IniFile& file) const {
  std::vector<const MysqldSlot*> activeMysqlds;
  // Counts hosts rather than slots, since slots on one host stop together. The views point into
  // the slots of `file`, which must stay unchanged while the set is in use.
  std::set<std::string_view> activeHosts;  // those with a host name
  for (const auto& s : file.MysqldSlots) {
    if (s.GetNodeActive() != 1) continue;
    activeMysqlds.push_back(&s);
    if (!s.HostnameRef().empty()) activeHosts.insert(s.HostnameRef());
  }
  const int64_t numActiveMysqldNodes = static_cast<int64_t>(activeHosts.size());
  log.Infof("numActiveMysqldNodes: %v", numActiveMysqldNodes);

  const SlotChanges mysqldChanges = FilterByVireloType(VireloNodeType::MYSQLD, file, true);
  log.Debugf("mysqldChanges: %v", mysqldChanges);

  // Unlike numActiveMysqldNodes this counts slots, and it tracks the state after all changes.
  // Three active slots that are all deactivated give 0, which takes the early success below.
  int64_t finalCount = static_cast<int64_t>(activeMysqlds.size());
  HostSet starting, losingSlot, stoppingIntermediately;
  std::set<int64_t> changedIds;
  for (const auto& c : mysqldChanges) {
    const MysqldSlot* s = SlotOfChangeIn(file.MysqldSlots, c);
    if (s == nullptr) continue;
    changedIds.insert(s->GetNodeId());
    const std::string& host = s->HostnameRef();
    const bool active = s->GetNodeActive() == 1;
    if (!active && Activates(c)) {
      // The server starts on the new host if the change names one, otherwise on the slot's present
      // host.
      starting[c.ChangeIpTo.value_or(host)] = true;
      ++finalCount;
    }
    if (active && Deactivates(c)) {
      losingSlot[host] = true;
      --finalCount;
    }
    // A host that only loses slots is not entered here. It counts as stopping when it also has an
    // active slot that no change names, which the next loop finds.
    if (c.ChangeIpTo && active && !Deactivates(c)) stoppingIntermediately[host] = true;
  }
  // A host that loses one of its slots restarts its MySQL server, which stops
  // the slots it keeps as well.
  for (const MysqldSlot* s : activeMysqlds) {
    if (changedIds.count(s->GetNodeId()) != 0) continue;
    const std::string& host = s->HostnameRef();
    if (losingSlot.count(host) != 0) stoppingIntermediately[host] = true;
  }
  log.Debugf("ipsToStopIntermediately: %v", stoppingIntermediately);

  if (finalCount <= 0) {
    log.Infof("we're requesting mysqld downtime as a desired state, so we're fine");
    return base::Ok();
  }
  // With one active host A, moving its slot to B and activating a spare on C gives 1 + 1 - 1 = 1
  // and passes. The move alone gives 1 + 0 - 1 = 0 and fails.
  const int64_t remaining = numActiveMysqldNodes + static_cast<int64_t>(starting.size()) -
                            static_cast<int64_t>(stoppingIntermediately.size());
  if (remaining <= 0) {
    return base::Errorf("the slot changes require mysqlds to go down intermediately: %v", mysqldChanges);
  }
  return base::Ok();
}

base::Status SlotChanges::AssertNoBlockingIps(base::Logger& /*log*/, const IniFile& file) const {
  auto activeHosts = [](const auto& list) {
    std::set<std::string_view> hosts;
    for (const auto& s : list) {
      // Empty host names are left out, so a slot without a host can neither block another nor be
      // blocked through the in-place branch below.
      if (s.GetNodeActive() == 1 && !s.HostnameRef().empty()) hosts.insert(s.HostnameRef());
    }
    return hosts;
  };
  const std::set<std::string_view> activeMgmdIps = activeHosts(file.MgmdSlots);
  const std::set<std::string_view> activeNdbdIps = activeHosts(file.NdbdSlots);

  HostSet blockingMgmdIps, blockingNdbdIps;
  for (const auto& c : *this) {
    const SlotCommon* s = SlotOfChange(file, c);
    if (s == nullptr) continue;
    const VireloNodeType type = s->GetVireloType();
    if (type != VireloNodeType::NDB_MGM && type != VireloNodeType::NDB_NDBD) continue;
    const std::set<std::string_view>& active = type == VireloNodeType::NDB_MGM ? activeMgmdIps : activeNdbdIps;
    HostSet& blocking = type == VireloNodeType::NDB_MGM ? blockingMgmdIps : blockingNdbdIps;
    const bool isActive = s->GetNodeActive() == 1;
    // An active slot stays active unless the change deactivates it, and an inactive one needs an
    // explicit activation. A host change alone on an inactive slot therefore blocks nothing.
    const bool activeAfterwards = (isActive && !Deactivates(c)) || (!isActive && Activates(c));
    if (c.ChangeIpTo) {
      if (activeAfterwards && active.count(*c.ChangeIpTo) != 0) blocking[*c.ChangeIpTo] = true;
    } else if (!isActive && Activates(c)) {
      const std::string& host = s->HostnameRef();
      // The slot itself is inactive, so a match means that another slot of its type is active on
      // this host.
      if (active.count(host) != 0) blocking[host] = true;
    }
  }
  if (!blockingMgmdIps.empty() || !blockingNdbdIps.empty()) {
    return base::Errorf(
        "the required slot changes are navigating towards blocking ips; blockingMgmdIps: %v; blockingNdbdIps: %v",
        blockingMgmdIps, blockingNdbdIps);
  }
  return base::Ok();
}

}  // namespace merrow::config_virelo
