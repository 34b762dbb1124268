// The actors that start a new cluster and stop a running one.
//
// StartInitialActor acts when the database is wanted running and no
// config.ini exists yet: it builds the first configuration, starts the
// management servers one host after the other (the first with an initial
// start), records the configuration, starts all data nodes together, starts
// all MySQL servers together and waits until they answer queries, reads
// every slot's state and checks that every active slot with a known host
// has started. A failed management-server start leaves no configuration, so
// the next walk tries again; from the recorded configuration on, a later
// failure leaves it in place and the initial start is not tried again.
//
// StopClusterActor acts when the database is wanted stopped and a data node
// runs: it stops all MySQL servers together (each deregistered from service
// discovery first; a host whose agent is unavailable is skipped), shuts the
// cluster down through one started management server and records every
// slot as not connected, pausing 35 s and 90 s for the processes and
// sockets to go (not in detached mode). When the management client reaches
// no management server (the cluster was shut down already without the
// record, or its management servers died), the data nodes and management
// servers are stopped on their own hosts instead, and the record follows as
// after a shutdown; any other failed shutdown records nothing.
//
// Both run on the worker's thread and block it for their whole action.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "config_virelo/slots.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

class StartInitialActor final : public ActorOnBase {
 public:
  StartInitialActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("StartInitialActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  base::Status startMgmds(const agent_state::IniFile& ini);
  base::Status startMgmdHelper(const std::string& ip, bool initial, int64_t nodeId, const agent_state::IniFile& ini);
  base::Status startNdbds(const agent_state::IniFile& ini);
  base::Status startAndWaitForMysqlds();
};

class StopClusterActor final : public ActorOnBase {
 public:
  StopClusterActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("StopClusterActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  base::Status stopVirelo();
  base::Status stopMySQLds(const base::ContextPtr& limit, const config_virelo::Slots& slots, bool ignoreFailure);
  base::Status shutdownCluster(const base::ContextPtr& limit, const std::string& ip);
  // Stops every active data node, then every active management server, on
  // its own host (one stop per node type and host; a host whose agent is
  // unavailable is skipped). For a cluster whose management servers no
  // longer answer.
  base::Status stopNodesOnTheirHosts(const agent_state::InternalState& internal);
};

}  // namespace merrow::reconciliation_actions
