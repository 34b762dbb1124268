// The first config.ini of a cluster: every slot numbered once, node groups
// chosen, and the inactive spare slots that later reconfigurations activate.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"

namespace merrow::agent_state {

namespace {

using config_virelo::NODE_ID_START_MAPPING;

// Active slots for every node of `type` (its slot count, or `perVm`), then
// inactive ones without host up to `total`. `port` gives the port of an
// active slot from its node and of an inactive slot from the default.
template <class Slot, class List>
List CreateInitialSlots(const VireloNodes& nodes, VireloNodeType type, int64_t perVm, int64_t total,
                        const std::optional<uint16_t>& defaultPort) {
  List out;
  int64_t made = 0;
  const int64_t first = NODE_ID_START_MAPPING[type];
  for (const auto& node : nodes.FilterByType(type)) {
    const int64_t slots = node.GetNumberOfSlots(perVm);
    for (int64_t k = 0; k < slots; ++k, ++made) {
      Slot s;
      s.NodeId = first + made;
      s.LocationDomainId = 0;
      s.NodeActive = 1;
      if (!node.Ip.empty()) s.HostName = node.Ip;
      if (defaultPort) s.Port = node.Port;
      out.push_back(std::move(s));
    }
  }
  for (int64_t k = 0; k < total - made; ++k) {
    Slot s;
    s.NodeId = first + made + k;
    s.LocationDomainId = 0;
    s.NodeActive = 0;
    s.Port = defaultPort;
    out.push_back(std::move(s));
  }
  return out;
}

// The node group of a data node on a managed host in `zone`: the lowest one
// that the zone still owes a replica (taken from `perGroupPerAz`); 0 for a
// zone that owes none, or none at all.
int64_t TakeManagedNodeGroup(const std::optional<std::string>& zone,
                             std::map<std::string, std::map<int64_t, int64_t>>& perGroupPerAz, int64_t numGroups) {
  auto az = zone ? perGroupPerAz.find(*zone) : perGroupPerAz.end();
  if (az == perGroupPerAz.end()) return 0;
  for (int64_t g = 0; g < numGroups; ++g) {
    auto c = az->second.find(g);
    if (c != az->second.end() && c->second > 0) {
      --c->second;
      return g;
    }
  }
  return 0;
}

// The node group of an external data node: that of the first replica
// position external nodes still hold, replica by replica (the position is
// taken from `takenByExternal`); 0 when none is left.
int64_t TakeExternalNodeGroup(std::map<int64_t, std::set<int64_t>>& takenByExternal, int64_t replication,
                              int64_t numGroups) {
  for (int64_t r = 0; r < replication; ++r) {
    for (int64_t g = 0; g < numGroups; ++g) {
      auto t = takenByExternal.find(g);
      if (t != takenByExternal.end() && t->second.erase(r) > 0) return g;
    }
  }
  return 0;
}

}  // namespace

base::Result<config_virelo::MgmdSlots> DesiredState::CreateInitialMgmdSlots(const VireloNodes& nodes) const {
  const VireloNodes mgmds = nodes.FilterMgmds();
  if (mgmds.empty()) return base::Error("cannot create the management slots; the desired nodes hold no management node");
  config_virelo::MgmdSlots out;
  const int64_t first = NODE_ID_START_MAPPING[VireloNodeType::NDB_MGM];
  for (size_t i = 0; i < mgmds.size(); ++i) {
    auto s = config_virelo::NewMgmdSlotWithDefaults();
    s.NodeId = first + static_cast<int64_t>(i);
    s.NodeActive = 1;
    s.HostName = mgmds[i].Ip;
    s.PortNumber = mgmds[i].Port;
    s.ArbitrationRank = static_cast<int64_t>(i) + 1;
    out.push_back(std::move(s));
  }
  if (mgmds.size() == 1) {
    auto s = config_virelo::NewMgmdSlotWithDefaults();
    s.NodeId = first + 1;
    s.NodeActive = 0;
    s.HostName = mgmds[0].Ip;
    s.PortNumber = DefaultMgmdPort;
    s.ArbitrationRank = 2;
    out.push_back(std::move(s));
  }
  return out;
}

config_virelo::MysqldSlots DesiredState::CreateInitialMysqldSlots(const VireloNodes& nodes) const {
  return CreateInitialSlots<config_virelo::MysqldSlot, config_virelo::MysqldSlots>(
      nodes, VireloNodeType::MYSQLD, NumMysqldSlotsPerVm, NumTotalMysqldSlots, DefaultMysqldPort);
}

config_virelo::ApiSlots DesiredState::CreateInitialApiSlots(const VireloNodes& nodes) const {
  return CreateInitialSlots<config_virelo::ApiSlot, config_virelo::ApiSlots>(
      nodes, VireloNodeType::NDB_API, NumApiSlotsPerVm, NumTotalApiSlots, std::nullopt);
}

base::Result<config_virelo::NdbdSlots> PublicState::CreateInitialNdbdSlots(const VireloNodes& nodes) const {
  if (!InternalState || !DesiredState) return base::Error("the first config.ini needs the internal and the desired state");
  auto& log = Logger();
  const auto& d = *DesiredState;
  const int64_t R = d.ActiveReplicationFactor, G = d.NumNodeGroups, M = d.MaxReplicationFactor;
  const VireloNodes ndbds = nodes.FilterNdbds();
  const Vms& managed = OrEmpty(InternalState->ManagedVms);

  log.Debugf("Creating initial ndbd slots from VireloNodes: %v", ndbds);
  auto perGroupPerAz = d.GetNumReplicasPerGroupPerAz(R);
  auto takenByExternal = d.GetReplicasTakenByExternal(R);
  log.Debugf("desiredReplicasPerGroupPerAz: %v", perGroupPerAz);
  log.Debugf("replicaTakenByExternal: %v", takenByExternal);
  log.Debugf("Creating active slots for %d ndbd nodes", ndbds.size());

  config_virelo::NdbdSlots out;
  for (size_t i = 0; i < ndbds.size(); ++i) {
    const auto& node = ndbds[i];
    auto s = config_virelo::NewNdbdSlotWithDefaults(1 + static_cast<int64_t>(i));
    s.NodeActive = 1;
    s.HostName = node.Ip;
    s.ServerPort = node.Port;

    // A managed host takes the node group its zone owes; an external node a
    // replica position reserved for external nodes.
    const Vms hosts = managed.FilterByIp(node.Ip);
    const int64_t group = hosts.empty() ? TakeExternalNodeGroup(takenByExternal, R, G)
                                        : TakeManagedNodeGroup(hosts.front().AvailabilityZone, perGroupPerAz, G);
    log.Debugf("chosenNodeGroupId: %v", group);
    s.NodeGroup = group;
    out.push_back(std::move(s));
  }

  const int64_t numInactive = M * G - static_cast<int64_t>(ndbds.size());
  log.Debugf("Creating inactive slots for %d ndbd nodes", numInactive);
  if (numInactive > 0) {
    if (ndbds.empty()) {
      return base::Errorf("cannot create %d inactive ndbd slots; there is no data node whose host they could take",
                          numInactive);
    }
    const int64_t perGroup = G > 0 ? numInactive / G : 0;
    if (perGroup == 0) {
      return base::Errorf("cannot share %d inactive ndbd slots among %d node groups", numInactive, G);
    }
    for (int64_t j = 0; j < numInactive; ++j) {
      auto s = config_virelo::NewNdbdSlotWithDefaults(1 + static_cast<int64_t>(ndbds.size()) + j);
      s.NodeActive = 0;
      s.HostName = ndbds.front().Ip;
      s.ServerPort = d.DefaultNdbdPort;
      s.NodeGroup = j / perGroup;
      out.push_back(std::move(s));
    }
  }
  return out;
}

base::Result<IniFile> PublicState::CreateInitialInifile() const {
  if (!InternalState || !DesiredState) return base::Error("the first config.ini needs the internal and the desired state");
  const auto& d = *DesiredState;
  IniFile ini = config_virelo::NewIniFileWithDefaults(d.RestoreFromBackup.has_value());
  ini.NdbdSlotsDefault.NoOfReplicas = static_cast<int8_t>(d.MaxReplicationFactor);

  auto desired = GenerateDesiredVireloNodes(false, false);
  if (!desired.ok()) return base::Errorf("failed generating the desired nodes; reason: %w", desired.error());
  const VireloNodes nodes = desired->FillNumSlots(d.NumMysqldSlotsPerVm, d.NumApiSlotsPerVm);

  auto mgmds = d.CreateInitialMgmdSlots(nodes);
  if (!mgmds.ok()) return mgmds.error();
  auto ndbds = CreateInitialNdbdSlots(nodes);
  if (!ndbds.ok()) return ndbds.error();
  ini.MgmdSlots = std::move(*mgmds);
  ini.NdbdSlots = std::move(*ndbds);
  ini.MysqldSlots = d.CreateInitialMysqldSlots(nodes);
  ini.ApiSlots = d.CreateInitialApiSlots(nodes);
  return ini;
}

}  // namespace merrow::agent_state
