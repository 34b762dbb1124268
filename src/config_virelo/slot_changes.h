// Slot changes: planned edits of single slots of a config.ini (another host,
// activation, deactivation, or a host change with one of the two), the list
// operations the planning and the actors use, their application to an
// IniFile, and the three safety assertions that every plan passes before it is
// carried out.
//
// A change made by the planning always has NodeId and names a slot of the
// current file. Changes without NodeId, or naming a node id that has no slot
// in the file, are tolerated everywhere: they have no slot type, match no type
// filter, sort last, change nothing when applied and are skipped by the
// assertions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "config_virelo/ini_file.h"
#include "config_virelo/json_list.h"
#include "config_virelo/slots.h"

namespace merrow::config_virelo {

struct SlotChange {
  std::optional<int64_t> NodeId;               // JSON "nodeId"
  std::optional<std::string> ChangeIpTo;         // JSON "changeIpTo": new host
  std::optional<int64_t> ChangeNodeActiveTo;     // JSON "changeNodeActiveTo": 1 activates, 0 deactivates

  // The change's JSON object (absent parts as null).
  std::string String() const;

  bool operator==(const SlotChange&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("nodeId", self.NodeId);
    v("changeIpTo", self.ChangeIpTo);
    v("changeNodeActiveTo", self.ChangeNodeActiveTo);
  }
};

// An ordered list of changes. Printed with %v as "[<change> <change>]".
class SlotChanges : public JsonList<SlotChange> {
 public:
  using JsonList<SlotChange>::JsonList;

  // The distinct node ids of the changes that have one, ascending.
  std::vector<int64_t> GetNodeIds() const;
  // Sorts in place by the type of the slot each change names in `file`:
  // management, data node, MySQL server, API; changes naming no slot last.
  // Stable.
  void SortByTypeAscending(const IniFile& file);
  // ChangeNodeActiveTo present and 1.
  SlotChanges FilterActivationChanges() const;
  // ChangeNodeActiveTo present and 0.
  SlotChanges FilterDeactivationChanges() const;
  // ChangeIpTo present and ChangeNodeActiveTo absent.
  SlotChanges FilterChangeIpOnlyChanges() const;
  // For each id in the order given, the changes with that NodeId in list
  // order; an id given twice yields its changes twice.
  SlotChanges FilterByNodeIds(const std::vector<int64_t>& ids) const;
  // The changes whose slot in `file` is of `type` (include) or of another type
  // (!include). A change naming no slot is kept by neither.
  SlotChanges FilterByVireloType(VireloNodeType type, const IniFile& file, bool include) const;

  // Fails with "the slot changes require at least one node group to go down
  // intermediately; intermediate active replication factor per node group:
  // <map>; slot changes: <changes>" when some node group would be left with no
  // active data node while the changes are carried out.
  base::Status AssertNoNdbdDowntime(const IniFile& file) const;
  // Fails with "the slot changes require mysqlds to go down intermediately:
  // <MySQL-server changes>" when every host with a MySQL server would be
  // stopped at some point; succeeds when the changes ask for no MySQL server
  // at all.
  base::Status AssertNoMysqldDowntime(base::Logger& log, const IniFile& file) const;
  // Fails with "the required slot changes are navigating towards blocking ips;
  // blockingMgmdIps: <set>; blockingNdbdIps: <set>" when a management or
  // data-node slot would become active on a host that already has an active
  // slot of its type (in the file before the changes).
  base::Status AssertNoBlockingIps(base::Logger& log, const IniFile& file) const;
};

// A list as long as `all` and in its order: each slot replaced by the slot of
// `changed` with its node id (a later one replacing an earlier one), if any.
// Changed slots whose node id matches no slot of `all` are dropped.
Slots MergeSlots(const Slots& all, const Slots& changed);

}  // namespace merrow::config_virelo
