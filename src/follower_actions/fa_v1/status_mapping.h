// Translation of the follower protocol's status enumerations into the
// replicated state's, by meaning (the numbers differ).
//
//   slotStatus    Started, NotFound, NotConnected, Starting -> the VireloSlotStatus
//                 of the same name; Unknown (a node whose state the
//                 management server cannot tell) and any number outside the
//                 list have no counterpart: the poll failed, nothing is stored.
//   consulStatus  Registered -> REGISTERED, Deregistered -> DEREGISTERED;
//                 NeverRegistered (Consul does not run on the host) and any
//                 number outside the list leave the record as it is. An absent
//                 consulStatus field reads as Registered (0).
#pragma once

#include <optional>

#include "agent_state/enums.h"
#include "base/result.h"
#include "follower_actions/fa_v1/types.h"

namespace merrow::fa_v1 {

// Fails with "cannot translate state <name or number> to agent_state".
base::Result<agent_state::VireloSlotStatus> ToVireloSlotStatus(SlotStatus status);

// nullopt: nothing to record.
std::optional<agent_state::ConsulStatus> ToStateConsulStatus(ConsulStatus status);

}  // namespace merrow::fa_v1
