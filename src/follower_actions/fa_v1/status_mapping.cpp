/*
 * Both translations switch on the protocol's enumerators by name and send whatever is left to a
 * shared exit. That exit is an error for slot statuses and an empty optional for consul statuses.
 */
#include "follower_actions/fa_v1/status_mapping.h"

#include "base/format.h"

namespace merrow::fa_v1 {

base::Result<agent_state::VireloSlotStatus> ToVireloSlotStatus(SlotStatus status) {
  switch (status) {
    case ::fa_v1::Started: return agent_state::VireloSlotStatus::STARTED;
    case ::fa_v1::NotFound: return agent_state::VireloSlotStatus::NOT_FOUND;
    case ::fa_v1::NotConnected: return agent_state::VireloSlotStatus::NOT_CONNECTED;
    case ::fa_v1::Starting: return agent_state::VireloSlotStatus::STARTING;
    // Also catches numbers the schema does not list; Unknown ends as "cannot translate state
    // Unknown to agent_state".
    default: break;
  }
  return base::Errorf("cannot translate state %s to agent_state", status);
}

std::optional<agent_state::ConsulStatus> ToStateConsulStatus(ConsulStatus status) {
  switch (status) {
    case ::fa_v1::Registered: return agent_state::ConsulStatus::REGISTERED;
    case ::fa_v1::Deregistered: return agent_state::ConsulStatus::DEREGISTERED;
    default: break;
  }
  return std::nullopt;
}

}  // namespace merrow::fa_v1
