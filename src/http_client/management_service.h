// ManagementService: the operations of the platform's management service (the
// "cloud endpoint") that the agent uses: fetching and answering desired
// states, the heartbeat of the public state, the managed hosts and the list of
// participating hosts.
//
// HttpClient (http_client.h) is the implementation that talks to the service;
// testing/fake_management_service.h is the one scripted fake for tests.
// Whoever holds one shares it: every implementation may be called from any
// thread at any time, and each call blocks until the service has answered or
// the implementation has given up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_state/cloud_resources/vms.h"
#include "agent_state/enums.h"
#include "agent_state/state.h"
#include "base/result.h"

namespace merrow::http_client {

// The answer of GetDesiredState. `status` is the error, if any; `id` is the
// desired state's Id when it could be read, also when the rest of the
// document failed to decode (so that the caller can decline it by Id), and 0
// when the request failed or the Id itself could not be read.
struct DesiredStateReply {
  std::optional<agent_state::DesiredState> desired_state;  // none for a body of null
  agent_state::LogicalClock id = 0;
  base::Status status;
};

// The answer of GetCurrentVms: the managed hosts the service reports and its
// progress towards the hosts it was asked for. Either may be absent.
struct CurrentVmsReply {
  std::optional<agent_state::Vms> current_vms;
  std::optional<agent_state::ReconciliationState> reconciliation_state;
};

// Asked before every attempt of a post, the first one included: an error ends
// the post at once with that error, and nothing more is sent. Empty: no
// check. (The leader asks whether it still leads.)
using AttemptCheck = std::function<base::Status()>;
// The public state a heartbeat posts, read before every attempt of it, so
// that a retry carries the state of its moment; an error ends the post at
// once with that error, and nothing more is sent.
using StateReader = std::function<base::Result<agent_state::PublicState>()>;

class ManagementService {
 public:
  virtual ~ManagementService() = default;

  // The desired state on offer. A body of null gives no desired state, Id 0
  // and no error. A document that does not decode as a desired state gives
  // the decoding error with the Id read first.
  virtual DesiredStateReply GetDesiredState() = 0;
  // Accepts the desired state `id`; `check` is asked before every attempt.
  virtual base::Status AcceptDesiredState(agent_state::LogicalClock id, const AttemptCheck& check) = 0;
  // Declines the desired state `id`, saying why; `check` is asked before
  // every attempt.
  virtual base::Status DeclineDesiredState(agent_state::LogicalClock id, const std::string& reason,
                                           const AttemptCheck& check) = 0;
  // Posts the whole public state (the heartbeat) that `read` gives before
  // every attempt.
  virtual base::Status PostCurrentState(const StateReader& read) = 0;
  // Posts the managed hosts the cluster wants.
  virtual base::Status PostDesiredVms(const agent_state::DesiredVms& desired_vms) = 0;
  // The managed hosts the service reports and its progress towards the wanted
  // ones.
  virtual base::Result<CurrentVmsReply> GetCurrentVms() = 0;
  // The names of every host of the deployment; none when the service lists
  // none.
  virtual base::Result<std::vector<std::string>> GetAllParticipatingHosts() = 0;
};

}  // namespace merrow::http_client
