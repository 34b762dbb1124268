// Node statuses from the text that the management client prints.
//
// "show" lists the nodes of the cluster, one per line:
//   id=2    @10.0.0.2  (Virelo-21.04.9, Nodegroup: 0, *)
//   id=3 (not connected, accepting connect from 10.0.0.3)
// ParseNodeStatuses reads every line with "(.*)(id=)(\d+)(\s+)(.*)" (so the
// last "id=<digits><blank>" of a line wins): a line without a match adds
// nothing; "(not connected," in the rest gives NotConnected; ", starting"
// as an item of the node's parenthesis (a data node in its start phases,
// "(Virelo-21.04.9, starting, Nodegroup: 0)") gives Starting without a
// version; an "@<IPv4 address> (Virelo-<version>" anywhere in the line gives
// Started with the version; anything else Unknown (logged at error). A later line with the same
// id replaces an earlier one. An id that is no 32-bit integer fails the whole
// parse.
//
// "<id> STATUS" reports one node; ParseNodeStatus takes the first rule that
// matches: "Node <id>: started (Virelo-<version>" and "Node <id>: connected
// (Virelo Version <version>" give Started with the version, "<id>: Node not
// found" NotFound, "Node <id>: not connected" NotConnected, "Node <id>:
// starting" Starting; otherwise Unknown (logged at error).
//
// Pure functions over text; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"
#include "follower_actions/fa_v1/types.h"

namespace merrow::mgmds {

base::Result<std::map<int32_t, fa_v1::SlotLiveInfo>> ParseNodeStatuses(const base::LoggerPtr& log,
                                                                       std::string_view output);

fa_v1::SlotLiveInfo ParseNodeStatus(const base::LoggerPtr& log, std::string_view output, int32_t nodeId);

}  // namespace merrow::mgmds
