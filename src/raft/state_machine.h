// The replicated state machine that a Raft node drives. All three operations
// run on the node's loop thread, one at a time; they must not block (no
// waiting on locks held across I/O, no network, no waiting on other threads).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace merrow::raft {

class StateMachine {
 public:
  virtual ~StateMachine() = default;

  // Applies one committed entry. The answer (a value or an error of the state
  // machine's own) goes back to the Apply call of this node that wrote the
  // entry, if any; it never stops the node.
  virtual base::Result<std::string> Apply(std::string_view entry) = 0;

  // The whole state as bytes, for a snapshot. An error skips this snapshot.
  virtual base::Result<std::string> Snapshot() = 0;

  // Replaces the whole state with a snapshot's bytes. On an error the state
  // must be left as it was.
  virtual base::Status Restore(std::string_view snapshot) = 0;
};

}  // namespace merrow::raft
