// The slot restart of BaseActor: stop one slot, see whether the stop took
// the cluster into downtime, and start it again (never as an initial start).
#include <algorithm>
#include <optional>

#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;
using config_virelo::VireloNodeType;

// The pause that stands in for a stop or start nobody can confirm.
constexpr base::Duration kUnconfirmedPause = 45s;
// The wait on the restarted slot after a start nobody else could confirm.
constexpr base::Duration kUnconfirmedStartWait = 180s;

void PauseUnlessDetached(BaseActor& actor, base::Duration d) {
  if (!configuration::IsDetached()) actor.Sleeper().Sleep(d);
}

// Before a data node is stopped, the other data nodes of its node group that
// are recorded in their start phases (a start the walk did not make, such as
// one a former leader began) are waited for through a started management
// server: stopping the node while its partner still starts takes the whole
// node group down. Answers whether it waited for any. Without a started
// management server nobody can tell; the restart then goes on as before.
base::Result<bool> AwaitStartingPartners(BaseActor& actor, const agent_state::InternalState& internal,
                                         const config_virelo::SlotIntf& slot) {
  if (slot.GetVireloType() != VireloNodeType::NDB_NDBD || !internal.ConfigIni) return false;
  const int64_t nodeId = slot.GetNodeId();
  std::optional<int64_t> group;
  for (const config_virelo::NdbdSlot& s : internal.ConfigIni->NdbdSlots) {
    if (s.GetNodeId() == nodeId) group = s.NodeGroup;
  }
  if (!group) return false;
  const agent_state::VireloSlotLiveInfoPerNodeId& live = agent_state::OrEmpty(internal.SlotLiveInfoPerNodeId);
  const std::optional<std::string> client = ChooseRestartClient(internal, slot).client;
  bool waited = false;
  for (const config_virelo::NdbdSlot& partner : internal.ConfigIni->NdbdSlots) {
    if (partner.GetNodeId() == nodeId || partner.GetNodeActive() != 1 || partner.NodeGroup != group) continue;
    auto it = live.find(partner.GetNodeId());
    if (it == live.end() || it->second.Status != agent_state::VireloSlotStatus::STARTING) continue;
    if (!client) return false;
    actor.Log->Infof("Node id %d of node group %d is still starting; waiting for it before stopping node id %d",
                     partner.GetNodeId(), *group, nodeId);
    base::Result<bool> started = actor.WaitWhileStarting(actor.Walk(), *client, partner);
    if (!started.ok()) {
      return base::Errorf("failed waiting for node id %d to finish its start before stopping node id %d; reason: %w",
                          partner.GetNodeId(), nodeId, started.error());
    }
    waited = true;
  }
  return waited;
}

}  // namespace

RestartClient ChooseRestartClient(const agent_state::InternalState& internal, const config_virelo::SlotIntf& slot) {
  RestartClient out;
  out.pingable = internal.GetPingableMgmdIps(false);
  const bool isMgmd = slot.GetVireloType() == VireloNodeType::NDB_MGM;
  const std::string own = slot.GetHostname();
  for (const std::string& ip : out.pingable) {
    if (!isMgmd || ip != own) out.usable.push_back(ip);
  }
  // The pingable list also holds stopped management servers; one of those
  // cannot report the stop or the start, so only a started one is taken.
  const std::vector<std::string> started = internal.GetPingableMgmdIps(true);
  for (const std::string& ip : out.usable) {
    if (std::find(started.begin(), started.end(), ip) != started.end()) {
      out.client = ip;
      break;
    }
  }
  return out;
}

base::Status BaseActor::RestartSlot(const config_virelo::SlotIntf& slot) {
  const VireloNodeType type = slot.GetVireloType();
  const std::string host = slot.GetHostname();
  LogToUserf("Executing restart on node type %s with host %s", type, host);

  base::Result<agent_state::PublicState> before = GetState();
  if (!before.ok()) return base::Errorf("failed to get state; reason: %w", before.error());
  if (before->InternalState) {
    base::Result<bool> waited = AwaitStartingPartners(*this, *before->InternalState, slot);
    if (!waited.ok()) return waited.error();
    if (*waited) {
      before = GetState();
      if (!before.ok()) return base::Errorf("failed to get state; reason: %w", before.error());
    }
  }
  const agent_state::InternalState noInternal;
  const agent_state::InternalState& internalBefore = before->InternalState ? *before->InternalState : noInternal;

  const bool mysqldsDownBefore = internalBefore.AreAllMysqldsDown();
  const bool nodeGroupDownBefore = internalBefore.IsAnyNodeGroupDown();
  Log->Warnf("Are all MySQLds down: %v", mysqldsDownBefore);
  Log->Warnf("Is any node group down: %v", nodeGroupDownBefore);

  const RestartClient mgm = ChooseRestartClient(internalBefore, slot);
  Log->Infof("Pingable MGMd IPs: %v", mgm.pingable);
  Log->Infof("Useable MGMd IPs to use mgm client during restart: %v", mgm.usable);
  if (mgm.client) Log->Infof("Using MGM client '%s' during restart", *mgm.client);

  // A MySQL server can only be started through its own readiness wait, which
  // needs a management server to have confirmed the stop first: without one
  // the server would be stopped for good.
  if (!mgm.client && type == VireloNodeType::MYSQLD) {
    return base::Errorf(
        "cannot restart %s slot with node id %d at ip %s: there is no started MGMd to check its stop and start with",
        type, slot.GetNodeId(), host);
  }

  if (mgm.client) {
    if (base::Status st = StopAndWaitForSlot(slot, *mgm.client); !st.ok()) return st;
  } else {
    if (base::Status st = StopSlot(slot); !st.ok()) return st;
    Log->Warnf("Stopping slot %v without any useable MGMd; cannot check for status, so waiting manually 45 seconds now",
               slot.String());
    PauseUnlessDetached(*this, kUnconfirmedPause);
  }

  base::Result<agent_state::PublicState> after = GetState();
  if (!after.ok()) return base::Errorf("failed to get state; reason: %w", after.error());
  const agent_state::InternalState& internalAfter = after->InternalState ? *after->InternalState : noInternal;

  if (!mysqldsDownBefore) {
    Log->Debugf("Checking whether we accidentally navigated into MySQLd downtime...");
    if (internalAfter.AreAllMysqldsDown()) {
      Log->Warnf("We navigated into a state during the rolling restart where all MySQLds are down.");
    }
  }
  if (!nodeGroupDownBefore) {
    Log->Debugf("Checking whether we accidentally navigated into ndbd downtime...");
    if (internalAfter.IsAnyNodeGroupDown()) {
      constexpr const char* kNodeGroupDown =
          "We navigated into a state during the rolling restart where an entire node group is down.";
      if (configuration::IsTest()) return base::Error(kNodeGroupDown);
      Log->Errorf("%s", kNodeGroupDown);
    }
  }

  if (!internalAfter.ConfigIni) {
    return base::Errorf("cannot start %s slot with node id %d at ip %s: there is no config.ini in the internal state",
                        type, slot.GetNodeId(), host);
  }
  const agent_state::IniFile& ini = *internalAfter.ConfigIni;
  if (mgm.client) {
    if (type == VireloNodeType::MYSQLD) {
      if (base::Status st = StartAndWaitForMysqld(Walk(), host, *after); !st.ok()) return st;
    } else {
      if (base::Status st = StartAndWaitForSlot(*mgm.client, slot, false, ini); !st.ok()) return st;
    }
  } else {
    if (base::Status st = StartSlot(slot, false, ini); !st.ok()) return st;
    Log->Warnf("starting slot %d without any useable mgmd; cannot check for status, so waiting 45s now",
               slot.GetNodeId());
    PauseUnlessDetached(*this, kUnconfirmedPause);
    if (mgm.pingable.empty()) {
      // Nobody can be asked whether the slot came up. An API slot has no
      // process to wait for; any other slot's start stays unconfirmed.
      if (type != VireloNodeType::NDB_API) {
        return base::Errorf(
            "cannot check whether %s slot with node id %d at ip %s has started: there is no pingable MGMd", type,
            slot.GetNodeId(), host);
      }
    } else {
      base::ContextPtr limit = base::Context::WithTimeout(Walk(), kUnconfirmedStartWait);
      if (base::Status st = WaitStart(limit, mgm.pingable.front(), slot); !st.ok()) return st;
    }
  }

  LogToUserf("Successfully restarted slot type %s on host '%s'", type, host);
  return base::Ok();
}

}  // namespace merrow::base_actor
