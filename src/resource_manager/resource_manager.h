// ResourceManager: the leader's view of the managed hosts that the management
// service creates and removes. It posts the wanted hosts and polls until the
// service has settled, then hands back the current hosts.
//
// Threads: the operations run on the calling thread; the one shared object is
// the management service (in the agent the HttpClient, which serialises its
// requests itself).
#pragma once

#include <memory>
#include <optional>

#include "agent_state/cloud_resources/vms.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "http_client/management_service.h"

namespace merrow::resource_manager {

class ResourceManager {
 public:
  // `sleeper` takes the waits between polls; it must outlive the manager.
  ResourceManager(base::LoggerPtr log, std::shared_ptr<http_client::ManagementService> http_client,
                  base::Sleeper& sleeper);

  // Posts the wanted hosts (ManagementService::PostDesiredVms, its result
  // unchanged). In state-transformation test mode it sends nothing and
  // succeeds.
  base::Status PostDesiredVms(const agent_state::DesiredVms& desired_vms);

  // Asks the service for its current hosts until it no longer works towards
  // the wanted ones, and returns them (none when the service lists none).
  // Before every query it looks at `ctx` without waiting and returns its
  // error once it has ended; between queries it waits 5 s (1 s in detached
  // test mode), a wait that `ctx` does not cut short. A failed query, or an
  // answer without reconciliation state, ends the poll with an error;
  // ERROR_STATE ends it with the hosts (logged as a warning).
  base::Result<std::optional<agent_state::Vms>> PollCurrentVms(const base::ContextPtr& ctx);

 private:
  struct Query {
    std::optional<agent_state::Vms> current_vms;
    bool waiting = false;
  };
  base::Result<Query> GetReadyCurrentVms();

  base::LoggerPtr log_;
  std::shared_ptr<http_client::ManagementService> http_client_;
  base::Sleeper& sleeper_;
};

}  // namespace merrow::resource_manager
