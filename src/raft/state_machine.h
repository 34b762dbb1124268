// The replicated state machine that a Raft node drives. All three operations
// run on the node's loop thread, one at a time; they must not block (no
// waiting on locks held across I/O, no network, no waiting on other threads).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace merrow::raft {

// The kind (Error::As) of an Apply answer by which the state machine stops
// applying: the entry it was given counts as not applied, and so does every
// later one. The node keeps its applied index before that entry, hands no
// further entry to the state machine (their writers get this answer), and
// takes no more snapshots, so that no snapshot claims entries the state
// machine never applied.
struct StateMachineHalted {};

class StateMachine {
 public:
  virtual ~StateMachine() = default;

  // Applies one committed entry. The answer (a value or an error of the state
  // machine's own) goes back to the Apply call of this node that wrote the
  // entry, if any; it never stops the node. An error of kind
  // StateMachineHalted stops applying (see there).
  virtual base::Result<std::string> Apply(std::string_view entry) = 0;

  // The whole state as bytes, for a snapshot. An error skips this snapshot.
  virtual base::Result<std::string> Snapshot() = 0;

  // Replaces the whole state with a snapshot's bytes. On an error the state
  // must be left as it was.
  virtual base::Status Restore(std::string_view snapshot) = 0;
};

}  // namespace merrow::raft
